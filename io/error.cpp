#include "io/error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <omp.h>

#include "io/node.h"

namespace {

error_handler_fn error_handler = nullptr;
void* error_handler_data = nullptr;

int original_stderr = -1;
std::atomic<bool> exit_guarded{false};
std::atomic<const char*> library_exit_message{nullptr};
std::atomic<library_exit_explainer> library_exit_explain{nullptr};

std::mutex fatal_mutex;
std::atomic<bool> fatal_started{false};
std::atomic<std::thread::id> fatal_owner{};

// Whether two descriptors refer to the same file.
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

void set_error_handler(error_handler_fn handler, void* data)
{
    error_handler = handler;
    error_handler_data = data;
}

void fatal_error(const char* format, ...)
{
    // A second failure on the thread that is already reporting (for example
    // inside the handler or an atexit routine) must not deadlock.
    if (fatal_started.load() && fatal_owner.load() == std::this_thread::get_id())
        _exit(1);
    fatal_mutex.lock();  // never released: the first caller ends the process
    fatal_owner.store(std::this_thread::get_id());
    fatal_started.store(true);

    char message[256];
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        if (error_handler)
            error_handler(message, error_handler_data);
        else
            std::fprintf(stderr, "error: %s\n", message);
    } else if (error_handler) {
        error_handler(nullptr, error_handler_data);
    }
    // The message and the report so far are flushed; then the process ends
    // without running atexit routines and library destructors. A destructor
    // may wait forever, for example for BLAS worker threads that are stuck
    // in an allocation that cannot succeed.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

void install_allocation_failure_handler()
{
    // C++ allocations (containers, new) end the run like the checked
    // allocation functions instead of throwing std::bad_alloc.
    std::set_new_handler([] { allocation_failed("malloc"); });
}

void keep_original_stderr()
{
    if (original_stderr < 0)
        original_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
}

void guard_library_exit()
{
    static bool registered = false;
    if (!registered)
        registered = std::atexit([] {
            if (!exit_guarded.load())
                return;
            if (const library_exit_explainer explain = library_exit_explain.load()) {
                char text[256];
                text[0] = '\0';
                explain(text, sizeof text);
                fatal_error("%s", text);
            }
            fatal_error("%s", library_exit_message.load() ? library_exit_message.load()
                                                          : "the run was ended inside a library");
        }) == 0;
    exit_guarded.store(true);
}

void release_library_exit_guard() { exit_guarded.store(false); }

void set_library_exit_message(const char* message) { library_exit_message.store(message); }

void set_library_exit_explainer(library_exit_explainer explain)
{
    library_exit_explain.store(explain);
}

void console_error_handler(const char* message, void* data)
{
    (void)data;
    if (message) {
        std::fprintf(stderr, "error: %s\n", message);
        bool failed = std::fflush(stderr) != 0 || std::ferror(stderr);
        if (!isatty(1) || !isatty(2)) {
            std::fprintf(stdout, "error: %s\n", message);
            failed = (std::fflush(stdout) != 0 || std::ferror(stdout)) || failed;
        }
        // A stream that cannot take the line (an output or JSON file on a
        // full disk) may be the only one the user would read: the standard
        // error the run started with gets it too.
        if (failed && original_stderr >= 0 && !same_file(original_stderr, 2))
            dprintf(original_stderr, "error: %s\n", message);
    }
    node_finalize(0);
}

void memory_limits_text(char* text, std::size_t size)
{
    struct limit {
        int resource;
        const char* option;
    };
    const limit limits[] = {{RLIMIT_AS, "-v"}, {RLIMIT_DATA, "-d"}};
    std::size_t used = 0;
    text[0] = '\0';
    for (const limit& l : limits) {
        rlimit r{};
        if (getrlimit(l.resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
            continue;
        used += std::snprintf(text + used, size - used, "%sulimit %s %llu KB", used ? ", " : " (",
                              l.option, static_cast<unsigned long long>(r.rlim_cur / 1024));
        if (used >= size)
            return;
    }
    if (used)
        std::snprintf(text + used, size - used, ")");
}

void allocation_failed(const char* call)
{
    char limits[96];
    memory_limits_text(limits, sizeof limits);
    if (!limits[0])
        fatal_error("%s: unable to allocate memory", call);
    // Inside a parallel region of several threads every thread allocates its
    // own work area or buffer, so fewer threads need less; an allocation
    // outside one has the same size whatever the thread count.
    if (omp_in_parallel() && omp_get_num_threads() > 1)
        fatal_error("%s: unable to allocate memory under the memory limits%s: raise them, or run "
                    "fewer threads (-P)",
                    call, limits);
    fatal_error("%s: unable to allocate memory under the memory limits%s: raise them", call,
                limits);
}

void* checked_malloc(std::size_t size)
{
    void* p = std::malloc(size);
    if (!p)
        allocation_failed("malloc");
    return p;
}

void* checked_calloc(std::size_t count, std::size_t size)
{
    void* p = std::calloc(count, size);
    if (!p)
        allocation_failed("calloc");
    return p;
}

void* checked_realloc(void* pointer, std::size_t size)
{
    if (pointer && size == 0) {
        std::free(pointer);
        return nullptr;
    }
    void* p = std::realloc(pointer, size);
    if (!p)
        allocation_failed("realloc");
    return p;
}
