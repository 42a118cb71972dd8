#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/error.h"
#include "io/format.h"
#include "io/node.h"
#include "support/child.h"
#include "support/test_support.h"

TEST(FatalError, ConsoleHandlerPrintsOnBothStreamsWhenPiped)
{
    auto c = run_in_child([] {
        set_error_handler(console_error_handler, nullptr);
        fatal_error("invalid job value %d", 42);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: invalid job value 42\n");
    EXPECT_EQ(c.out, "error: invalid job value 42\n");
}

TEST(FatalError, WithoutHandlerPrintsOnStderrOnly)
{
    auto c = run_in_child([] { fatal_error("plain %s", "message"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: plain message\n");
    EXPECT_EQ(c.out, "");
}

TEST(FatalError, NullFormatExitsSilently)
{
    auto c = run_in_child([] {
        set_error_handler(console_error_handler, nullptr);
        fatal_error(nullptr);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, "");
}

TEST(FatalError, LongMessageKeepsItsCause)
{
    // The reason comes after the names in a message: however long they are,
    // the line is printed whole, with and without the console reporter.
    for (const std::size_t length : {250, 300, 1100, 20000}) {
        for (const bool console : {false, true}) {
            const std::string name(length, 'a');
            auto c = run_in_child([&name, console] {
                if (console)
                    set_error_handler(console_error_handler, nullptr);
                fatal_error("unable to read file: %s.inp: %s", name.c_str(), "File name too long");
            });
            const std::string line =
                "error: unable to read file: " + name + ".inp: File name too long\n";
            EXPECT_EQ(c.status, 1) << length;
            EXPECT_EQ(c.err, line) << length << " " << console;
            EXPECT_EQ(c.out, console ? line : "") << length;
        }
    }
}

TEST(FatalError, PendingFilesTakeTheLineOnlyOverWhatARunLeaves)
{
    // A named output or JSON file that is empty or holds what a run leaves
    // (a report, korvel's JSON records, whatever their first key, an error
    // line) ends with the error line alone; any other file is kept as it
    // is, JSON documents of other programs too.
    struct {
        const char* holds;
        bool replaced;
    } cases[] = {
        {"", true},
        {"korvel v3.0 x86_64 single-node\n -c0 -D8\n", true},
        {"note: OMP_DYNAMIC=true is overridden\nkorvel v3.0 x86_64 single-node\n", true},
        {"error: no atoms specified\n", true},
        {"{\"version\":\"v3.0\",\"natm\":1,\"step\":0}\n", true},
        {"{\"ndm\":1,\"nelec\":[5,5],\"nao\":7}\n", true},
        {"{\"bonds\":[0,1],\"conncomp\":[[0,1]],\"version\":\"v3.0\"}\n", true},
        {"{\"user\": \"config\"}\n", false},
        {"{\n \"cells\": [],\n \"nbformat\": 4\n}\n", false},
        {"{\"version\":2,\"entries\":[]}\n", false},
        {"{\"ndm\"}", false},
        {"O 0.0 0.0 0.0\nH 0.0 0.757 0.587\n", false},
        {"korvel", false},
    };
    char dir[] = "/tmp/korvel_pending_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/named";
    // A long message, so that the files are seen to take it whole.
    const std::string message = "unable to read file: " + std::string(3000, 'a') + ": " +
                                "File name too long";
    for (const auto& k : cases) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(k.holds, f);
        std::fclose(f);
        auto c = run_in_child([&path, &message] {
            set_error_handler(console_error_handler, nullptr);
            set_pending_run_files("in.inp", path.c_str(), nullptr);
            fatal_error("%s", message.c_str());
        });
        EXPECT_EQ(c.status, 1);
        f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            text += char(ch);
        std::fclose(f);
        EXPECT_EQ(text, k.replaced ? "error: " + message + "\n" : std::string(k.holds))
            << "the file held '" << k.holds << "'";
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(FatalError, ConcurrentCallersPrintOneMessage)
{
    auto c = run_in_child([] {
        set_error_handler(console_error_handler, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([] { fatal_error("worker failed"); });
        for (auto& t : threads)
            t.join();
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: worker failed\n");
}

TEST(CheckedAlloc, ReallocToZeroReleasesAndReturnsNull)
{
    void* p = checked_malloc(64);
    EXPECT_EQ(checked_realloc(p, 0), nullptr);
    auto* z = static_cast<unsigned char*>(checked_calloc(16, 4));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(z[i], 0);
    free(z);
}

TEST(CheckedAlloc, FailureEndsTheRun)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator reports the failure itself";
#endif
    auto c = run_in_child([] { (void)checked_malloc(static_cast<size_t>(-1) / 2); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: malloc: unable to allocate memory\n");
}

TEST(CheckedAlloc, FailureUnderLimitsSaysWhatToChange)
{
    // Under a memory limit the message names it and says to raise it; to
    // run fewer threads only when the allocation is one thread's of a team
    // of several (its size grows with the thread count).
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator reports the failure itself, and its shadow "
                    "memory does not fit under the data limit";
#endif
    // A scope says what the allocation's size follows where the region
    // does not tell it: buffers of several threads allocated outside a
    // region, or one array for the whole team inside one; and a C++
    // allocation (a container's) says the same.
    struct {
        int team;    // 0: outside a parallel region
        int scoped;  // the allocation_threads scope's count, 0 without one
        bool cpp;    // a std::vector's allocation rather than checked_malloc
        const char* advice;
    } cases[] = {
        {0, 0, false, ": raise them\n"},
        {1, 0, false, ": raise them\n"},
        {2, 0, false, ": raise them, or run fewer threads (-P)\n"},
        {0, 3, false, ": raise them, or run fewer threads (-P)\n"},
        {0, 3, true, ": raise them, or run fewer threads (-P)\n"},
        {0, 1, false, ": raise them\n"},
        {2, 1, false, ": raise them\n"},
        {2, 1, true, ": raise them\n"},
    };
    const std::string head = "error: malloc: unable to allocate memory under the memory limits (";
    for (const auto& c : cases) {
        auto r = run_in_child([&c] {
            rlimit data{};
            getrlimit(RLIMIT_DATA, &data);
            data.rlim_cur = rlim_t(8) << 30;
            if (data.rlim_max != RLIM_INFINITY && data.rlim_max < data.rlim_cur)
                data.rlim_cur = data.rlim_max;
            setrlimit(RLIMIT_DATA, &data);
            install_allocation_failure_handler();
            const auto allocate = [&c] {
                std::optional<allocation_threads> scope;
                if (c.scoped > 0)
                    scope.emplace(c.scoped);
                if (c.cpp) {
                    // 8 TiB, read so that the allocation stays.
                    std::vector<double> v(std::size_t(1) << 40);
                    [[maybe_unused]] static volatile double sink;
                    sink = v[1];
                } else {
                    (void)checked_malloc(static_cast<size_t>(-1) / 2);
                }
            };
            if (c.team == 0) {
                allocate();
            } else {
#pragma omp parallel num_threads(c.team)
                allocate();
            }
        });
        EXPECT_EQ(r.status, 1) << c.team << " " << c.scoped;
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        const std::string advice = c.advice;
        ASSERT_GE(r.err.size(), advice.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - advice.size()), advice) << c.team << ": " << r.err;
        EXPECT_NE(r.err.find("ulimit -d"), std::string::npos) << r.err;
    }
}

TEST(CheckedAlloc, CppAllocationFailureEndsTheRun)
{
    // A container that cannot get its memory: without the handler this is
    // an uncaught std::bad_alloc (abort, no error line).
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's operator new reports the failure itself";
#endif
    auto c = run_in_child([] {
        install_allocation_failure_handler();
        std::vector<char> v(static_cast<size_t>(1) << 62);
        std::printf("%d\n", v[0]);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: malloc: unable to allocate memory\n");
}

// A report line that the C library cannot format for want of memory (a
// number of a million digits needs a work area of its own) ends the run
// with the allocation message, not with an empty line.
TEST(CheckedAlloc, TextThatCannotBeFormattedEndsTheRun)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under the data limit";
#endif
    EXPECT_EQ(format_text("%.3f and %s", 1.5, "text"), "1.500 and text");
    auto c = run_in_child([] {
        use_up_memory();
        std::printf("[%s]", format_text("%.*f", 1000000, 1.0).c_str());
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: malloc: unable to allocate memory under the memory limits (ulimit -d "
                     "0 KB): raise them\n");
    EXPECT_EQ(c.out, "");
}

TEST(FatalError, FlushesAndSkipsExitRoutines)
{
    // What was printed before the error is written out even when the
    // stream is fully buffered; exit routines (which may wait forever on
    // library threads) do not run.
    auto c = run_in_child([] {
        static char buffer[4096];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::atexit([] { std::fputs("exit routine ran\n", stderr); });
        std::printf("report so far\n");
        fatal_error("stop");
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "report so far\n");
    EXPECT_EQ(c.err, "error: stop\n");
}

TEST(FatalError, LibraryExitDuringTheRunIsAnError)
{
    // A library that calls exit in the middle of the run (libgomp does when
    // it cannot create a thread) ends it like a fatal error, with the text
    // the run set for the step it is in, or the general one; after the
    // normal end, exit is plain again.
    // An explainer, when set, writes the text at the moment of the exit and
    // wins over the message.
    static const library_exit_explainer explain = [](char* text, std::size_t size) {
        std::snprintf(text, size, "unable to create 9 threads: explained");
    };
    struct {
        bool released;
        const char* message;
        library_exit_explainer explainer;
        const char* err;
    } cases[] = {
        {false, nullptr, nullptr, "error: the run was ended inside a library\n"},
        {false, "unable to create 9 threads", nullptr, "error: unable to create 9 threads\n"},
        {false, "unable to create 9 threads", explain,
         "error: unable to create 9 threads: explained\n"},
        {false, nullptr, explain, "error: unable to create 9 threads: explained\n"},
        {true, nullptr, nullptr, ""},
        {true, "unable to create 9 threads", explain, ""},
    };
    for (const auto& c : cases) {
        auto r = run_in_child([&c] {
            set_error_handler(console_error_handler, nullptr);
            guard_library_exit();
            set_library_exit_message(c.message);
            set_library_exit_explainer(c.explainer);
            if (c.released)
                release_library_exit_guard();
            std::exit(0);
        });
        EXPECT_EQ(r.status, c.released ? 0 : 1) << c.released;
        EXPECT_EQ(r.err, c.err) << c.released;
        // Standard output is a pipe here: the error line goes there too.
        EXPECT_EQ(r.out, c.err) << c.released;
    }
}

TEST(FatalError, OriginalStderrGetsTheLineOnceWhereTheStreamsWereReplaced)
{
    // Standard output or error pointed at a file after the original
    // standard error was kept (null: left as it is). The original gets the
    // error line exactly once: through standard error where that is still
    // the original, through standard output where that was pointed at it,
    // and else of its own, also where a stream of the run cannot take it (a
    // full disk).
    char path[] = "/tmp/korvel_error_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string line = "error: unable to write file: x\n";
    struct stream_case {
        const char* out;
        const char* err;
        bool out_gets_it;  // the standard output pipe of the test
    };
    const stream_case cases[] = {
        {nullptr, "/dev/full", true},
        {nullptr, path, true},
        {"/dev/full", path, false},
        {"/dev/full", nullptr, false},
        {path, nullptr, false},
        {"/proc/self/fd/2", path, false},
    };
    for (const auto& k : cases) {
        auto c = run_in_child([&k] {
            set_error_handler(console_error_handler, nullptr);
            keep_original_stderr();
            if (k.out && !std::freopen(k.out, "w", stdout))
                _exit(3);
            if (k.err && !std::freopen(k.err, "w", stderr))
                _exit(3);
            fatal_error("unable to write file: %s", "x");
        });
        const std::string where = std::string(k.out ? k.out : "pipe") + " " + (k.err ? k.err : "pipe");
        EXPECT_EQ(c.status, 1) << where;
        EXPECT_EQ(c.err, line) << where;
        EXPECT_EQ(c.out, k.out_gets_it ? line : "") << where;
        if (k.err == path || k.out == path) {
            std::FILE* f = std::fopen(path, "r");
            ASSERT_NE(f, nullptr);
            char text[64] = {};
            EXPECT_NE(std::fgets(text, sizeof text, f), nullptr) << where;
            EXPECT_EQ(text, line) << where;
            std::fclose(f);
        }
    }
    unlink(path);
}

namespace {

process_result read_lines(const std::string& text)
{
    return run_in_child([text] {
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        char buf[256];
        while (read_input_line(buf, sizeof buf, f))
            std::printf("[%s]\n", buf);
        std::fflush(stdout);
    });
}

}  // namespace

TEST(ReadInputLine, LengthLimits)
{
    auto ok = read_lines(std::string(253, 'a') + "\nb");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "[" + std::string(253, 'a') + "]\n[b]\n");

    auto last = read_lines(std::string(254, 'a'));
    EXPECT_EQ(last.status, 0);

    auto bad = read_lines(std::string(254, 'a') + "\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: input line too long\n");
}

TEST(ReadInputLine, CarriageReturnStays)
{
    auto c = read_lines("x\r\n");
    EXPECT_EQ(c.out, "[x\r]\n");
}

TEST(ReadInputLine, NulByteCannotHideALongLine)
{
    std::string line = "H 0 0 0";
    line += '\0';
    line += std::string(300, 'x') + "\n";
    auto c = read_lines(line);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: input line too long\n");

    std::string shortline = "H 0 0 0";
    shortline += '\0';
    shortline += " junk\n";
    auto d = read_lines(shortline);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "error: invalid input line\n");
}
