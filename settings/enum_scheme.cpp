#include "settings/enum_scheme.h"

#include <charconv>
#include <cstring>

namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool ascii_iequal(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    for (; *a && *b; ++a, ++b)
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    return *a == *b;
}

bool text_is_decimal(const char* text, int n)
{
    if (!text || n < 0)
        return false;
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, n);
    *res.ptr = '\0';
    return std::strcmp(text, buf) == 0;
}

int name_index(const char* const* names, int count, const char* text)
{
    for (int i = 0; i < count; ++i)
        if (ascii_iequal(text, names[i]))
            return i;
    return -1;
}
