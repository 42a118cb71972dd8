// Sums of a parallel loop's partial results that come out the same to the
// last bit on every run with the same team size, without a fixed share of
// the work per thread. The loop's tasks fall into contiguous groups whose
// bounds are fixed before the loop; the threads take the groups in order as
// they come free, each summing a group into a zeroed buffer of its own, and
// the finished buffers are added into the shared total strictly in group
// order. A group's partial is then the same sum whichever thread computed
// it, and the total is added in a fixed order.
//
// That matters beyond tidiness: an SCF whose state has a degenerate pair of
// orbitals (a 2-Pi radical on a DFT grid) settles on whichever of its
// near-equal solutions last-bit noise in the Fock matrix leads it to.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/error.h"

// Bounds of contiguous groups of the tasks 0 .. n-1, whose estimated costs
// are cost[0 .. n-1], for nthread threads that take the groups in order as
// they come free: each group holds what is left over 2 nthread in cost,
// within the total over 4 nthread and over 1024 nthread, so that the groups
// shrink towards the end, where the last ones even out the threads (the
// tasks come costliest first where the caller can order them so). The
// threads that run out of groups wait for the last ones to end, on average
// about half of one: with groups of the total over 64 nthread that was near
// 1% of a direct J/K build on 8 threads, at this size 0.1%. Each group's
// partial costs a pass over the total to add, so the groups are few, some
// 10 to 15 per thread: what is left over 4 nthread, within the total over
// 16 nthread, made twice as many with no less waiting at the end. A
// quarter of a thread's share at most, as the groups behind one that takes
// longer than its estimate wait for it to be added (with half a share the
// threads of a B3LYP build, whose grid blocks all count the same, waited
// several times longer). Returns the groups' first tasks and n behind
// them; one group on one thread. Where the costs sum to nothing finite,
// every task counts the same.
inline std::vector<std::size_t> guided_group_bounds(const std::vector<double>& cost, int nthread)
{
    const std::size_t n = cost.size();
    // The groups grow in number with the threads.
    const allocation_threads groups(nthread);
    std::vector<std::size_t> bounds{0};
    if (nthread > 1 && n > 1) {
        double total = 0.0;
        for (const double c : cost)
            total += c;
        const bool even = !(total > 0.0 && std::isfinite(total));
        auto at = [&](std::size_t t) { return even ? 1.0 : cost[t]; };
        if (even)
            total = double(n);
        const double most = total / (4.0 * nthread), least = total / (1024.0 * nthread);
        double left = total, sum = 0.0;
        for (std::size_t t = 0; t + 1 < n; ++t) {
            sum += at(t);
            if (sum >= std::clamp(left / (2.0 * nthread), least, most)) {
                bounds.push_back(t + 1);
                left -= sum;
                sum = 0.0;
            }
        }
    }
    if (n > 0)
        bounds.push_back(n);
    return bounds;
}

// The ordered commit of groups' partials of n doubles into a shared total.
// The total is added in blocks of `block` elements, each block a chain of
// its own: block b of group g goes in once block b of group g-1 is in, by
// whichever thread holds block b at the time, so the adds of successive
// groups run side by side on different blocks and every element is still
// added in group order, total[k] = ((total[k] + p0[k]) + p1[k]) + ... . One
// thread adding whole partials in turn would make the adds of one build a
// serial chain of (number of groups) x n, and the groups grow in number
// with the team. A thread that finishes a group adds what is ready on the
// blocks that no other thread holds, starting at a block of its own, and
// goes on; a thread whose buffers all wait does the same before it sleeps,
// so that a backlog behind a late group is shared out. Per element the adds
// are the same as one thread's, so the bits do not depend on who added.
//
// Memory: at most ordered_group_slots buffers per thread, each allocated
// only when the ones before it still wait for the groups ahead of theirs to
// be added; a thread waits (asleep, not spinning) only when all of its
// buffers wait. Three rather than two: with two, a group held up (a larger
// one, or its thread stopped for a moment by another program) stops the
// threads that finish two groups meanwhile, some 3% of a J/K build's time
// on 8 threads; with three, under 1%.
constexpr int ordered_group_slots = 3;

// Ranges [first, last) of the elements of a partial, in increasing order
// and apart.
using group_ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// The runs of the marked indices of marked[0 .. n-1], as ranges; runs
// apart by fewer than bridge unmarked indices are taken as one.
inline group_ranges marked_runs(const char* marked, std::size_t n, std::size_t bridge = 0)
{
    group_ranges runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i])
            continue;
        if (!runs.empty() && i - runs.back().second <= bridge)
            runs.back().second = i + 1;
        else
            runs.emplace_back(i, i + 1);
    }
    return runs;
}

// Appends to r the ranges of the elements (row, column) of an nao x nao
// matrix at offset that lie in rows x columns, given as sorted ranges of
// indices: the block of a partial that a group of grid blocks or shell
// pairs writes.
inline void append_matrix_ranges(group_ranges& r, std::size_t offset, std::size_t nao,
                                 const group_ranges& rows, const group_ranges& columns)
{
    for (const auto& [r0, r1] : rows)
        for (std::size_t i = r0; i < r1; ++i)
            for (const auto& [c0, c1] : columns)
                r.emplace_back(offset + i * nao + c0, offset + i * nao + c1);
}

class ordered_group_sum {
public:
    // Elements of a block of the total: 64 kB, some 10 us of adds, against
    // well under 1 us of taking and letting go of the block.
    static constexpr std::size_t block = 8192;

    // ngroup groups whose partials add into shared[0 .. n-1]. With counted,
    // only those elements of the partials count: only they are added into
    // shared and zeroed again, and what the partials hold elsewhere is
    // never read (a build that writes both triangles of a matrix of which
    // only the lower one counts).
    ordered_group_sum(double* shared, std::size_t n, int ngroup,
                      const group_ranges* counted = nullptr)
        : shared_(shared),
          n_(n),
          ngroup_(ngroup > 0 ? ngroup : 0),
          nblock_(n > block ? (n + block - 1) / block : 1),
          blocks_(nblock_),
          counted_(counted)
    {
        {
            // The groups (guided_group_bounds) grow in number with the
            // team that the region will have.
            const allocation_threads groups(omp_get_max_threads());
            groups_ = std::vector<group_state>(std::size_t(ngroup_));
        }
        if (counted)
            check_ranges(*counted);
        for (group_state& g : groups_)
            g.left.store(int(nblock_), std::memory_order_relaxed);
    }

    // Called by every thread of the region: takes the groups 0, 1, ... as
    // the thread comes free and calls f(group, buffer) with buffer zeroed
    // (n doubles) for the group's partial, which is then added into shared
    // in group order. Returns once every group is added (it ends with a
    // barrier). Or f(group, buffer, ranges), where f puts into ranges (given
    // empty) the only elements that the group writes: only they are added,
    // and zeroed again for the buffer's next group, so that a group that
    // touches a part of a large total costs that part. A write outside them
    // would stay in the buffer for the next group.
    template <class F>
    void run(F&& f)
    {
        slot slots[ordered_group_slots];
        // The threads' walks over the blocks start apart, so that two that
        // finish together add different blocks.
        const std::size_t start =
            nblock_ * std::size_t(omp_get_thread_num()) / std::size_t(omp_get_num_threads());
        for (;;) {
            slot* s = nullptr;
            wait_until(start, [&] {
                for (slot& t : slots)
                    if (!t.pending.load(std::memory_order_acquire)) {
                        s = &t;
                        return true;
                    }
                return false;
            });
            const int group = next_.fetch_add(1, std::memory_order_relaxed);
            if (group >= ngroup_)
                break;
            // A buffer is zeroed once, when it is made; the adds zero what
            // they take in, so it comes back zeroed where it counts.
            if (!s->data) {
                s->data = static_cast<double*>(checked_malloc((n_ + 1) * sizeof(double)));
                std::fill(s->data, s->data + n_, 0.0);
            }
            if constexpr (std::is_invocable_v<F&, int, double*, group_ranges&>) {
                s->own.clear();
                f(group, s->data, s->own);
                check_ranges(s->own);
                s->ranges = &s->own;
            } else {
                f(group, s->data);
                s->ranges = counted_;
            }
            s->pending.store(1, std::memory_order_relaxed);
            groups_[std::size_t(group)].part.store(s);
            signal();
            add_ready(start);
        }
        wait_until(start, [&] {
            for (slot& t : slots)
                if (t.pending.load(std::memory_order_acquire))
                    return false;
            return true;
        });
        for (slot& t : slots)
            std::free(t.data);
#pragma omp barrier
    }

private:
    struct slot {
        double* data = nullptr;
        group_ranges own;                      // the elements its group wrote
        const group_ranges* ranges = nullptr;  // what counts: own, counted_ or all
        std::atomic<int> pending{0};  // 1 while the buffer waits to be added
    };
    // A block of the total: twice the groups added into it, plus one while
    // a thread holds it. Its own cache line, as the threads' walks read
    // them all.
    struct alignas(64) block_state {
        std::atomic<int> state{0};
    };
    struct alignas(64) group_state {
        std::atomic<slot*> part{nullptr};  // the finished partial's buffer
        std::atomic<int> left{0};          // its blocks not yet added
    };

    // Whether the n doubles at p are all +0.0, bit for bit. Most blocks of
    // most groups' partials are (a group's shell pairs or grid blocks touch
    // a part of the matrices), and adding +0.0 changes no total but a -0.0,
    // so such a block is neither added nor zeroed again: reading it is a
    // quarter of the memory traffic of adding and zeroing it.
    static bool all_positive_zero(const double* p, std::size_t n)
    {
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t bits = 0;
            for (std::size_t j = 0; j < 8; ++j)
                bits |= std::bit_cast<std::uint64_t>(p[k + j]);
            if (bits)
                return false;
        }
        std::uint64_t bits = 0;
        for (; k < n; ++k)
            bits |= std::bit_cast<std::uint64_t>(p[k]);
        return bits == 0;
    }

    void check_ranges(const group_ranges& r) const
    {
        std::size_t end = 0;
        for (const auto& [first, last] : r) {
            if (first < end || last < first || last > n_)
                fatal_error("internal error: ranges of a partial out of order");
            end = last;
        }
    }

    // Adds the elements [lo, hi) of part into total and zeroes them there,
    // unless they are all +0.0.
    static void add_span(double* total, double* part, std::size_t lo, std::size_t hi)
    {
        if (all_positive_zero(part + lo, hi - lo))
            return;
        for (std::size_t k = lo; k < hi; ++k)
            total[k] += part[k];
        std::fill(part + lo, part + hi, 0.0);
    }

    // Adds what counts of part in the block [lo, hi) of the total: all of
    // it, or the ranges' elements in it, each range's piece skipped where it
    // is all +0.0.
    static void add_counted(double* total, double* part, const group_ranges* ranges,
                            std::size_t lo, std::size_t hi)
    {
        if (!ranges) {
            add_span(total, part, lo, hi);
            return;
        }
        auto r = std::lower_bound(ranges->begin(), ranges->end(), lo,
                                  [](const auto& x, std::size_t v) { return x.second <= v; });
        for (; r != ranges->end() && r->first < hi; ++r)
            add_span(total, part, std::max(lo, r->first), std::min(hi, r->second));
    }

    // Wakes the threads asleep in wait_until: a group is finished (its
    // blocks may be added) or a buffer is free.
    void signal()
    {
        events_.fetch_add(1);
        events_.notify_all();
    }

    // Adds what is ready, and sleeps until the next signal, until done().
    template <class Done>
    void wait_until(std::size_t start, Done done)
    {
        for (;;) {
            if (done())
                return;
            const unsigned seen = events_.load();
            add_ready(start);
            if (done())
                return;
            events_.wait(seen);
        }
    }

    // One walk over the blocks from start on, adding what is ready on each
    // block that no other thread holds.
    void add_ready(std::size_t start)
    {
        for (std::size_t i = 0; i < nblock_; ++i) {
            const std::size_t b = start + i < nblock_ ? start + i : start + i - nblock_;
            add_block(b);
        }
    }

    // Takes block b if no thread holds it and its next group is finished,
    // adds that group's part of the block and every finished one behind it,
    // and lets go. A thread that finds the block held leaves it to the
    // holder, which looks again at its next group after letting go: with
    // the flag and the partials' pointers sequentially consistent, either
    // the holder sees the group finished or the group's thread sees the
    // block free.
    void add_block(std::size_t b)
    {
        std::atomic<int>& state = blocks_[b].state;
        int s = state.load();
        for (;;) {
            if (s & 1)
                return;
            int g = s >> 1;
            if (g >= ngroup_ || !groups_[std::size_t(g)].part.load())
                return;
            if (!state.compare_exchange_weak(s, s | 1))
                continue;
            const std::size_t lo = b * block, hi = std::min(n_, lo + block);
            do {
                group_state& gs = groups_[std::size_t(g)];
                slot* c = gs.part.load(std::memory_order_acquire);
                add_counted(shared_, c->data, c->ranges, lo, hi);
                if (gs.left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    c->pending.store(0, std::memory_order_release);
                    signal();
                }
                ++g;
            } while (g < ngroup_ && groups_[std::size_t(g)].part.load());
            s = 2 * g;
            state.store(s);
        }
    }

    double* shared_;
    std::size_t n_;
    int ngroup_;
    std::size_t nblock_;
    std::vector<block_state> blocks_;
    std::vector<group_state> groups_;
    const group_ranges* counted_;
    std::atomic<int> next_{0};
    std::atomic<unsigned> events_{0};  // signals so far
};
