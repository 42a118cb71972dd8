/*
 * Computes screening bounds by evaluating two-electron integrals on quartets whose bra and ket are
 * the same shell pair. One shared routine prepares the library's arrays and an optimizer, then
 * threads take bra shells and store the root of the largest diagonal element of each block. The
 * public functions select the integral, its components and whether half of the pairs suffice.
 * Threads share the prepared input but own their cache and buffer, and no two write the same entry
 * of Q, so no locking is needed.
 */
#include "integrals/one_electron/schwarz.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "integrals/one_electron/cint_api.h"
#include "io/error.h"

namespace {

// Fills Q for one integral: ncomp its components, read those listed.
void schwarz_fill(cint_integral_fn integral, cint_optimizer_fn builder, int ncomp,
                  const int* read, int nread, bool symmetric, int natm, int nshell,
                  const int* element, const double* coords, const int* shells, const int* ao_loc,
                  const double* values, double* Q)
{
    cint_arrays a = cint_arrays_make(natm, nshell, element, coords, shells, values);
    CINTOpt* opt = nullptr;
    builder(&opt, a.atm, natm, a.bas, nshell, a.env);
    long cache_size = cint_max_cache(integral, a, 4);
    std::int64_t m = 0;
    for (int s = 0; s < nshell; ++s) m = std::max<std::int64_t>(m, ao_loc[s + 1] - ao_loc[s]);
    // Sized for four copies of the largest shell, so every quartet fits; m = 5 with 81 components
    // takes 50625 doubles. The minimum of 1 covers an empty basis.
    std::int64_t buf_size = std::max<std::int64_t>(ncomp * m * m * m * m, 1);
    std::int64_t ns = nshell;
#pragma omp parallel
    {
        double* cache = cache_size > 0 ? static_cast<double*>(checked_malloc(sizeof(double) * cache_size)) : nullptr;
        double* buf = static_cast<double*>(checked_malloc(sizeof(double) * buf_size));
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nshell; ++i) {
            int jend = symmetric ? i + 1 : nshell;
            for (int j = 0; j < jend; ++j) {
                int shls[4] = {i, j, i, j};
                double q = 0;
                // A zero return means the library found the whole block negligible, so q stays 0
                // and buf is not read.
                if (integral(buf, nullptr, shls, a.atm, natm, a.bas, nshell, a.env, opt, cache)) {
                    std::int64_t di = ao_loc[i + 1] - ao_loc[i], dj = ao_loc[j + 1] - ao_loc[j];
                    std::int64_t blk = di * dj * di * dj;
                    double big = 0;
                    for (int r = 0; r < nread; ++r) {
                        // Components are packed by the size of the current quartet, not by the
                        // maximum used for the allocation.
                        const double* c = buf + read[r] * blk;
                        // The first index runs fastest, so this picks (xy|xy). For di = 3, dj = 1,
                        // x = 2 the position is 2 + 3 * 2 = 8, the last of 9. The absolute value
                        // keeps rounding below zero from reaching the square root.
                        for (std::int64_t x = 0; x < di; ++x)
                            for (std::int64_t y = 0; y < dj; ++y)
                                big = std::max(big, std::fabs(c[x + di * y + di * dj * (x + di * y)]));
                    }
                    q = std::sqrt(big);
                }
                Q[i * ns + j] = q;
                if (symmetric) Q[j * ns + i] = q;
            }
        }
        std::free(buf);
        std::free(cache);
    }
    // Must wait until the parallel region has ended, since all its threads use opt and the arrays.
    CINTdel_optimizer(&opt);
    cint_arrays_free(a);
}

constexpr int plain_read[1] = {0};
// Component 3p + q pairs bra derivative p with ket derivative q; only p = q repeats the same
// function on both sides. With nine derivatives per side the position is 9p + p = 10p, as in the
// list below.
constexpr int ip1ip2_read[3] = {0, 4, 8};
constexpr int diagonal81_read[9] = {0, 10, 20, 30, 40, 50, 60, 70, 80};

}  // namespace

void schwarz_q(int natm, int nshell, const int* element, const double* coords, const int* shells,
               const int* ao_loc, const double* values, double* Q)
{
    schwarz_fill(int2e_sph, int2e_optimizer, 1, plain_read, 1, true, natm, nshell, element, coords,
                 shells, ao_loc, values, Q);
}

void schwarz_q_ip1ip2(int natm, int nshell, const int* element, const double* coords,
                      const int* shells, const int* ao_loc, const double* values, double* Q)
{
    // The derivative acts on the first shell of the pair only, so [i][j] and [j][i] differ and the
    // full square is computed.
    schwarz_fill(int2e_ip1ip2_sph, int2e_ip1ip2_optimizer, 9, ip1ip2_read, 3, false, natm, nshell,
                 element, coords, shells, ao_loc, values, Q);
}

void schwarz_q_ipip1ipip2(int natm, int nshell, const int* element, const double* coords,
                          const int* shells, const int* ao_loc, const double* values, double* Q)
{
    schwarz_fill(int2e_ipip1ipip2_sph, int2e_ipip1ipip2_optimizer, 81, diagonal81_read, 9, false,
                 natm, nshell, element, coords, shells, ao_loc, values, Q);
}

void schwarz_q_ipvip1ipvip2(int natm, int nshell, const int* element, const double* coords,
                            const int* shells, const int* ao_loc, const double* values, double* Q)
{
    schwarz_fill(int2e_ipvip1ipvip2_sph, int2e_ipvip1ipvip2_optimizer, 81, diagonal81_read, 9,
                 false, natm, nshell, element, coords, shells, ao_loc, values, Q);
}

void schwarz_matrix(int natm, const int* element, const double* coords, int nshell,
                    const int* shells, const int* ao_loc, const double* values, double* Q)
{
    schwarz_q(natm, nshell, element, coords, shells, ao_loc, values, Q);
}

void schwarz_matrix_grad(int natm, const int* element, const double* coords, int nshell,
                         const int* shells, const int* ao_loc, const double* values, double* Q)
{
    schwarz_q(natm, nshell, element, coords, shells, ao_loc, values, Q);
    // The offset is widened before multiplying: nshell^2 exceeds a 32-bit int from 46341 shells
    // on.
    schwarz_q_ip1ip2(natm, nshell, element, coords, shells, ao_loc, values,
                     Q + static_cast<std::int64_t>(nshell) * nshell);
}

// Must stay in step with buf_size in schwarz_fill. Only the largest block counts, because
// successive fills free their buffers before returning: order 2 with m = 5 gives 50625 * 8 =
// 405000 bytes.
std::uint64_t schwarz_thread_bytes(int order, int nshell, const int* ao_loc)
{
    std::uint64_t m = 0;
    for (int s = 0; s < nshell; ++s) m = std::max<std::uint64_t>(m, ao_loc[s + 1] - ao_loc[s]);
    const std::uint64_t ncomp = order >= 2 ? 81 : order == 1 ? 9 : 1;
    return std::max<std::uint64_t>(ncomp * m * m * m * m, 1) * sizeof(double);
}
