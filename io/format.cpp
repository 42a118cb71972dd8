#include "io/format.h"

#include <cstdio>
#include <cstdlib>

std::string figure_above(double value, double threshold)
{
    char buf[32];
    for (int digits = 1; digits < 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*e", digits, value);
        if (std::strtod(buf, nullptr) > threshold)
            break;
    }
    return buf;
}
