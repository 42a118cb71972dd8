// Helpers shared by the J/K builds and their gradient terms: checked double
// buffers, the function ranges of a shell quartet, and per-thread J and K
// buffers merged into a shared accumulator.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "io/error.h"

// n doubles from the checked allocation (one spare, so that an empty basis
// still allocates), zeroed on request, freed with the object.
class double_buffer {
public:
    double_buffer(std::int64_t n, bool zero)
        : data_(static_cast<double*>(zero ? checked_calloc(std::size_t(n) + 1, sizeof(double))
                                          : checked_malloc((std::size_t(n) + 1) * sizeof(double))))
    {
    }
    ~double_buffer() { std::free(data_); }
    double_buffer(const double_buffer&) = delete;
    double_buffer& operator=(const double_buffer&) = delete;
    double* get() const { return data_; }

private:
    double* data_;
};

// Function ranges [p0, p1), [q0, q1), [r0, r1), [s0, s1) of the four shells
// of a quartet.
struct quartet_ranges {
    int p0, p1, q0, q1, r0, r1, s0, s1;
};

inline quartet_ranges quartet_function_ranges(const int quartet[4], const int* ao_loc)
{
    return {ao_loc[quartet[0]], ao_loc[quartet[0] + 1], ao_loc[quartet[1]],
            ao_loc[quartet[1] + 1], ao_loc[quartet[2]], ao_loc[quartet[2] + 1],
            ao_loc[quartet[3]], ao_loc[quartet[3] + 1]};
}

// The node's shell-pair indices rank, rank + count, ... below npair, taken
// from the last: the loops over them run their costliest pairs (largest i)
// first, so that the cheap ones even out the threads at the end.
struct node_pairs_descending {
    std::int64_t npair;
    int rank, count;
    std::int64_t size() const { return npair > rank ? (npair - rank + count - 1) / count : 0; }
    std::int64_t operator[](std::int64_t t) const { return rank + (size() - 1 - t) * count; }
};

// acc[o][s] += J[o] + K[o][s] for every outer block o (density set or
// gradient component) and spin s; blocks of n2 doubles. The caller holds the
// critical section.
inline void vjk_merge_jk(int nouter, int nspin, std::int64_t n2, const double* J,
                         const double* K, double* acc)
{
    for (int o = 0; o < nouter; ++o)
        for (int s = 0; s < nspin; ++s) {
            const int m = o * nspin + s;
            double* dst = acc + m * n2;
            const double* jb = J + o * n2;
            const double* kb = K + m * n2;
            for (std::int64_t x = 0; x < n2; ++x)
                dst[x] += jb[x] + kb[x];
        }
}
