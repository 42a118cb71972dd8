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

// Description of an enumeration with a table of names.
struct enum_desc {
    const char* kind;            // the enumeration's name in messages ("guess")
    int base;                    // value of member 0
    int count;
    const char* const* names;    // canonical names, in member order
    const char* const* aliases;  // second accepted texts, or null
    const int* values;           // member values when they have gaps, else null
    const char* choices;         // valid texts listed by the parse message, or null
};

// Member index of the first member whose name (then alias) equals text, or -1.
int enum_find(const enum_desc& e, const char* text);
// Value of the member that text names; otherwise ends the run with
// "invalid KIND \"TEXT\"" followed by " (valid: CHOICES)" when e has choices.
int enum_parse(const enum_desc& e, const char* text);
// Member index of a value; ends the run with "invalid KIND value %d" otherwise.
int enum_member(const enum_desc& e, int value);
inline const char* enum_name(const enum_desc& e, int value) { return e.names[enum_member(e, value)]; }

// Member index of value in [base, base + count), or -1 outside it.
inline int member_index(int value, int base, int count)
{
    long long i = static_cast<long long>(value) - base;
    return (i >= 0 && i < count) ? static_cast<int>(i) : -1;
}
