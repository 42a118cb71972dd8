// Per-thread J and K buffers merged into a shared accumulator; shared by the
// J/K builds and their gradient terms.
#pragma once

#include <cstdint>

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
