#include "io/error.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <omp.h>

#include "io/file_identity.h"
#include "io/node.h"

namespace {

error_handler_fn error_handler = nullptr;
void* error_handler_data = nullptr;

int original_stderr = -1;
const char* pending_input = nullptr;
const char* pending_files[2] = {nullptr, nullptr};
std::atomic<bool> exit_guarded{false};
std::atomic<const char*> library_exit_message{nullptr};
std::atomic<library_exit_explainer> library_exit_explain{nullptr};

// The innermost allocation_threads scope's thread count on this thread,
// 0 outside any.
thread_local int scoped_allocation_threads = 0;
// The innermost allocation_note scope's text on this thread, null outside
// any.
thread_local const char* scoped_allocation_note = nullptr;
// Its run's team (allocation_note).
thread_local int scoped_note_threads = 1;
// The held memory's note and its size (set_held_memory_note).
std::atomic<const char*> held_memory_note{nullptr};
std::atomic<std::size_t> held_memory_bytes{0};
std::atomic<int> held_memory_threads{1};

std::mutex fatal_mutex;
std::atomic<bool> fatal_started{false};
std::atomic<std::thread::id> fatal_owner{};

// What a file that a run leaves begins with: the banner of a report or a
// note printed before it, an error line, or a JSON record. A record is known
// by its compact opening and its first key, which is a method's (the SCF's
// "ndm"), a job's (the bond job's "bonds") or else "version"; a brace alone
// would take any JSON document (a notebook, a configuration) for one.
constexpr const char* run_file_starts[] = {
    "korvel v", "note: ", "error: ", "{\"version\":\"v", "{\"ndm\":", "{\"bonds\":",
};

// Whether a file may take the error line in place of what it holds: empty,
// not a regular file, or holding what a run leaves. Anything else was named
// by mistake and is kept: an input file that a stray word moved into the
// output's place ("korvel -u 1 in.inp out"), a notebook named as the JSON
// file.
bool replaceable(int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return true;
    char head[16];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n <= 0)
        return false;
    for (const char* start : run_file_starts) {
        const std::size_t len = std::strlen(start);
        if (std::size_t(n) >= len && std::memcmp(head, start, len) == 0)
            return true;
    }
    return false;
}

// Writes the error line of message into the pending output and JSON files
// in place of what they held. stdout_has_it: standard output took the line.
void write_pending_files(const char* message, bool stdout_has_it)
{
    const file_identity input = identify_path(pending_input);
    const file_identity standard_output = identify_descriptor(1);
    const file_identity standard_error = identify_descriptor(2);
    file_identity written[2];
    int nwritten = 0;
    for (const char* path : pending_files) {
        // An input that is missing is not made by its own name either.
        if (!path || (pending_input && std::strcmp(path, pending_input) == 0))
            continue;
        // Read as well, to see what the file holds; not blocking on a FIFO
        // without a reader; no terminal taken over. A file that cannot be
        // read is written only where it is empty.
        constexpr int flags = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = open(path, O_RDWR | flags, 0666);
        if (fd < 0 && errno == EACCES)
            fd = open(path, O_WRONLY | flags, 0666);
        if (fd < 0)
            continue;
        struct stat st{};
        const bool known = fstat(fd, &st) == 0;
        const file_identity id = known ? identify_file(st) : file_identity{};
        bool skip = !known || same_file(id, input) || same_file(id, standard_error) ||
                    (stdout_has_it && same_file(id, standard_output)) || !replaceable(fd, st);
        for (int k = 0; k < nwritten && !skip; ++k)
            skip = same_file(id, written[k]);
        // A file that cannot be emptied is not written over in part.
        if (!skip && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
            skip = true;
        if (!skip) {
            dprintf(fd, "error: %s\n", message);
            written[nwritten++] = id;
        }
        close(fd);
    }
}

// The smallest of the address-space and data-size limits in bytes, the
// largest size where there are none.
std::size_t smallest_memory_limit()
{
    std::size_t smallest = SIZE_MAX;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
            r.rlim_cur < smallest)
            smallest = std::size_t(r.rlim_cur);
    }
    return smallest;
}

}  // namespace

void set_pending_run_files(const char* input, const char* output, const char* json)
{
    pending_input = input;
    pending_files[0] = output;
    pending_files[1] = json;
}

void clear_pending_run_files() { set_pending_run_files(nullptr, nullptr, nullptr); }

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

    if (format) {
        // The message is kept whole, whatever the length of the names in it
        // (the reason comes after them): one that does not fit the buffer on
        // the stack is formatted again into one of its size, and cut only
        // when that cannot be had.
        char text[1024];
        va_list args, again;
        va_start(args, format);
        va_copy(again, args);
        const int length = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        const char* message = text;
        if (length >= int(sizeof text)) {
            if (char* whole = static_cast<char*>(std::malloc(std::size_t(length) + 1))) {
                std::vsnprintf(whole, std::size_t(length) + 1, format, again);
                message = whole;  // never released: the process ends below
            }
        }
        va_end(again);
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
        std::fflush(stderr);
        bool stdout_has_it = false;
        if (!isatty(1) || !isatty(2)) {
            std::fprintf(stdout, "error: %s\n", message);
            stdout_has_it = std::fflush(stdout) == 0 && !std::ferror(stdout);
        }
        // With a JSON file in place of standard error the line would reach
        // only the run's files: the standard error the run started with (a
        // terminal, as a rule) gets it too, also where a file of the run
        // cannot take it (a full disk).
        const file_identity started_with = identify_descriptor(original_stderr);
        if (original_stderr >= 0 && !same_file(started_with, identify_descriptor(2)) &&
            !(stdout_has_it && same_file(started_with, identify_descriptor(1))))
            dprintf(original_stderr, "error: %s\n", message);
        write_pending_files(message, stdout_has_it);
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
    // What the failed allocation is, or what the process holds that a
    // setting could spare: the scope's text, or the held memory's where it
    // is a share of the limits that doing without it could make up for.
    const char* note = scoped_allocation_note;
    int note_threads = scoped_note_threads;
    if (!note && limits[0]) {
        const std::size_t limit = smallest_memory_limit();
        if (held_memory_bytes.load() >= limit / 10) {
            note = held_memory_note.load();
            note_threads = held_memory_threads.load();
        }
    }
    const char* sep = note ? "; " : "";
    if (!note)
        note = "";
    if (!limits[0])
        fatal_error("%s: unable to allocate memory%s%s", call, sep, note);
    // Inside a parallel region of several threads every thread allocates its
    // own work area or buffer, so fewer threads need less; an allocation
    // outside one has the same size whatever the thread count. A scope
    // says otherwise where the caller knows better. The setting that a
    // note names does without its memory, not without the team's buffers:
    // on a team of several, fewer threads may be needed beside it.
    const int scoped = scoped_allocation_threads;
    if ((note && note_threads > 1) ||
        (scoped > 0 ? scoped > 1 : omp_in_parallel() && omp_get_num_threads() > 1))
        fatal_error("%s: unable to allocate memory under the memory limits%s: raise them, or run "
                    "fewer threads (-P)%s%s",
                    call, limits, sep, note);
    fatal_error("%s: unable to allocate memory under the memory limits%s: raise them%s%s", call,
                limits, sep, note);
}

allocation_note::allocation_note(const char* text, int threads)
    : outer_(scoped_allocation_note), outer_threads_(scoped_note_threads)
{
    scoped_allocation_note = text;
    scoped_note_threads = threads;
}

allocation_note::~allocation_note()
{
    scoped_allocation_note = outer_;
    scoped_note_threads = outer_threads_;
}

void set_held_memory_note(const char* text, std::size_t bytes, int threads)
{
    held_memory_bytes.store(text ? bytes : 0);
    held_memory_threads.store(threads);
    held_memory_note.store(text);
}

allocation_threads::allocation_threads(int threads) : outer_(scoped_allocation_threads)
{
    scoped_allocation_threads = threads > 1 ? threads : 1;
}

allocation_threads::~allocation_threads() { scoped_allocation_threads = outer_; }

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
