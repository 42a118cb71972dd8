#include "integrals/two_electron/rys.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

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

// Four Chebyshev evaluations of one block at once, argument p with interval
// coefficients c[p] and reduced argument u[p] into out[p]. The four
// recurrences are independent, so interleaving them hides the latency of
// each one's chain of dependent multiply-adds; every lane takes exactly the
// operations of chebyshev_interval, so the values are the same bit for bit.
inline void chebyshev_four(int ncol, const double* const c[4], const double u[4],
                           double* const out[4])
{
    // Named registers rather than arrays, so that the compiler keeps all
    // eight chains in registers.
    const double *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
    const __m256d u0 = _mm256_set1_pd(u[0]), u1 = _mm256_set1_pd(u[1]),
                  u2 = _mm256_set1_pd(u[2]), u3 = _mm256_set1_pd(u[3]);
    const __m256d w0 = _mm256_add_pd(u0, u0), w1 = _mm256_add_pd(u1, u1),
                  w2 = _mm256_add_pd(u2, u2), w3 = _mm256_add_pd(u3, u3);
    int j = 0;
    for (; j + 4 <= ncol; j += 4) {
        __m256d a0 = _mm256_loadu_pd(c0 + j), a1 = _mm256_loadu_pd(c1 + j),
                a2 = _mm256_loadu_pd(c2 + j), a3 = _mm256_loadu_pd(c3 + j);
        __m256d b0 = _mm256_fmadd_pd(w0, a0, _mm256_loadu_pd(c0 + j + ncol));
        __m256d b1 = _mm256_fmadd_pd(w1, a1, _mm256_loadu_pd(c1 + j + ncol));
        __m256d b2 = _mm256_fmadd_pd(w2, a2, _mm256_loadu_pd(c2 + j + ncol));
        __m256d b3 = _mm256_fmadd_pd(w3, a3, _mm256_loadu_pd(c3 + j + ncol));
        for (int r = 2; r < rys_rows - 1; ++r) {
            const int o = j + r * ncol;
            const __m256d n0 = _mm256_add_pd(_mm256_fmsub_pd(w0, b0, a0), _mm256_loadu_pd(c0 + o));
            const __m256d n1 = _mm256_add_pd(_mm256_fmsub_pd(w1, b1, a1), _mm256_loadu_pd(c1 + o));
            const __m256d n2 = _mm256_add_pd(_mm256_fmsub_pd(w2, b2, a2), _mm256_loadu_pd(c2 + o));
            const __m256d n3 = _mm256_add_pd(_mm256_fmsub_pd(w3, b3, a3), _mm256_loadu_pd(c3 + o));
            a0 = b0, a1 = b1, a2 = b2, a3 = b3;
            b0 = n0, b1 = n1, b2 = n2, b3 = n3;
        }
        const int o = j + (rys_rows - 1) * ncol;
        _mm256_storeu_pd(out[0] + j, _mm256_add_pd(_mm256_fmsub_pd(u0, b0, a0), _mm256_loadu_pd(c0 + o)));
        _mm256_storeu_pd(out[1] + j, _mm256_add_pd(_mm256_fmsub_pd(u1, b1, a1), _mm256_loadu_pd(c1 + o)));
        _mm256_storeu_pd(out[2] + j, _mm256_add_pd(_mm256_fmsub_pd(u2, b2, a2), _mm256_loadu_pd(c2 + o)));
        _mm256_storeu_pd(out[3] + j, _mm256_add_pd(_mm256_fmsub_pd(u3, b3, a3), _mm256_loadu_pd(c3 + o)));
    }
    if (j < ncol) {
        // The last two columns of two arguments share one 256-bit register.
        auto pair = [](const double* lo, const double* hi) {
            return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)),
                                        _mm_loadu_pd(hi), 1);
        };
        const __m256d v0 = _mm256_setr_pd(u[0], u[0], u[1], u[1]);
        const __m256d v1 = _mm256_setr_pd(u[2], u[2], u[3], u[3]);
        const __m256d x0 = _mm256_add_pd(v0, v0), x1 = _mm256_add_pd(v1, v1);
        __m256d a0 = pair(c0 + j, c1 + j), a1 = pair(c2 + j, c3 + j);
        __m256d b0 = _mm256_fmadd_pd(x0, a0, pair(c0 + j + ncol, c1 + j + ncol));
        __m256d b1 = _mm256_fmadd_pd(x1, a1, pair(c2 + j + ncol, c3 + j + ncol));
        for (int r = 2; r < rys_rows - 1; ++r) {
            const int o = j + r * ncol;
            const __m256d n0 = _mm256_add_pd(_mm256_fmsub_pd(x0, b0, a0), pair(c0 + o, c1 + o));
            const __m256d n1 = _mm256_add_pd(_mm256_fmsub_pd(x1, b1, a1), pair(c2 + o, c3 + o));
            a0 = b0, a1 = b1;
            b0 = n0, b1 = n1;
        }
        const int o = j + (rys_rows - 1) * ncol;
        const __m256d r0 = _mm256_add_pd(_mm256_fmsub_pd(v0, b0, a0), pair(c0 + o, c1 + o));
        const __m256d r1 = _mm256_add_pd(_mm256_fmsub_pd(v1, b1, a1), pair(c2 + o, c3 + o));
        _mm_storeu_pd(out[0] + j, _mm256_castpd256_pd128(r0));
        _mm_storeu_pd(out[1] + j, _mm256_extractf128_pd(r0, 1));
        _mm_storeu_pd(out[2] + j, _mm256_castpd256_pd128(r1));
        _mm_storeu_pd(out[3] + j, _mm256_extractf128_pd(r1, 1));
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

void rys_roots_many(int nrys, int m, const double* x, double* out)
{
    if (static_cast<unsigned>(nrys - 1) > 10u)
        fatal_error("invalid nrys %d", nrys);
    for (int i = 0; i < m; ++i)
        if (x[i] < 0)
            fatal_error("negative xx value");
    const double* block = rys_cheb_coeffs + 384 * nrys * (nrys - 1);
    const double* asym = rys_asymptotic + nrys * (nrys - 1);
    const int ncol = 2 * nrys;
    // Arguments of the Chebyshev range wait in groups of four.
    const double* c[4];
    double u[4];
    double* o[4];
    int waiting = 0;
    for (int i = 0; i < m; ++i) {
        double* oi = out + std::ptrdiff_t(i) * ncol;
        if (!(x[i] < 64.0)) {
            asymptotic_form(nrys, asym, x[i], oi);
            continue;
        }
        const int k = static_cast<int>(x[i] * 0.5);
        c[waiting] = block + 2 * rys_rows * nrys * k;
        u[waiting] = x[i] - 2.0 * k - 1.0;
        o[waiting] = oi;
        if (++waiting == 4) {
            chebyshev_four(ncol, c, u, o);
            waiting = 0;
        }
    }
    for (int p = 0; p < waiting; ++p)
        chebyshev_interval(ncol, c[p], u[p], o[p]);
}
