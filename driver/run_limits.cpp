#include "driver/run_limits.h"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/error.h"
#include "linalg/linalg.h"

namespace {

constexpr std::size_t KB = 1024;

// Where the thread count came from, for messages: "-P 8", "OMP_NUM_THREADS=8"
// or "one per processor".
void thread_source_text(int asked, char* text, std::size_t size)
{
    const char* env = std::getenv("OMP_NUM_THREADS");
    if (asked > 0)
        std::snprintf(text, size, "-P %d", asked);
    else if (env)
        std::snprintf(text, size, "OMP_NUM_THREADS=%.32s", env);
    else
        std::snprintf(text, size, "one per processor");
}

// The main thread's stack limit up to run_stack_bytes, and the default stack
// of new threads (which the C library took from the same limit at start).
void prepare_stacks()
{
    rlimit r{};
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
        r.rlim_cur < run_stack_bytes) {
        if (r.rlim_max != RLIM_INFINITY && r.rlim_max < run_stack_bytes)
            fatal_error("the stack limit (ulimit -s %llu KB, at most %llu KB) is below the %zu KB "
                        "that the integrals need: raise it (ulimit -s %zu)",
                        static_cast<unsigned long long>(r.rlim_cur / KB),
                        static_cast<unsigned long long>(r.rlim_max / KB), run_stack_bytes / KB,
                        run_stack_bytes / KB);
        const unsigned long long was = r.rlim_cur / KB;
        r.rlim_cur = run_stack_bytes;
        if (setrlimit(RLIMIT_STACK, &r) != 0)
            fatal_error("the stack limit (ulimit -s %llu KB) is below the %zu KB that the integrals "
                        "need and cannot be raised: raise it (ulimit -s %zu)",
                        was, run_stack_bytes / KB, run_stack_bytes / KB);
        std::printf("note: the stack limit (ulimit -s %llu KB) is raised to the %zu KB that the "
                    "integrals need\n",
                    was, run_stack_bytes / KB);
    }
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size < run_stack_bytes &&
        pthread_attr_setstacksize(&attr, run_stack_bytes) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// Stack size of the calling thread, or SIZE_MAX when it cannot be told.
std::size_t own_stack_bytes()
{
    pthread_attr_t attr;
    std::size_t size = SIZE_MAX;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return size;
    if (pthread_attr_getstacksize(&attr, &size) != 0)
        size = SIZE_MAX;
    pthread_attr_destroy(&attr);
    return size;
}


// The stack that OMP_STACKSIZE (or GOMP_STACKSIZE) asks of every thread, as
// OpenMP reads it: a number, then B, K, M or G (K when none); 0 when neither
// is set or the value is not a size. name and value tell which was read.
unsigned long long asked_stack_bytes(const char** name, const char** value)
{
    *name = std::getenv("OMP_STACKSIZE") ? "OMP_STACKSIZE" : "GOMP_STACKSIZE";
    *value = std::getenv(*name);
    if (!*value)
        return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(*value, &end, 10);
    if (end == *value || errno != 0)
        return 0;
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    unsigned shift = 10;
    switch (std::tolower(static_cast<unsigned char>(*end))) {
    case 'b': shift = 0; break;
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case '\0': break;
    default: return 0;
    }
    if (number > (~0ULL >> shift))
        return ~0ULL;
    return number << shift;
}

void* no_work(void*) { return nullptr; }

// Whether the system gives the process one more thread with the given
// stack now: 0, or the error pthread_create reports.
int try_thread(std::size_t stack)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return EAGAIN;
    int error = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    if (error == 0)
        error = pthread_create(&thread, &attr, no_work, nullptr);
    if (error == 0)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return error;
}

// The task limit (pids.max) of the control group of this process or of one
// above it that is reached now: its value and the file that sets it.
bool full_task_group(long long* max, char* file, std::size_t size)
{
    FILE* groups = std::fopen("/proc/self/cgroup", "re");
    if (!groups)
        return false;
    char line[512];
    char path[400] = "";
    const char* root = nullptr;
    while (std::fgets(line, sizeof line, groups)) {
        line[std::strcspn(line, "\n")] = '\0';
        const char* first = std::strchr(line, ':');
        const char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second)
            continue;
        const std::string_view controllers(first + 1, static_cast<std::size_t>(second - first - 1));
        // The version 1 hierarchy of the pids controller, or the unified one.
        if (controllers == "pids" || controllers.find("pids,") == 0 ||
            controllers.find(",pids") != std::string_view::npos) {
            root = "/sys/fs/cgroup/pids";
            std::snprintf(path, sizeof path, "%s", second + 1);
            break;
        }
        if (controllers.empty() && !root) {
            root = "/sys/fs/cgroup";
            std::snprintf(path, sizeof path, "%s", second + 1);
        }
    }
    std::fclose(groups);
    if (!root)
        return false;
    // From the group of the process up to the root.
    for (;;) {
        char name[512];
        long long limit = -1, current = -1;
        std::snprintf(name, sizeof name, "%s%s/pids.max", root, std::strcmp(path, "/") ? path : "");
        if (FILE* f = std::fopen(name, "re")) {
            if (std::fscanf(f, "%lld", &limit) != 1)
                limit = -1;  // "max"
            std::fclose(f);
        }
        char counter[512];
        std::snprintf(counter, sizeof counter, "%s%s/pids.current", root,
                      std::strcmp(path, "/") ? path : "");
        if (FILE* f = std::fopen(counter, "re")) {
            if (std::fscanf(f, "%lld", &current) != 1)
                current = -1;
            std::fclose(f);
        }
        if (limit >= 0 && current >= limit) {
            *max = limit;
            std::snprintf(file, size, "%s", name);
            return true;
        }
        char* slash = std::strrchr(path, '/');
        if (!slash || slash == path) {
            if (std::strcmp(path, "/") == 0 || path[0] == '\0')
                return false;
            std::snprintf(path, sizeof path, "/");
            continue;
        }
        *slash = '\0';
    }
}

// What the process holds against the address-space and data-size limits
// (ulimit -v and -d), in KB, as /proc/self/status reports them (VmSize and
// VmData, the figures the kernel compares with the limits); 0 where they
// cannot be read.
struct memory_held {
    unsigned long long address_space = 0;
    unsigned long long data = 0;
};

memory_held held_memory()
{
    memory_held held;
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return held;
    char line[128];
    while (std::fgets(line, sizeof line, status)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "VmSize: %llu", &kb) == 1)
            held.address_space = kb;
        else if (std::sscanf(line, "VmData: %llu", &kb) == 1)
            held.data = kb;
    }
    std::fclose(status);
    return held;
}

// The team that run_start_threads is starting, for explain_thread_failure,
// and what the process held just before its threads were created.
struct {
    int threads = 0;
    char source[64] = "";
    memory_held before;
} team_request;

// Whether memory for a thread with the given stack (and its guard page),
// writable as a thread's stack is, is refused now: under a memory limit the
// threads that did start can leave less room than even a small stack takes.
bool stack_memory_refused(std::size_t stack)
{
    const std::size_t bytes = stack + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED)
        return errno == ENOMEM;
    munmap(p, bytes);
    return false;
}

// Whether fewer threads would fit under the memory limits. Every run needs
// room of its own beside its threads' stacks (the tables it unpacks, the
// molecule's arrays, the work areas): water in a small basis takes some
// 140 MB more than the program holds when its team starts, which is about
// 190 MB of address space. One thread would leave the run what each limit
// grants beyond what the program held then; only where that is at least the
// address space the program held do fewer threads offer a way through.
// Below that no thread count runs, and raising the limits is the cure.
bool fewer_threads_fit()
{
    const memory_held& before = team_request.before;
    if (before.address_space == 0)
        return false;
    struct limit {
        int resource;
        unsigned long long held;
    };
    const limit limits[] = {{RLIMIT_AS, before.address_space}, {RLIMIT_DATA, before.data}};
    for (const limit& l : limits) {
        rlimit r{};
        if (getrlimit(l.resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
            continue;
        const unsigned long long room = r.rlim_cur / KB;
        if (room < l.held + before.address_space)
            return false;
    }
    return true;
}

// The end of the message for a team stopped by the memory limits.
void memory_limit_advice(char* text, std::size_t size, const char* limits)
{
    std::snprintf(text, size, " under the memory limits%s: raise them%s", limits,
                  fewer_threads_fit() ? ", or run fewer threads (-P)" : "");
}

// Called when libgomp ended the run because it could not create a thread of
// the team: tells a limit on the number of threads (the process limit of
// the user, a control group's task limit) from a lack of memory for their
// stacks (memory limits, OMP_STACKSIZE) by trying one more thread with a
// small stack, and names what stopped it. Where the small thread fails too
// under a memory limit, the memory for its stack is tried before the number
// of threads is blamed.
void explain_thread_failure(char* text, std::size_t size)
{
    const int used = std::snprintf(text, size, "unable to create %d threads (%s)",
                                   team_request.threads, team_request.source);
    if (used < 0 || static_cast<std::size_t>(used) >= size)
        return;
    char* rest = text + used;
    const std::size_t left = size - static_cast<std::size_t>(used);
    const char* name = nullptr;
    const char* value = nullptr;
    const unsigned long long asked = asked_stack_bytes(&name, &value);
    char limits[96];
    memory_limits_text(limits, sizeof limits);

    constexpr std::size_t small_stack = 64 * KB;
    const int small_error = try_thread(small_stack);
    if (small_error != 0 && limits[0] && stack_memory_refused(small_stack)) {
        memory_limit_advice(rest, left, limits);
        return;
    }
    if (small_error != 0) {
        // Not even a small thread, with memory for its stack: the number of
        // threads is what is limited.
        rlimit r{};
        long long max = 0;
        char file[512];
        if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            std::snprintf(rest, left,
                          ": the process limit (ulimit -u %llu) allows this user no more threads: "
                          "raise it, or run fewer threads (-P)",
                          static_cast<unsigned long long>(r.rlim_cur));
        else if (full_task_group(&max, file, sizeof file))
            std::snprintf(rest, left,
                          ": the control group's task limit (%lld in %.120s) allows no more "
                          "threads: raise it, or run fewer threads (-P)",
                          max, file);
        else
            std::snprintf(rest, left,
                          ": the system refused even a thread with a %zu KB stack (%s): run "
                          "fewer threads (-P)",
                          small_stack / KB, std::strerror(small_error));
        return;
    }
    // A small thread starts: the stacks the team asked for do not fit.
    if (asked > 0) {
        // Fewer threads help only when one thread of that stack would start.
        const bool one_fits = asked <= SIZE_MAX && try_thread(static_cast<std::size_t>(asked)) == 0;
        std::snprintf(rest, left,
                      ": %s=%.32s asks for %llu MB of stack per thread, more than the system "
                      "grants%s: lower it (the integrals need %zuM) or unset it%s",
                      name, value, asked >> 20, limits, run_stack_bytes >> 20,
                      one_fits ? ", or run fewer threads (-P)" : "");
        return;
    }
    if (limits[0]) {
        memory_limit_advice(rest, left, limits);
        return;
    }
    std::size_t stack = run_stack_bytes;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    const int error = try_thread(stack);
    std::snprintf(rest, left,
                  ": the system refused a thread with a %zu KB stack (%s): fewer threads (-P) "
                  "need less memory",
                  stack / KB, std::strerror(error ? error : EAGAIN));
}

}  // namespace

int run_thread_count(int asked, int cap)
{
    int threads = asked > 0 ? asked : omp_get_max_threads();
    if (threads > cap) {
        const char* env = std::getenv("OMP_NUM_THREADS");
        if (env)
            std::printf("note: OMP_NUM_THREADS=%.32s asks for %d threads, more than the %d that "
                        "korvel runs: the run uses %d thread(s)\n",
                        env, threads, cap, cap);
        else
            std::printf("note: one thread per processor would be %d threads, more than the %d "
                        "that korvel runs: the run uses %d thread(s)\n",
                        threads, cap, cap);
        threads = cap;
    }
    const int limit = omp_get_thread_limit();
    if (threads > limit) {
        std::printf("note: OMP_THREAD_LIMIT=%d holds the run to %d thread(s) instead of %d: raise "
                    "or unset it for more\n",
                    limit, limit, threads);
        threads = limit;
    }
    if (omp_get_dynamic()) {
        omp_set_dynamic(0);
        std::printf("note: OMP_DYNAMIC=true is overridden: every parallel region runs %d "
                    "thread(s)\n",
                    threads);
    }
    if (omp_get_max_active_levels() < 1) {
        omp_set_max_active_levels(1);
        std::printf("note: OMP_MAX_ACTIVE_LEVELS=0 is overridden: parallel regions run %d "
                    "thread(s)\n",
                    threads);
    }
    return threads;
}

void run_start_threads(int threads, int asked)
{
    prepare_stacks();
    char limits[96];
    if (!la_blas_buffer_ready()) {
        memory_limits_text(limits, sizeof limits);
        fatal_error("the BLAS library's %zu MB work buffer does not fit under the memory limits%s: "
                    "raise them",
                    la_blas_buffer_bytes >> 20, limits);
    }
    la_set_threads(threads);
    omp_set_num_threads(threads);

    // Every thread of the team is created here, at the first parallel
    // region; later regions reuse them. libgomp ends the process when it
    // cannot create one; the message is then made from what stopped it.
    team_request.threads = threads;
    thread_source_text(asked, team_request.source, sizeof team_request.source);
    team_request.before = held_memory();
    set_library_exit_explainer(explain_thread_failure);
    int team = 0;
    std::atomic<std::size_t> smallest{SIZE_MAX};
#pragma omp parallel
    {
        if (omp_get_thread_num() == 0) {
            team = omp_get_num_threads();
        } else {
            const std::size_t size = own_stack_bytes();
            std::size_t seen = smallest.load();
            while (size < seen && !smallest.compare_exchange_weak(seen, size)) {
            }
        }
    }
    set_library_exit_explainer(nullptr);
    if (team != threads)
        fatal_error("internal error: %d of %d threads started", team, threads);
    if (smallest.load() < run_stack_bytes) {
        const char* name = std::getenv("OMP_STACKSIZE") ? "OMP_STACKSIZE" : "GOMP_STACKSIZE";
        const char* value = std::getenv(name);
        if (!value)
            fatal_error("the threads get %zu KB of stack, less than the %zu KB that the integrals "
                        "need: set OMP_STACKSIZE=%zuM",
                        smallest.load() / KB, run_stack_bytes / KB, run_stack_bytes >> 20);
        fatal_error("%s=%.32s gives each thread %zu KB of stack, less than the %zu KB that the "
                    "integrals need: set it to %zuM or more, or unset it",
                    name, value, smallest.load() / KB, run_stack_bytes / KB,
                    run_stack_bytes >> 20);
    }
}
