#include "integrals/two_electron/rys.h"

#include <immintrin.h>

#include <cmath>

#include "io/error.h"

namespace {

constexpr int rys_rows = 12;  // coefficients per fitted function

// Clenshaw's recurrence for the 2n outputs of one interval, four columns at a
// time; an odd n leaves two columns for a 128-bit step.
inline void chebyshev_interval(int ncol, const double* c, double u, double* out)
{
    const __m256d u4 = _mm256_set1_pd(u);
    const __m256d w4 = _mm256_set1_pd(2.0 * u);
    int j = 0;
    for (; j + 4 <= ncol; j += 4) {
        const double* cj = c + j;
        __m256d b2 = _mm256_loadu_pd(cj);
        __m256d b1 = _mm256_fmadd_pd(w4, b2, _mm256_loadu_pd(cj + ncol));
        for (int r = 2; r < rys_rows - 1; ++r) {
            const __m256d b = _mm256_add_pd(_mm256_fmsub_pd(w4, b1, b2),
                                            _mm256_loadu_pd(cj + r * ncol));
            b2 = b1;
            b1 = b;
        }
        _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_fmsub_pd(u4, b1, b2),
                                                _mm256_loadu_pd(cj + (rys_rows - 1) * ncol)));
    }
    if (j < ncol) {
        const __m128d u2 = _mm_set1_pd(u);
        const __m128d w2 = _mm_set1_pd(2.0 * u);
        const double* cj = c + j;
        __m128d b2 = _mm_loadu_pd(cj);
        __m128d b1 = _mm_fmadd_pd(w2, b2, _mm_loadu_pd(cj + ncol));
        for (int r = 2; r < rys_rows - 1; ++r) {
            const __m128d b = _mm_add_pd(_mm_fmsub_pd(w2, b1, b2), _mm_loadu_pd(cj + r * ncol));
            b2 = b1;
            b1 = b;
        }
        _mm_storeu_pd(out + j, _mm_add_pd(_mm_fmsub_pd(u2, b1, b2),
                                          _mm_loadu_pd(cj + (rys_rows - 1) * ncol)));
    }
}

// t^2 = r s s and w = W s with s = 1/sqrt(x), two pairs at a time.
inline void asymptotic_form(int n, const double* pairs, double x, double* out)
{
    const double s = 1.0 / std::sqrt(x);
    const __m256d s4 = _mm256_set1_pd(s);
    const __m256d t4 = _mm256_setr_pd(s, 1.0, s, 1.0);
    const int ncol = 2 * n;
    int j = 0;
    for (; j + 4 <= ncol; j += 4)
        _mm256_storeu_pd(out + j, _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(pairs + j), s4), t4));
    if (j < ncol) {
        out[j] = pairs[j] * s * s;
        out[j + 1] = pairs[j + 1] * s;
    }
}

}  // namespace

void rys_table_eval(int n, const double* cheb_block, int nint, const double* asym_block,
                    double* out, double x)
{
    // Written so that a NaN takes the large-x branch and never indexes the
    // coefficient table.
    if (!(x < 2.0 * nint)) {
        asymptotic_form(n, asym_block, x, out);
        return;
    }
    const int k = static_cast<int>(x * 0.5);
    const double u = x - 2.0 * k - 1.0;
    chebyshev_interval(2 * n, cheb_block + 2 * rys_rows * n * k, u, out);
}

void rys_roots_table(int nrys, double* out, double x)
{
    if (static_cast<unsigned>(nrys - 1) > 10u)
        fatal_error("invalid nrys %d", nrys);
    if (x < 0)
        fatal_error("negative xx value");
    rys_table_eval(nrys, rys_cheb_coeffs + 384 * nrys * (nrys - 1), 32,
                   rys_asymptotic + nrys * (nrys - 1), out, x);
}
