#include <gtest/gtest.h>

#include <printf.h>

#include <cstdio>
#include <string>

#include "io/format.h"
#include "support/child.h"

namespace {

// A conversion (%W) whose text changes from one call to the next, as an
// argument that another thread rewrites between format_text's measuring
// pass and its writing pass would: the first call prints first_text, every
// later one later_text.
const char* first_text = "";
const char* later_text = "";
int conversions = 0;

int print_changing(FILE* stream, const printf_info*, const void* const*)
{
    return std::fprintf(stream, "%s", conversions++ == 0 ? first_text : later_text);
}

int changing_arguments(const printf_info*, std::size_t n, int* types, int* sizes)
{
    if (n > 0) {
        types[0] = PA_INT;
        sizes[0] = sizeof(int);
    }
    return 1;
}

}  // namespace

// The text that format_text writes must be the one it measured: one that
// came out shorter (the rest of the string would be NUL bytes in the report
// line) or longer (cut at the measured length) ends the run, and is never
// handed back as the line.
TEST(FormatText, TextThatChangesBetweenItsTwoPassesEndsTheRun)
{
    struct {
        const char* first;
        const char* later;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"12345", "12345", 0, "[<12345>]", ""},
        {"12345", "12", 1, "", "error: unable to format a line of the report\n"},
        {"12", "12345", 1, "", "error: unable to format a line of the report\n"},
        {"1", "", 1, "", "error: unable to format a line of the report\n"},
    };
    for (const auto& c : cases) {
        process_result r = run_in_child([&c] {
            first_text = c.first;
            later_text = c.later;
            register_printf_specifier('W', print_changing, changing_arguments);
            // Not a literal, so that the compiler does not check the
            // conversion it does not know.
            const char* format = "<%W>";
            const std::string text = format_text(format, 0);
            std::printf("[%s]", text.c_str());
            if (text.size() != std::string(text.c_str()).size())
                std::printf(" with NUL bytes");
        });
        EXPECT_EQ(r.status, c.status) << c.first << " then " << c.later << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.first << " then " << c.later;
        EXPECT_EQ(r.err, c.err) << c.first << " then " << c.later;
    }
}
