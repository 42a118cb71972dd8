#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "io/error.h"
#include "support/child.h"

// What a failed allocation's message says of the memory a setting chose:
// the allocation_note scope's text for the allocation itself, under limits
// or none; the held memory's note under limits where it is a tenth of the
// smallest or more, after the thread advice of a team's allocation, or of a
// note whose run has a team of several (doing without the memory leaves
// the team's buffers); the scope's text before the held memory's; nothing
// once the note is cleared.
TEST(AllocationNote, FailedAllocationNamesTheMemoryASettingChose)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator reports the failure itself";
#endif
    constexpr std::size_t gib = std::size_t(1) << 30;
    struct {
        bool limited;       // an 8 GiB data-size limit, else none
        bool scoped;        // an allocation_note scope with "scoped text"
        std::size_t held;   // bytes of held memory noted "held text", 0: none
        bool cleared;       // the held note cleared before the allocation
        int team;           // threads of the region that allocates, 0: none
        int threads;        // the notes' run's thread count
        const char* tail;
    } cases[] = {
        {true, true, 0, false, 0, 1, ": raise them; scoped text\n"},
        {true, false, gib, false, 0, 1, ": raise them; held text\n"},
        {true, false, 820 << 20, false, 0, 1, ": raise them; held text\n"},
        {true, false, 819 << 20, false, 0, 1, ": raise them\n"},
        {true, true, gib, false, 0, 1, ": raise them; scoped text\n"},
        {true, false, gib, true, 0, 1, ": raise them\n"},
        {true, false, gib, false, 2, 1, ": raise them, or run fewer threads (-P); held text\n"},
        {true, true, 0, false, 0, 2, ": raise them, or run fewer threads (-P); scoped text\n"},
        {true, false, gib, false, 0, 3, ": raise them, or run fewer threads (-P); held text\n"},
        {true, false, 819 << 20, false, 0, 2, ": raise them\n"},
        {true, false, gib, true, 0, 2, ": raise them\n"},
        {false, true, 0, false, 0, 2, "error: malloc: unable to allocate memory; scoped text\n"},
        {false, true, 0, false, 0, 1, "error: malloc: unable to allocate memory; scoped text\n"},
        {false, false, gib, false, 0, 1, "error: malloc: unable to allocate memory\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_in_child([&c] {
            for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
                rlimit limit{};
                getrlimit(resource, &limit);
                limit.rlim_cur = c.limited && resource == RLIMIT_DATA ? rlim_t(8) << 30
                                                                     : limit.rlim_max;
                if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
                    limit.rlim_cur = limit.rlim_max;
                setrlimit(resource, &limit);
            }
            rlimit as{}, data{};
            getrlimit(RLIMIT_AS, &as);
            getrlimit(RLIMIT_DATA, &data);
            if (as.rlim_cur != RLIM_INFINITY || (!c.limited && data.rlim_cur != RLIM_INFINITY)) {
                std::printf("hard limits");
                return;
            }
            if (c.held > 0)
                set_held_memory_note("held text", c.held, c.threads);
            if (c.cleared)
                set_held_memory_note(nullptr, 0);
            std::optional<allocation_note> scope;
            if (c.scoped)
                scope.emplace("scoped text", c.threads);
            if (c.team == 0) {
                (void)checked_malloc(SIZE_MAX / 2);
            } else {
#pragma omp parallel num_threads(c.team)
                (void)checked_malloc(SIZE_MAX / 2);
            }
        });
        if (r.out == "hard limits")
            continue;
        EXPECT_EQ(r.status, 1) << c.tail;
        const std::string tail = c.tail;
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        if (c.limited)
            EXPECT_EQ(r.err.rfind("error: malloc: unable to allocate memory under the memory "
                                  "limits (ulimit -d 8388608 KB)", 0),
                      0u)
                << r.err;
    }
}
