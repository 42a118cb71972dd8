// Number formatting for the program's messages.
#pragma once

#include <string>

// value in the fewest digits (two or more) that still print it above
// threshold, so that a figure just above it does not read as equal to it
// ("1.02e-03", where "1.0e-03" would seem to be 1e-3).
std::string figure_above(double value, double threshold);

// printf into a std::string, whole: a text that the C library cannot format
// (out of memory for its work area) ends the run like any other allocation
// failure instead of coming back empty.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
