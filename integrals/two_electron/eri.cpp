#include "integrals/two_electron/eri.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "integrals/two_electron/cart2sph.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/rys.h"
#include "io/error.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr int max_rys = 11;
constexpr int rys_slots = 440;  // 40 primitives of D at 11 roots
constexpr int max_lab = 12;     // la + lb + deriv <= 11
constexpr int max_lcd = 11;     // lc + ld <= 10
constexpr int max_prim = 40;    // primitives per shell

// A primitive pair whose Gaussian product factor exp(-mu R^2) is below this
// is left out of a quartet (its primitive blocks are zeros). With the
// library's normalised coefficients (below 1e4 in magnitude), polynomial
// factors below 1e15 (l <= 5 per shell at the distances of pairs that pass
// Schwarz screening) and the remaining factors of order one, what it could
// add to a contracted integral stays below 1e-17, far under the 1e-13
// integral threshold of the J/K builds.
constexpr double negligible_pair = 1e-40;
// The same test on the exponent, mu R^2 > -ln(1e-40), for the pairs of the
// kernel path, which need no exponential of their own.
constexpr double negligible_pair_exponent = 92.10340371976183;

struct shell_view {
    int l, nprim, nctr, ncart, nsph;
    const double* exps;
    double x, y, z;
};

shell_view read_shell(int s, int natm, int nshell, const int* shells, const double* coords,
                      const double* values)
{
    shell_view v;
    const int atom = shells[s];
    v.l = shells[nshell + s];
    v.nprim = shells[2 * nshell + s];
    v.nctr = shells[3 * nshell + s];
    v.exps = values + shells[4 * nshell + s];
    v.ncart = shells[5 * nshell + s];
    v.nsph = shells[6 * nshell + s];
    v.x = coords[atom];
    v.y = coords[natm + atom];
    v.z = coords[2 * natm + atom];
    return v;
}

// Offsets of each Cartesian component of a shell into the axis tables, per
// axis: exponent times the table stride of that shell's index.
struct component_offsets {
    int x[21], y[21], z[21];
};

void fill_offsets(int l, int ncart, int stride, component_offsets& o)
{
    for (int i = 0; i < ncart; ++i) {
        const int ly = cart_order[i][0], lz = cart_order[i][1];
        o.x[i] = (l - ly - lz) * stride;
        o.y[i] = ly * stride;
        o.z[i] = lz * stride;
    }
}

// Everything the generic path needs for one primitive quartet and one axis.
struct axis_geometry {
    double PA, QC, PQ_p, QC_q, AB, CD;  // P-A, Q-C, p (P-A) + q (Q-A), p (P-C) + q (Q-C)
};

// Shape of the recurrences of one quartet: vertical recurrence into I[n][m]
// (n <= nab, m <= ncd), then the binomial transfers to g[a][b][c][d]
// (a <= na, b <= lb, c <= lc, d <= ld).
struct transfer_shape {
    int nab, ncd, na, lb, lc, ld;
};

// Transfer coefficients of one axis, fixed for the quartet: tb[b][i] =
// C(b, i) (A - B)^(b - i) and td[d][j] = C(d, j) (C - D)^(d - j); b reaches
// 6 where B carries the derivative.
struct axis_transfer {
    double tb[7][7], td[6][6];
};

constexpr double binom[7][7] = {{1, 0, 0, 0, 0, 0, 0},    {1, 1, 0, 0, 0, 0, 0},
                                 {1, 2, 1, 0, 0, 0, 0},    {1, 3, 3, 1, 0, 0, 0},
                                 {1, 4, 6, 4, 1, 0, 0},    {1, 5, 10, 10, 5, 1, 0},
                                 {1, 6, 15, 20, 15, 6, 1}};

void fill_transfer(double AB, double CD, int lb, int ld, axis_transfer& t)
{
    // Only the entries k < n <= lb (ld) are read.
    double abp[7], cdp[6];
    abp[0] = cdp[0] = 1.0;
    for (int n = 1; n <= lb; ++n)
        abp[n] = abp[n - 1] * AB;
    for (int n = 1; n <= ld; ++n)
        cdp[n] = cdp[n - 1] * CD;
    for (int n = 1; n <= lb; ++n)
        for (int k = 0; k < n; ++k)
            t.tb[n][k] = binom[n][k] * abp[n - k];
    for (int n = 1; n <= ld; ++n)
        for (int k = 0; k < n; ++k)
            t.td[n][k] = binom[n][k] * cdp[n - k];
}

// The recurrences of the three axes run side by side: lane ax * NR + r
// holds axis ax (x, y, z) at root r.
constexpr int max_lanes = 3 * max_rys;

// Transfer coefficients of the quartet spread over the lanes:
// tb[b][i][lane] and td[d][j][lane] of the lane's axis.
struct lane_transfer {
    double tb[7][7][max_lanes], td[6][6][max_lanes];
};

void fill_lanes(const transfer_shape& sh, const axis_transfer tr[3], int nr, lane_transfer& lt)
{
    for (int ax = 0; ax < 3; ++ax)
        for (int r = 0; r < nr; ++r) {
            const int w = ax * nr + r;
            for (int b = 0; b <= sh.lb; ++b)
                for (int i = 0; i < b; ++i)
                    lt.tb[b][i][w] = tr[ax].tb[b][i];
            for (int d = 0; d <= sh.ld; ++d)
                for (int j = 0; j < d; ++j)
                    lt.td[d][j][w] = tr[ax].td[d][j];
        }
}

// Per-lane coefficients of the recurrences of one primitive quartet: the
// starting value I[0][0], C00, C00', and B00, B10, B01 (the same on the
// three axes of a root).
struct lane_terms {
    double i00[max_lanes], c00[max_lanes], c0p[max_lanes];
    double b00[max_lanes], b10[max_lanes], b01[max_lanes];
};

// Axis tables of one primitive quartet for all NR roots and the three axes
// at once, each written root-major (g[index * NR + r], index over a, b, c, d
// with d fastest): the vertical recurrence, then the transfer to B and, per
// (a, b), the transfer to D.
template <int NR>
void axis_tables(const transfer_shape& sh, const lane_transfer& lt, const lane_terms& rt,
                 double* gx, double* gy, double* gz)
{
    constexpr int W = 3 * NR;
    const int nab = sh.nab, ncd = sh.ncd;
    double I[max_lab][max_lcd][W];
    for (int w = 0; w < W; ++w)
        I[0][0][w] = rt.i00[w];
    if (nab > 0)
        for (int w = 0; w < W; ++w)
            I[1][0][w] = rt.c00[w] * I[0][0][w];
    for (int n = 1; n < nab; ++n) {
        const double dn = n;
        for (int w = 0; w < W; ++w)
            I[n + 1][0][w] = rt.c00[w] * I[n][0][w] + dn * rt.b10[w] * I[n - 1][0][w];
    }
    if (ncd > 0) {
        for (int w = 0; w < W; ++w)
            I[0][1][w] = rt.c0p[w] * I[0][0][w];
        for (int m = 1; m < ncd; ++m) {
            const double dm = m;
            for (int w = 0; w < W; ++w)
                I[0][m + 1][w] = rt.c0p[w] * I[0][m][w] + dm * rt.b01[w] * I[0][m - 1][w];
        }
        for (int n = 1; n <= nab; ++n) {
            const double dn = n;
            for (int w = 0; w < W; ++w)
                I[n][1][w] = rt.c0p[w] * I[n][0][w] + dn * rt.b00[w] * I[n - 1][0][w];
            for (int m = 1; m < ncd; ++m) {
                const double dm = m;
                for (int w = 0; w < W; ++w)
                    I[n][m + 1][w] = rt.c0p[w] * I[n][m][w] + dm * rt.b01[w] * I[n][m - 1][w] +
                                     dn * rt.b00[w] * I[n - 1][m][w];
            }
        }
    }
    double h[max_lcd][W];
    int idx = 0;
    for (int a = 0; a <= sh.na; ++a)
        for (int b = 0; b <= sh.lb; ++b) {
            // h[m] = sum_i C(b, i) AB^(b-i) I[a+i][m]; b = 0 is I[a] itself.
            const double(*hb)[W] = I[a];
            if (b > 0) {
                for (int m = 0; m <= ncd; ++m) {
                    for (int w = 0; w < W; ++w)
                        h[m][w] = I[a + b][m][w];
                    for (int i = 0; i < b; ++i)
                        for (int w = 0; w < W; ++w)
                            h[m][w] += lt.tb[b][i][w] * I[a + i][m][w];
                }
                hb = h;
            }
            for (int c = 0; c <= sh.lc; ++c)
                for (int d = 0; d <= sh.ld; ++d, ++idx) {
                    double v[W];
                    for (int w = 0; w < W; ++w)
                        v[w] = hb[c + d][w];
                    for (int j = 0; j < d; ++j)
                        for (int w = 0; w < W; ++w)
                            v[w] += lt.td[d][j][w] * hb[c + j][w];
                    for (int r = 0; r < NR; ++r) {
                        gx[idx * NR + r] = v[r];
                        gy[idx * NR + r] = v[NR + r];
                        gz[idx * NR + r] = v[2 * NR + r];
                    }
                }
        }
}

struct quartet_layout {
    int nc[4];
    component_offsets off[4];
};

// Calls body(t, jx, jy, jz) for every Cartesian component tuple t of the
// quartet (D fastest) with the offsets of its factors in the root-major axis
// tables (index * NR + root).
template <int NR, class Body>
inline void for_each_component(const quartet_layout& q, Body body)
{
    const component_offsets &A = q.off[0], &B = q.off[1], &C = q.off[2], &D = q.off[3];
    std::ptrdiff_t t = 0;
    for (int ia = 0; ia < q.nc[0]; ++ia)
        for (int ib = 0; ib < q.nc[1]; ++ib)
            for (int ic = 0; ic < q.nc[2]; ++ic) {
                const int ox = A.x[ia] + B.x[ib] + C.x[ic];
                const int oy = A.y[ia] + B.y[ib] + C.y[ic];
                const int oz = A.z[ia] + B.z[ib] + C.z[ic];
                for (int id = 0; id < q.nc[3]; ++id, ++t)
                    body(t, (ox + D.x[id]) * NR, (oy + D.y[id]) * NR, (oz + D.z[id]) * NR);
            }
}

inline double horizontal_sum(__m128d v) { return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v))); }

// sum over r < NR of x[r] y[r] z[r], four roots at a time, then two, then one.
template <int NR>
inline double root_sum(const double* x, const double* y, const double* z)
{
    constexpr int n4 = NR / 4 * 4, n2 = n4 + (NR - n4) / 2 * 2;
    double s = 0.0;
    if constexpr (n4 > 0) {
        __m256d acc = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(x), _mm256_loadu_pd(y)),
                                    _mm256_loadu_pd(z));
        for (int r = 4; r < n4; r += 4)
            acc = _mm256_fmadd_pd(_mm256_mul_pd(_mm256_loadu_pd(x + r), _mm256_loadu_pd(y + r)),
                                  _mm256_loadu_pd(z + r), acc);
        __m128d half = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
        if constexpr (n2 > n4)
            half = _mm_fmadd_pd(_mm_mul_pd(_mm_loadu_pd(x + n4), _mm_loadu_pd(y + n4)),
                                _mm_loadu_pd(z + n4), half);
        s = horizontal_sum(half);
    } else if constexpr (n2 > 0) {
        s = horizontal_sum(_mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(x), _mm_loadu_pd(y)),
                                      _mm_loadu_pd(z)));
    }
    if constexpr (NR > n2)
        s += x[n2] * y[n2] * z[n2];
    return s;
}

// Cartesian block of one primitive quartet: sum over the roots of the
// products of the three axis factors.
template <int NR>
void accumulate_plain(const quartet_layout& q, const double* gx, const double* gy,
                      const double* gz, double* cart)
{
    for_each_component<NR>(q, [&](std::ptrdiff_t t, int jx, int jy, int jz) {
        cart[t] = root_sum<NR>(gx + jx, gy + jy, gz + jz);
    });
}

// The three derivative blocks, comp_stride apart: the derivative table takes
// the place of one axis factor in each.
template <int NR>
void accumulate_nabla1(const quartet_layout& q, const double* gx, const double* gy,
                       const double* gz, const double* dx, const double* dy, const double* dz,
                       double* cart, std::ptrdiff_t comp_stride)
{
    for_each_component<NR>(q, [&](std::ptrdiff_t t, int jx, int jy, int jz) {
        cart[t] = root_sum<NR>(dx + jx, gy + jy, gz + jz);
        cart[comp_stride + t] = root_sum<NR>(gx + jx, dy + jy, gz + jz);
        cart[2 * comp_stride + t] = root_sum<NR>(gx + jx, gy + jy, dz + jz);
    });
}

using axis_fn = void (*)(const transfer_shape&, const lane_transfer&, const lane_terms&, double*,
                         double*, double*);
using plain_fn = void (*)(const quartet_layout&, const double*, const double*, const double*,
                          double*);
using nabla1_fn = void (*)(const quartet_layout&, const double*, const double*, const double*,
                           const double*, const double*, const double*, double*,
                           std::ptrdiff_t);

template <int... N>
struct accumulators {
    static constexpr axis_fn axis[] = {axis_tables<N>...};
    static constexpr plain_fn plain[] = {accumulate_plain<N>...};
    static constexpr nabla1_fn nabla1[] = {accumulate_nabla1<N>...};
};
using accumulator_table = accumulators<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11>;

// Primitive-pair data of the ket (C, D) of one quartet, made once per
// quartet instead of once per primitive quartet: for the pair (ic, id) at
// ic * nD + id the exponent sum q and the product centre Q. The arrays are
// padded to whole vectors of four with harmless values (q = 1, Q = 0).
constexpr int max_ket_pairs = max_prim * max_prim;
// It also marks the pairs whose Gaussian product factor is negligible
// (mu |C - D|^2 above the cut), and whether there is any.
struct ket_pairs {
    int nC, nD;
    alignas(32) double q[max_ket_pairs + 4];
    alignas(32) double Qx[max_ket_pairs + 4], Qy[max_ket_pairs + 4], Qz[max_ket_pairs + 4];
    bool negligible[max_ket_pairs];
    bool any_negligible;
};

void fill_ket_pairs(const double* expC, int nC, const double* expD, int nD, double xC,
                    double yC, double zC, double xD, double yD, double zD, ket_pairs& k)
{
    k.nC = nC;
    k.nD = nD;
    k.any_negligible = false;
    const double dx = xC - xD, dy = yC - yD, dz = zC - zD;
    const double rCD2 = dx * dx + dy * dy + dz * dz;
    int t = 0;
    for (int ic = 0; ic < nC; ++ic)
        for (int id = 0; id < nD; ++id, ++t) {
            const double aC = expC[ic], aD = expD[id];
            const double q = aC + aD;
            k.negligible[t] = aC * aD / q * rCD2 > negligible_pair_exponent;
            k.any_negligible = k.any_negligible || k.negligible[t];
            k.q[t] = q;
            k.Qx[t] = (aC * xC + aD * xD) / q;
            k.Qy[t] = (aC * yC + aD * yD) / q;
            k.Qz[t] = (aC * zC + aD * zD) / q;
        }
    for (int pad = 0; pad < 4; ++pad, ++t) {
        k.q[t] = 1.0;
        k.Qx[t] = k.Qy[t] = k.Qz[t] = 0.0;
    }
}

// Primitive-pair data of the bra (A, B) of one quartet, in the same way:
// for the pair (ia, ib) at ia * nB + ib the exponent sum p, the product
// centre P, the exponent mu |A - B|^2 of the Gaussian product factor and
// whether the pair is negligible (mu |A - B|^2 above the cut).
struct bra_pairs {
    int nA, nB;
    double p[max_ket_pairs], Px[max_ket_pairs], Py[max_ket_pairs], Pz[max_ket_pairs];
    double mu_r2[max_ket_pairs];
    bool negligible[max_ket_pairs];
};

void fill_bra_pairs(const shell_view& A, const shell_view& B, bra_pairs& b)
{
    b.nA = A.nprim;
    b.nB = B.nprim;
    const double ABx = A.x - B.x, ABy = A.y - B.y, ABz = A.z - B.z;
    const double rAB2 = ABx * ABx + ABy * ABy + ABz * ABz;
    int t = 0;
    for (int ia = 0; ia < A.nprim; ++ia)
        for (int ib = 0; ib < B.nprim; ++ib, ++t) {
            const double aA = A.exps[ia], aB = B.exps[ib];
            const double p = aA + aB;
            b.p[t] = p;
            b.Px[t] = (aA * A.x + aB * B.x) / p;
            b.Py[t] = (aA * A.y + aB * B.y) / p;
            b.Pz[t] = (aA * A.z + aB * B.z) / p;
            b.mu_r2[t] = aA * aB / p * rAB2;
            b.negligible[t] = b.mu_r2[t] > negligible_pair_exponent;
        }
}

// Arguments T = rho L |P - Q|^2, weight factors 2 sqrt(rho L / pi) and L of
// the primitive quartets of one bra pair (p, P) with the ket pairs t0 ...
// t0 + m - 1, four at a time. Up to three values past m are written, from
// the ket arrays' padding or the next pairs, so the outputs need three
// spare places.
void rys_arguments(double p, double Px, double Py, double Pz, const ket_pairs& ket, int t0,
                   int m, double omega, double* T, double* wf, double* Ls)
{
    const bool attenuated = eri_omega_attenuated(omega);
    const __m256d p4 = _mm256_set1_pd(p), w2 = _mm256_set1_pd(omega * omega);
    const __m256d Px4 = _mm256_set1_pd(Px), Py4 = _mm256_set1_pd(Py), Pz4 = _mm256_set1_pd(Pz);
    const __m256d pi4 = _mm256_set1_pd(pi), two = _mm256_set1_pd(2.0), one = _mm256_set1_pd(1.0);
    for (int i = 0; i < m; i += 4) {
        const int t = t0 + i;
        const __m256d q = _mm256_loadu_pd(ket.q + t);
        const __m256d rho = _mm256_div_pd(_mm256_mul_pd(p4, q), _mm256_add_pd(p4, q));
        __m256d rho_l = rho, L = one;
        if (attenuated) {
            L = _mm256_div_pd(w2, _mm256_add_pd(w2, rho));
            rho_l = _mm256_mul_pd(rho, L);
        }
        const __m256d dx = _mm256_sub_pd(Px4, _mm256_loadu_pd(ket.Qx + t));
        const __m256d dy = _mm256_sub_pd(Py4, _mm256_loadu_pd(ket.Qy + t));
        const __m256d dz = _mm256_sub_pd(Pz4, _mm256_loadu_pd(ket.Qz + t));
        const __m256d r2 =
            _mm256_fmadd_pd(dz, dz, _mm256_fmadd_pd(dy, dy, _mm256_mul_pd(dx, dx)));
        _mm256_storeu_pd(T + i, _mm256_mul_pd(rho_l, r2));
        _mm256_storeu_pd(wf + i, _mm256_mul_pd(two, _mm256_sqrt_pd(_mm256_div_pd(rho_l, pi4))));
        _mm256_storeu_pd(Ls + i, L);
    }
}

// Roots u = L t^2 / (1 - L t^2) and weights w' = wf w of m primitive
// quartets from their nodes (t^2, w pairs, 2 nrys per quartet).
void rys_finish(int nrys, int m, const double* nodes, const double* wf, const double* Ls,
                double* roots, double* weights)
{
    for (int i = 0; i < m; ++i) {
        const double* ni = nodes + 2 * nrys * i;
        for (int r = 0; r < nrys; ++r) {
            const double t2 = Ls[i] * ni[2 * r];
            roots[i * nrys + r] = t2 / (1.0 - t2);
            weights[i * nrys + r] = wf[i] * ni[2 * r + 1];
        }
    }
}

// Room, in roots, for the Rys set-up of several rows at once.
constexpr int rows_room = 4 * rys_slots;

// Calls body(ia, ib, ic, roots, weights) for every row of primitive quartets
// (ia, ib, ic, all id) whose bra pair is not negligible, with the row's Rys
// set-up (nD rows of nrys roots, in the order of id). The set-up is made for
// as many rows at once as the buffers hold, across bra pairs, so that the
// roots of quartets with few primitives on the ket are still evaluated
// together; the bodies run in row order after each batch.
template <class Body>
void for_each_row(int nrys, const bra_pairs& bra, const ket_pairs& ket, double omega, Body body)
{
    struct row {
        int ia, ib, ic;
    };
    const int nD = ket.nD;
    const int per_row = nD * nrys;
    const int cap = rows_room / per_row;  // at least 4 rows: nD nrys <= 440
    double roots[rows_room], weights[rows_room];
    double T[rows_room + 4], wf[rows_room + 4], Ls[rows_room + 4];
    double nodes[2 * rows_room];
    row rows[rows_room];
    int n = 0;
    auto flush = [&] {
        const int m = n * nD;
        rys_roots_many(nrys, m, T, nodes);
        rys_finish(nrys, m, nodes, wf, Ls, roots, weights);
        for (int k = 0; k < n; ++k)
            body(rows[k].ia, rows[k].ib, rows[k].ic, roots + k * per_row, weights + k * per_row);
        n = 0;
    };
    for (int ia = 0; ia < bra.nA; ++ia)
        for (int ib = 0; ib < bra.nB; ++ib) {
            const int t = ia * bra.nB + ib;
            if (bra.negligible[t])
                continue;
            // The rows of all primitives of C lie side by side, so their
            // arguments are formed in one call when they fit in the batch.
            if (ket.nC <= cap) {
                if (n + ket.nC > cap)
                    flush();
                rys_arguments(bra.p[t], bra.Px[t], bra.Py[t], bra.Pz[t], ket, 0, ket.nC * nD,
                              omega, T + n * nD, wf + n * nD, Ls + n * nD);
                for (int ic = 0; ic < ket.nC; ++ic)
                    rows[n++] = {ia, ib, ic};
                if (n == cap)
                    flush();
                continue;
            }
            for (int ic = 0; ic < ket.nC; ++ic) {
                rys_arguments(bra.p[t], bra.Px[t], bra.Py[t], bra.Pz[t], ket, ic * nD, nD, omega,
                              T + n * nD, wf + n * nD, Ls + n * nD);
                rows[n++] = {ia, ib, ic};
                if (n == cap)
                    flush();
            }
        }
    if (n > 0)
        flush();
}

struct quartet_shells {
    shell_view s[4];
    int deriv, ncomp, nrys;
    bool deriv_on_b;  // the derivative acts on B, not A (generic path only)
    std::int64_t np, nsph, ncart;
};

// Generic Rys path: Cartesian primitive blocks at cart and, when transform
// is set, their spherical transform into ncomp blocks of np * nsph at work.
void generic_path(const quartet_shells& qs, const int shls[4], int nshell, const int* shells,
                  double omega, double* work, double* gtab, double* cart, bool transform)
{
    const shell_view &A = qs.s[0], &B = qs.s[1], &C = qs.s[2], &D = qs.s[3];
    const int deriv = qs.deriv, nr = qs.nrys;
    const bool on_b = deriv && qs.deriv_on_b;
    // The index of the derivative's shell reaches one above its l.
    transfer_shape sh;
    sh.nab = A.l + B.l + deriv;
    sh.ncd = C.l + D.l;
    sh.na = A.l + (on_b ? 0 : deriv);
    sh.lb = B.l + (on_b ? deriv : 0);
    sh.lc = C.l;
    sh.ld = D.l;
    const int sd = 1, sc = D.l + 1, sb = (C.l + 1) * sc, sa = (sh.lb + 1) * sb;
    const int G = (sh.na + 1) * sa;
    quartet_layout q;
    fill_offsets(A.l, A.ncart, sa, q.off[0]);
    fill_offsets(B.l, B.ncart, sb, q.off[1]);
    fill_offsets(C.l, C.ncart, sc, q.off[2]);
    fill_offsets(D.l, D.ncart, sd, q.off[3]);
    q.nc[0] = A.ncart;
    q.nc[1] = B.ncart;
    q.nc[2] = C.ncart;
    q.nc[3] = D.ncart;

    double* gx = gtab;
    double* gy = gx + G * nr;
    double* gz = gy + G * nr;
    double* dgx = gz + G * nr;
    double* dgy = dgx + G * nr;
    double* dgz = dgy + G * nr;

    const double ABx = A.x - B.x, ABy = A.y - B.y, ABz = A.z - B.z;
    const double CDx = C.x - D.x, CDy = C.y - D.y, CDz = C.z - D.z;
    ket_pairs ket;
    fill_ket_pairs(C.exps, C.nprim, D.exps, D.nprim, C.x, C.y, C.z, D.x, D.y, D.z, ket);
    axis_transfer tr[3];
    fill_transfer(ABx, CDx, sh.lb, D.l, tr[0]);
    fill_transfer(ABy, CDy, sh.lb, D.l, tr[1]);
    fill_transfer(ABz, CDz, sh.lb, D.l, tr[2]);
    lane_transfer lt;
    fill_lanes(sh, tr, nr, lt);
    const bool ssss = sh.nab == 0 && sh.ncd == 0;  // plain kind, one root
    const axis_fn axis = accumulator_table::axis[nr - 1];
    const plain_fn plain = accumulator_table::plain[nr - 1];
    const nabla1_fn nabla1 = accumulator_table::nabla1[nr - 1];
    const std::ptrdiff_t comp_stride = qs.np * qs.ncart;

    // The three axis prefactors only ever enter as their product, so the
    // weight starts the x axis, the whole Gaussian overlap factor the z axis,
    // and y starts from 1; the exponential splits into one factor per
    // AB pair and one per CD pair, taken once per quartet.
    const double rCD2 = CDx * CDx + CDy * CDy + CDz * CDz;
    double eCD[max_prim * max_prim];
    for (int ic = 0; ic < C.nprim; ++ic)
        for (int id = 0; id < D.nprim; ++id) {
            const double aC = C.exps[ic], aD = D.exps[id];
            eCD[ic * D.nprim + id] = std::exp(-aC * aD / (aC + aD) * rCD2);
        }

    // Zeros for the primitive blocks of n primitive quartets from cblock on.
    auto zero_blocks = [&](double* cblock, std::int64_t n) {
        for (int c = 0; c < qs.ncomp; ++c)
            std::memset(cblock + c * comp_stride, 0, sizeof(double) * std::size_t(n * qs.ncart));
    };
    bra_pairs bra;
    fill_bra_pairs(A, B, bra);
    // Negligible bra pairs have no rows: their blocks are zeros.
    for (int t = 0; t < A.nprim * B.nprim; ++t)
        if (bra.negligible[t]) {
            const std::int64_t n = std::int64_t(C.nprim) * D.nprim;
            zero_blocks(cart + t * n * qs.ncart, n);
        }
    double eAB_all[max_ket_pairs];
    for (int t = 0; t < A.nprim * B.nprim; ++t)
        eAB_all[t] = bra.negligible[t] ? 0.0 : std::exp(-bra.mu_r2[t]);
    for_each_row(nr, bra, ket, omega, [&](int ia, int ib, int ic, const double* roots,
                                          const double* weights) {
                const int tb = ia * B.nprim + ib;
                const double aA = A.exps[ia], aB = B.exps[ib];
                const double p = bra.p[tb], half_p = 0.5 / p;
                const double Px = bra.Px[tb], Py = bra.Py[tb], Pz = bra.Pz[tb];
                const double eAB = eAB_all[tb];
                double* cblock = cart + (std::int64_t(tb) * C.nprim + ic) * D.nprim * qs.ncart;
                for (int id = 0; id < D.nprim; ++id, cblock += qs.ncart) {
                    if (eCD[ic * D.nprim + id] < negligible_pair) {
                        zero_blocks(cblock, 1);
                        continue;
                    }
                    const int t = ic * D.nprim + id;
                    const double qq = ket.q[t];
                    const double Qx = ket.Qx[t], Qy = ket.Qy[t], Qz = ket.Qz[t];
                    const double K = pi / std::sqrt(p * qq);
                    const double Kz = K * K * K * eAB * eCD[ic * D.nprim + id];
                    if (ssss) {
                        // (ss|ss): the x table is the weight, y is 1 and z
                        // the overlap factor, so the block is their product.
                        cblock[0] = weights[id] * 1.0 * Kz;
                        continue;
                    }
                    const double pq = p + qq;
                    // Reciprocals once per primitive quartet, not per root.
                    const double inv_pq = 1.0 / pq, half_pq = 0.5 * inv_pq;
                    const double half_q = 0.5 / qq;
                    const double PAx = Px - A.x, PAy = Py - A.y, PAz = Pz - A.z;
                    const double QCx = Qx - C.x, QCy = Qy - C.y, QCz = Qz - C.z;
                    // p (P - A) + q (Q - A) and p (P - C) + q (Q - C) per axis.
                    const double sAx = p * PAx + qq * (Qx - A.x), sAy = p * PAy + qq * (Qy - A.y),
                                 sAz = p * PAz + qq * (Qz - A.z);
                    const double sCx = p * (Px - C.x) + qq * QCx, sCy = p * (Py - C.y) + qq * QCy,
                                 sCz = p * (Pz - C.z) + qq * QCz;
                    lane_terms rt;
                    double* ex = rt.c00;  // lanes of x, then y, then z
                    double* ep = rt.c0p;
                    for (int r = 0; r < nr; ++r) {
                        const double u = roots[id * nr + r], w = weights[id * nr + r];
                        const double s = 1.0 / (1.0 + u);
                        const double t2 = u * s;
                        const double B00 = t2 * half_pq;
                        const double B10 = s * half_p + B00;
                        const double B01 = s * half_q + B00;
                        for (int ax = 0; ax < 3; ++ax) {
                            rt.b00[ax * nr + r] = B00;
                            rt.b10[ax * nr + r] = B10;
                            rt.b01[ax * nr + r] = B01;
                        }
                        const double f = t2 * inv_pq;
                        ex[r] = PAx * s + f * sAx;
                        ex[nr + r] = PAy * s + f * sAy;
                        ex[2 * nr + r] = PAz * s + f * sAz;
                        ep[r] = QCx * s + f * sCx;
                        ep[nr + r] = QCy * s + f * sCy;
                        ep[2 * nr + r] = QCz * s + f * sCz;
                        rt.i00[r] = w;
                        rt.i00[nr + r] = 1.0;
                        rt.i00[2 * nr + r] = Kz;
                    }
                    axis(sh, lt, rt, gx, gy, gz);
                    if (!deriv) {
                        plain(q, gx, gy, gz, cblock);
                        continue;
                    }
                    if (on_b) {
                        // dg[b] = b g[b-1] - 2 alphaB g[b+1] on the B index.
                        const double m2b = -2.0 * aB;
                        for (int a = 0; a <= A.l; ++a)
                            for (int b = 0; b <= B.l; ++b)
                                for (int k = 0; k < sb * nr; ++k) {
                                    const int i = (a * sa + b * sb) * nr + k;
                                    const int up = i + sb * nr, dn = i - sb * nr;
                                    dgx[i] = m2b * gx[up] + (b > 0 ? b * gx[dn] : 0.0);
                                    dgy[i] = m2b * gy[up] + (b > 0 ? b * gy[dn] : 0.0);
                                    dgz[i] = m2b * gz[up] + (b > 0 ? b * gz[dn] : 0.0);
                                }
                        nabla1(q, gx, gy, gz, dgx, dgy, dgz, cblock, comp_stride);
                        continue;
                    }
                    // dg[a] = a g[a-1] - 2 alphaA g[a+1] on the A index.
                    const double m2a = -2.0 * aA;
                    for (int a = 0; a <= A.l; ++a)
                        for (int k = 0; k < sa * nr; ++k) {
                            const int i = a * sa * nr + k;
                            const int up = i + sa * nr, dn = i - sa * nr;
                            dgx[i] = m2a * gx[up] + (a > 0 ? a * gx[dn] : 0.0);
                            dgy[i] = m2a * gy[up] + (a > 0 ? a * gy[dn] : 0.0);
                            dgz[i] = m2a * gz[up] + (a > 0 ? a * gz[dn] : 0.0);
                        }
                    nabla1(q, gx, gy, gz, dgx, dgy, dgz, cblock, comp_stride);
                }
    });
    if (transform)
        for (int c = 0; c < qs.ncomp; ++c)
            cart2sph_quartet(shls, shells + nshell, shells + 5 * nshell, shells + 6 * nshell,
                             shells + 2 * nshell, cart + c * comp_stride,
                             work + c * qs.np * qs.nsph);
}

void kernel_path(const quartet_shells& qs, eri_kernel* plain, eri_nabla1_kernel* nabla1,
                 double omega, double* work)
{
    const shell_view &A = qs.s[0], &B = qs.s[1], &C = qs.s[2], &D = qs.s[3];
    // Pair data once per quartet; the Rys set-up of many primitive quartets
    // at once (for_each_row), then one kernel call per row (ia, ib, ic).
    ket_pairs ket;
    fill_ket_pairs(C.exps, C.nprim, D.exps, D.nprim, C.x, C.y, C.z, D.x, D.y, D.z, ket);
    bra_pairs bra;
    fill_bra_pairs(A, B, bra);
    const std::int64_t ncd = std::int64_t(C.nprim) * D.nprim;
    for (int t = 0; t < A.nprim * B.nprim; ++t)
        if (bra.negligible[t])  // zeros for the blocks of every primitive of C and D
            for (int c = 0; c < qs.ncomp; ++c)
                std::memset(work + (c * qs.np + t * ncd) * qs.nsph, 0,
                            sizeof(double) * std::size_t(ncd * qs.nsph));
    const std::int64_t comp_stride = qs.np * qs.nsph;
    for_each_row(qs.nrys, bra, ket, omega,
                 [&](int ia, int ib, int ic, const double* roots, const double* weights) {
        const double aA = A.exps[ia], aB = B.exps[ib], aC = C.exps[ic];
        double* row = work + ((ia * B.nprim + ib) * ncd + std::int64_t(ic) * D.nprim) * qs.nsph;
        // The kernel runs on each stretch of primitives of D whose pair with
        // this primitive of C is not negligible; the blocks of the others are
        // zeros. Every block depends only on its own primitive of D and its
        // row of roots, so the stretches give what one call over all of D
        // would.
        const bool* cut = ket.negligible + ic * D.nprim;
        for (int d0 = 0; d0 < D.nprim;) {
            int d1 = D.nprim;
            if (ket.any_negligible) {
                if (cut[d0]) {
                    for (int c = 0; c < qs.ncomp; ++c)
                        std::memset(row + c * comp_stride + d0 * qs.nsph, 0,
                                    sizeof(double) * std::size_t(qs.nsph));
                    ++d0;
                    continue;
                }
                for (d1 = d0 + 1; d1 < D.nprim && !cut[d1]; ++d1) {
                }
            }
            const int n = d1 - d0;
            const double* r = roots + d0 * qs.nrys;
            const double* w = weights + d0 * qs.nrys;
            double* out = row + d0 * qs.nsph;
            if (plain)
                plain(D.exps + d0, n, r, w, out, A.x, B.x, C.x, D.x, A.y, B.y, C.y, D.y, A.z,
                      B.z, C.z, D.z, aA, aB, aC);
            else
                nabla1(D.exps + d0, n, r, w, out, out + comp_stride, A.x, B.x, C.x, D.x, A.y,
                       B.y, C.y, D.y, A.z, B.z, C.z, D.z, aA, aB, aC, out + 2 * comp_stride);
            d0 = d1;
        }
    });
}

// Contracted blocks (contraction quartet, then m of each shell) into AO order
// (contraction and m interleaved per shell), through the work area.
void reorder_to_ao(const quartet_shells& qs, double* out, double* work)
{
    const shell_view &A = qs.s[0], &B = qs.s[1], &C = qs.s[2], &D = qs.s[3];
    const std::int64_t nk = std::int64_t(A.nctr) * B.nctr * C.nctr * D.nctr;
    const std::int64_t block = nk * qs.nsph;
    for (int comp = 0; comp < qs.ncomp; ++comp) {
        const double* src = out + comp * block;
        for (int ca = 0; ca < A.nctr; ++ca)
            for (int cb = 0; cb < B.nctr; ++cb)
                for (int cc = 0; cc < C.nctr; ++cc)
                    for (int cd = 0; cd < D.nctr; ++cd)
                        for (int ma = 0; ma < A.nsph; ++ma)
                            for (int mb = 0; mb < B.nsph; ++mb)
                                for (int mc = 0; mc < C.nsph; ++mc) {
                                    const std::int64_t dst =
                                        ((((((std::int64_t(ca) * A.nsph + ma) * B.nctr + cb) * B.nsph + mb) *
                                               C.nctr + cc) * C.nsph + mc) * D.nctr + cd) * D.nsph;
                                    std::memcpy(work + dst, src, sizeof(double) * D.nsph);
                                    src += D.nsph;
                                }
        std::memcpy(out + comp * block, work, sizeof(double) * block);
    }
}

}  // namespace

void eri_rys_setup(int nrys, const double* expD, int nD, double* roots, double* weights,
                   double omega, double xA, double xB, double xC, double xD, double yA,
                   double yB, double yC, double yD, double zA, double zB, double zC, double zD,
                   double alphaA, double alphaB, double alphaC)
{
    if (nD <= 0)
        return;
    ket_pairs ket;
    fill_ket_pairs(&alphaC, 1, expD, nD, xC, yC, zC, xD, yD, zD, ket);
    const double p = alphaA + alphaB;
    double T[max_prim + 4], wf[max_prim + 4], Ls[max_prim + 4], nodes[2 * max_rys * max_prim];
    rys_arguments(p, (alphaA * xA + alphaB * xB) / p, (alphaA * yA + alphaB * yB) / p,
                  (alphaA * zA + alphaB * zB) / p, ket, 0, nD, omega, T, wf, Ls);
    rys_roots_many(nrys, nD, T, nodes);
    rys_finish(nrys, nD, nodes, wf, Ls, roots, weights);
}

namespace {

// The counts of a quartet in the order given and the rooms it takes at the
// start of the work area: the spherical primitive blocks and, on the generic
// path, the axis tables and the Cartesian primitive blocks behind them. From
// the shell table alone, so that the memory a quartet will touch can be told
// before any integral.
struct quartet_rooms {
    int deriv, ncomp, nrys;
    std::int64_t np, nsph, ncart, nk;
    bool sp_only, use_kernel;
    std::int64_t sph, table, cart;  // doubles
};

[[gnu::always_inline]] inline quartet_rooms rooms_of(bool plain_kernel, bool nabla1_kernel,
                                                     int kind, bool deriv_on_b, const int shls[4],
                                                     int nshell, const int* shells)
{
    quartet_rooms r;
    r.deriv = kind == ERI_KIND_NABLA1 ? 1 : 0;
    r.ncomp = r.deriv ? 3 : 1;
    r.np = r.nsph = r.ncart = r.nk = 1;
    r.sp_only = true;
    int l[4], lsum = 0;
    for (int i = 0; i < 4; ++i) {
        const int s = shls[i];
        l[i] = shells[nshell + s];
        lsum += l[i];
        r.np *= shells[2 * nshell + s];
        r.nk *= shells[3 * nshell + s];
        r.ncart *= shells[5 * nshell + s];
        r.nsph *= shells[6 * nshell + s];
        r.sp_only = r.sp_only && l[i] <= 1;
    }
    r.nrys = (lsum + r.deriv) / 2 + 1;
    r.use_kernel = r.deriv ? nabla1_kernel && !deriv_on_b : plain_kernel;
    r.sph = r.ncomp * r.np * r.nsph;
    const int da = deriv_on_b ? 0 : r.deriv;
    const std::int64_t g =
        std::int64_t(l[0] + da + 1) * (l[1] + r.deriv - da + 1) * (l[2] + 1) * (l[3] + 1);
    r.table = r.use_kernel ? 0 : 3 * (1 + r.deriv) * g * r.nrys;
    r.cart = r.use_kernel ? 0 : r.ncomp * r.np * r.ncart;
    return r;
}

// Whether the generic path contracts the Cartesian blocks before the
// transform, with behind doubles of work behind the Cartesian primitive
// blocks. The transform is linear, so it may follow the contraction: NK
// blocks to transform instead of NP. That order needs the contracted
// Cartesian blocks in the place of the spherical primitive ones, and the
// contraction's reserve and two intermediate blocks behind the Cartesian
// primitive blocks; otherwise each primitive block is transformed first.
bool contract_first(const quartet_rooms& r, std::int64_t behind)
{
    return r.nk < r.np && r.ncomp * r.nk * r.ncart <= r.sph &&
           behind >= (std::int64_t(32) << 17) + 2 * r.np * r.ncart;
}

// How far into a work area of room doubles quartet_in_order writes.
std::int64_t in_order_reach(const quartet_rooms& r, const int shls[4], int nshell,
                            const int* shells, std::int64_t room)
{
    const int* nprim_col = shells + 2 * nshell;
    const int* nctr_col = shells + 3 * nshell;
    const int* ncart_col = shells + 5 * nshell;
    const int* nsph_col = shells + 6 * nshell;
    // The reorder into AO order passes each contracted block through the start.
    const std::int64_t reorder = r.nk * r.nsph;
    const std::int64_t blocks = r.sph + r.table + r.cart;
    if (room < blocks)
        return room;  // out of work memory before anything is written
    if (!r.use_kernel && contract_first(r, room - blocks))
        return std::max(reorder, blocks + eri_contract_work_reach(shls, nprim_col, nctr_col,
                                                                   ncart_col, room - blocks));
    return std::max({reorder, blocks,
                     r.sph + eri_contract_work_reach(shls, nprim_col, nctr_col, nsph_col,
                                                     room - r.sph)});
}

// The quartet in the order given; with deriv_on_b the derivative kind takes
// its derivative on B (generic path only).
void quartet_in_order(eri_kernel* plain_kernel, eri_nabla1_kernel* nabla1_kernel, int kind,
                      bool deriv_on_b, const int shls[4], int natm, int nshell, const int* shells,
                      const double* coords, double omega, const double* values, double* out,
                      double* work, double* work_end)
{
    if (kind == ERI_KIND_IPIP1 || kind == ERI_KIND_IP1IP2 || kind == ERI_KIND_IPVIP1)
        fatal_error("internal error: not implemented");
    const quartet_rooms r = rooms_of(plain_kernel, nabla1_kernel, kind, deriv_on_b, shls, nshell,
                                     shells);
    if (work_end - work < r.sph + r.table + r.cart)
        fatal_error("internal error: out of work memory");
    quartet_shells qs;
    qs.deriv = r.deriv;
    qs.deriv_on_b = deriv_on_b;
    qs.ncomp = r.ncomp;
    qs.nrys = r.nrys;
    qs.np = r.np;
    qs.nsph = r.nsph;
    qs.ncart = r.ncart;
    int lsum = 0;
    for (int i = 0; i < 4; ++i) {
        qs.s[i] = read_shell(shls[i], natm, nshell, shells, coords, values);
        lsum += qs.s[i].l;
    }
    const std::int64_t nk = r.nk;

    double scale = 1.0;
    const int* nprim_col = shells + 2 * nshell;
    const int* nctr_col = shells + 3 * nshell;
    const int* ncart_col = shells + 5 * nshell;
    const int* nsph_col = shells + 6 * nshell;
    if (r.use_kernel) {
        kernel_path(qs, qs.deriv ? nullptr : plain_kernel, qs.deriv ? nabla1_kernel : nullptr,
                    omega, work);
        if (r.sp_only)
            scale = sp_angular_scale[lsum];
    } else {
        double* gtab = work + r.sph;
        double* cart = gtab + r.table;
        double* behind = cart + r.cart;
        const bool cart_first = contract_first(r, work_end - behind);
        generic_path(qs, shls, nshell, shells, omega, work, gtab, cart, !cart_first);
        if (cart_first) {
            eri_contract(qs.ncomp, shls, nprim_col, nctr_col, ncart_col, shells + 4 * nshell,
                         1.0, values, cart, work, behind, work_end);
            for (int c = 0; c < qs.ncomp; ++c)
                cart2sph_quartet(shls, shells + nshell, ncart_col, nsph_col, nctr_col,
                                 work + c * nk * qs.ncart, out + c * nk * qs.nsph);
            if (qs.nsph > 1 && nk > 1)
                reorder_to_ao(qs, out, work);
            return;
        }
    }

    eri_contract(qs.ncomp, shls, nprim_col, nctr_col, nsph_col, shells + 4 * nshell, scale,
                 values, work, out, work + r.sph, work_end);

    if (qs.nsph > 1 && nk > 1)
        reorder_to_ao(qs, out, work);
}

// A transfer from the first shell X of a pair to the second, Y, rebuilds
// the powers of (x - Y) from those of (x - X): its largest terms are about
// (|XY| + |PX|)^lY where the result is about (|PY| + w)^lY, w the width
// 1 / sqrt(2p) of the product. Beside a diffuse X, a tight Y has P next to
// Y and the terms cancel to a small part of their size. Returns that ratio
// at the primitive pair that makes it largest (the most diffuse of X, the
// tightest of Y, exponents eX and eY); nothing cancels where it is at most 1.
double transfer_cancellation(double eX, double eY, int lY, double R)
{
    const double p = eX + eY;
    const double PX = eY / p * R, PY = eX / p * R, w = 1.0 / std::sqrt(2.0 * p);
    const double ratio = (R + PX) / (PY + w);
    double r = 1.0;
    for (int k = 0; k < lY; ++k)
        r *= ratio;
    return r;
}

// Whether the pair (first, second) keeps more digits built on the second
// shell: where the given order cancels more than thirtyfold and the other
// order less. The ordinary pairs, whose shells are alike in width, stay in
// the order they are asked in and cost no transposition.
bool build_on_second(int first, int second, int natm, int nshell, const int* shells,
                     const double* coords, const double* values)
{
    const int* l = shells + nshell;
    const int atom1 = shells[first], atom2 = shells[second];
    if (l[second] == 0 || atom1 == atom2)
        return false;  // nothing to transfer
    const double dx = coords[atom1] - coords[atom2];
    const double dy = coords[natm + atom1] - coords[natm + atom2];
    const double dz = coords[2 * natm + atom1] - coords[2 * natm + atom2];
    const double R = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The extreme exponents of both shells.
    const int* nprim = shells + 2 * nshell;
    const int* offset = shells + 4 * nshell;
    const double* e1 = values + offset[first];
    const double* e2 = values + offset[second];
    double min1 = e1[0], max1 = e1[0], min2 = e2[0], max2 = e2[0];
    for (int i = 1; i < nprim[first]; ++i) {
        min1 = std::min(min1, e1[i]);
        max1 = std::max(max1, e1[i]);
    }
    for (int i = 1; i < nprim[second]; ++i) {
        min2 = std::min(min2, e2[i]);
        max2 = std::max(max2, e2[i]);
    }
    const double given = transfer_cancellation(min1, max2, l[second], R);
    return given > 30.0 && transfer_cancellation(min2, max1, l[first], R) < given;
}

}  // namespace

void eri_quartet_using(eri_kernel* plain_kernel, eri_nabla1_kernel* nabla1_kernel, int kind,
                       const int shls[4], int natm, int nshell, const int* shells,
                       const double* coords, double omega, const double* values, double* out,
                       double* work, double* work_end)
{
    quartet_in_order(plain_kernel, nabla1_kernel, kind, false, shls, natm, nshell, shells, coords,
                     omega, values, out, work, work_end);
}

void eri_quartet(int kind, const int shls[4], int natm, int nshell, const int* shells,
                 const double* coords, double omega, const double* values, double* out,
                 double* work, double* work_end)
{
    // The recurrences build on A and C and transfer to B and D. Each pair is
    // taken in the order that builds on the shell where the transfer keeps
    // its digits, and the block is transposed back: (ab|cd) = (ba|cd) =
    // (ab|dc). The derivative kind keeps its derivative on the function of
    // A: with A and B exchanged the generic path takes it on B instead.
    const bool second_derivative =
        kind == ERI_KIND_IPIP1 || kind == ERI_KIND_IP1IP2 || kind == ERI_KIND_IPVIP1;
    const bool swap_ab = !second_derivative &&
                         build_on_second(shls[0], shls[1], natm, nshell, shells, coords, values);
    const bool swap_cd = !second_derivative &&
                         build_on_second(shls[2], shls[3], natm, nshell, shells, coords, values);
    const int s[4] = {shls[swap_ab ? 1 : 0], shls[swap_ab ? 0 : 1], shls[swap_cd ? 3 : 2],
                      shls[swap_cd ? 2 : 3]};
    const int* l = shells + nshell;
    const bool deriv_on_b = swap_ab && kind == ERI_KIND_NABLA1;
    quartet_in_order(eri_kernel_lookup(l[s[0]], l[s[1]], l[s[2]], l[s[3]]),
                     deriv_on_b ? nullptr : eri_nabla1_kernel_lookup(l[s[0]], l[s[1]], l[s[2]], l[s[3]]),
                     kind, deriv_on_b, s, natm, nshell, shells, coords, omega, values, out, work,
                     work_end);
    if (!swap_ab && !swap_cd)
        return;
    // The blocks of (s0 s1|s2 s3) back into the order asked for, through the
    // work area, which holds at least the primitive blocks and so the
    // contracted ones.
    const int *nsph = shells + 6 * nshell, *nctr = shells + 3 * nshell;
    auto nfunc = [&](int sh) { return std::int64_t(nsph[sh]) * nctr[sh]; };
    const std::int64_t n0 = nfunc(s[0]), n1 = nfunc(s[1]), n2 = nfunc(s[2]), n3 = nfunc(s[3]);
    const std::int64_t block = n0 * n1 * n2 * n3;
    const std::int64_t ncomp = kind == ERI_KIND_NABLA1 ? 3 : 1;
    std::memcpy(work, out, sizeof(double) * std::size_t(ncomp * block));
    // Strides of the asked-for order, then those of the computed indices.
    const std::int64_t N1 = swap_ab ? n0 : n1, N2 = swap_cd ? n3 : n2, N3 = swap_cd ? n2 : n3;
    const std::int64_t S0 = N1 * N2 * N3, S1 = N2 * N3, S2 = N3;
    const std::int64_t st0 = swap_ab ? S1 : S0, st1 = swap_ab ? S0 : S1;
    const std::int64_t st2 = swap_cd ? 1 : S2, st3 = swap_cd ? S2 : 1;
    for (std::int64_t c = 0; c < ncomp; ++c) {
        const double* src = work + c * block;
        double* dst = out + c * block;
        for (std::int64_t i0 = 0; i0 < n0; ++i0)
            for (std::int64_t i1 = 0; i1 < n1; ++i1)
                for (std::int64_t i2 = 0; i2 < n2; ++i2)
                    for (std::int64_t i3 = 0; i3 < n3; ++i3)
                        dst[i0 * st0 + i1 * st1 + i2 * st2 + i3 * st3] = *src++;
    }
}

std::int64_t eri_quartet_work_reach(int kind, const int shls[4], int nshell, const int* shells,
                                    std::int64_t room)
{
    // build_on_second never swaps the shells of one atom.
    const bool ab_apart = shells[shls[0]] != shells[shls[1]];
    const bool cd_apart = shells[shls[2]] != shells[shls[3]];
    return eri_quartet_work_reach_apart(kind, shls, ab_apart, cd_apart, nshell, shells, room);
}

std::int64_t eri_quartet_work_reach_apart(int kind, const int shls[4], bool ab_apart,
                                          bool cd_apart, int nshell, const int* shells,
                                          std::int64_t room)
{
    // Which pairs eri_quartet takes the other way round depends on the
    // coordinates and exponents: every choice that build_on_second leaves
    // open for pairs on two atoms is counted.
    const bool nabla1 = kind == ERI_KIND_NABLA1;
    const int* l = shells + nshell;
    std::int64_t reach = 0;
    for (const bool swap_ab : {false, true})
        for (const bool swap_cd : {false, true}) {
            if ((swap_ab && (!ab_apart || l[shls[1]] == 0)) ||
                (swap_cd && (!cd_apart || l[shls[3]] == 0)))
                continue;
            const int s[4] = {shls[swap_ab ? 1 : 0], shls[swap_ab ? 0 : 1], shls[swap_cd ? 3 : 2],
                              shls[swap_cd ? 2 : 3]};
            const bool deriv_on_b = swap_ab && nabla1;
            const quartet_rooms r =
                rooms_of(eri_kernel_lookup(l[s[0]], l[s[1]], l[s[2]], l[s[3]]) != nullptr,
                         !deriv_on_b &&
                             eri_nabla1_kernel_lookup(l[s[0]], l[s[1]], l[s[2]], l[s[3]]),
                         kind, deriv_on_b, s, nshell, shells);
            reach = std::max(reach, in_order_reach(r, s, nshell, shells, room));
            // The transposition back copies the contracted blocks to the start.
            if (swap_ab || swap_cd)
                reach = std::max(reach, r.ncomp * r.nk * r.nsph);
        }
    return reach;
}
