// Runs the korvel program with the final JSON record on standard error and
// reads the energy (and arrays) back from the record; the water molecule of
// the SCF reference energies, in bohr.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

inline const std::string water_bohr =
    "O 0 -0.143225816552 0\n"
    "H 1.638036840407 1.136548822547 0\n"
    "H -1.638036840407 1.136548822547 0\n";

struct korvel_result {
    process_result p;
    double etot = NAN;  // "etot" of the record, NaN without one
};

// korvel with these options and -J, the atoms on standard input.
inline korvel_result korvel_json(const std::string& options, const std::string& atoms)
{
    korvel_result r;
    r.p = run_command(korvel_binary() + " " + options + " -J", atoms);
    const auto key = r.p.err.find("\"etot\":");
    if (key != std::string::npos)
        r.etot = std::strtod(r.p.err.c_str() + key + 7, nullptr);
    return r;
}

// The numbers of the array `key` of a JSON record (empty when absent).
inline std::vector<double> json_numbers(const std::string& json, const std::string& key)
{
    std::vector<double> v;
    const auto at = json.find("\"" + key + "\":[");
    if (at == std::string::npos)
        return v;
    const char* p = json.c_str() + at + key.size() + 4;
    while (*p && *p != ']') {
        char* end;
        v.push_back(std::strtod(p, &end));
        if (end == p)
            break;
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}
