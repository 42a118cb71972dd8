#include "io/format.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "io/error.h"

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

namespace {

// The C library fails to format a text for want of memory (a long number's
// digits) or, should one pass INT_MAX characters, for its length.
[[noreturn]] void text_not_formatted()
{
    if (errno == ENOMEM)
        allocation_failed("malloc");
    fatal_error("unable to format a line of the report");
}

}  // namespace

std::string format_text(const char* format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    errno = 0;
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0)
        text_not_formatted();
    std::string out(std::size_t(length) + 1, '\0');
    errno = 0;
    const int written = std::vsnprintf(out.data(), out.size(), format, again);
    va_end(again);
    if (written != length)
        text_not_formatted();
    out.pop_back();
    return out;
}
