// Helpers shared by the J/K builds and their gradient terms: the function
// ranges of a shell quartet, and per-thread J and K buffers merged into a
// shared accumulator.
#pragma once

#include <cstdint>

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
