#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "io/json.h"

namespace {

// Runs body with a writer on a memory stream and returns the text written.
template <class F>
std::string written(F body)
{
    memstream* m = memstream_new();
    json_writer* w = json_new(memstream_file(m));
    body(w);
    json_finish(w);
    std::string s = memstream_text(m);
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

TEST(Json, NullsAndEmptyStream)
{
    json_finish(nullptr);
    memstream_free(nullptr);
    memstream* m = memstream_new();
    EXPECT_STREQ(memstream_text(m), "");
    memstream_free(m);
}

}  // namespace
