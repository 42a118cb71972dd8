/*
 * Provides the text comparisons and table searches on which the enumerated settings are built. A
 * descriptor supplies the names and either a base or explicit values; searches work on indices,
 * and parsing turns the index into a value. Failed conversions do not return.
 */
#include "settings/enum_scheme.h"

#include <charconv>
#include <cstring>

#include "io/error.h"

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
    // One string has ended here; they are equal only if both have, so "sp" differs from "spx".
    return *a == *b;
}

bool text_is_decimal(const char* text, int n)
{
    if (!text || n < 0)
        return false;
    // An int needs at most 10 digits here; to_chars writes no terminator.
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, n);
    *res.ptr = '\0';
    return std::strcmp(text, buf) == 0;
}

int enum_find(const enum_desc& e, const char* text)
{
    for (int i = 0; i < e.count; ++i)
        if (ascii_iequal(text, e.names[i]) || (e.aliases && ascii_iequal(text, e.aliases[i])))
            return i;
    return -1;
}

int enum_parse(const enum_desc& e, const char* text)
{
    const int i = enum_find(e, text);
    const char* shown = text ? text : "";
    if (i < 0 && e.choices)
        fatal_error("invalid %s \"%s\" (valid: %s)", e.kind, shown, e.choices);
    if (i < 0)
        fatal_error("invalid %s \"%s\"", e.kind, shown);
    return e.values ? e.values[i] : e.base + i;
}

int enum_member(const enum_desc& e, int value)
{
    if (e.values) {
        for (int i = 0; i < e.count; ++i)
            if (e.values[i] == value)
                return i;
    } else if (int i = member_index(value, e.base, e.count); i >= 0) {
        return i;
    }
    fatal_error("invalid %s value %d", e.kind, value);
}
