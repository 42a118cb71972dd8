// Fatal errors and checked allocation.
//
// Every failure in the engine is reported through fatal_error, which formats
// one message, hands it to the installed reporter and ends the process with
// status 1. No error code travels up the call chain.
#pragma once

#include <cstddef>

using error_handler_fn = void (*)(const char* message, void* data);

// Stores the process-wide reporter and its user pointer.
void set_error_handler(error_handler_fn handler, void* data);

// Formats the message (whole, whatever its length), reports it, flushes
// standard output and error and ends the process with status 1 (_exit: no
// atexit routines or library destructors run).
// A null format exits silently (the handler is still called, with null).
// Safe to call from several threads: the first caller reports and exits,
// later callers block until the process is gone.
[[noreturn]] void fatal_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// " (ulimit -v N KB, ulimit -d N KB)" for the finite address-space and
// data-size limits of the process, or "" when there are none.
void memory_limits_text(char* text, std::size_t size);

// Ends the run for an allocation by call ("malloc", ...) that failed:
// "<call>: unable to allocate memory", naming the memory limits and what to
// change when the process runs under any: to raise them, and to run fewer
// threads when the allocation's size grows with the thread count: one
// thread's of a parallel region of several (a per-thread work area or
// buffer), or one that an allocation_threads scope says so of; and where
// the note named is of a run of several threads. An allocation_note
// scope's text, or else the held memory's note, follows.
[[noreturn]] void allocation_failed(const char* call);

// Within its scope, on the thread that made it, a failed allocation is the
// memory that text describes (a tensor whose size a setting chooses, with
// the setting that does without it), and its message ends "; <text>",
// under memory limits or none. Under limits it offers fewer threads (-P)
// too where threads, the run's team, is more than one: doing without the
// tensor leaves the team's own buffers, which fewer threads shrink. The
// caller keeps the text alive. Scopes nest; the innermost holds.
class allocation_note {
public:
    explicit allocation_note(const char* text, int threads = 1);
    ~allocation_note();
    allocation_note(const allocation_note&) = delete;
    allocation_note& operator=(const allocation_note&) = delete;

private:
    const char* outer_;
    int outer_threads_;
};

// While text is not null, the process holds bytes of memory that text
// describes (a tensor that a setting chose, and the setting that does
// without it; the caller keeps the text alive): a failed allocation's
// message under memory limits ends "; <text>" where those bytes are at
// least a tenth of the smallest limit, on any thread, and offers fewer
// threads (-P) where threads, the run's team, is more than one, as an
// allocation_note does. Below that share, doing without them frees too
// little to count on.
void set_held_memory_note(const char* text, std::size_t bytes, int threads = 1);

// Within its scope, on the thread that made it, a failed allocation counts
// as holding the buffers of `threads` threads, and offers fewer threads
// (-P) where that is more than one: the buffers of every thread of a team
// allocated before its parallel region (the team's size), or an array that
// one thread of a region allocates for the whole team (1). Scopes nest;
// the innermost holds.
class allocation_threads {
public:
    explicit allocation_threads(int threads);
    ~allocation_threads();
    allocation_threads(const allocation_threads&) = delete;
    allocation_threads& operator=(const allocation_threads&) = delete;

private:
    int outer_;
};

// Prints "error: %s\n" to standard error, and to standard output as well
// when either stream is not a terminal; then finalises the node layer.
// Where standard error no longer is the one the process started with (a
// JSON file replaced it) and the original is kept, the line goes there too,
// unless standard output, which has it, is that file. The output and JSON
// files named by set_pending_run_files get the line as their whole content.
void console_error_handler(const char* message, void* data);

// Keeps a descriptor of standard error as it is now, before the standard
// streams are pointed at the run's files, for console_error_handler.
void keep_original_stderr();

// The run's output and JSON files (either may be null), named on the
// command line but not yet in place of standard output and error (they are
// put there once the input has been read and parsed): an error from here on
// empties each of them and leaves the error line in it, so that a report or
// JSON records of an earlier run are never read as this run's. A file that
// cannot be opened for writing, the input file, a file that is standard
// output or error already, one named twice, and one that holds anything but
// what a run leaves (a report, korvel's JSON records, an error line: else an
// input moved into the output's place by a stray word, or a user's JSON
// document) get no line of their own. The names are kept by pointer.
void set_pending_run_files(const char* input, const char* output, const char* json);
// The files are in place of the standard streams (or there are none).
void clear_pending_run_files();

// From here on, a process exit that does not come from fatal_error or the
// normal end of the run (a library calling exit, as libgomp does when it
// cannot create a thread) is reported as a fatal error: "error:" line and
// status 1, without waiting in library destructors.
void guard_library_exit();
// The normal end of the run: exits are no longer reported.
void release_library_exit_guard();
// While message is not null, a guarded library exit is reported with it
// instead of the general text (the caller keeps the text alive).
void set_library_exit_message(const char* message);
// While explain is not null, a guarded library exit is reported with the
// text it writes (at most size - 1 characters) at the moment of the exit, so
// that it can look at the state that made the library give up; it takes
// precedence over the message above.
using library_exit_explainer = void (*)(char* text, std::size_t size);
void set_library_exit_explainer(library_exit_explainer explain);

// Makes a failed C++ allocation (operator new) end the run with the
// message of checked_malloc and status 1.
void install_allocation_failure_handler();

void* checked_malloc(std::size_t size);
void* checked_calloc(std::size_t count, std::size_t size);
// Size 0 with a live block releases it and returns null.
void* checked_realloc(void* pointer, std::size_t size);
