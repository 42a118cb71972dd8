// Run options: the record, the command-line and parameter-line parser, the
// usage text, the version banner, the functional-name list and the echo of
// the options in effect.
#pragma once

#include <cstdint>

// JSON output level (value-only enumeration).
constexpr int32_t JSON_LEVEL_NONE = 5480280;   // no JSON
constexpr int32_t JSON_LEVEL_FINAL = 5480281;  // the final step's record (-J)
constexpr int32_t JSON_LEVEL_ALL = 5480282;    // every reported step (-JJ, JSON file)

// Verbosity (value-only enumeration); compare with ">" for "-v or more".
constexpr int32_t VERBOSITY_DEFAULT = 7793129;
constexpr int32_t VERBOSITY_V = 7793130;
constexpr int32_t VERBOSITY_VV = 7793131;
constexpr int32_t VERBOSITY_VVV = 7793132;

// The most SCF cycles that -i takes.
constexpr int32_t SCF_MAXIT_LIMIT = 200;
// The largest DIIS subspace that -D takes.
constexpr int32_t SCF_DIIS_SIZE_LIMIT = 32;

// Femtoseconds per atomic unit of time.
constexpr double FS_PER_AU_TIME = 0.024188843265864;

struct options {
    int32_t charge;        // -c
    int32_t basis;         // -b, basis value
    int32_t diis_size;     // -D
    int32_t grid_level;    // -G, gridlevel value
    int32_t guess;         // -g, guess value
    int32_t job;           // -j, job value
    int32_t json_level;    // -J, JSON file
    int32_t max_steps;     // -I
    int32_t memory_mb;     // -M, -1 until fixed by the main routine
    int32_t method;        // -m, method value
    int32_t nspin;         // -u: 1 restricted, 2 unrestricted
    int32_t threads;       // -P, 0 until fixed by the main routine
    int32_t opt_tol;       // -T, exponent of the optimisation tolerance
    int32_t seed;          // -R
    int32_t scf_maxit;     // -i
    int32_t scf_tol;       // -t, exponent of the SCF tolerance
    int32_t spin;          // -s, alpha minus beta electrons
    double temperature;    // -K, kelvin
    double timestep;       // -S, atomic units of time (the option takes fs)
    int32_t units;         // -U, unit value
    int32_t verbosity;     // -v
};

options* options_new();
void options_free(options* opt);

// Parses argv[1..argc-1] like getopt with ":b:c:D:G:g:hI:i:Jj:K:M:m:P:R:S:s:T:t:U:uVvX".
// With a null record the arguments are only validated (into a scratch
// record; every argument must be valid UTF-8) and, when files are allowed,
// the positional files are opened on node 0: the input on standard input,
// the output and JSON files checked and held open, not yet emptied.
void parse_options(int argc, char** argv, bool files_allowed, options* opt);
// Empties the output and JSON files that the validation pass opened and
// puts them in place of standard output and standard error; called once the
// input has been read and parsed, so that a run whose input fails leaves a
// named file that does not hold what a run leaves as it was.
void place_run_files();
// The output and JSON file paths that parse_options opened on this node (in
// place of standard output and standard error from place_run_files on), or
// null.
const char* output_file_path();
const char* json_file_path();

// Parses the input's parameter line (options only, no positional words).
void parse_option_line(char* line, options* opt);

void print_usage();
void print_version();
void print_functional_names();
void options_print(const options* opt);
