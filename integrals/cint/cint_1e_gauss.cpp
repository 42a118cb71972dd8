// The overlap and kinetic families, and the derivatives of 1/|r - O|, on a
// path of their own: per primitive pair (and Rys point of the 1/r kinds)
// three one-dimensional Obara-Saika tables, the derivative and kinetic
// factors formed from them directly, their products summed into the
// Cartesian block, contraction, then the spherical transform written
// straight into the caller's layout. Everything that depends only on the
// kind and the angular momenta is fixed at compile time; the scratch is per
// thread and grows only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "integrals/cint/cint_1e_gauss.h"
#include "integrals/cint/cint_internal.h"
#include "integrals/two_electron/cart2sph.h"

using namespace cint_detail;

namespace {

// Ket factors: the plain overlap, a derivative, the kinetic operator
// -1/2 d^2/dx^2, and a derivative of the kinetic factor.
enum ket_factor { KET_S, KET_D, KET_T, KET_DT };

// Cartesian powers per shell and component, [l][component][axis].
struct power_table {
    int p[max_l + 1][21][3];
};

constexpr power_table make_powers()
{
    power_table t{};
    for (int l = 0; l <= max_l; ++l) {
        int k = 0;
        // ly + lz ascending, then ly descending.
        for (int s = 0; s <= l; ++s)
            for (int ly = s; ly >= 0; --ly, ++k) {
                t.p[l][k][0] = l - s;
                t.p[l][k][1] = ly;
                t.p[l][k][2] = s - ly;
            }
    }
    return t;
}

constexpr power_table powers = make_powers();

// A term of a component: per axis the bra derivative count and ket factor.
struct gauss_term {
    int na[3];
    int kf[3];
};

// The terms of a kind, fixed at compile time. NBRA derivatives on the bra
// (1: x, y, z; 2: 3u + v), NKET on the ket (with NBRA = 1: 3u + v), and the
// kinetic operator on the ket, summed over its three axes.
template <int NBRA, int NKET, bool KIN, bool RYS = false>
struct gauss_kind {
    static constexpr bool rys = RYS;
    static constexpr int nop = NBRA + NKET;
    static constexpr int ncomp = NBRA + NKET == 0 ? 1 : NBRA + NKET == 1 ? 3 : 9;
    static constexpr int nterm = KIN ? 3 : 1;
    static constexpr int bra_ext = NBRA;           // extra bra powers
    static constexpr int ket_ext = NKET + (KIN ? 2 : 0);  // extra ket powers
    // Ket factors held: up to KET_D, or all four with the kinetic operator.
    static constexpr int nket_factor = KIN ? 4 : NKET + 1;

    // Two derivatives on the bra commute: component 3u + v with u > v is
    // component 3v + u, computed once and copied.
    static constexpr int twin(int c) { return NBRA == 2 && c / 3 > c % 3 ? 3 * (c % 3) + c / 3 : c; }
    // Components held (the others are twins), and the place of each.
    static constexpr int nheld = NBRA == 2 ? 6 : ncomp;
    struct slot_table {
        int s[ncomp];
    };
    static constexpr slot_table make_slots()
    {
        slot_table st{};
        int n = 0;
        for (int c = 0; c < ncomp; ++c)
            if (twin(c) == c) st.s[c] = n++;
        for (int c = 0; c < ncomp; ++c) st.s[c] = st.s[twin(c)];
        return st;
    }
    static constexpr slot_table slots = make_slots();

    struct term_table {
        gauss_term t[ncomp][nterm];
    };

    static constexpr term_table make_terms()
    {
        term_table tt{};
        for (int c = 0; c < ncomp; ++c) {
            int nbra[3] = {0, 0, 0}, nket[3] = {0, 0, 0};
            if (NBRA == 1 && NKET == 0) nbra[c]++;
            if (NBRA == 2) {
                nbra[c / 3]++;
                nbra[c % 3]++;
            }
            if (NBRA == 1 && NKET == 1) {
                nbra[c / 3]++;
                nket[c % 3]++;
            }
            for (int w = 0; w < nterm; ++w)
                for (int x = 0; x < 3; ++x) {
                    tt.t[c][w].na[x] = nbra[x];
                    bool kin = KIN && w == x;
                    tt.t[c][w].kf[x] = nket[x] ? (kin ? KET_DT : KET_D) : (kin ? KET_T : KET_S);
                }
        }
        return tt;
    }
    static constexpr term_table terms = make_terms();

    // Which tables the terms read, [bra derivatives][ket_factor].
    struct use_table {
        bool u[3][4];
    };
    static constexpr use_table make_uses()
    {
        use_table ut{};
        for (int c = 0; c < ncomp; ++c)
            for (int w = 0; w < nterm; ++w)
                for (int x = 0; x < 3; ++x) ut.u[terms.t[c][w].na[x]][terms.t[c][w].kf[x]] = true;
        return ut;
    }
    static constexpr use_table uses = make_uses();
};

struct gauss_scratch {
    std::vector<double> blocks;  // Cartesian blocks [ctr a][ctr b][held comp][b][a]
    std::vector<double> ket;     // one primitive of a over the ket contractions
    std::vector<double> half;    // blocks with the bra index transformed
};

thread_local gauss_scratch scratch;

double* grown(std::vector<double>& v, std::size_t n)
{
    if (v.size() < n) v.resize(n);
    return v.data();
}

// The factor tables of one primitive pair of shells LA, LB for a kind: per
// (bra derivatives, ket factor) that the kind reads, rows i (bra power) of
// NJ entries j (ket power), each entry the three axes side by side (a
// fourth lane pads them to one vector), so that every step of the
// recurrences runs on the three axes at once.
// dst += f src over n values, or dst = f src when store.
void add_scaled(double* __restrict dst, const double* __restrict src, std::int64_t n, double f, bool store)
{
    if (store)
        for (std::int64_t k = 0; k < n; ++k) dst[k] = f * src[k];
    else
        for (std::int64_t k = 0; k < n; ++k) dst[k] += f * src[k];
}

// The arguments of one primitive pair: pa, pb = P - A, P - B; q = 1/2p;
// pref the prefactor with the coefficients; a, b the exponents; for the
// 1/r kinds pc = P - C and the Rys nodes and weights rw (t^2, w
// interleaved).
struct pair_args {
    double pa[3], pb[3], pc[3];
    double q, pref, a, b;
    const double* rw;
};

template <class Kind, int LA, int LB>
struct pair_kernel {
    static constexpr int NI = LA + 1 + Kind::bra_ext, NJ = LB + 1 + Kind::ket_ext;
    // Rys points of the 1/r kinds, one product of Gaussians otherwise.
    static constexpr int NR = Kind::rys ? (LA + LB + Kind::nop) / 2 + 1 : 1;
    static constexpr int NCA = (LA + 1) * (LA + 2) / 2, NCB = (LB + 1) * (LB + 2) / 2;
    static constexpr int V = 4;  // lanes: x, y, z, padding
    using table = double[NI * NJ * V];

    static constexpr int at(int i, int j) { return (i * NJ + j) * V; }

    // The one-dimensional overlap S[i][j] = <(x-A)^i | (x-B)^j> (times
    // s00) by the two-index recurrence about the product centre:
    // S[i+1][j] = PA S[i][j] + (i S[i-1][j] + j S[i][j-1]) / 2p, and the
    // same in j with PB. Built on both functions alike, it loses no accuracy
    // when one of them is diffuse and the other tight or of high l, and the
    // result does not depend on the order of the two shells.
    static void overlap_1d(double* __restrict S, const double* pa, const double* pb, double q,
                           const double* s00)
    {
        for (int x = 0; x < V; ++x) S[x] = s00[x];
        if constexpr (NI > 1)
            for (int x = 0; x < V; ++x) S[at(1, 0) + x] = pa[x] * s00[x];
        for (int i = 1; i + 1 < NI; ++i)
            for (int x = 0; x < V; ++x)
                S[at(i + 1, 0) + x] = pa[x] * S[at(i, 0) + x] + i * q * S[at(i - 1, 0) + x];
        for (int j = 0; j + 1 < NJ; ++j) {
            const double jq = j * q;
            for (int x = 0; x < V; ++x) {
                double v = pb[x] * S[at(0, j) + x];
                if (j > 0) v += jq * S[at(0, j - 1) + x];
                S[at(0, j + 1) + x] = v;
            }
            for (int i = 1; i < NI; ++i)
                for (int x = 0; x < V; ++x) {
                    double v = pb[x] * S[at(i, j) + x] + i * q * S[at(i - 1, j) + x];
                    if (j > 0) v += jq * S[at(i, j - 1) + x];
                    S[at(i, j + 1) + x] = v;
                }
        }
    }

    // Derivative of the bra function, D[i][j] = i F[i-1][j] - 2a F[i+1][j],
    // for i < ni.
    static void bra_derivative(const double* __restrict F, double* __restrict D, int ni, double a2)
    {
        for (int e = 0; e < NJ * V; ++e) D[e] = -a2 * F[at(1, 0) + e];
        for (int i = 1; i < ni; ++i)
            for (int e = 0; e < NJ * V; ++e) D[at(i, 0) + e] = i * F[at(i - 1, 0) + e] - a2 * F[at(i + 1, 0) + e];
    }

    // Derivative of the ket function, D[i][j] = j F[i][j-1] - 2b F[i][j+1],
    // for i < ni, j <= LB.
    static void ket_derivative(const double* __restrict F, double* __restrict D, int ni, double b2)
    {
        for (int i = 0; i < ni; ++i) {
            for (int x = 0; x < V; ++x) D[at(i, 0) + x] = -b2 * F[at(i, 1) + x];
            for (int j = 1; j <= LB; ++j)
                for (int x = 0; x < V; ++x) D[at(i, j) + x] = j * F[at(i, j - 1) + x] - b2 * F[at(i, j + 1) + x];
        }
    }

    // The kinetic factor -1/2 d^2/dx^2 on the ket function,
    // -1/2 (j (j-1) F[j-2] - 2b (2j+1) F[j] + 4b^2 F[j+2]), for i < ni,
    // j < NJ - 2.
    static void ket_kinetic(const double* __restrict F, double* __restrict T, int ni, double b)
    {
        const double b2sq = 2.0 * b * b;
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j + 2 < NJ; ++j)
                for (int x = 0; x < V; ++x) {
                    double v = b * (2 * j + 1) * F[at(i, j) + x] - b2sq * F[at(i, j + 2) + x];
                    if (j > 1) v -= 0.5 * j * (j - 1) * F[at(i, j - 2) + x];
                    T[at(i, j) + x] = v;
                }
    }

    // Adds (or, when store, writes) the Cartesian block of one primitive
    // pair, [comp][b][a], the z tables carrying the prefactor. For the 1/r
    // kinds each Rys point t^2 has its own tables, those of the overlap with
    // P - A, P - B shifted by -t^2 (P - C) and 1/2p scaled by 1 - t^2, and
    // the products are summed over the points.
    static void run(const pair_args& pr, double* __restrict g, bool store)
    {
        alignas(32) table f[NR][Kind::bra_ext + 1][Kind::nket_factor];
        for (int r = 0; r < NR; ++r) {
            const double t2 = Kind::rys ? pr.rw[2 * r] : 0.0;
            const double w = Kind::rys ? pr.rw[2 * r + 1] : 1.0;
            const double pa[V] = {pr.pa[0] - t2 * pr.pc[0], pr.pa[1] - t2 * pr.pc[1], pr.pa[2] - t2 * pr.pc[2], 0.0};
            const double pb[V] = {pr.pb[0] - t2 * pr.pc[0], pr.pb[1] - t2 * pr.pc[1], pr.pb[2] - t2 * pr.pc[2], 0.0};
            const double s00[V] = {1.0, 1.0, pr.pref * w, 0.0};
            auto& fr = f[r];
            overlap_1d(fr[0][KET_S], pa, pb, pr.q * (1.0 - t2), s00);
            // Bra derivatives of the plain table over every ket power the
            // ket factors still need.
            for (int na = 1; na <= Kind::bra_ext; ++na)
                bra_derivative(fr[na - 1][KET_S], fr[na][KET_S], NI - na, 2.0 * pr.a);
            for (int na = 0; na <= Kind::bra_ext; ++na) {
                const int ni = NI - na;  // rows still valid
                if constexpr (Kind::nket_factor > KET_D)
                    if (Kind::uses.u[na][KET_D]) ket_derivative(fr[na][KET_S], fr[na][KET_D], ni, 2.0 * pr.b);
                if constexpr (Kind::nket_factor > KET_DT) {
                    if (Kind::uses.u[na][KET_T] || Kind::uses.u[na][KET_DT])
                        ket_kinetic(fr[na][KET_S], fr[na][KET_T], ni, pr.b);
                    if (Kind::uses.u[na][KET_DT]) ket_derivative(fr[na][KET_T], fr[na][KET_DT], ni, 2.0 * pr.b);
                }
            }
        }
        // Distance between the tables of consecutive points.
        constexpr int RS = (Kind::bra_ext + 1) * Kind::nket_factor * NI * NJ * V;
        constexpr const int(&ca)[21][3] = powers.p[LA];
        constexpr const int(&cb)[21][3] = powers.p[LB];
        for (int c = 0; c < Kind::ncomp; ++c) {
            if (Kind::twin(c) != c) continue;
            const double* X[Kind::nterm];
            const double* Y[Kind::nterm];
            const double* Z[Kind::nterm];
            for (int w = 0; w < Kind::nterm; ++w) {
                const gauss_term& tm = Kind::terms.t[c][w];
                X[w] = f[0][tm.na[0]][tm.kf[0]];
                Y[w] = f[0][tm.na[1]][tm.kf[1]] + 1;
                Z[w] = f[0][tm.na[2]][tm.kf[2]] + 2;
            }
            double* gc = g + Kind::slots.s[c] * NCA * NCB;
            for (int jb = 0; jb < NCB; ++jb) {
                double* row = gc + jb * NCA;
                // The ket powers of this row; the bra powers are constants of
                // the unrolled loop.
                const double* x0 = X[0] + at(0, cb[jb][0]);
                const double* y0 = Y[0] + at(0, cb[jb][1]);
                const double* z0 = Z[0] + at(0, cb[jb][2]);
                if constexpr (Kind::nterm == 3) {
                    // Term w carries the kinetic factor on axis w and the
                    // plain factor on the others.
                    const double* x1 = X[1] + at(0, cb[jb][0]);
                    const double* y1 = Y[1] + at(0, cb[jb][1]);
                    const double* z2 = Z[2] + at(0, cb[jb][2]);
#pragma GCC unroll 21
                    for (int ia = 0; ia < NCA; ++ia) {
                        const int ox = at(ca[ia][0], 0), oy = at(ca[ia][1], 0), oz = at(ca[ia][2], 0);
                        const double sy = y0[oy], sz = z0[oz];
                        const double v = x0[ox] * (sy * sz) + x1[ox] * (y1[oy] * sz + sy * z2[oz]);
                        row[ia] = store ? v : row[ia] + v;
                    }
                } else {
#pragma GCC unroll 21
                    for (int ia = 0; ia < NCA; ++ia) {
                        const int ox = at(ca[ia][0], 0), oy = at(ca[ia][1], 0), oz = at(ca[ia][2], 0);
                        double v = x0[ox] * y0[oy] * z0[oz];
                        for (int r = 1; r < NR; ++r) v += x0[r * RS + ox] * y0[r * RS + oy] * z0[r * RS + oz];
                        row[ia] = store ? v : row[ia] + v;
                    }
                }
            }
        }
    }
};

using kernel_fn = void (*)(const pair_args&, double*, bool);

template <class Kind, int... L>
constexpr std::array<kernel_fn, 36> make_kernels(std::integer_sequence<int, L...>)
{
    return {pair_kernel<Kind, L / 6, L % 6>::run...};
}

template <class Kind>
constexpr std::array<kernel_fn, 36> kernels = make_kernels<Kind>(std::make_integer_sequence<int, 36>{});

// The dense spherical rows of shell l, [Cartesian][m], each row padded
// with zeros to a whole number of vectors.
constexpr int padded(int ns) { return (ns + 3) / 4 * 4; }

const double* padded_sph_rows(int l)
{
    static const auto tables = [] {
        std::array<std::vector<double>, max_l + 1> t;
        for (int ll = 0; ll <= max_l; ++ll) {
            const int nc = ncart_of(ll), ns = 2 * ll + 1, np = padded(ns);
            const double* d = dense_sph_rows(ll);
            t[ll].assign(static_cast<std::size_t>(nc) * np, 0.0);
            for (int j = 0; j < nc; ++j)
                for (int m = 0; m < ns; ++m) t[ll][j * np + m] = d[j * ns + m];
        }
        return t;
    }();
    return tables[l].data();
}

// Four doubles, one vector register.
using vec4 = double __attribute__((vector_size(32)));

// Transforms rows of NC Cartesian values of the bra function to NS
// spherical ones with the padded dense rows C, accumulating whole vectors
// of spherical values; output rows dst_stride apart.
template <int NC, int NS>
inline void bra_rows(const double* __restrict C, const double* __restrict in, int rows,
                     double* __restrict out, std::int64_t dst_stride)
{
    constexpr int NP = padded(NS), NV = NP / 4;
    for (int o = 0; o < rows; ++o) {
        vec4 acc[NV] = {};
        for (int j = 0; j < NC; ++j) {
            const double v = in[o * NC + j];
            const vec4 b = {v, v, v, v};
            for (int k = 0; k < NV; ++k) {
                vec4 c;
                std::memcpy(&c, C + j * NP + 4 * k, sizeof c);
                acc[k] += c * b;
            }
        }
        double res[NP];
        std::memcpy(res, acc, sizeof res);
        for (int m = 0; m < NS; ++m) out[o * dst_stride + m] = res[m];
    }
}

// Transforms the ket index of one block [b][W] to [m][W], output rows
// dst_stride apart, with the sparse rows of shell LB.
template <int LB, int W>
inline void ket_rows(const double* __restrict in, double* __restrict out, std::int64_t dst_stride)
{
    const cart2sph_table& ct = cart2sph_coeffs;
    const int32_t* rows = ct.row_ptr + ct.row_block[LB];
    for (int m = 0; m < 2 * LB + 1; ++m) {
        double* __restrict o = out + dst_stride * m;
        int k = rows[m];
        const double* __restrict s0 = in + ct.col[k] * W;
        const double v0 = ct.val[k];
        for (int e = 0; e < W; ++e) o[e] = v0 * s0[e];
        for (++k; k < rows[m + 1]; ++k) {
            const double* __restrict s1 = in + ct.col[k] * W;
            const double v = ct.val[k];
            for (int e = 0; e < W; ++e) o[e] += v * s1[e];
        }
    }
}

// Writes the spherical form of one Cartesian block [b][a] of shells LA, LB
// into out (column a + d0 b): the ket index first, with sparse rows over
// whole rows of bra functions, then the bra index with dense rows. work
// holds one half-transformed block.
template <int LA, int LB>
void write_block(const double* src, double* dst, std::int64_t d0, double* work)
{
    static const double* const rows_a = padded_sph_rows(LA);
    constexpr int NCA = (LA + 1) * (LA + 2) / 2, NCB = (LB + 1) * (LB + 2) / 2;
    constexpr int NSA = 2 * LA + 1, NSB = 2 * LB + 1;
    if constexpr (LA >= 2 && LB >= 2) {
        ket_rows<LB, NCA>(src, work, NCA);
        bra_rows<NCA, NSA>(rows_a, work, NSB, dst, d0);
    } else if constexpr (LB >= 2) {
        ket_rows<LB, NCA>(src, dst, d0);
    } else if constexpr (LA >= 2) {
        bra_rows<NCA, NSA>(rows_a, src, NCB, dst, d0);
    } else {
        for (int jb = 0; jb < NCB; ++jb) std::copy_n(src + jb * NCA, NCA, dst + d0 * jb);
    }
}

using write_fn = void (*)(const double*, double*, std::int64_t, double*);

template <int... L>
constexpr std::array<write_fn, 36> make_writers(std::integer_sequence<int, L...>)
{
    return {write_block<L / 6, L % 6>...};
}

constexpr std::array<write_fn, 36> writers = make_writers(std::make_integer_sequence<int, 36>{});

// With nuclear set (1/r kinds only), the operator is -sum_C Z_C / |r - C| over
// the charged atoms instead of 1/|r - O|.
template <class Kind>
int eval(double* out, const int* dims, const int* shls, const int* atm, const int* bas,
         const double* env, bool nuclear = false, int natm = 0)
{
    const shell_view A = decode_shell(shls[0], atm, bas, env);
    const shell_view B = decode_shell(shls[1], atm, bas, env);
    const int la = A.l, lb = B.l;
    const int nca = A.ncart, ncb = B.ncart;
    const std::int64_t cblock = static_cast<std::int64_t>(nca) * ncb;  // one component
    const std::int64_t pblock = Kind::nheld * cblock;                    // one contraction pair
    const std::int64_t nblocks = static_cast<std::int64_t>(A.nctr) * B.nctr;
    const std::int64_t d0 = dims ? dims[0] : A.nsph * A.nctr;
    const std::int64_t d1 = dims ? dims[1] : B.nsph * B.nctr;
    const std::int64_t comp_stride = d0 * d1;

    const double cutoff = env[PTR_EXPCUTOFF] > 0 ? env[PTR_EXPCUTOFF] : default_exp_cutoff;
    const double ab[3] = {A.r[0] - B.r[0], A.r[1] - B.r[1], A.r[2] - B.r[2]};
    const double rr = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    // A pair is negligible when exp(-mu AB^2) times the largest coefficients
    // and a bound (1 + |AB|)^(la + lb + 2) on its polynomial factors falls
    // below exp(-cutoff).
    double bound = A.max_coef * B.max_coef;
    {
        const double d = 1.0 + std::sqrt(rr);
        for (int i = 0; i < la + lb + 2; ++i) bound *= d;
    }
    const double min_bound = std::exp(-cutoff);
    // The single angular factors of s and p functions scale the whole block.
    double sp = 1.0;
    if (la <= 1) sp *= la == 0 ? 0.282094791773878143 : 0.488602511902919921;
    if (lb <= 1) sp *= lb == 0 ? 0.282094791773878143 : 0.488602511902919921;

    double* G = grown(scratch.blocks, static_cast<std::size_t>(nblocks * pblock));
    double* H = B.nctr > 1 || A.nctr > 1 ? grown(scratch.ket, static_cast<std::size_t>(B.nctr * pblock)) : nullptr;
    bool g_fresh = true;
    bool any = false;
    const kernel_fn kernel = kernels<Kind>[la * 6 + lb];
    // The 1/r kinds: the origin and the number of Rys points.
    const double* origin = env + PTR_RINV_ORIG;
    const int nroot = (la + lb + Kind::nop) / 2 + 1;
    double rw[2 * 7];
    for (int i = 0; i < A.nprim; ++i) {
        const double a = A.exps[i];
        // One bra primitive goes straight into G when a has one contraction
        // (its coefficient in the prefactor), else into H first.
        const bool direct = A.nctr == 1 && B.nctr == 1;
        double* target = direct ? G : H;
        bool t_fresh = direct ? g_fresh : true;
        bool some = false;
        for (int j = 0; j < B.nprim; ++j) {
            const double b = B.exps[j];
            const double p = a + b;
            const double E = std::exp(-a * b / p * rr);
            if (E * bound < min_bound) continue;
            some = true;
            pair_args pr;
            pr.q = 0.5 / p;
            pr.a = a;
            pr.b = b;
            const double pi_p = std::numbers::pi / p;
            // The 1/r kinds: 2 pi / p exp(-mu AB^2) times the Rys weights.
            pr.pref = (Kind::rys ? 2.0 * pi_p : pi_p * std::sqrt(pi_p)) * E * sp;
            if (A.nctr == 1) pr.pref *= A.coef[i];
            if (B.nctr == 1) pr.pref *= B.coef[j];
            double P[3];
            for (int x = 0; x < 3; ++x) {
                P[x] = (a * A.r[x] + b * B.r[x]) / p;
                pr.pa[x] = P[x] - A.r[x];
                pr.pb[x] = P[x] - B.r[x];
                pr.pc[x] = 0.0;
            }
            pr.rw = rw;
            const double pref = pr.pref;
            // One operator centre C with weight w into dst.
            auto run = [&](const double* C, double w, double* dst, bool fresh) {
                if constexpr (Kind::rys) {
                    double pc2 = 0;
                    for (int x = 0; x < 3; ++x) {
                        pr.pc[x] = P[x] - C[x];
                        pc2 += pr.pc[x] * pr.pc[x];
                    }
                    cint_rys_roots(nroot, p * pc2, rw);
                }
                pr.pref = pref * w;
                kernel(pr, dst, fresh);
            };
            // Every centre of the operator into dst, the first one storing.
            auto run_all = [&](double* dst, bool fresh) {
                if (!nuclear) {
                    run(origin, 1.0, dst, fresh);
                    return;
                }
                for (int c = 0; c < natm; ++c) {
                    const int z = atm[ATM_SLOTS * c + CHARGE_OF];
                    if (z == 0) continue;
                    run(env + atm[ATM_SLOTS * c + PTR_COORD], -z, dst, fresh);
                    fresh = false;
                }
            };
            if (B.nctr == 1) {
                run_all(target, t_fresh);
                t_fresh = false;
            } else {
                // Into every ket contraction of H with its coefficient.
                double* g = grown(scratch.half, static_cast<std::size_t>(pblock));
                run_all(g, true);
                for (int cb = 0; cb < B.nctr; ++cb) {
                    const double f = B.coef[cb * B.nprim + j];
                    add_scaled(target + cb * pblock, g, pblock, f, t_fresh);
                }
                t_fresh = false;
            }
        }
        if (!some) continue;
        any = true;
        if (direct) {
            g_fresh = false;
            continue;
        }
        // H holds [ctr b][comp][b][a] of bra primitive i (with its
        // coefficient when a has one contraction).
        const std::int64_t hsize = B.nctr * pblock;
        for (int ca = 0; ca < A.nctr; ++ca) {
            const double f = A.nctr == 1 ? 1.0 : A.coef[ca * A.nprim + i];
            add_scaled(G + ca * hsize, H, hsize, f, g_fresh);
        }
        g_fresh = false;
    }
    if (!any) {
        for (int c = 0; c < Kind::ncomp; ++c)
            for (std::int64_t col = 0; col < B.nsph * B.nctr; ++col)
                std::fill_n(out + c * comp_stride + col * d0, A.nsph * A.nctr, 0.0);
        return 0;
    }

    // Spherical transform of each held block, written into out; twin
    // components are copied.
    const int nsa = A.nsph, nsb = B.nsph;
    const write_fn write = writers[la * 6 + lb];
    double work[11 * 21];
    for (int ca = 0; ca < A.nctr; ++ca)
        for (int cb = 0; cb < B.nctr; ++cb)
            for (int c = 0; c < Kind::ncomp; ++c) {
                double* dst = out + c * comp_stride + ca * nsa + d0 * cb * nsb;
                if (Kind::twin(c) != c) {
                    const double* from = out + Kind::twin(c) * comp_stride + ca * nsa + d0 * cb * nsb;
                    for (int m = 0; m < nsb; ++m) std::copy_n(from + d0 * m, nsa, dst + d0 * m);
                    continue;
                }
                write(G + ((static_cast<std::int64_t>(ca) * B.nctr + cb) * Kind::nheld + Kind::slots.s[c]) * cblock,
                      dst, d0, work);
            }
    return 1;
}

}  // namespace

int cint_eval_gauss_1e(const cint_kind& kind, double* out, const int* dims, const int* shls,
                       const int* atm, int natm, const int* bas, int nbas, const double* env)
{
    if (!out) return cint_eval(kind, out, dims, shls, atm, natm, bas, nbas, env);
    const bool kin = kind.oper == CINT_OPER_KIN;
    const bool ket_op = kind.nop == 2 && kind.op_centre[1] == 1;
    if (kind.oper == CINT_OPER_NUC) {
        // Point nuclei only, and at least one charge; anything else takes the
        // general engine (which refuses finite nuclei).
        bool charged = false, point = true;
        for (int c = 0; c < natm; ++c) {
            if (atm[ATM_SLOTS * c + CHARGE_OF] == 0) continue;
            charged = true;
            point = point && env[atm[ATM_SLOTS * c + PTR_ZETA]] == 0;
        }
        if (!charged || !point) return cint_eval(kind, out, dims, shls, atm, natm, bas, nbas, env);
        switch (kind.nop * 2 + (ket_op ? 1 : 0)) {
        case 0: return eval<gauss_kind<0, 0, false, true>>(out, dims, shls, atm, bas, env, true, natm);
        case 2: return eval<gauss_kind<1, 0, false, true>>(out, dims, shls, atm, bas, env, true, natm);
        case 4: return eval<gauss_kind<2, 0, false, true>>(out, dims, shls, atm, bas, env, true, natm);
        default: return eval<gauss_kind<1, 1, false, true>>(out, dims, shls, atm, bas, env, true, natm);
        }
    }
    if (kind.oper == CINT_OPER_RINV) {
        if (kind.nop == 1) return eval<gauss_kind<1, 0, false, true>>(out, dims, shls, atm, bas, env);
        return ket_op ? eval<gauss_kind<1, 1, false, true>>(out, dims, shls, atm, bas, env)
                      : eval<gauss_kind<2, 0, false, true>>(out, dims, shls, atm, bas, env);
    }
    switch (kind.nop * 2 + (ket_op ? 1 : 0)) {
    case 0:
        return kin ? eval<gauss_kind<0, 0, true>>(out, dims, shls, atm, bas, env)
                   : eval<gauss_kind<0, 0, false>>(out, dims, shls, atm, bas, env);
    case 2:
        return kin ? eval<gauss_kind<1, 0, true>>(out, dims, shls, atm, bas, env)
                   : eval<gauss_kind<1, 0, false>>(out, dims, shls, atm, bas, env);
    case 4:
        return kin ? eval<gauss_kind<2, 0, true>>(out, dims, shls, atm, bas, env)
                   : eval<gauss_kind<2, 0, false>>(out, dims, shls, atm, bas, env);
    default:
        return kin ? eval<gauss_kind<1, 1, true>>(out, dims, shls, atm, bas, env)
                   : eval<gauss_kind<1, 1, false>>(out, dims, shls, atm, bas, env);
    }
}
