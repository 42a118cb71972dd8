#include "io/format.h"

#include <cstdarg>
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

std::string format_text(const char* format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(std::size_t(length > 0 ? length : 0) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    out.pop_back();
    return out;
}
