// Sums of the threads' partial results of a parallel region, taken in thread
// order. The loops that fill the partials hand every thread a fixed set of
// tasks (schedule(static, 1), or a deal by cost made before the loop), so
// each partial is the same sum on every run, and adding them in thread
// order rather than in the order the threads arrive at a lock makes the
// result the same to the last bit on every run with the same team size.
// That matters beyond tidiness: an SCF whose state has a degenerate pair of
// orbitals (a 2-Pi radical on a DFT grid) settles on whichever of its
// near-equal solutions last-bit noise in the Fock matrix leads it to.
#pragma once

#include <omp.h>

#include <cstddef>
#include <vector>

class thread_order_sum {
public:
    // Called by every thread of the region, with its partial of n doubles:
    // shared[k] += priv_0[k] + priv_1[k] + ... in thread order, the elements
    // split between the threads. Returns once every element is added, so
    // that the partials may then be freed.
    void add(double* shared, const double* priv, std::size_t n)
    {
#pragma omp single
        parts_.assign(std::size_t(omp_get_num_threads()), nullptr);
        parts_[std::size_t(omp_get_thread_num())] = priv;
#pragma omp barrier
        const std::size_t nt = parts_.size();
        const double* const* parts = parts_.data();
#pragma omp for schedule(static)
        for (std::size_t k = 0; k < n; ++k) {
            double x = shared[k];
            for (std::size_t t = 0; t < nt; ++t)
                x += parts[t][k];
            shared[k] = x;
        }
    }

    // Called by every thread of the region with its value: the sum of the
    // values in thread order, returned to every thread.
    double total(double value)
    {
#pragma omp single
        values_.assign(std::size_t(omp_get_num_threads()), 0.0);
        values_[std::size_t(omp_get_thread_num())] = value;
#pragma omp barrier
        double x = 0.0;
        for (const double v : values_)
            x += v;
        // No thread may start a later call's reset while another still reads.
#pragma omp barrier
        return x;
    }

private:
    std::vector<const double*> parts_;
    std::vector<double> values_;
};

// Called by every thread of a region once every group is complete (after a
// loop's closing barrier): shared[k] += groups[0][k] + groups[1][k] + ... in
// group order, the elements split between the threads.
template <class Index>
inline void add_group_sums(double* shared, const double* const* groups, int ngroup, Index n)
{
#pragma omp for schedule(static)
    for (Index k = 0; k < n; ++k) {
        double x = shared[k];
        for (int g = 0; g < ngroup; ++g)
            x += groups[g][k];
        shared[k] = x;
    }
}
