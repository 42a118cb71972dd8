#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "io/thread_sum.h"

// The bounds cover the tasks once, in order; one group on one thread; the
// groups shrink towards the end, none beyond the total over 4 threads (and
// one task), the last ones small enough that the threads that run out of
// groups wait little for them, and few, as each costs a pass over the
// total; costs that sum to nothing finite count every task the same.
TEST(GuidedGroupBounds, CoverTheTasksInShrinkingGroups)
{
    auto costs = [](const std::vector<std::size_t>& b, const std::vector<double>& c) {
        std::vector<double> sums;
        for (std::size_t g = 0; g + 1 < b.size(); ++g) {
            double s = 0.0;
            for (std::size_t t = b[g]; t < b[g + 1]; ++t)
                s += c[t];
            sums.push_back(s);
        }
        return sums;
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::vector<double> cost(5000);
    for (double& c : cost)
        c = u(rng);
    double total = 0.0;
    for (const double c : cost)
        total += c;
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const std::vector<std::size_t> b = guided_group_bounds(cost, threads);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(b.front(), 0u);
        EXPECT_EQ(b.back(), cost.size());
        for (std::size_t g = 0; g + 1 < b.size(); ++g)
            ASSERT_LT(b[g], b[g + 1]);
        if (threads == 1) {
            EXPECT_EQ(b.size(), 2u);
            continue;
        }
        const std::vector<double> sums = costs(b, cost);
        EXPECT_GT(sums.size(), std::size_t(8 * threads));
        EXPECT_LT(sums.size(), std::size_t(20 * threads));
        for (std::size_t g = 0; g < sums.size(); ++g)
            EXPECT_LT(sums[g], total / (4.0 * threads) + 1.5) << "group " << g;
        EXPECT_LT(sums.back(), 0.5 * sums[sums.size() / 2]);
        EXPECT_LT(sums.back(), total / (256.0 * threads) + 1.5);
    }
    for (const double bad : {0.0, std::numeric_limits<double>::infinity()}) {
        const std::vector<std::size_t> b =
            guided_group_bounds(std::vector<double>(640, bad), 4);
        EXPECT_GT(b.size(), 30u) << bad;
        EXPECT_EQ(b.back(), 640u);
    }
    EXPECT_EQ(guided_group_bounds({}, 8), std::vector<std::size_t>{0});
}

// The total is the groups' partials added in group order, to the last bit,
// at every team size and however the threads' times fall: the partials
// are chosen so that any other order of the adds rounds differently, and
// the tasks take random times (one thread held up for a while).
TEST(OrderedGroupSum, AddsThePartialsInGroupOrderAtEveryTeamSize)
{
    constexpr int ngroup = 61;
    constexpr std::size_t n = 7;
    auto part = [](int g, std::size_t k) {
        const double big = (g % 3 == 0 ? 1e16 : 1.0) * (g % 2 ? -1.0 : 1.0);
        return big + 0.37 * g + 0.11 * double(k) + 1e-3 * g * g;
    };
    std::vector<double> expected(n, 0.0);
    for (int g = 0; g < ngroup; ++g)
        for (std::size_t k = 0; k < n; ++k)
            expected[k] += part(g, k);
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 2, 5, 8})
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
            std::vector<double> total(n, 0.0);
            std::vector<int> seen(ngroup, 0);
            ordered_group_sum sum(total.data(), n, ngroup);
            omp_set_num_threads(threads);
#pragma omp parallel
            {
                std::mt19937 rng(unsigned(omp_get_thread_num() * 7 + round));
                sum.run([&](int g, double* buffer) {
                    for (std::size_t k = 0; k < n; ++k) {
                        EXPECT_EQ(buffer[k], 0.0);
                        buffer[k] = part(g, k);
                    }
                    ++seen[std::size_t(g)];
                    const int us = g == 1 + round ? 20000 : int(rng() % 400);
                    std::this_thread::sleep_for(std::chrono::microseconds(us));
                });
            }
            EXPECT_EQ(std::memcmp(total.data(), expected.data(), n * sizeof(double)), 0)
                << total[0] - expected[0];
            for (int g = 0; g < ngroup; ++g)
                EXPECT_EQ(seen[std::size_t(g)], 1) << "group " << g;
        }
    omp_set_num_threads(saved);
}

// The total is added block by block, each block's groups in group order:
// with totals that are not whole blocks, every element gets each group's
// partial exactly once and in group order, the same bits as one thread's
// adds, whatever the team size, however the threads' times fall (a group
// held up while the groups behind it pile up) and however many groups
// there are. A part of a block added twice, left out, put in the wrong
// place or in another order changes the bits: the partials' elements
// differ from element to element and round differently in another order.
TEST(OrderedGroupSum, AddsEveryBlockOnceInGroupOrder)
{
    constexpr std::size_t B = ordered_group_sum::block;
    // Some groups leave whole blocks +0.0 or -0.0, as a group's partial of
    // a few shell pairs or grid blocks does: those must come back to the
    // next group as +0.0, bit for bit, whether or not they were added.
    auto part = [](int g, std::size_t k) {
        if (g % 4 == 1 && (k / B) % 2 == 0)
            return 0.0;
        if (g % 4 == 3 && (k / B) % 3 == 1)
            return -0.0;
        const double big = (g % 3 == 0 ? 1e16 : 1.0) * (g % 2 ? -1.0 : 1.0);
        return big + 0.37 * g + 0.11 * double(k % 1013) + 1e-3 * g * g + 1e-7 * double(k);
    };
    struct shape {
        std::size_t n;
        int ngroup, threads;
    };
    const shape shapes[] = {{B - 1, 40, 3},      {B, 40, 8},          {B + 1, 40, 2},
                            {5 * B + 3, 41, 1},  {5 * B + 3, 41, 5},  {5 * B + 3, 41, 13},
                            {2 * B + 77, 1, 4},  {3 * B + 1, 0, 4},   {0, 9, 3}};
    const int saved = omp_get_max_threads();
    for (const shape& c : shapes)
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("n " + std::to_string(c.n) + ", " + std::to_string(c.ngroup) +
                         " groups, " + std::to_string(c.threads) + " threads, round " +
                         std::to_string(round));
            std::vector<double> expected(c.n, 0.5), total(c.n, 0.5);
            for (int g = 0; g < c.ngroup; ++g)
                for (std::size_t k = 0; k < c.n; ++k)
                    expected[k] += part(g, k);
            std::vector<int> seen(std::size_t(c.ngroup), 0);
            std::vector<char> zeroed(std::size_t(c.ngroup), 1);
            ordered_group_sum sum(total.data(), c.n, c.ngroup);
            omp_set_num_threads(c.threads);
#pragma omp parallel
            {
                std::mt19937 rng(unsigned(omp_get_thread_num() * 11 + round));
                sum.run([&](int g, double* buffer) {
                    for (std::size_t k = 0; k < c.n; ++k) {
                        if (std::bit_cast<std::uint64_t>(buffer[k]) != 0)
                            zeroed[std::size_t(g)] = 0;
                        buffer[k] = part(g, k);
                    }
                    ++seen[std::size_t(g)];
                    const int us = g == 2 + 5 * round ? 30000 : int(rng() % 300);
                    std::this_thread::sleep_for(std::chrono::microseconds(us));
                });
            }
            std::size_t wrong = 0, first = c.n;
            for (std::size_t k = 0; k < c.n; ++k)
                if (std::memcmp(&total[k], &expected[k], sizeof(double)) != 0) {
                    ++wrong;
                    first = std::min(first, k);
                }
            EXPECT_EQ(wrong, 0u) << "first at " << first << ": "
                                 << (first < c.n ? total[first] - expected[first] : 0.0);
            for (int g = 0; g < c.ngroup; ++g) {
                EXPECT_EQ(seen[std::size_t(g)], 1) << "group " << g;
                EXPECT_TRUE(zeroed[std::size_t(g)]) << "group " << g;
            }
        }
    omp_set_num_threads(saved);
}

// Partials that say which elements count: only those are added, in group
// order, and zeroed again; elsewhere the total is left as it was. Each
// group writes its own ranges (some empty, some across blocks, one range
// the whole total), or every group writes everywhere but only a fixed set
// counts (the rest of its partial garbage that must not reach the total).
// A range's element added twice, left out or added where it does not count
// changes the bits; a buffer not zeroed where its group wrote breaks the
// next group that gets it.
TEST(OrderedGroupSum, AddsOnlyTheElementsThatCount)
{
    constexpr std::size_t B = ordered_group_sum::block;
    const std::size_t n = 4 * B + 517;
    auto value = [](int g, std::size_t k) {
        const double big = (g % 3 == 0 ? 1e16 : 1.0) * (g % 2 ? -1.0 : 1.0);
        return big + 0.37 * g + 0.11 * double(k % 1013) + 1e-7 * double(k);
    };
    // Group g's ranges: a few, of varying length, across block bounds.
    auto ranges_of = [&](int g) {
        group_ranges r;
        if (g % 7 == 3)
            return r;
        if (g % 11 == 5) {
            r.emplace_back(0, n);
            return r;
        }
        for (std::size_t at = std::size_t(g) * 977 % 1500; at < n;) {
            const std::size_t len = 1 + (std::size_t(g) * 31 + at) % 3000;
            r.emplace_back(at, std::min(n, at + len));
            at += len + 1 + (std::size_t(g) * 17 + at) % 9000;
        }
        return r;
    };
    group_ranges counted;
    for (std::size_t at = 5; at < n; at += 1000)
        counted.emplace_back(at, std::min(n, at + 1 + at % 700));
    auto in = [](const group_ranges& r, std::size_t k) {
        for (const auto& [a, b] : r)
            if (k >= a && k < b)
                return true;
        return false;
    };
    constexpr int ngroup = 37;
    const int saved = omp_get_max_threads();
    for (const bool fixed : {false, true})
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(fixed ? "counted set" : "groups' own ranges") + ", " +
                         std::to_string(threads) + " threads");
            std::vector<double> expected(n, 0.5), total(n, 0.5);
            for (int g = 0; g < ngroup; ++g) {
                const group_ranges r = fixed ? counted : ranges_of(g);
                for (std::size_t k = 0; k < n; ++k)
                    if (in(r, k))
                        expected[k] += value(g, k);
            }
            std::vector<char> clean(std::size_t(ngroup), 1);
            ordered_group_sum sum(total.data(), n, ngroup, fixed ? &counted : nullptr);
            omp_set_num_threads(threads);
#pragma omp parallel
            {
                std::mt19937 rng(unsigned(omp_get_thread_num() * 5 + threads));
                auto wait = [&](int g) {
                    const int us = g == 4 ? 20000 : int(rng() % 300);
                    std::this_thread::sleep_for(std::chrono::microseconds(us));
                };
                if (fixed)
                    sum.run([&](int g, double* buffer) {
                        for (std::size_t k = 0; k < n; ++k) {
                            if (in(counted, k) && std::bit_cast<std::uint64_t>(buffer[k]) != 0)
                                clean[std::size_t(g)] = 0;
                            buffer[k] += value(g, k);
                        }
                        wait(g);
                    });
                else
                    sum.run([&](int g, double* buffer, group_ranges& written) {
                        written = ranges_of(g);
                        for (std::size_t k = 0; k < n; ++k) {
                            if (std::bit_cast<std::uint64_t>(buffer[k]) != 0)
                                clean[std::size_t(g)] = 0;
                            if (in(written, k))
                                buffer[k] = value(g, k);
                        }
                        wait(g);
                    });
            }
            std::size_t wrong = 0, first = n;
            for (std::size_t k = 0; k < n; ++k)
                if (std::memcmp(&total[k], &expected[k], sizeof(double)) != 0) {
                    ++wrong;
                    first = std::min(first, k);
                }
            EXPECT_EQ(wrong, 0u) << "first at " << first;
            for (int g = 0; g < ngroup; ++g)
                EXPECT_TRUE(clean[std::size_t(g)]) << "group " << g;
        }
    omp_set_num_threads(saved);
}

// The runs of marked indices, and runs a few apart taken as one.
TEST(OrderedGroupSum, MarkedRuns)
{
    const std::vector<char> m{0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1};
    EXPECT_EQ(marked_runs(m.data(), m.size()), (group_ranges{{1, 3}, {5, 6}, {9, 11}}));
    EXPECT_EQ(marked_runs(m.data(), m.size(), 2), (group_ranges{{1, 6}, {9, 11}}));
    EXPECT_EQ(marked_runs(m.data(), m.size(), 3), (group_ranges{{1, 11}}));
    EXPECT_EQ(marked_runs(m.data(), 1), group_ranges{});
}
