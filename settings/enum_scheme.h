// Shared pieces of the enumeration scheme: every enumerated setting is a
// signed 32-bit value (its base plus the member index), named by a canonical
// text that is compared with user text as a whole string, ignoring the case
// of ASCII letters only.
#pragma once

// True when a and b are equal after folding ASCII letters to lower case
// (independent of the process locale). A null text equals nothing.
bool ascii_iequal(const char* a, const char* b);

// True when text is n written in decimal without sign or leading zeros.
bool text_is_decimal(const char* text, int n);

// Index of the first of count names equal to text (ascii_iequal), or -1.
int name_index(const char* const* names, int count, const char* text);

// Member index of value in [base, base + count), or -1 outside it.
inline int member_index(int value, int base, int count)
{
    long long i = static_cast<long long>(value) - base;
    return (i >= 0 && i < count) ? static_cast<int>(i) : -1;
}
