// The 118 chemical elements, hydrogen (Z = 1) to oganesson (Z = 118).
// The value of element Z is ELEMENT_BASE - 1 + Z. Elements parse from their
// symbol (any case) or their atomic number in decimal ("26" is iron).
#pragma once

constexpr int ELEMENT_BASE = 3563896;
constexpr int ELEMENT_COUNT = 118;

// Ends the run with "invalid element \"%s\"" when text names no element.
int element_parse(const char* text);
bool element_valid(const char* text);
// The symbol ("Fe").
const char* element_name(int value);
// The atomic number (nuclear charge).
int element_z(int value);
// The English name ("Iron").
const char* element_english_name(int value);
// Standard atomic weight in dalton.
double element_standard_weight(int value);
