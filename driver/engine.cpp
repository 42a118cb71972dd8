#include "driver/engine.h"


#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "driver/cpu_check.h"
#include "driver/jobs.h"
#include "driver/run_limits.h"
#include "geometry/optl_job.h"
#include "geometry/rng.h"
#include "io/error.h"
#include "io/node.h"
#include "scf/ljtest.h"
#include "scf/method.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

constexpr int MAX_THREADS = 192;

double clock_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6) /
           1000.0;
}

// Whether the regular file behind fd has grown to the file-size limit
// (ulimit -f), which is why writes to it fail.
bool at_file_size_limit(int fd)
{
    rlimit limit{};
    struct stat st{};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<rlim_t>(st.st_size) >= limit.rlim_cur;
}

// Why writes to the file behind fd fail, as far as can be told afterwards:
// the file-size limit (ulimit -f) or a full file system; "" otherwise.
const char* write_failure_reason(int fd)
{
    if (at_file_size_limit(fd))
        return ": file size limit reached (ulimit -f)";
    struct stat st{};
    struct statvfs fs{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0)
        return ": no space left on the disk";
    return "";
}

// Whether everything written to the stream so far reached its file.
bool stream_written(FILE* stream) { return std::fflush(stream) == 0 && !std::ferror(stream); }

// A write that failed (disk full, closed pipe, file-size limit) must not end
// as a success. The message names the stream that failed, by its file when
// the command line gave one: the report first, as it is written from the
// start of the run, then the JSON records, also when both failed.
void check_streams()
{
    const bool out_ok = stream_written(stdout);
    const bool err_ok = stream_written(stderr);
    if (out_ok && err_ok)
        return;
    const char* json = json_file_path();
    if (out_ok) {
        if (json)
            fatal_error("unable to write file: %s%s", json, write_failure_reason(2));
        fatal_error("unable to write JSON output%s", write_failure_reason(2));
    }
    const char* path = output_file_path();
    char report[300];
    if (path)
        std::snprintf(report, sizeof report, "file: %.200s%s", path, write_failure_reason(1));
    else
        std::snprintf(report, sizeof report, "standard output%s", write_failure_reason(1));
    if (err_ok)
        fatal_error("unable to write %s", report);
    if (json)
        fatal_error("unable to write %s, nor the JSON file: %s%s", report, json,
                    write_failure_reason(2));
    fatal_error("unable to write %s, nor the JSON output%s", report, write_failure_reason(2));
}

// A standard descriptor that the caller left closed is opened on /dev/null,
// so that no file the run opens later takes its number (the output file
// would otherwise become descriptor 1 and be closed when standard output is
// pointed at it). Tells which of standard output and error were closed.
struct closed_streams {
    bool out = false;
    bool err = false;
};
closed_streams open_closed_standard_descriptors()
{
    closed_streams closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        closed.out = closed.out || fd == 1;
        closed.err = closed.err || fd == 2;
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return closed;
}

}  // namespace

method_ops method_operations(int32_t method)
{
    if (method == METHOD_LJTEST)
        return {null_method_init, ljtest_energy, null_method_free};
    if (method == METHOD_NONE)
        return {null_method_init, energy_unavailable, null_method_free};
    // Hartree-Fock and every DFT method.
    return {scf_method_init, scf_method_energy, scf_method_free};
}

void* null_method_init(const molecule*, const options*, const double*) { return nullptr; }

void null_method_free(void*) {}

bool energy_unavailable(int, const double*, step_record*, double*, double*, void*, json_writer*)
{
    fatal_error("energy not available for this method");
}

int memory_limit_mb(long pages, long page_size)
{
    return static_cast<int>(static_cast<double>(pages) * static_cast<double>(page_size) * 0.85 /
                            1048576.0);
}

int engine_main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    if (!cpu_supported())
        cpu_unsupported_exit();
    set_error_handler(console_error_handler, nullptr);
    install_allocation_failure_handler();
    const closed_streams closed = open_closed_standard_descriptors();
    keep_original_stderr();
    guard_library_exit();
    // Failed writes to a closed pipe or beyond the file-size limit are
    // reported at the end of the run instead of killing the process with a
    // signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // The argument copy outlives the node layer.
    char** args = static_cast<char**>(checked_calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    for (int i = 0; i < argc; ++i) {
        args[i] = strdup(argv[i]);
        if (!args[i])
            allocation_failed("malloc");
    }
    char** copies = args;
    const int ncopies = argc;
    node_init(&argc, &args);
    if (node_rank() != 0 && !std::freopen("/dev/null", "w", stdout))
        fatal_error("freopen /dev/null");

    options* opt = options_new();
    parse_options(argc, args, true, nullptr);
    // Standard output closed by the caller and no output file in its place:
    // the report has nowhere to go, so the run does not start.
    if (closed.out && node_rank() == 0 && !output_file_path())
        fatal_error("unable to write standard output");

    char line[256];
    bool pending_atom = false;
    for (bool first = true;; first = false) {
        if (!read_input_line(line, sizeof line, stdin))
            fatal_error("EOF: expect parameter line or atoms");
        if (first)
            skip_byte_order_mark(line);
        const char* p = line;
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0' || *p == '#')
            continue;
        if (*p == '-')
            parse_option_line(line, opt);
        else
            pending_atom = true;
        break;
    }
    parse_options(argc, args, true, opt);
    // JSON asked of a standard error closed by the caller, and no JSON file
    // in its place: the records would be lost, so the run does not start
    // (the message reaches standard output).
    if (closed.err && node_rank() == 0 && opt->json_level != JSON_LEVEL_NONE && !json_file_path())
        fatal_error("unable to write JSON output: standard error is closed (give a JSON file, or "
                    "leave out -J)");

    // The rest of the input is read before the output and JSON files are
    // emptied for the report: an input that is no molecule (an earlier
    // report, the wrong file) ends the run with a named file that holds
    // anything but what a run leaves as it was.
    trajectory* traj = trajectory_new(opt->max_steps, false);
    step_record* step0 = trajectory_current(traj);
    molecule* mol = read_molecule(pending_atom ? line : nullptr, opt->units, opt->basis,
                                  opt->grid_level, &step0->pos, &step0->vel);
    traj->version = "v3.0";
    traj->natm = mol->natm;
    traj->atoms = mol->element;
    place_run_files();

    rng_seed(opt->seed);
    if (node_count() > 1)
        opt->threads = 0;
    if (opt->memory_mb == -1)
        opt->memory_mb = memory_limit_mb(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
    const int asked_threads = opt->threads > 0 ? opt->threads : 0;
    opt->threads = run_thread_count(opt->threads, MAX_THREADS);
    run_start_threads(opt->threads, asked_threads);

    if (job_needs_no_energy(opt->job))
        opt->method = METHOD_NONE;

    if (!method_is_dft(opt->method)) {
        if (opt->method != METHOD_HF) {
            std::free(mol->basis);
            mol->basis = nullptr;
        }
        for (int i = 0; i < mol->natm; ++i)
            mol->nrad[i] = 0;
    }
    if (opt->job == JOB_OPT && mol->natm > opt_largest_molecule)
        opt->job = JOB_OPTL;

    const double start = clock_seconds();
    print_version();
    options_print(opt);
    print_molecule(mol, opt->units, step0->pos);

    const method_ops method = method_operations(opt->method);
    void* context = method.init(mol, opt, step0->pos);

    if (opt->verbosity > VERBOSITY_DEFAULT) {
        std::printf("atom masses in Dalton:\n");
        for (int i = 0; i < mol->natm; ++i)
            std::printf("%3d %-2s %-12s Z=%-3d   m=%10.5lf\n", i + 1, element_name(mol->element[i]),
                        element_english_name(mol->element[i]), element_z(mol->element[i]),
                        mol->mass[i] * DALTON_PER_ELECTRON_MASS);
    }
    // Every parallel region runs the team started above.
    const int thread_nodes = opt->threads * node_count();
    std::printf("using %d thread(s) on %d node(s) and %d MB per-node memory limit\n", thread_nodes,
                node_count(), opt->memory_mb);

    const bool succeeded = run_job(mol, opt, method.energy, context, traj);

    const double elapsed = clock_seconds() - start;
    std::printf("wall clock time: %.2lf sec\n", elapsed);
    std::printf("usage estimate: %.2lf CPU*hr\n", elapsed / 3600.0 * thread_nodes);
    check_streams();
    std::printf("done\n");
    check_streams();

    method.free(context);
    free_molecule(mol);
    trajectory_free(traj);
    options_free(opt);
    node_finalize(1);
    for (int i = 0; i < ncopies; ++i)
        std::free(copies[i]);
    std::free(copies);
    release_library_exit_guard();
    // Everything is written; a calculation whose final step did not converge
    // (SCF, optimisation, dynamics) still ends with status 1.
    return succeeded ? 0 : 1;
}
