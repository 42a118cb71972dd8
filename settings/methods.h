// Methods: "none", "hf", "ljtest", or a Kohn-Sham DFT method given as one
// combined functional or as a pair "exchange,correlation". One int carries
// the whole choice:
//   fixed:    METHOD_NONE, METHOD_HF, METHOD_LJTEST
//   combined: METHOD_DFT_BIT + dftxc value
//   pair:     METHOD_DFT_BIT + METHOD_PAIR_BIT + X + 1024 * C, with X and C the
//             member indices of the dftexchange and dftcorrelation members.
#pragma once

#include <string>

constexpr int METHOD_NONE = 2575664;
constexpr int METHOD_HF = 2575665;
constexpr int METHOD_LJTEST = 2575666;
constexpr int METHOD_DFT_BIT = 1 << 30;
constexpr int METHOD_PAIR_BIT = 1 << 29;

// Ends the run with the dftexchange or dftcorrelation parse message for a
// text that names no method, or "invalid DFT method \"%s\"" when the exchange
// part of a pair is longer than 31 characters.
int method_parse(const char* text);
bool method_valid(const char* text);
// "none", "hf", "ljtest", the dftxc name, or "exchange,correlation".
// Ends the run with "invalid method enum value %d" for any other value.
std::string method_name(int value);
bool method_is_dft(int value);
// The member names of a DFT method as -m spells them: combined for one
// combined functional (exchange and correlation empty), else exchange and
// correlation (combined empty). Ends the run as method_xc_ids does.
struct method_members {
    std::string combined, exchange, correlation;
};
method_members method_member_names(int value);
// libxc numbers of a DFT method: {combined, -1} or {exchange, correlation}.
// Ends the run with "invalid DFT method: %d" for a value that is not DFT.
void method_xc_ids(int value, int out[2]);
