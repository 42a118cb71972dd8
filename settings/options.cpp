#include "settings/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dft/functional.h"
#include "driver/utf8.h"
#include "io/error.h"
#include "io/file_identity.h"
#include "io/node.h"
#include "settings/basis_names.h"
#include "settings/enums.h"
#include "settings/functionals.h"
#include "settings/methods.h"

namespace {

// The option string; a letter followed by ':' takes an argument.
constexpr const char* option_string = ":b:c:D:G:g:hI:i:Jj:K:M:m:P:R:S:s:T:t:U:uVvX";

// The files now in place of standard output and standard error, or null.
const char* output_path = nullptr;
const char* json_path = nullptr;

// Whole-text base-10 integer; an empty text or any left-over character is
// refused.
long read_integer(const char* text)
{
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        fatal_error("invalid integer: %s", text);
    if (errno == ERANGE)
        v = v < 0 ? LONG_MIN : LONG_MAX;
    return v;
}

int32_t read_range(const char* text, int32_t max)
{
    long v = read_integer(text);
    if (v < 0 || v > max)
        fatal_error("expect integer in range 0-%d: %s", max, text);
    return static_cast<int32_t>(v);
}

int32_t read_signed(const char* text)
{
    long v = read_integer(text);
    if (v < -2147483647L || v > 2147483646L)
        fatal_error("integer out of range: %s", text);
    return static_cast<int32_t>(v);
}

// Whole-text number; an empty text, any left-over character or nan is
// refused.
double read_number(const char* text)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || std::isnan(v))
        fatal_error("invalid number: %s", text);
    return v;
}

void apply_option(options* opt, char c, const char* arg)
{
    switch (c) {
    case 'b': opt->basis = basis_parse(arg); break;
    case 'c': opt->charge = read_signed(arg); break;
    case 'D': opt->diis_size = read_range(arg, SCF_DIIS_SIZE_LIMIT); break;
    case 'G': opt->grid_level = gridlevel_parse(arg); break;
    case 'g': opt->guess = guess_parse(arg); break;
    case 'h':
        print_usage();
        fatal_error(nullptr);
    case 'I': opt->max_steps = read_range(arg, 1000000); break;
    case 'i': opt->scf_maxit = read_range(arg, SCF_MAXIT_LIMIT); break;
    case 'J':
        if (opt->json_level < JSON_LEVEL_ALL)
            ++opt->json_level;
        break;
    case 'j': opt->job = job_parse(arg); break;
    case 'K':
        opt->temperature = read_number(arg);
        if (std::isinf(opt->temperature))
            fatal_error("invalid number: %s", arg);
        if (opt->temperature < 0.0)
            fatal_error("temperature must not be negative: %s", arg);
        break;
    case 'M': opt->memory_mb = read_range(arg, 16777216); break;
    case 'm':
        opt->method = method_parse(arg);
        if (method_is_dft(opt->method))
            method_validate(opt->method);
        break;
    case 'P': opt->threads = read_range(arg, 192); break;
    case 'R': opt->seed = read_range(arg, 2147483647); break;
    case 'S':
        // Infinite as given, or once converted to atomic units: no number.
        opt->timestep = read_number(arg) / FS_PER_AU_TIME;
        if (std::isinf(opt->timestep))
            fatal_error("invalid number: %s", arg);
        if (!(opt->timestep >= 1e-20))
            fatal_error("timestep must be positive: %s", arg);
        break;
    case 's': opt->spin = read_signed(arg); break;
    case 'T': opt->opt_tol = read_range(arg, 16); break;
    case 't': opt->scf_tol = read_range(arg, 16); break;
    case 'U': opt->units = unit_parse(arg); break;
    case 'u': opt->nspin = 2; break;
    case 'V':
        print_version();
        fatal_error(nullptr);
    case 'v':
        if (opt->verbosity < VERBOSITY_VVV)
            ++opt->verbosity;
        break;
    case 'X':
        print_functional_names();
        fatal_error(nullptr);
    default: fatal_error("internal error: invalid option");
    }
}

// A file opened for writing but not yet truncated.
struct output_file {
    const char* path = nullptr;
    int fd = -1;
    int error = 0;  // errno of a failed open
    file_identity id;
};

// The output and JSON files that the validation pass opened, until
// place_run_files puts them in place of standard output and error.
output_file held_output;
output_file held_json;

// The system's reason for a file that cannot be opened; for the limit on
// open files, with the limit and what to change.
const char* open_error_text(int error)
{
    static char text[96];
    rlimit r{};
    if (error == EMFILE && getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
        std::snprintf(text, sizeof text, "%s (ulimit -n %llu): raise the limit",
                      std::strerror(error), static_cast<unsigned long long>(r.rlim_cur));
        return text;
    }
    return std::strerror(error);
}

void discard(const output_file& f)
{
    if (f.fd >= 0)
        close(f.fd);
}

// Ends the run with the message for path; standard output and error are
// still the caller's, so the message reaches the terminal, and the error
// reporter leaves it in the named files that can take it (not the input
// file). why says what is wrong with the path: the system's reason when it
// cannot be opened, or that it names a file the run reads or writes
// already.
[[noreturn]] void refuse_output(const char* path, const char* why, const output_file& a,
                                const output_file& b)
{
    discard(a);
    discard(b);
    fatal_error("unable to write file: %s: %s", path, why);
}

output_file open_output(const char* path)
{
    output_file f;
    f.path = path;
    f.fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    f.error = f.fd < 0 ? errno : 0;
    if (f.fd >= 0)
        f.id = identify_descriptor(f.fd);
    return f;
}

// Points the standard stream at the opened file, emptied.
void redirect(FILE* stream, int target, const output_file& f)
{
    struct stat st;
    if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(f.fd, 0) != 0)
        refuse_output(f.path, std::strerror(errno), f, {});
    std::fflush(stream);
    if (dup2(f.fd, target) < 0)
        refuse_output(f.path, std::strerror(errno), f, {});
    close(f.fd);
    std::clearerr(stream);
}

// Opens the positional files. The output and JSON files are opened without
// truncation and checked: a directory or an unwritable path, an output or
// JSON file that is the input file, or output and JSON naming one file are
// refused while standard output and error still go where they went. They
// are emptied and put in place of standard output and standard error only
// by place_run_files, once the input has been read and parsed; until then
// an error leaves its line in the named files through the error reporter
// (set_pending_run_files), and only where they hold what a run leaves, as
// before the run: an input that is no molecule (an earlier report, a file
// that a stray word made the input) does not cost the file in the output's
// place.
void open_files(const std::vector<const char*>& files, bool open_here)
{
    if (!open_here)
        return;
    if (!files.empty()) {
        struct stat st;
        if (!std::freopen(files[0], "r", stdin))
            fatal_error("unable to read file: %s: %s", files[0], open_error_text(errno));
        if (fstat(0, &st) != 0 || S_ISDIR(st.st_mode))
            fatal_error("unable to read file: %s: %s", files[0], std::strerror(EISDIR));
    }
    if (files.size() < 2)
        return;
    const file_identity input = identify_descriptor(0);
    output_file out = open_output(files[1]);
    if (out.fd < 0)
        refuse_output(files[1], open_error_text(out.error), out, {});
    if (same_regular_file(out.id, input))
        refuse_output(files[1], "it is the input file", out, {});
    output_file json;
    if (files.size() > 2) {
        json = open_output(files[2]);
        if (json.fd < 0)
            refuse_output(files[2], open_error_text(json.error), out, json);
        if (same_regular_file(json.id, input))
            refuse_output(files[2], "it is the input file", out, json);
        if (same_regular_file(json.id, out.id))
            refuse_output(files[2], "it is the output file as well", out, json);
    }
    held_output = out;
    output_path = files[1];
    if (json.fd >= 0) {
        held_json = json;
        json_path = files[2];
    }
}

// Lines of functional names: "  " and up to four "%-19s" names per row.
void print_name_rows(const std::vector<const char*>& names)
{
    const size_t count = names.size();
    for (size_t i = 0; i < count; i += 4) {
        std::fputs("  ", stdout);
        for (size_t k = i; k < i + 4 && k < count; ++k)
            std::printf("%-19s", names[k]);
        std::fputc('\n', stdout);
    }
}

enum class argument_problem { none, unknown, missing };

// Splits the words by getopt's rules with a leading ':' in the option
// string: clusters of flags, an argument attached or in the next word
// (whatever it looks like), "--" ends the options, "-" alone is a positional
// word. Calls option(c, argument or null, problem) for every option in
// order, with the problem of a letter that the option string does not hold
// or of an argument that is missing, and returns the positional words in
// their order.
template <class OptionFn>
std::vector<const char*> walk_arguments(int argc, char** argv, OptionFn option)
{
    std::vector<const char*> positional;
    int i = 1;
    while (i < argc) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            for (int k = i + 1; k < argc; ++k)
                positional.push_back(argv[k]);
            break;
        }
        if (a[0] != '-' || a[1] == '\0') {
            positional.push_back(a);
            ++i;
            continue;
        }
        int next = i + 1;
        for (int j = 1; a[j] != '\0'; ++j) {
            char c = a[j];
            const char* spec = c == ':' ? nullptr : std::strchr(option_string + 1, c);
            if (!spec) {
                option(c, nullptr, argument_problem::unknown);
                continue;
            }
            if (spec[1] != ':') {
                option(c, nullptr, argument_problem::none);
                continue;
            }
            if (a[j + 1] != '\0') {
                option(c, a + j + 1, argument_problem::none);
            } else if (i + 1 < argc) {
                option(c, argv[i + 1], argument_problem::none);
                next = i + 2;
            } else {
                option(c, nullptr, argument_problem::missing);
            }
            break;
        }
        i = next;
    }
    return positional;
}

}  // namespace

options* options_new()
{
    auto* opt = static_cast<options*>(checked_malloc(sizeof(options)));
    opt->charge = 0;
    opt->basis = 9562656;        // sto3g
    opt->diis_size = 8;
    opt->grid_level = GRIDLEVEL_BASE + 1;
    opt->guess = GUESS_SAD;
    opt->job = JOB_SP;
    opt->json_level = JSON_LEVEL_NONE;
    opt->max_steps = 200;
    opt->memory_mb = -1;
    opt->method = METHOD_HF;
    opt->nspin = 1;
    opt->threads = 0;
    opt->opt_tol = 6;
    opt->seed = 0;
    opt->scf_maxit = 50;
    opt->scf_tol = 9;
    opt->spin = 0;
    opt->temperature = 300.0;
    opt->timestep = 1.0 / FS_PER_AU_TIME;
    opt->units = UNIT_ANG;
    opt->verbosity = VERBOSITY_DEFAULT;
    return opt;
}

void options_free(options* opt) { std::free(opt); }

void parse_options(int argc, char** argv, bool files_allowed, options* opt)
{
    const bool validating = opt == nullptr;
    options* target = validating ? options_new() : opt;

    // The output and JSON files named here take the error line of any
    // failure from the first option on, before they are opened; a name that
    // is not valid UTF-8 is refused below, and no file is made or written by
    // it.
    if (validating && files_allowed && node_rank() == 0) {
        const std::vector<const char*> named =
            walk_arguments(argc, argv, [](char, const char*, argument_problem) {});
        const auto usable = [&named](std::size_t k) -> const char* {
            if (k >= named.size())
                return nullptr;
            const auto* s = reinterpret_cast<const unsigned char*>(named[k]);
            return utf8_valid(s, std::strlen(named[k])) ? named[k] : nullptr;
        };
        if (named.size() > 1)
            set_pending_run_files(named[0], usable(1), usable(2));
    }
    // Every argument must be valid UTF-8. A Linux file name need not be, so
    // this is an error of the command line like a bad option: its line goes
    // to the named files too.
    if (validating) {
        for (int i = 0; i < argc; ++i) {
            const auto* s = reinterpret_cast<const unsigned char*>(argv[i]);
            if (!utf8_valid(s, std::strlen(argv[i])))
                fatal_error("argument %d is not valid UTF-8", i);
        }
    }
    const std::vector<const char*> positional =
        walk_arguments(argc, argv, [target](char c, const char* arg, argument_problem problem) {
            if (problem == argument_problem::unknown)
                fatal_error("invalid option -- '%c'", c);
            if (problem == argument_problem::missing)
                fatal_error("option requires an argument -- '%c'", c);
            apply_option(target, c, arg);
        });

    if (!files_allowed && !positional.empty())
        fatal_error("unexpected argument: %s", positional[0]);
    if (positional.size() > 3)
        fatal_error("unexpected argument: %s", positional[3]);
    open_files(positional, validating && node_rank() == 0);
    if (positional.size() > 1)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (positional.size() > 2) {
        std::setvbuf(stderr, nullptr, _IOLBF, 0);
        target->json_level = JSON_LEVEL_ALL;
    }

    if (validating)
        options_free(target);
}

void place_run_files()
{
    if (held_output.fd >= 0)
        redirect(stdout, 1, held_output);
    if (held_json.fd >= 0)
        redirect(stderr, 2, held_json);
    held_output = {};
    held_json = {};
    clear_pending_run_files();
}

const char* output_file_path() { return output_path; }

const char* json_file_path() { return json_path; }

void parse_option_line(char* line, options* opt)
{
    char* copy = strdup(line);
    if (!copy)
        allocation_failed("malloc");
    // "korvel" and at most 61 words.
    char* args[63];
    char program[] = "korvel";
    int count = 0;
    args[count++] = program;
    char* save = nullptr;
    for (char* word = strtok_r(copy, " \t\r\n", &save); word;
         word = strtok_r(nullptr, " \t\r\n", &save)) {
        if (count >= 62) {
            std::free(copy);
            fatal_error("too many arguments");
        }
        args[count++] = word;
    }
    args[count] = nullptr;
    parse_options(count, args, false, opt);
    std::free(copy);
}

void print_usage()
{
    options* d = options_new();
    std::printf("usage: korvel [options] [input [output [json]]]\n");
    std::printf("  -b basis             default basis set (%s)\n", basis_name(d->basis));
    std::printf("  -c <num>             total charge (%d)\n", d->charge);
    std::printf("  -D <num>             size of DIIS subspace (%d)\n", d->diis_size);
    std::printf("  -G <num>             DFT grid density level (%s)\n", gridlevel_name(d->grid_level));
    std::printf("  -g sad|hcore         density matrix guess (%s)\n", guess_name(d->guess));
    std::printf("  -h                   print this message\n");
    std::printf("  -I <num>             max number of steps for multi-step jobs (%d)\n", d->max_steps);
    std::printf("  -i <num>             max number of SCF iterations (%d)\n", d->scf_maxit);
    std::printf("  -J                   print JSON to stderr, also -JJ\n");
    std::printf("  -j job               job type (%s)\n", job_name(d->job));
    std::printf("  -K <float>           temperature in Kelvin (%.1lf)\n", d->temperature);
    std::printf("  -M <num>             memory limit in MB (auto)\n");
    std::printf("  -m method            method to use, see -X (%s)\n", method_name(d->method).c_str());
    std::printf("  -P <num>             number of parallel threads (auto)\n");
    std::printf("  -R <num>             seed for random number generator (%d)\n", d->seed);
    std::printf("  -S <float>           timestep in femtoseconds (%.1lf)\n", d->timestep * FS_PER_AU_TIME);
    std::printf("  -s <num>             total spin na-nb (%d)\n", d->spin);
    std::printf("  -T <num>             optimization tolerance 10**(-tol) (%d)\n", d->opt_tol);
    std::printf("  -t <num>             SCF tolerance 10**(-tol) (%d)\n", d->scf_tol);
    std::printf("  -U ang|bohr          units for input geometry (%s)\n", unit_name(d->units));
    std::printf("  -u                   perform unrestricted calculation\n");
    std::printf("  -V                   print version and exit\n");
    std::printf("  -v                   increase verbosity, also -vv and -vvv\n");
    std::printf("  -X                   print valid method names and exit\n");
    options_free(d);
}

void print_version() { std::printf("korvel v3.0 x86_64 %s\n", node_backend_name()); }

namespace {

// One of the three lists of -X: a kind label, its members and their names.
struct functional_list {
    const char* label;
    int base, count;
    const char* (*name)(int);
    int (*libxc_id)(int);
};

constexpr functional_list functional_lists[3] = {
    {"XC", DFTXC_BASE, DFTXC_COUNT, dftxc_name, dftxc_libxc_id},
    {"X", DFTEXCHANGE_BASE, DFTEXCHANGE_COUNT, dftexchange_name, dftexchange_libxc_id},
    {"C", DFTCORRELATION_BASE, DFTCORRELATION_COUNT, dftcorrelation_name,
     dftcorrelation_libxc_id},
};

}  // namespace

void print_functional_names()
{
    // Each member is judged once, by the checks a run makes when -m names it
    // (an exchange functional also by whether any pair with it can run).
    std::vector<xc_refusal> refusal[3];
    for (int l = 0; l < 3; ++l) {
        const functional_list& f = functional_lists[l];
        for (int k = 0; k < f.count; ++k) {
            const int id = f.libxc_id(f.base + k);
            const char* name = f.name(f.base + k);
            refusal[l].push_back(l == 1 ? exchange_refusal(id, name)
                                        : functional_refusal(id, name));
        }
    }
    for (int l = 0; l < 3; ++l) {
        const functional_list& f = functional_lists[l];
        std::vector<const char*> usable;
        for (int k = 0; k < f.count; ++k)
            if (refusal[l][k] == xc_refusal::none)
                usable.push_back(f.name(f.base + k));
        std::printf("%svalid %s names:\n", l ? "\n" : "", f.label);
        print_name_rows(usable);
    }
    std::printf("\nrefused names, with the reason:\n");
    for (int l = 0; l < 3; ++l) {
        const functional_list& f = functional_lists[l];
        for (int k = 0; k < f.count; ++k)
            if (refusal[l][k] != xc_refusal::none) {
                const char* name = f.name(f.base + k);
                std::printf("  %-3s%-19s%s\n", f.label, name,
                            xc_refusal_reason(refusal[l][k], name).c_str());
            }
    }
    std::printf("\nnames that run without the dispersion term they name:\n");
    for (int l = 0; l < 3; ++l) {
        const functional_list& f = functional_lists[l];
        for (int k = 0; k < f.count; ++k)
            if (refusal[l][k] == xc_refusal::none)
                if (const char* term = functional_missing_dispersion(f.libxc_id(f.base + k)))
                    std::printf("  %-3s%-19s%s is not added\n", f.label, f.name(f.base + k), term);
    }
    std::printf("\n");
    std::printf("method format: -mXC or -mX,C for DFT\n");
    std::printf("               -mhf for Hartree-Fock theory\n");
    std::printf("               -mnone no-op method\n");
}

void options_print(const options* opt)
{
    std::printf(" -c%d -D%d -G%s -g%s -I%d -i%d -j%s -K%.1lf", opt->charge, opt->diis_size,
                gridlevel_name(opt->grid_level), guess_name(opt->guess), opt->max_steps,
                opt->scf_maxit, job_name(opt->job), opt->temperature);
    if (opt->nspin != 1)
        std::printf(" -u");
    std::printf(" -m%s -R%d -S%.1lf -s%d -T%d -t%d -U%s\n", method_name(opt->method).c_str(),
                opt->seed, opt->timestep * FS_PER_AU_TIME, opt->spin, opt->opt_tol,
                opt->scf_tol, unit_name(opt->units));
}
