#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <sys/resource.h>

#include "io/json.h"
#include "support/child.h"

namespace {

// Runs body with a writer on a memory stream and returns the text written,
// which the writer must report as whole and of the length it counted.
template <class F>
std::string written(F body)
{
    memstream* m = memstream_new();
    json_writer* w = json_new(memstream_file(m));
    body(w);
    size_t length = 0;
    EXPECT_TRUE(json_finish(w, &length));
    std::string s = memstream_text(m);
    EXPECT_EQ(length, s.size());
    memstream_free(m);
    return s;
}

TEST(Json, CompactRecordWithCommasAndNesting)
{
    std::string s = written([](json_writer* w) {
        json_key(w, "a");
        json_begin_array(w);
        json_end(w);
        json_key(w, "b");
        json_begin_array(w);
        json_int(w, -3);
        json_bool(w, true);
        json_null(w);
        json_begin_object(w);
        json_key(w, "c");
        json_bool(w, false);
        json_end(w);
        json_end(w);
        json_key(w, "s");
        json_string(w, "q\"b\\e");
    });
    EXPECT_EQ(s, "{\"a\":[],\"b\":[-3,true,null,{\"c\":false}],\"s\":\"q\\\"b\\\\e\"}\n");
}

TEST(Json, Doubles)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::string s = written([&](json_writer* w) {
        json_key(w, "v");
        json_begin_array(w);
        for (double x : {std::nan(""), inf, -inf, 0.5, 1e-17, -0.0, 1e20})
            json_double(w, x);
        json_end(w);
    });
    EXPECT_EQ(s, "{\"v\":[null,null,null,0.5000000000000000,0.0000000000000000,"
                 "-0.0000000000000000,100000000000000000000.0000000000000000]}\n");
}

TEST(Json, SixteenLevelsAcceptedSeventeenthOverflows)
{
    std::string s = written([](json_writer* w) {
        for (int i = 1; i < 16; ++i)
            json_begin_array(w);
        for (int i = 1; i < 16; ++i)
            json_end(w);
    });
    EXPECT_EQ(s, "{" + std::string(15, '[') + std::string(15, ']') + "}\n");
    EXPECT_EXIT(
        {
            json_writer* w = json_new(stdout);
            for (int i = 1; i < 16; ++i)
                json_begin_object(w);
            json_begin_array(w);
        },
        ::testing::ExitedWithCode(1), "json: stack overflow");
}

TEST(Json, StructuralErrors)
{
    EXPECT_EXIT(
        {
            json_writer* w = json_new(stdout);
            json_end(w);
            json_end(w);
        },
        ::testing::ExitedWithCode(1), "json: stack is empty");
    EXPECT_EXIT(
        {
            json_writer* w = json_new(stdout);
            json_begin_array(w);
            json_finish(w);
        },
        ::testing::ExitedWithCode(1), "json: unclosed tag");
}

// A memory stream that cannot grow fails its writes with EOF, leaves its
// error flag clear and flushes without an error, so only the writes' results
// show that the record is cut short: the writer must report it, whatever
// values the record holds.
TEST(Json, RecordOnStreamThatCannotGrowIsReportedIncomplete)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under the data limit";
#endif
    struct {
        const char* name;
        void (*write)(json_writer* w);
    } cases[] = {
        {"doubles", [](json_writer* w) { json_double(w, 0.5); }},
        {"integers", [](json_writer* w) { json_int(w, 1234567890123LL); }},
        {"strings", [](json_writer* w) { json_string(w, "a\"b"); }},
        {"nulls", [](json_writer* w) { json_null(w); }},
        {"booleans", [](json_writer* w) { json_bool(w, false); }},
    };
    for (const auto& c : cases) {
        process_result r = run_in_child([&c] {
            memstream* m = memstream_new();
            json_writer* w = json_new(memstream_file(m));
            use_up_memory();
            json_key(w, "v");
            json_begin_array(w);
            for (int i = 0; i < 200000; ++i)  // 1 to 3.6 MB of text
                c.write(w);
            json_end(w);
            std::printf("%s", json_finish(w) ? "whole" : "incomplete");
        });
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "incomplete") << c.name;
    }
}

// A number that the stream could not take in whole (printf ran out of
// memory part way through its digits) leaves the record incomplete even
// where the stream takes every write after it again (the memory came back
// before the record was finished): the writer must keep printf's failure
// itself. The writes go on until the first one that falls short; a prefix
// of 0 to 2 characters moves the stream's end within the number's digits
// in at least two of the three runs of each case.
TEST(Json, NumberCutShortLeavesTheRecordIncompleteWhenLaterWritesSucceed)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under the data limit";
#endif
    struct {
        const char* name;
        void (*write)(json_writer* w);
        size_t length;  // of the comma and the value
    } cases[] = {
        {"integers", [](json_writer* w) { json_int(w, 1234567890123LL); }, 14},
        {"doubles", [](json_writer* w) { json_double(w, 0.5); }, 19},
    };
    for (const auto& c : cases)
        for (int prefix = 0; prefix < 3; ++prefix) {
            process_result r = run_in_child([&c, prefix] {
                memstream* m = memstream_new();
                json_writer* w = json_new(memstream_file(m));
                json_key(w, std::string(size_t(prefix), 'k').c_str());
                json_begin_array(w);
                c.write(w);
                rlimit data{};
                getrlimit(RLIMIT_DATA, &data);
                use_up_memory();
                size_t before;
                do {
                    before = w->length;
                    c.write(w);
                } while (w->length == before + c.length);
                setrlimit(RLIMIT_DATA, &data);
                json_end(w);
                std::printf("%s", json_finish(w) ? "whole" : "incomplete");
            });
            EXPECT_EQ(r.status, 0) << c.name << ", prefix " << prefix << ": " << r.err;
            EXPECT_EQ(r.out, "incomplete") << c.name << ", prefix " << prefix;
        }
}

TEST(Json, NullsAndEmptyStream)
{
    EXPECT_TRUE(json_finish(nullptr));
    memstream_free(nullptr);
    memstream* m = memstream_new();
    EXPECT_STREQ(memstream_text(m), "");
    memstream_free(m);
}

}  // namespace
