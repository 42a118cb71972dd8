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
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "io/error.h"

// Bounds of contiguous groups of the tasks 0 .. n-1, whose estimated costs
// are cost[0 .. n-1], for nthread threads that take the groups in order as
// they come free: each group holds what is left over 4 nthread in cost,
// within the total over 16 nthread and over 1024 nthread, so that the
// groups shrink towards the end, where the last ones even out the threads
// (the tasks come costliest first where the caller can order them so), and
// no group is so large that the ones behind it wait long for their turn to
// be added. The threads that run out of groups wait for the last ones to
// end, on average about half of one: with groups of the total over
// 64 nthread that was near 1% of a direct J/K build on 8 threads, at this
// size 0.1%, for a third more groups. Returns the groups' first tasks and
// n behind them; one group on one thread. Where the costs sum to nothing
// finite, every task counts the same.
inline std::vector<std::size_t> guided_group_bounds(const std::vector<double>& cost, int nthread)
{
    const std::size_t n = cost.size();
    std::vector<std::size_t> bounds{0};
    if (nthread > 1 && n > 1) {
        double total = 0.0;
        for (const double c : cost)
            total += c;
        const bool even = !(total > 0.0 && std::isfinite(total));
        auto at = [&](std::size_t t) { return even ? 1.0 : cost[t]; };
        if (even)
            total = double(n);
        const double most = total / (16.0 * nthread), least = total / (1024.0 * nthread);
        double left = total, sum = 0.0;
        for (std::size_t t = 0; t + 1 < n; ++t) {
            sum += at(t);
            if (sum >= std::clamp(left / (4.0 * nthread), least, most)) {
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
// Memory: at most ordered_group_slots buffers per thread, each allocated
// only when the ones before it still wait for the groups ahead of theirs to
// be added; a thread waits (asleep, not spinning) only when all of its
// buffers wait. Three rather than two: with two, a group held up (a larger
// one, or its thread stopped for a moment by another program) stops the
// threads that finish two groups meanwhile, some 3% of a J/K build's time
// on 8 threads; with three, under 1%.
constexpr int ordered_group_slots = 3;

class ordered_group_sum {
public:
    // ngroup groups whose partials add into shared[0 .. n-1].
    ordered_group_sum(double* shared, std::size_t n, int ngroup)
        : shared_(shared), n_(n), ngroup_(ngroup), ready_(std::size_t(ngroup > 0 ? ngroup : 0))
    {
    }

    // Called by every thread of the region: takes the groups 0, 1, ... as
    // the thread comes free and calls f(group, buffer) with buffer zeroed
    // (n doubles) for the group's partial, which is then added into shared
    // in group order. Returns once every group is added (it ends with a
    // barrier).
    template <class F>
    void run(F&& f)
    {
        slot slots[ordered_group_slots];
        for (;;) {
            slot* s = free_slot(slots);
            const int group = next_.fetch_add(1, std::memory_order_relaxed);
            if (group >= ngroup_)
                break;
            if (!s->data)
                s->data = static_cast<double*>(checked_malloc((n_ + 1) * sizeof(double)));
            std::fill(s->data, s->data + n_, 0.0);
            f(group, s->data);
            s->group = group;
            s->pending.store(1, std::memory_order_relaxed);
            publish(group, s);
        }
        for (slot& s : slots) {
            while (s.pending.load(std::memory_order_acquire))
                s.pending.wait(1, std::memory_order_acquire);
            std::free(s.data);
        }
#pragma omp barrier
    }

private:
    struct slot {
        double* data = nullptr;
        int group = -1;
        std::atomic<int> pending{0};  // 1 while the buffer waits to be added
    };

    // A slot whose buffer is not waiting; with all waiting, the one of the
    // earliest group once it is added.
    static slot* free_slot(slot* slots)
    {
        for (;;) {
            slot* first = slots;
            for (int k = 0; k < ordered_group_slots; ++k) {
                if (!slots[k].pending.load(std::memory_order_acquire))
                    return &slots[k];
                if (slots[k].group < first->group)
                    first = &slots[k];
            }
            first->pending.wait(1, std::memory_order_acquire);
        }
    }

    // Marks the group finished; the thread that finds the next group to add
    // ready adds it, and every one ready behind it, while the others go on.
    void publish(int group, slot* s)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            ready_[std::size_t(group)] = s;
            if (committing_)
                return;
            committing_ = true;
        }
        for (;;) {
            slot* c;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (added_ >= ngroup_ || !ready_[std::size_t(added_)]) {
                    committing_ = false;
                    return;
                }
                c = ready_[std::size_t(added_)];
                ++added_;
            }
            double* total = shared_;
            const double* part = c->data;
            for (std::size_t k = 0; k < n_; ++k)
                total[k] += part[k];
            c->pending.store(0, std::memory_order_release);
            c->pending.notify_all();
        }
    }

    double* shared_;
    std::size_t n_;
    int ngroup_;
    std::atomic<int> next_{0};
    std::mutex lock_;
    std::vector<slot*> ready_;  // per group, under lock_
    int added_ = 0;             // groups added, under lock_
    bool committing_ = false;   // a thread is adding, under lock_
};
