#include "driver/run_limits.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int run_thread_count(int asked, int cap)
{
    int threads = asked > 0 ? asked : omp_get_max_threads();
    if (threads > cap)
        threads = cap;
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
    // cannot create one (the limits leave no room for its stack).
    static char message[256];
    char source[64];
    thread_source_text(asked, source, sizeof source);
    memory_limits_text(limits, sizeof limits);
    std::snprintf(message, sizeof message,
                  "unable to create %d threads (%s) under the memory limits%s: fewer threads (-P) "
                  "need less memory",
                  threads, source, limits);
    set_library_exit_message(message);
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
    set_library_exit_message(nullptr);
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
