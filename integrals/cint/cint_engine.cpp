#include "integrals/cint/cint_engine.h"
#include "integrals/cint/cint_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <memory>
#include <numbers>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cart2sph_rows.h"
#include "integrals/two_electron/cart2sph.h"
#include "io/error.h"

struct CINTOpt {
    const cint_kind* kind;
    int natm;
    int nbas;
};

using namespace cint_detail;

namespace {

constexpr int max_centres = 4;
// 2 pi^(5/2), the factor of every primitive Coulomb quartet, and the
// product of four s angular factors 1/(2 sqrt(pi)).
constexpr double two_pi_2_5 = 34.98683665524972497;
constexpr double s4 = 0.282094791773878143 * 0.282094791773878143 * 0.282094791773878143 *
                      0.282094791773878143;
// Quadrature points evaluated together; the per-axis tables of one batch are
// kept below this many doubles.
constexpr int max_batch = 128;
constexpr std::int64_t batch_table_doubles = 1 << 18;
// Doubles of Cartesian blocks transformed to spherical functions together.
constexpr std::int64_t transform_chunk_doubles = 1 << 15;

struct pair_data {
    double p;
    double P[3];
    double K;  // exp(-mu |AB|^2)
    bool skip;
    // The recurrences build the pair's angular momentum on its second
    // function and transfer it to the first (see make_pairs).
    bool build_second;
};

// One quadrature point of a primitive product.
struct point_1e {
    double pref;   // prefactor times weight (carried by the z table)
    double c0[3];  // PA - t^2 PC
    double b10;    // (1 - t^2) / (2p)
};

struct point_2e {
    double pref;
    double c00[3], c00p[3];
    double b00, b10, b01;
};

}  // namespace

namespace cint_detail {

int ncart_of(int l) { return (l + 1) * (l + 2) / 2; }

void cart_powers(int l, int i, int pw[3])
{
    pw[1] = cart_order[i][0];
    pw[2] = cart_order[i][1];
    pw[0] = l - pw[1] - pw[2];
}

shell_view decode_shell(int sh, const int* atm, const int* bas, const double* env)
{
    const int* b = bas + BAS_SLOTS * sh;
    shell_view s;
    s.l = b[ANG_OF];
    if (s.l < 0 || s.l > max_l)
        fatal_error("cint: angular momentum %d not supported", s.l);
    s.nprim = b[NPRIM_OF];
    s.nctr = b[NCTR_OF];
    s.ncart = ncart_of(s.l);
    s.nsph = 2 * s.l + 1;
    s.dummy = false;
    s.r = env + atm[ATM_SLOTS * b[ATOM_OF] + PTR_COORD];
    s.exps = env + b[PTR_EXP];
    s.coef = env + b[PTR_COEFF];
    s.max_coef = 0;
    for (int i = 0; i < s.nprim * s.nctr; ++i)
        s.max_coef = std::max(s.max_coef, std::fabs(s.coef[i]));
    return s;
}

}  // namespace cint_detail

namespace {

// Rounding growth of building la + lb on the function with exponent ax and
// transferring lt units to the other one (exponent at), |AB| = dist: the
// transfer adds terms of size ((p + at)/p |AB| + s)^lt to a result of size
// (ax/p |AB| + s)^lt, s = 1/sqrt(2p) the width of the product. Returned as
// that ratio (>= 1), to the power lt.
double transfer_growth(int lt, double ax, double at, double dist)
{
    double p = ax + at;
    double s = 1.0 / std::sqrt(2.0 * p);
    double ratio = ((p + at) / p * dist + s) / (ax / p * dist + s);
    double g = 1.0;
    for (int i = 0; i < lt; ++i) g *= ratio;
    return g;
}

// Gaussian product data of every primitive pair of two shells, with the
// screening decision: the pair is dropped when exp(-mu AB^2) times the
// largest coefficients and a bound on the polynomial factors is below
// min_bound = exp(-cutoff). La, Lb are the raised ceilings of the two
// functions; each primitive pair builds on the function whose transfer
// loses less, so that a diffuse function beside a tight or high-l one keeps
// full accuracy and the result does not depend on the order of the two
// shells.
void make_pairs(const shell_view& a, const shell_view& b, int La, int Lb, double min_bound,
                std::vector<pair_data>& out)
{
    out.resize(static_cast<size_t>(a.nprim) * b.nprim);
    double ab[3] = {a.r[0] - b.r[0], a.r[1] - b.r[1], a.r[2] - b.r[2]};
    double rr = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    double dist = std::sqrt(rr);
    // |PA| <= dist, |PB| <= dist: the polynomial factors stay below
    // (1 + dist)^(la + lb + 2), allowing for derivatives.
    double bound = a.max_coef * b.max_coef;
    for (int i = 0; i < a.l + b.l + 2; ++i) bound *= 1.0 + dist;
    for (int i = 0; i < a.nprim; ++i)
        for (int j = 0; j < b.nprim; ++j) {
            pair_data& d = out[static_cast<size_t>(i) * b.nprim + j];
            double ai = a.exps[i], bj = b.exps[j];
            d.p = ai + bj;
            double mu = ai * bj / d.p;
            for (int x = 0; x < 3; ++x) d.P[x] = (ai * a.r[x] + bj * b.r[x]) / d.p;
            double e = mu * rr;
            d.K = std::exp(-e);
            d.skip = d.K * bound < min_bound;
            // Nothing to transfer onto an s function: build on the other.
            if (dist == 0 || Lb == 0)
                d.build_second = false;
            else if (La == 0)
                d.build_second = true;
            else
                d.build_second = transfer_growth(La, bj, ai, dist) < transfer_growth(Lb, ai, bj, dist);
        }
}

// Per-call description of the derivative structure.
struct layout {
    int nc = 2;                   // centres
    int L[max_centres] = {};      // raised angular ceilings
    int E[max_centres] = {};      // table extents L + 1
    int M[max_centres] = {};      // derivative counts + 1 per centre
    std::int64_t pstride[max_centres] = {};  // table position strides
    int tstride[max_centres] = {};           // tuple strides
    std::int64_t npos = 1;                   // positions per table
    int ntup = 1;                            // derivative tuples
};

struct term {
    double factor;
    int tup[3];  // tuple per axis
};

// Points waiting to be evaluated together, all with one transfer direction.
struct point_batch {
    std::vector<point_1e> p1;
    std::vector<point_2e> p2;
    std::vector<double> alpha2;  // [centre][cap]: twice each point's exponents
    int n = 0;
};

struct thread_scratch {
    std::vector<pair_data> pairs01, pairs23;
    point_batch groups[4];
    std::vector<double> tables;  // [axis][tuple][position][point]
    std::vector<double> rec;     // recurrence work
    std::vector<double> levels;  // contraction buffers, then the transform
    std::vector<double> roots;
    std::vector<double> tiled;   // exponents along a derivative step
    // Table offsets of the Cartesian tuples' rows (row_offsets).
    std::vector<std::int64_t> offsets;
    const void* offsets_plan = nullptr;
    int offsets_nb = 0;
};

thread_local thread_scratch scratch;

void ensure(std::vector<double>& v, std::int64_t n)
{
    if (static_cast<std::int64_t>(v.size()) < n) v.resize(static_cast<size_t>(n));
}

// Builds the base tables (tuple 0) of one batch of one-electron points. The
// vertical recurrence runs on the build function X (the first, or the second
// when swap), whose offsets the points' c0 hold, and the transfer moves
// angular momentum to the other function Y.
template <int NB>
void base_1e(const layout& ly, const point_1e* pts, int nb_runtime, const double ab[3], bool swap,
             double* tab)
{
    const int nb = NB > 0 ? NB : nb_runtime;
    const int X = swap ? 1 : 0, Y = 1 - X;
    const int LX = ly.L[X], LY = ly.L[Y];
    const int nn = LX + LY + 1;
    const int EY = LY + 1;
    const double sgn = swap ? -1.0 : 1.0;  // X - Y = sgn (A - B)
    std::vector<double>& w = scratch.rec;
    w.resize(static_cast<size_t>(nn) * EY * nb);
    for (int ax = 0; ax < 3; ++ax) {
        double* t = tab + static_cast<std::int64_t>(ax) * ly.ntup * ly.npos * nb;
        const double xy = sgn * ab[ax];
        // Column u = 0 of the work table holds the vertical recurrence.
        auto W = [&](int n, int u) { return w.data() + (static_cast<size_t>(n) * EY + u) * nb; };
        for (int e = 0; e < nb; ++e) W(0, 0)[e] = ax == 2 ? pts[e].pref : 1.0;
        if (nn > 1)
            for (int e = 0; e < nb; ++e) W(1, 0)[e] = pts[e].c0[ax] * W(0, 0)[e];
        for (int n = 1; n + 1 < nn; ++n)
            for (int e = 0; e < nb; ++e)
                W(n + 1, 0)[e] = pts[e].c0[ax] * W(n, 0)[e] + n * pts[e].b10 * W(n - 1, 0)[e];
        for (int u = 0; u < LY; ++u)
            for (int n = 0; n + u + 1 < nn; ++n)
                for (int e = 0; e < nb; ++e) W(n, u + 1)[e] = W(n + 1, u)[e] + xy * W(n, u)[e];
        if (!swap) {
            for (int a = 0; a <= LX; ++a)
                std::copy_n(W(a, 0), EY * nb, t + static_cast<size_t>(a) * EY * nb);
        } else {
            for (int n = 0; n <= LX; ++n)
                for (int u = 0; u <= LY; ++u) {
                    const double* src = W(n, u);
                    double* dst = t + (u * ly.pstride[0] + n * ly.pstride[1]) * nb;
                    for (int e = 0; e < nb; ++e) dst[e] = src[e];
                }
        }
    }
}

// Builds the base tables of one primitive quartet's Rys points: the vertical
// recurrences G[n][m] (n on the bra pair's build function, m on the ket
// pair's), the transfer to the ket pair's other function, then the transfer
// to the bra pair's other function. swap_bra / swap_ket: the build function
// is the second of its pair (B, D), whose offsets the points' c00 / c00p hold.
template <int NB>
void base_2e(const layout& ly, const point_2e* pts, int nb_runtime, const double ab[3],
             const double cd[3], bool swap_bra, bool swap_ket, double* tab)
{
    const int nb = NB > 0 ? NB : nb_runtime;
    const int XB = swap_bra ? 1 : 0, YB = 1 - XB;  // bra build / transfer function
    const int XK = swap_ket ? 3 : 2, YK = 5 - XK;  // ket build / transfer function
    const int LYB = ly.L[YB], LYK = ly.L[YK];
    const int Nab = ly.L[0] + ly.L[1] + 1, Ncd = ly.L[2] + ly.L[3] + 1;
    const int EYB = LYB + 1, EYK = LYK + 1;
    const int E2 = ly.E[2], E3 = ly.E[3];
    const double sb = swap_bra ? -1.0 : 1.0, sk = swap_ket ? -1.0 : 1.0;
    std::vector<double>& w = scratch.rec;
    // H[n][m][u] and T[n][u][c][d], both over the full bra range n. Without
    // a swap on the bra, T is built in place in the output table, its rows
    // past the bra's first function running into the space after it (the
    // later tuples or axes, written afterwards, or the tables' slack); without
    // a swap on the ket and where a row of H fits into one of T, H is built
    // in T's rows, whose first (c, d) block it then already is.
    const size_t cdrow = static_cast<size_t>(E2) * E3 * nb;  // one (c, d) block
    const size_t trow = EYB * cdrow;                         // one n of T
    const bool h_in_t = !swap_ket && static_cast<size_t>(Ncd) * EYK * nb <= trow;
    const size_t hrow = h_in_t ? trow : static_cast<size_t>(Ncd) * EYK * nb;
    const size_t hsize = h_in_t ? 0 : Nab * hrow;
    const size_t tsize = swap_bra ? Nab * trow : 0;
    if (w.size() < hsize + tsize) w.resize(hsize + tsize);
    for (int ax = 0; ax < 3; ++ax) {
        double* out = tab + static_cast<std::int64_t>(ax) * ly.ntup * ly.npos * nb;
        double* T = swap_bra ? w.data() + hsize : out;
        double* H = h_in_t ? T : w.data();
        auto g = [&](int n, int m, int u) { return H + n * hrow + (static_cast<size_t>(m) * EYK + u) * nb; };
        for (int e = 0; e < nb; ++e) g(0, 0, 0)[e] = ax == 2 ? pts[e].pref : 1.0;
        if (Nab > 1)
            for (int e = 0; e < nb; ++e) g(1, 0, 0)[e] = pts[e].c00[ax] * g(0, 0, 0)[e];
        for (int n = 1; n + 1 < Nab; ++n)
            for (int e = 0; e < nb; ++e)
                g(n + 1, 0, 0)[e] = pts[e].c00[ax] * g(n, 0, 0)[e] + n * pts[e].b10 * g(n - 1, 0, 0)[e];
        for (int m = 0; m + 1 < Ncd; ++m)
            for (int n = 0; n < Nab; ++n)
                for (int e = 0; e < nb; ++e) {
                    double v = pts[e].c00p[ax] * g(n, m, 0)[e];
                    if (m > 0) v += m * pts[e].b01 * g(n, m - 1, 0)[e];
                    if (n > 0) v += n * pts[e].b00 * g(n - 1, m, 0)[e];
                    g(n, m + 1, 0)[e] = v;
                }
        const double xk = sk * cd[ax];
        for (int n = 0; n < Nab; ++n) {
            for (int u = 0; u < LYK; ++u)
                for (int m = 0; m + u + 1 < Ncd; ++m)
                    for (int e = 0; e < nb; ++e)
                        g(n, m, u + 1)[e] = g(n, m + 1, u)[e] + xk * g(n, m, u)[e];
            if (h_in_t) continue;
            double* dst = T + n * trow;
            if (!swap_ket) {
                // Rows m <= Lc of H[n] are the (c, d) block of T[n][0].
                std::copy_n(g(n, 0, 0), cdrow, dst);
            } else {
                for (int m = 0; m <= ly.L[3]; ++m)
                    for (int u = 0; u <= ly.L[2]; ++u) {
                        const double* src = g(n, m, u);
                        double* d = dst + (static_cast<size_t>(u) * E3 + m) * nb;
                        for (int e = 0; e < nb; ++e) d[e] = src[e];
                    }
            }
        }
        auto t = [&](int n, int u) { return T + n * trow + u * cdrow; };
        const double xb = sb * ab[ax];
        for (int u = 0; u < LYB; ++u)
            for (int n = 0; n + u + 1 < Nab; ++n) {
                double* dst = t(n, u + 1);
                const double* up = t(n + 1, u);
                const double* here = t(n, u);
                for (size_t e = 0; e < cdrow; ++e) dst[e] = up[e] + xb * here[e];
            }
        if (swap_bra) {
            for (int n = 0; n <= ly.L[1]; ++n)
                for (int u = 0; u <= ly.L[0]; ++u)
                    std::copy_n(t(n, u), cdrow, out + (u * ly.pstride[0] + n * ly.pstride[1]) * nb);
        }
    }
}

// One step of the derivative tables: tuple tup from its parent, the tuple
// with one derivative fewer on centre c (its last differentiated centre), at
// the table positions base + n pstride[c], n = 0 .. hi, for every base listed
// (the valid positions of the centres before c; the later indices are one
// contiguous run, whose invalid entries are computed too but never read).
struct derive_step {
    int tup, parent, c, hi;
    int base_begin, base_end;  // range in the plan's derive_bases
};

void plan_derive_steps(const layout& ly, std::vector<derive_step>& steps, std::vector<int>& bases)
{
    steps.clear();
    bases.clear();
    for (int tup = 1; tup < ly.ntup; ++tup) {
        int k[max_centres] = {};
        int rest = tup;
        for (int c = ly.nc - 1; c >= 0; --c) {
            k[c] = rest % ly.M[c];
            rest /= ly.M[c];
        }
        int c = ly.nc - 1;
        while (k[c] == 0) --c;
        int hi[max_centres];
        for (int i = 0; i < ly.nc; ++i) hi[i] = ly.L[i] - k[i];
        derive_step st{tup, tup - ly.tstride[c], c, hi[c], static_cast<int>(bases.size()), 0};
        int idx[max_centres] = {};
        while (true) {
            std::int64_t base = 0;
            for (int i = 0; i < c; ++i) base += idx[i] * ly.pstride[i];
            bases.push_back(static_cast<int>(base));
            int i = c - 1;
            while (i >= 0 && ++idx[i] > hi[i]) idx[i--] = 0;
            if (i < 0) break;
        }
        st.base_end = static_cast<int>(bases.size());
        steps.push_back(st);
    }
}

// Fills every derivative tuple from tuple 0 by D f[n] = n f[n-1] - 2 alpha
// f[n+1] on the step's centre. alpha2 holds twice the exponent of each
// point's primitive on each centre, [centre][astride]; it is repeated along
// the contiguous run of table positions that one step covers, so that the
// step is one flat loop.
template <int NB>
void derive_tables(const layout& ly, const std::vector<derive_step>& steps, const int* bases,
                   const double* alpha2, int astride, int nb_runtime, double* tab)
{
    const int nb = NB > 0 ? NB : nb_runtime;
    if (ly.ntup == 1) return;
    std::vector<double>& tiled = scratch.tiled;
    std::int64_t toff[max_centres] = {};
    std::int64_t tsize = 0;
    for (int c = 0; c < ly.nc; ++c) {
        toff[c] = tsize;
        if (ly.M[c] > 1) tsize += ly.pstride[c] * nb;
    }
    ensure(tiled, tsize);
    for (int c = 0; c < ly.nc; ++c) {
        if (ly.M[c] == 1) continue;
        double* t = tiled.data() + toff[c];
        const double* a = alpha2 + static_cast<std::int64_t>(c) * astride;
        for (std::int64_t q = 0; q < ly.pstride[c]; ++q) std::copy_n(a, nb, t + q * nb);
    }
    const std::int64_t tstride = ly.npos * nb;
    const std::int64_t axis = static_cast<std::int64_t>(ly.ntup) * tstride;
    for (const derive_step& stp : steps) {
        const int c = stp.c, hi = stp.hi;
        const double* __restrict a2 = tiled.data() + toff[c];
        const std::int64_t st = ly.pstride[c] * nb;
        for (int ax = 0; ax < 3; ++ax) {
            const double* src = tab + ax * axis + stp.parent * tstride;
            double* dst = tab + ax * axis + stp.tup * tstride;
            for (int bi = stp.base_begin; bi < stp.base_end; ++bi) {
                const std::int64_t base = static_cast<std::int64_t>(bases[bi]) * nb;
                if (ly.pstride[c] == 1) {
                    // The last centre: runs of one position's points.
                    const double* __restrict sp = src + base;
                    double* __restrict d = dst + base;
                    for (int e = 0; e < nb; ++e) d[e] = -a2[e] * sp[nb + e];
                    for (int n = 1; n <= hi; ++n)
                        for (int e = 0; e < nb; ++e)
                            d[n * nb + e] = n * sp[(n - 1) * nb + e] - a2[e] * sp[(n + 1) * nb + e];
                } else {
                    for (int n = 0; n <= hi; ++n) {
                        const double* __restrict up = src + base + n * st + st;
                        double* __restrict d = dst + base + n * st;
                        if (n == 0)
                            for (std::int64_t e = 0; e < st; ++e) d[e] = -a2[e] * up[e];
                        else {
                            const double* __restrict down = up - 2 * st;
                            for (std::int64_t e = 0; e < st; ++e) d[e] = n * down[e] - a2[e] * up[e];
                        }
                    }
                }
            }
        }
    }
}

// The terms of a kind's components: for each component the derivative
// counts per axis and centre as table tuples; the kinetic operator adds -1/2
// times two ket derivatives on each axis. Components with the same terms
// (the two orders of mixed derivatives on one centre) are computed once:
// `source` maps each output component to the computed one it copies.
struct term_list {
    static constexpr int max_comp = 81;
    int nout = 1;                  // output components, 3^nop
    int ncomp = 0;                 // computed components
    int term_start[max_comp + 1] = {};
    term terms[3 * max_comp] = {};
    int source[max_comp] = {};
};

constexpr term_list make_term_list(const cint_kind& k)
{
    term_list tl;
    int nops[max_centres] = {};
    for (int i = 0; i < k.nop; ++i) ++nops[k.op_centre[i]];
    const bool kin = k.oper == CINT_OPER_KIN;
    if (kin) nops[1] += 2;
    int tstride[max_centres] = {};
    int ntup = 1;
    for (int c = k.ncentre - 1; c >= 0; --c) {
        tstride[c] = ntup;
        ntup *= nops[c] + 1;
    }
    tl.nout = 1;
    for (int i = 0; i < k.nop; ++i) tl.nout *= 3;
    int nterm = 0;
    for (int comp = 0; comp < tl.nout; ++comp) {
        int cnt[3][max_centres] = {};
        int rest = comp;
        for (int i = k.nop - 1; i >= 0; --i) {
            cnt[rest % 3][k.op_centre[i]]++;
            rest /= 3;
        }
        term mine[3] = {};
        const int nkin = kin ? 3 : 1;
        for (int kd = 0; kd < nkin; ++kd) {
            mine[kd].factor = kin ? -0.5 : 1.0;
            for (int ax = 0; ax < 3; ++ax) {
                int tup = 0;
                for (int c = 0; c < k.ncentre; ++c)
                    tup += (cnt[ax][c] + (kin && c == 1 && ax == kd ? 2 : 0)) * tstride[c];
                mine[kd].tup[ax] = tup;
            }
        }
        int same = -1;
        for (int u = 0; u < tl.ncomp && same < 0; ++u) {
            bool eq = true;
            for (int kd = 0; kd < nkin; ++kd)
                for (int ax = 0; ax < 3; ++ax)
                    eq = eq && tl.terms[tl.term_start[u] + kd].tup[ax] == mine[kd].tup[ax];
            if (eq) same = u;
        }
        if (same >= 0) {
            tl.source[comp] = same;
            continue;
        }
        tl.source[comp] = tl.ncomp;
        tl.term_start[tl.ncomp] = nterm;
        for (int kd = 0; kd < nkin; ++kd) tl.terms[nterm++] = mine[kd];
        ++tl.ncomp;
        tl.term_start[tl.ncomp] = nterm;
    }
    return tl;
}

// Sum over the points of a batch of x y z. For batches of runtime length
// (many primitive products) eight partial sums keep the additions in
// independent chains, which an in-order sum would serialise; the few points
// of one product are summed in order, the components of a tuple giving
// the independent chains there.
template <int NB>
inline double dot3(const double* x, const double* y, const double* z, int nb_runtime)
{
    if constexpr (NB > 0) {
        double v = 0;
        for (int e = 0; e < NB; ++e) v += x[e] * y[e] * z[e];
        return v;
    } else {
        double acc[8] = {};
        int e = 0;
        for (; e + 8 <= nb_runtime; e += 8)
            for (int j = 0; j < 8; ++j) acc[j] += x[e + j] * y[e + j] * z[e + j];
        double v = 0;
        for (; e < nb_runtime; ++e) v += x[e] * y[e] * z[e];
        for (int j = 0; j < 4; ++j) acc[j] += acc[j + 4];
        return v + ((acc[0] + acc[1]) + (acc[2] + acc[3]));
    }
}

// Fills G ([computed component][Cartesian tuple]) from one batch of tables,
// adding to it unless overwrite.
// off holds per Cartesian tuple the offsets of its x, y and z rows in tab.
using product_fn = void (*)(const layout& ly, int nb, std::int64_t ncart, const std::int64_t* off,
                            const double* tab, double* G, bool overwrite);

// Sums of terms T0 .. T0 + G - 1 of kind K over the NB points of one
// Cartesian tuple, the points outermost: the G sums are independent chains
// and the table rows that terms share are loaded once.
template <cint_kind K, int NB, int T0, int G>
inline void eri_term_group(const double* x, const double* y, const double* z, std::int64_t ts,
                           double* s)
{
    static constexpr term_list T = make_term_list(K);
    constexpr const term* tm = T.terms + T0;
    if constexpr (NB >= 4) {
        // The points in vectors of four, the rest one by one.
        typedef double v4 __attribute__((vector_size(32)));
        constexpr int NV = NB / 4;
        v4 vacc[G] = {};
        for (int q = 0; q < NV; ++q) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                v4 a, b, c;
                std::memcpy(&a, x + tm[g].tup[0] * ts + 4 * q, sizeof a);
                std::memcpy(&b, y + tm[g].tup[1] * ts + 4 * q, sizeof b);
                std::memcpy(&c, z + tm[g].tup[2] * ts + 4 * q, sizeof c);
                vacc[g] += a * b * c;
            }
        }
        // The horizontal sums four at a time (hadd pairs the halves of two
        // sums, the cross-lane add completes them), the rest one by one.
        double acc[G];
        int g0 = 0;
        for (; g0 + 4 <= G; g0 += 4) {
            const __m256d h01 = _mm256_hadd_pd(vacc[g0], vacc[g0 + 1]);
            const __m256d h23 = _mm256_hadd_pd(vacc[g0 + 2], vacc[g0 + 3]);
            _mm256_storeu_pd(acc + g0, _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20),
                                                     _mm256_permute2f128_pd(h01, h23, 0x31)));
        }
        for (int g = g0; g < G; ++g) acc[g] = (vacc[g][0] + vacc[g][1]) + (vacc[g][2] + vacc[g][3]);
        for (int e = 4 * NV; e < NB; ++e) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g)
                acc[g] += x[tm[g].tup[0] * ts + e] * y[tm[g].tup[1] * ts + e] * z[tm[g].tup[2] * ts + e];
        }
        for (int g = 0; g < G; ++g) s[T0 + g] = acc[g];
    } else {
        double acc[G] = {};
        for (int e = 0; e < NB; ++e) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g)
                acc[g] += x[tm[g].tup[0] * ts + e] * y[tm[g].tup[1] * ts + e] * z[tm[g].tup[2] * ts + e];
        }
        for (int g = 0; g < G; ++g) s[T0 + g] = acc[g];
    }
}

template <cint_kind K, int NB, int... Group>
inline void eri_term_groups(const double* x, const double* y, const double* z, std::int64_t ts,
                            double* s, std::integer_sequence<int, Group...>)
{
    static constexpr int NT = make_term_list(K).ncomp;
    constexpr int W = 9;  // sums kept in registers at a time
    (eri_term_group<K, NB, Group * W, std::min(W, NT - Group * W)>(x, y, z, ts, s), ...);
}

// The sums over the NB points of four consecutive Cartesian tuples of a
// one-component kind whose term reads tuple 0 on every axis, as one vector:
// the four vector sums are reduced together, which costs one horizontal
// step for four tuples instead of one for each. NB = 0: nb points, known at
// run time only.
template <int NB>
inline __m256d four_tuple_sums(const double* tab, const std::int64_t* off, int nb_runtime)
{
    typedef double v4 __attribute__((vector_size(32)));
    const int nb = NB > 0 ? NB : nb_runtime;
    const int NV = nb / 4;
    v4 acc[4];
    for (int j = 0; j < 4; ++j) {
        const double* x = tab + off[3 * j];
        const double* y = tab + off[3 * j + 1];
        const double* z = tab + off[3 * j + 2];
        v4 s = {};
        for (int q = 0; q < NV; ++q) {
            v4 a, b, c;
            std::memcpy(&a, x + 4 * q, sizeof a);
            std::memcpy(&b, y + 4 * q, sizeof b);
            std::memcpy(&c, z + 4 * q, sizeof c);
            s += a * b * c;
        }
        acc[j] = s;
    }
    // hadd pairs the halves of two sums; the cross-lane add completes them.
    const __m256d h01 = _mm256_hadd_pd(acc[0], acc[1]), h23 = _mm256_hadd_pd(acc[2], acc[3]);
    __m256d r = _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31));
    for (int e = 4 * NV; e < nb; ++e) {
        double t[4];
        for (int j = 0; j < 4; ++j) t[j] = tab[off[3 * j] + e] * tab[off[3 * j + 1] + e] * tab[off[3 * j + 2] + e];
        r = _mm256_add_pd(r, _mm256_loadu_pd(t));
    }
    return r;
}

// The product of the two-electron kinds the library serves, with the term
// tuples known at compile time: all components of one Cartesian tuple are
// summed together, so that the table rows they share are loaded once and
// the sums form independent chains.
template <cint_kind K, int NB>
void eri_product(const layout& ly, int nb_runtime, std::int64_t ncart, const std::int64_t* off,
                 const double* tab, double* G, bool overwrite)
{
    static constexpr term_list T = make_term_list(K);
    constexpr int NT = T.ncomp;
    const int nb = NB > 0 ? NB : nb_runtime;
    const std::int64_t ts = ly.npos * nb;  // one tuple's table
    if constexpr (NT == 1 && (NB >= 4 || NB == 0)) {
        // Batches of run-time length have more than eight points.
        if (T.terms[0].tup[0] == 0 && T.terms[0].tup[1] == 0 && T.terms[0].tup[2] == 0 && nb >= 4) {
            std::int64_t k = 0;
            for (; k + 4 <= ncart; k += 4) {
                __m256d r = four_tuple_sums<NB>(tab, off + 3 * k, nb);
                if (!overwrite) r = _mm256_add_pd(r, _mm256_loadu_pd(G + k));
                _mm256_storeu_pd(G + k, r);
            }
            for (; k < ncart; ++k) {
                const double v = dot3<NB>(tab + off[3 * k], tab + off[3 * k + 1], tab + off[3 * k + 2], nb);
                G[k] = overwrite ? v : G[k] + v;
            }
            return;
        }
    }
    // With many components the tuples go in runs of KB, each component's
    // run written as one piece: the component rows of G lie far apart, and
    // a store to each of them per tuple would touch as many pages.
    constexpr int KB = NT > 9 ? 8 : 1;
    double s[KB][NT];
    for (std::int64_t k0 = 0; k0 < ncart; k0 += KB) {
        const int kb = KB == 1 ? 1 : static_cast<int>(std::min<std::int64_t>(KB, ncart - k0));
        for (int j = 0; j < kb; ++j) {
            const std::int64_t k = k0 + j;
            const double* x = tab + off[3 * k];
            const double* y = tab + off[3 * k + 1];
            const double* z = tab + off[3 * k + 2];
            if constexpr (NB > 0) {
                eri_term_groups<K, NB>(x, y, z, ts, s[j], std::make_integer_sequence<int, (NT + 8) / 9>{});
            } else {
                for (int t = 0; t < NT; ++t)
                    s[j][t] = dot3<NB>(x + T.terms[t].tup[0] * ts, y + T.terms[t].tup[1] * ts,
                                       z + T.terms[t].tup[2] * ts, nb);
            }
        }
        for (int t = 0; t < NT; ++t) {
            double* g = G + t * ncart + k0;
            if (overwrite)
                for (int j = 0; j < kb; ++j) g[j] = s[j][t];
            else
                for (int j = 0; j < kb; ++j) g[j] += s[j][t];
        }
    }
}

template <cint_kind K>
constexpr product_fn eri_products[9] = {eri_product<K, 0>, eri_product<K, 1>, eri_product<K, 2>,
                                        eri_product<K, 3>, eri_product<K, 4>, eri_product<K, 5>,
                                        eri_product<K, 6>, eri_product<K, 7>, eri_product<K, 8>};

// The fixed products of a two-electron kind, indexed by the point count of
// a batch (0: any other), or null for kinds without one.
const product_fn* fixed_products(const cint_kind& k)
{
    if (k.ncentre != 4 || k.oper != CINT_OPER_ERI) return nullptr;
    auto is = [&](int nop, int c0, int c1, int c2, int c3) {
        const int c[4] = {c0, c1, c2, c3};
        if (k.nop != nop) return false;
        for (int i = 0; i < nop; ++i)
            if (k.op_centre[i] != c[i]) return false;
        return true;
    };
    if (is(0, 0, 0, 0, 0)) return eri_products<cint_kind{4, CINT_OPER_ERI, 0, {}}>;
    if (is(2, 0, 2, 0, 0)) return eri_products<cint_kind{4, CINT_OPER_ERI, 2, {0, 2}}>;
    if (is(2, 0, 0, 0, 0)) return eri_products<cint_kind{4, CINT_OPER_ERI, 2, {0, 0}}>;
    if (is(2, 0, 1, 0, 0)) return eri_products<cint_kind{4, CINT_OPER_ERI, 2, {0, 1}}>;
    if (is(4, 0, 0, 2, 2)) return eri_products<cint_kind{4, CINT_OPER_ERI, 4, {0, 0, 2, 2}}>;
    if (is(4, 0, 1, 2, 3)) return eri_products<cint_kind{4, CINT_OPER_ERI, 4, {0, 1, 2, 3}}>;
    return nullptr;
}

// What a call needs of its kind and angular momenta only, built once per
// thread for each such shape.
struct shape_plan {
    layout ly;
    std::vector<term> terms;         // terms of the computed components, grouped
    std::vector<int> term_start;     // ncomp + 1
    std::vector<int> cart_off[max_centres];  // [cart][axis] position offsets
    std::vector<int> cpos;  // per Cartesian tuple (centre 0 fastest) its three table positions
    int ncomp;  // computed components
    int nout;   // output components
    std::vector<int> out_start, outs;  // per computed component the output ones it fills
    const product_fn* product = nullptr;  // the fixed product of the kind, if any
    std::vector<derive_step> derive_steps;
    std::vector<int> derive_bases;
    int nrys;
};

// The plans of a thread, per kind and angular momenta; it keeps at most
// max_plans of them and starts afresh when it needs one more.
constexpr std::size_t max_plans = 512;
thread_local std::unordered_map<std::uint64_t, std::unique_ptr<shape_plan>> plans;

std::uint64_t plan_key(const cint_kind& kind, const int l[max_centres])
{
    std::uint64_t key = static_cast<std::uint64_t>(kind.ncentre * 8 + kind.oper) * 8 + kind.nop;
    for (int i = 0; i < kind.nop; ++i) key = key * 4 + static_cast<std::uint64_t>(kind.op_centre[i]);
    for (int c = 0; c < max_centres; ++c) key = key * 8 + static_cast<std::uint64_t>(l[c]);
    return key;
}

struct call_state {
    const cint_kind* kind;
    const shape_plan* plan;
    shell_view sh[max_centres];
    double cutoff = 0;
    double min_bound = 1;  // exp(-cutoff)
    const int* atm;
    int natm;
    const double* env;
    double omega;  // env[PTR_RANGE_OMEGA], two-electron kinds only
    std::vector<int> charged;  // atoms with a non-zero charge
    double ab[3], cd[3];       // A - B, C - D
    // A block not yet written, which the first batch stores into instead of
    // adding to, so that it need not be zeroed first.
    double* fresh = nullptr;
    int batch_level;           // first centre from which all have one contraction
    int cap;                   // points per group
};

// Adds the Cartesian block of one batch of points into G, or stores it there
// when overwrite (G not yet written). NB > 0 fixes the number of points at
// compile time (the Rys counts of one primitive product).
template <int NB>
void assemble_n(const call_state& cs, int nb_runtime, const double* tab, double* G, bool overwrite)
{
    const int nb = NB > 0 ? NB : nb_runtime;
    const layout& ly = cs.plan->ly;
    std::int64_t axis_stride = static_cast<std::int64_t>(ly.ntup) * ly.npos * nb;
    std::int64_t ncart = static_cast<std::int64_t>(cs.plan->cpos.size() / 3);
    const int* pos = cs.plan->cpos.data();
    for (int comp = 0; comp < cs.plan->ncomp; ++comp) {
        double* g = G + comp * ncart;
        const int t0 = cs.plan->term_start[comp], t1 = cs.plan->term_start[comp + 1];
        if (t1 - t0 == 3) {
            // A kinetic component: its three terms read the same positions.
            const double* X[3];
            const double* Y[3];
            const double* Z[3];
            double f[3];
            for (int i = 0; i < 3; ++i) {
                const term& tm = cs.plan->terms[t0 + i];
                X[i] = tab + tm.tup[0] * ly.npos * nb;
                Y[i] = tab + axis_stride + tm.tup[1] * ly.npos * nb;
                Z[i] = tab + 2 * axis_stride + tm.tup[2] * ly.npos * nb;
                f[i] = tm.factor;
            }
            for (std::int64_t k = 0; k < ncart; ++k) {
                const std::int64_t px = static_cast<std::int64_t>(pos[3 * k]) * nb;
                const std::int64_t py = static_cast<std::int64_t>(pos[3 * k + 1]) * nb;
                const std::int64_t pz = static_cast<std::int64_t>(pos[3 * k + 2]) * nb;
                double v = 0;
                for (int i = 0; i < 3; ++i) {
                    const double* x = X[i] + px;
                    const double* y = Y[i] + py;
                    const double* z = Z[i] + pz;
                    v += f[i] * dot3<NB>(x, y, z, nb);
                }
                g[k] = overwrite ? v : g[k] + v;
            }
            continue;
        }
        for (int t = t0; t < t1; ++t) {
            const term& tm = cs.plan->terms[t];
            const double* X = tab + tm.tup[0] * ly.npos * nb;
            const double* Y = tab + axis_stride + tm.tup[1] * ly.npos * nb;
            const double* Z = tab + 2 * axis_stride + tm.tup[2] * ly.npos * nb;
            double f = tm.factor;
            auto product = [&](std::int64_t k) {
                const double* x = X + static_cast<std::int64_t>(pos[3 * k]) * nb;
                const double* y = Y + static_cast<std::int64_t>(pos[3 * k + 1]) * nb;
                const double* z = Z + static_cast<std::int64_t>(pos[3 * k + 2]) * nb;
                return f * dot3<NB>(x, y, z, nb);
            };
            if (overwrite && t == t0)
                for (std::int64_t k = 0; k < ncart; ++k) g[k] = product(k);
            else
                for (std::int64_t k = 0; k < ncart; ++k) g[k] += product(k);
        }
    }
}

// The offsets in the tables of a batch of nb points of each Cartesian
// tuple's x, y and z rows, kept for the last plan and point count.
const std::int64_t* row_offsets(const shape_plan& pl, int nb)
{
    if (scratch.offsets_plan != &pl || scratch.offsets_nb != nb) {
        const std::int64_t axis = static_cast<std::int64_t>(pl.ly.ntup) * pl.ly.npos * nb;
        scratch.offsets.resize(pl.cpos.size());
        for (size_t i = 0; i < pl.cpos.size(); i += 3)
            for (int x = 0; x < 3; ++x)
                scratch.offsets[i + x] = x * axis + static_cast<std::int64_t>(pl.cpos[i + x]) * nb;
        scratch.offsets_plan = &pl;
        scratch.offsets_nb = nb;
    }
    return scratch.offsets.data();
}

int batch_size(const layout& ly, int want)
{
    std::int64_t per_point = 3 * static_cast<std::int64_t>(ly.ntup) * ly.npos;
    std::int64_t nb = batch_table_doubles / std::max<std::int64_t>(per_point, 1);
    nb = std::clamp<std::int64_t>(nb, 1, max_batch);
    return static_cast<int>(std::min<std::int64_t>(nb, want));
}

// Points of the primitive products of the batched centres, gathered per
// transfer direction (one-electron: whether the pair builds on its second
// function; two-electron: 2 * bra + ket) and evaluated together once a group
// is full, so that the recurrences and the product run over many points at
// a time instead of over the few roots of one primitive product.
template <int NB>
void evaluate_batch(call_state& cs, int g, double* G, bool overwrite)
{
    const point_batch& b = scratch.groups[g];
    const layout& ly = cs.plan->ly;
    double* tab = scratch.tables.data();
    if (ly.nc == 2)
        base_1e<NB>(ly, b.p1.data(), b.n, cs.ab, g == 1, tab);
    else
        base_2e<NB>(ly, b.p2.data(), b.n, cs.ab, cs.cd, (g & 2) != 0, (g & 1) != 0, tab);
    derive_tables<NB>(ly, cs.plan->derive_steps, cs.plan->derive_bases.data(), b.alpha2.data(), cs.cap,
                      b.n, tab);
    if (cs.plan->product)
        cs.plan->product[NB](ly, b.n, static_cast<std::int64_t>(cs.plan->cpos.size() / 3),
                             row_offsets(*cs.plan, b.n), tab, G, overwrite);
    else
        assemble_n<NB>(cs, b.n, tab, G, overwrite);
}

void flush_group(call_state& cs, int g, double* G)
{
    point_batch& b = scratch.groups[g];
    if (b.n == 0) return;
    bool overwrite = G == cs.fresh;
    if (cs.plan->ly.npos == 1) {
        // Only s functions and no derivatives: the x and y tables are 1 and
        // the z table is the prefactor.
        double v = 0;
        if (cs.plan->ly.nc == 2)
            for (int e = 0; e < b.n; ++e) v += b.p1[e].pref;
        else
            for (int e = 0; e < b.n; ++e) v += b.p2[e].pref;
        G[0] = overwrite ? v : G[0] + v;
        if (overwrite) cs.fresh = nullptr;
        b.n = 0;
        return;
    }
    // The point counts of one primitive product (one, or the Rys points)
    // get loops of fixed length.
    switch (b.n) {
    case 1: evaluate_batch<1>(cs, g, G, overwrite); break;
    case 2: evaluate_batch<2>(cs, g, G, overwrite); break;
    case 3: evaluate_batch<3>(cs, g, G, overwrite); break;
    case 4: evaluate_batch<4>(cs, g, G, overwrite); break;
    case 5: evaluate_batch<5>(cs, g, G, overwrite); break;
    case 6: evaluate_batch<6>(cs, g, G, overwrite); break;
    case 7: evaluate_batch<7>(cs, g, G, overwrite); break;
    case 8: evaluate_batch<8>(cs, g, G, overwrite); break;
    default: evaluate_batch<0>(cs, g, G, overwrite); break;
    }
    if (overwrite) cs.fresh = nullptr;
    b.n = 0;
}

// Makes room for k more points in group g and records the exponents of the
// primitive product ip for them; returns the first new point.
int reserve_points(call_state& cs, int g, int k, const int* ip, double* G)
{
    point_batch& b = scratch.groups[g];
    if (b.n + k > cs.cap) flush_group(cs, g, G);
    int first = b.n;
    for (int c = 0; c < cs.plan->ly.nc; ++c) {
        double a2 = 2.0 * cs.sh[c].exps[ip[c]];
        double* dst = b.alpha2.data() + static_cast<std::int64_t>(c) * cs.cap + first;
        for (int e = 0; e < k; ++e) dst[e] = a2;
    }
    b.n += k;
    return first;
}

// Points of one primitive pair (one-electron kinds).
void primitive_1e(call_state& cs, const int* ip, double scale, double* G)
{
    const shell_view& a = cs.sh[0];
    const shell_view& b = cs.sh[1];
    const pair_data& pd = scratch.pairs01[static_cast<size_t>(ip[0]) * b.nprim + ip[1]];
    const double* X = pd.build_second ? b.r : a.r;
    double pa[3] = {pd.P[0] - X[0], pd.P[1] - X[1], pd.P[2] - X[2]};
    double p = pd.p;
    const int g = pd.build_second ? 1 : 0;
    int oper = cs.kind->oper;
    if (oper == CINT_OPER_OVLP || oper == CINT_OPER_KIN) {
        int at = reserve_points(cs, g, 1, ip, G);
        point_1e& q = scratch.groups[g].p1[at];
        double pi_p = std::numbers::pi / p;
        q.pref = pi_p * std::sqrt(pi_p) * pd.K * scale;
        for (int x = 0; x < 3; ++x) q.c0[x] = pa[x];
        q.b10 = 0.5 / p;
        return;
    }
    int n = cs.plan->nrys;
    ensure(scratch.roots, 2 * n);
    double* rw = scratch.roots.data();
    auto add_centre = [&](const double* C, double charge) {
        double pc[3] = {pd.P[0] - C[0], pd.P[1] - C[1], pd.P[2] - C[2]};
        double x = p * (pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2]);
        cint_rys_roots(n, x, rw);
        double base = -charge * 2.0 * std::numbers::pi / p * pd.K * scale;
        int at = reserve_points(cs, g, n, ip, G);
        point_1e* pts = scratch.groups[g].p1.data() + at;
        for (int r = 0; r < n; ++r) {
            point_1e& q = pts[r];
            double t2 = rw[2 * r];
            q.pref = base * rw[2 * r + 1];
            for (int k = 0; k < 3; ++k) q.c0[k] = pa[k] - t2 * pc[k];
            q.b10 = 0.5 * (1.0 - t2) / p;
        }
    };
    if (oper == CINT_OPER_RINV)
        add_centre(cs.env + PTR_RINV_ORIG, -1.0);
    else
        for (int at : cs.charged)
            add_centre(cs.env + cs.atm[ATM_SLOTS * at + PTR_COORD],
                       static_cast<double>(cs.atm[ATM_SLOTS * at + CHARGE_OF]));
}

// Points of one primitive quartet (two-electron kinds).
void primitive_2e(call_state& cs, const int* ip, double scale, double* G)
{
    const shell_view* s = cs.sh;
    const pair_data& P1 = scratch.pairs01[static_cast<size_t>(ip[0]) * s[1].nprim + ip[1]];
    const pair_data& P2 = scratch.pairs23[static_cast<size_t>(ip[2]) * s[3].nprim + ip[3]];
    const double* X = P1.build_second ? s[1].r : s[0].r;
    const double* Z = P2.build_second ? s[3].r : s[2].r;
    double pq[3], pa[3], qc[3];
    for (int x = 0; x < 3; ++x) {
        pq[x] = P1.P[x] - P2.P[x];
        pa[x] = P1.P[x] - X[x];
        qc[x] = P2.P[x] - Z[x];
    }
    double p = P1.p, q = P2.p, pq_sum = p + q;
    double rho = p * q / pq_sum;
    double T = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
    int n = cs.plan->nrys;
    // 2 pi^(5/2)
    double base = two_pi_2_5 / (p * q * std::sqrt(pq_sum)) * P1.K * P2.K * scale;
    // Range separation: erf(w r)/r (w > 0) restricts the Rys variable to
    // t^2 < theta = w^2 / (w^2 + rho), which the rule at theta T scaled by
    // theta (nodes) and sqrt(theta) (weights) integrates; erfc(|w| r)/r
    // (w < 0) is the full rule minus that one, and is dropped with the
    // primitive when erfc's factor exp(-theta T) is below the cutoff.
    int npt = cs.omega < 0 ? 2 * n : n;
    ensure(scratch.roots, 2 * npt);
    double* rw = scratch.roots.data();
    if (cs.omega == 0) {
        cint_rys_roots(n, T, rw);
    } else {
        double theta = cs.omega * cs.omega / (cs.omega * cs.omega + rho);
        double* lr = cs.omega > 0 ? rw : rw + 2 * n;
        if (cs.omega < 0) {
            if (theta * T > cs.cutoff) return;
            cint_rys_roots(n, T, rw);
        }
        cint_rys_roots(n, theta * T, lr);
        double sw = cs.omega > 0 ? std::sqrt(theta) : -std::sqrt(theta);
        for (int r = 0; r < n; ++r) {
            lr[2 * r] *= theta;
            lr[2 * r + 1] *= sw;
        }
    }
    const int g = (P1.build_second ? 2 : 0) + (P2.build_second ? 1 : 0);
    int at = reserve_points(cs, g, npt, ip, G);
    point_2e* pts = scratch.groups[g].p2.data() + at;
    const double qs = q / pq_sum, ps = p / pq_sum;
    for (int r = 0; r < npt; ++r) {
        double t2 = rw[2 * r];
        point_2e& pt = pts[r];
        pt.pref = base * rw[2 * r + 1];
        for (int x = 0; x < 3; ++x) {
            pt.c00[x] = pa[x] - qs * t2 * pq[x];
            pt.c00p[x] = qc[x] + ps * t2 * pq[x];
        }
        pt.b00 = 0.5 * t2 / pq_sum;
        pt.b10 = 0.5 / p * (1.0 - qs * t2);
        pt.b01 = 0.5 / q * (1.0 - ps * t2);
    }
}

// Every primitive product of the centres level..nc-1, all of one
// contraction, as points into the groups; returns whether any product
// passed the pair screening.
bool gather_points(call_state& cs, int level, int* ip, double scale, double* G)
{
    if (level >= cs.plan->ly.nc || level >= max_centres) {
        if (cs.plan->ly.nc == 2)
            primitive_1e(cs, ip, scale, G);
        else
            primitive_2e(cs, ip, scale, G);
        return true;
    }
    const shell_view& sh = cs.sh[level];
    bool any = false;
    for (int p = 0; p < sh.nprim; ++p) {
        ip[level] = p;
        if (level == 1 && scratch.pairs01[static_cast<size_t>(ip[0]) * sh.nprim + p].skip) continue;
        if (level == 3 && scratch.pairs23[static_cast<size_t>(ip[2]) * sh.nprim + p].skip) continue;
        any = gather_points(cs, level + 1, ip, scale * sh.coef[p], G) || any;
    }
    return any;
}

// Nested contraction: adds into out, laid out [ctr_k]...[ctr_nc-1][component]
// [Cartesian], scale times the block of centres k..nc-1 contracted over their
// primitives. From the first centre after which every centre has one
// contraction on, the primitive products are gathered as points with their
// coefficients in the prefactor; a centre before it with one contraction
// passes its coefficient down in the scale and needs no buffer, one with
// several contracts its primitives in lev[k + 1] first. Returns whether any
// primitive product contributed.
bool contract_level(call_state& cs, int level, int* ip, double scale, double* out, double** lev,
                    std::int64_t* lsize)
{
    if (level >= cs.batch_level || level >= max_centres) {
        bool any = gather_points(cs, level, ip, scale, out);
        for (int g = 0; g < 4; ++g) flush_group(cs, g, out);
        return any;
    }
    const shell_view& sh = cs.sh[level];
    bool any = false;
    std::int64_t inner = lsize[level + 1];
    for (int p = 0; p < sh.nprim; ++p) {
        ip[level] = p;
        if (level == 1 && scratch.pairs01[static_cast<size_t>(ip[0]) * sh.nprim + p].skip) continue;
        if (level == 3 && scratch.pairs23[static_cast<size_t>(ip[2]) * sh.nprim + p].skip) continue;
        if (sh.nctr == 1) {
            any = contract_level(cs, level + 1, ip, scale * sh.coef[p], out, lev, lsize) || any;
            continue;
        }
        if (cs.fresh == out) {
            std::fill(out, out + lsize[level], 0.0);
            cs.fresh = nullptr;
        }
        double* src = lev[level + 1];
        cs.fresh = src;
        bool some = contract_level(cs, level + 1, ip, 1.0, src, lev, lsize);
        bool unwritten = cs.fresh == src;
        cs.fresh = nullptr;
        if (!some) continue;
        any = true;
        if (unwritten) continue;
        for (int c = 0; c < sh.nctr; ++c) {
            double f = scale * sh.coef[c * sh.nprim + p];
            double* o = out + c * inner;
            for (std::int64_t k = 0; k < inner; ++k) o[k] += f * src[k];
        }
    }
    return any;
}

}  // namespace

namespace cint_detail {

const double* dense_sph_rows(int l)
{
    static const auto tables = [] {
        std::vector<std::vector<double>> d(max_l + 1);
        const cart2sph_table& t = cart2sph_coeffs;
        for (int ll = 0; ll <= max_l; ++ll) {
            const int nc = ncart_of(ll), ns = 2 * ll + 1;
            d[ll].assign(static_cast<size_t>(nc) * ns, 0.0);
            const int32_t* rows = t.row_ptr + t.row_block[ll];
            for (int m = 0; m < ns; ++m)
                for (int k = rows[m]; k < rows[m + 1]; ++k) d[ll][t.col[k] * ns + m] = t.val[k];
        }
        return d;
    }();
    return tables[l].data();
}

// The spherical rows of shell L with their non-zeros known at compile time:
// a row is a fixed sum of a few Cartesian slices, unrolled, without the
// zeros of a dense row or the look-ups of a compressed one. The sums run in
// Cartesian order.
template <int L>
struct sph_shape {
    static constexpr int nc = (L + 1) * (L + 2) / 2, ns = 2 * L + 1;
    static constexpr int first(int m) { return cart2sph_rows::row_ptr[cart2sph_rows::row_block[L] + m]; }
    static constexpr int count(int m) { return first(m + 1) - first(m); }
};

// Row M of shell L over the slices src[col * stride], element i.
template <int L, int M, int... K>
inline double sph_row_sum(const double* src, std::int64_t stride, std::int64_t i,
                          std::integer_sequence<int, K...>)
{
    constexpr int k0 = sph_shape<L>::first(M);
    double acc = 0;
    ((acc = K == 0 ? cart2sph_rows::val[k0 + K] * src[cart2sph_rows::col[k0 + K] * stride + i]
                   : acc + cart2sph_rows::val[k0 + K] * src[cart2sph_rows::col[k0 + K] * stride + i]),
     ...);
    return acc;
}

// The first (fastest) index: each run of nc Cartesian values becomes ns
// spherical ones.
template <int L, int... M>
inline void sph_first_rows(const double* __restrict in, double* __restrict out, std::int64_t outer,
                           std::integer_sequence<int, M...>)
{
    constexpr int nc = sph_shape<L>::nc, ns = sph_shape<L>::ns;
    for (std::int64_t o = 0; o < outer; ++o) {
        const double* src = in + o * nc;
        double* dst = out + o * ns;
        ((dst[M] = sph_row_sum<L, M>(src, 1, 0, std::make_integer_sequence<int, sph_shape<L>::count(M)>{})),
         ...);
    }
}

// A strided index, inner > 1: [outer][nc][inner] to [outer][ns][inner],
// each spherical row formed in one pass from its Cartesian slices.
// IN > 0 fixes inner at compile time: the short runs of one Cartesian shell
// (inner = its component count) then need no loop control of their own.
template <int L, int M, int IN>
inline void sph_strided_row(const double* __restrict src, double* __restrict dst, std::int64_t inner_runtime)
{
    constexpr auto ks = std::make_integer_sequence<int, sph_shape<L>::count(M)>{};
    const std::int64_t inner = IN > 0 ? IN : inner_runtime;
    for (std::int64_t i = 0; i < inner; ++i) dst[i] = sph_row_sum<L, M>(src, inner, i, ks);
}

template <int L, int IN, int... M>
inline void sph_strided_rows(const double* __restrict in, double* __restrict out, std::int64_t inner_runtime,
                             std::int64_t outer, std::integer_sequence<int, M...>)
{
    constexpr int nc = sph_shape<L>::nc, ns = sph_shape<L>::ns;
    const std::int64_t inner = IN > 0 ? IN : inner_runtime;
    for (std::int64_t o = 0; o < outer; ++o) {
        const double* src = in + o * nc * inner;
        double* dst = out + o * ns * inner;
        (sph_strided_row<L, M, IN>(src, dst + M * inner, inner), ...);
    }
}

template <int L>
void sph_transform_l(const double* in, double* out, std::int64_t inner, std::int64_t outer)
{
    constexpr auto ms = std::make_integer_sequence<int, sph_shape<L>::ns>{};
    switch (inner) {
    case 1: sph_first_rows<L>(in, out, outer, ms); return;
    case 3: sph_strided_rows<L, 3>(in, out, inner, outer, ms); return;
    case 6: sph_strided_rows<L, 6>(in, out, inner, outer, ms); return;
    case 10: sph_strided_rows<L, 10>(in, out, inner, outer, ms); return;
    case 15: sph_strided_rows<L, 15>(in, out, inner, outer, ms); return;
    default: sph_strided_rows<L, 0>(in, out, inner, outer, ms); return;
    }
}

void sph_transform(int l, const double* in, double* out, std::int64_t inner, std::int64_t outer)
{
    switch (l) {
    case 0: sph_transform_l<0>(in, out, inner, outer); return;
    case 1: sph_transform_l<1>(in, out, inner, outer); return;
    case 2: sph_transform_l<2>(in, out, inner, outer); return;
    case 3: sph_transform_l<3>(in, out, inner, outer); return;
    case 4: sph_transform_l<4>(in, out, inner, outer); return;
    default: sph_transform_l<5>(in, out, inner, outer); return;
    }
}

}  // namespace cint_detail

namespace {

// Copies n doubles; the lengths of one spherical row get fixed-size copies,
// which the compiler inlines.
inline void copy_run(double* dst, const double* src, std::int64_t n)
{
    switch (n) {
    case 1: dst[0] = src[0]; return;
    case 3: std::memcpy(dst, src, 3 * sizeof(double)); return;
    case 5: std::memcpy(dst, src, 5 * sizeof(double)); return;
    case 7: std::memcpy(dst, src, 7 * sizeof(double)); return;
    case 9: std::memcpy(dst, src, 9 * sizeof(double)); return;
    case 11: std::memcpy(dst, src, 11 * sizeof(double)); return;
    default: std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(double)); return;
    }
}

// The tables of kind k on shells of angular momenta l (centres past the
// kind's count taken as s).
layout make_layout(const cint_kind& k, const int l[max_centres])
{
    layout ly;
    ly.nc = k.ncentre;
    int nops[max_centres] = {};
    for (int i = 0; i < k.nop; ++i) ++nops[k.op_centre[i]];
    if (k.oper == CINT_OPER_KIN) nops[1] += 2;
    for (int c = 0; c < max_centres; ++c) {
        ly.L[c] = c < ly.nc ? l[c] + nops[c] : 0;
        ly.E[c] = ly.L[c] + 1;
        ly.M[c] = nops[c] + 1;
    }
    ly.npos = 1;
    ly.ntup = 1;
    for (int c = ly.nc - 1; c >= 0; --c) {
        ly.pstride[c] = ly.npos;
        ly.npos *= ly.E[c];
        ly.tstride[c] = ly.ntup;
        ly.ntup *= ly.M[c];
    }
    return ly;
}

void setup_layout(const call_state& cs, shape_plan& pl)
{
    const cint_kind& k = *cs.kind;
    layout& ly = pl.ly;
    const int l[max_centres] = {cs.sh[0].l, cs.sh[1].l, cs.sh[2].l, cs.sh[3].l};
    ly = make_layout(k, l);
    for (int c = 0; c < max_centres; ++c) {
        const shell_view& s = cs.sh[c];
        pl.cart_off[c].assign(3 * s.ncart, 0);
        if (c >= ly.nc) continue;
        for (int i = 0; i < s.ncart; ++i) {
            int pw[3];
            cart_powers(s.l, i, pw);
            for (int x = 0; x < 3; ++x)
                pl.cart_off[c][3 * i + x] = static_cast<int>(pw[x] * ly.pstride[c]);
        }
    }
    std::int64_t ncart = 1;
    for (int c = 0; c < max_centres; ++c) ncart *= cs.sh[c].ncart;
    pl.cpos.assign(3 * ncart, 0);
    std::int64_t kc = 0;
    for (int i3 = 0; i3 < cs.sh[3].ncart; ++i3)
        for (int i2 = 0; i2 < cs.sh[2].ncart; ++i2)
            for (int i1 = 0; i1 < cs.sh[1].ncart; ++i1)
                for (int i0 = 0; i0 < cs.sh[0].ncart; ++i0, ++kc)
                    for (int x = 0; x < 3; ++x)
                        pl.cpos[3 * kc + x] = pl.cart_off[0][3 * i0 + x] + pl.cart_off[1][3 * i1 + x] +
                                             pl.cart_off[2][3 * i2 + x] + pl.cart_off[3][3 * i3 + x];
    const term_list tl = make_term_list(k);
    pl.ncomp = tl.ncomp;
    pl.nout = tl.nout;
    pl.terms.assign(tl.terms, tl.terms + tl.term_start[tl.ncomp]);
    pl.term_start.assign(tl.term_start, tl.term_start + tl.ncomp + 1);
    pl.out_start.assign(pl.ncomp + 1, 0);
    pl.outs.clear();
    for (int u = 0; u < pl.ncomp; ++u) {
        pl.out_start[u] = static_cast<int>(pl.outs.size());
        for (int c = 0; c < pl.nout; ++c)
            if (tl.source[c] == u) pl.outs.push_back(c);
    }
    pl.out_start[pl.ncomp] = static_cast<int>(pl.outs.size());
    pl.product = fixed_products(k);
    plan_derive_steps(ly, pl.derive_steps, pl.derive_bases);
    int lsum = 0;
    for (int c = 0; c < ly.nc; ++c) lsum += ly.L[c];
    pl.nrys = lsum / 2 + 1;
}

// Coulomb blocks of four s shells: the one-point Rys rule's weight is the
// Boys function F0(T), so every primitive quartet is its prefactor times
// that weight, without tables, and the block is their coefficient sum, taken
// one centre at a time from the last.
int eri_s_block(const call_state& cs, double* out, const int* dims)
{
    const shell_view* s = cs.sh;
    make_pairs(s[0], s[1], 0, 0, cs.min_bound, scratch.pairs01);
    make_pairs(s[2], s[3], 0, 0, cs.min_bound, scratch.pairs23);
    const int n1 = s[1].nprim, n2 = s[2].nprim, n3 = s[3].nprim;
    const int c0 = s[0].nctr, c1 = s[1].nctr, c2 = s[2].nctr, c3 = s[3].nctr;
    double rw[2];
    auto value = [&](const pair_data& P1, const pair_data& P2) {
        const double p = P1.p, q = P2.p, pq = p + q;
        double d2 = 0;
        for (int x = 0; x < 3; ++x) d2 += (P1.P[x] - P2.P[x]) * (P1.P[x] - P2.P[x]);
        cint_rys_roots(1, p * q / pq * d2, rw);
        return two_pi_2_5 / (p * q * std::sqrt(pq)) * P1.K * P2.K * rw[1];
    };
    if (c0 * c1 * c2 * c3 == 1) {
        // One function per shell: a single sum.
        double sum = 0;
        bool any = false;
        for (int i = 0; i < s[0].nprim; ++i)
            for (int j = 0; j < n1; ++j) {
                const pair_data& P1 = scratch.pairs01[static_cast<size_t>(i) * n1 + j];
                if (P1.skip) continue;
                const double fij = s[0].coef[i] * s[1].coef[j];
                for (int k = 0; k < n2; ++k)
                    for (int l = 0; l < n3; ++l) {
                        const pair_data& P2 = scratch.pairs23[static_cast<size_t>(k) * n3 + l];
                        if (P2.skip) continue;
                        any = true;
                        sum += fij * s[2].coef[k] * s[3].coef[l] * value(P1, P2);
                    }
            }
        out[0] = any ? s4 * sum : 0.0;
        return any ? 1 : 0;
    }
    // V[k][l] per bra pair, then W[c3][k], X[c3][c2] and the block A[c3][c2][c1][c0].
    const std::int64_t nv = static_cast<std::int64_t>(n2) * n3, nw = static_cast<std::int64_t>(c3) * n2,
                       nx = static_cast<std::int64_t>(c3) * c2, na = nx * c1 * c0;
    ensure(scratch.rec, nv + nw + nx + na);
    double* V = scratch.rec.data();
    double* W = V + nv;
    double* X = W + nw;
    double* A = X + nx;
    std::fill_n(A, na, 0.0);
    bool any = false;
    for (int i = 0; i < s[0].nprim; ++i)
        for (int j = 0; j < n1; ++j) {
            const pair_data& P1 = scratch.pairs01[static_cast<size_t>(i) * n1 + j];
            if (P1.skip) continue;
            bool some = false;
            for (int k = 0; k < n2; ++k)
                for (int l = 0; l < n3; ++l) {
                    const pair_data& P2 = scratch.pairs23[static_cast<size_t>(k) * n3 + l];
                    double& v = V[k * n3 + l];
                    if (P2.skip) {
                        v = 0;
                        continue;
                    }
                    some = true;
                    v = value(P1, P2);
                }
            if (!some) continue;
            any = true;
            for (int d = 0; d < c3; ++d)
                for (int k = 0; k < n2; ++k) {
                    double w = 0;
                    for (int l = 0; l < n3; ++l) w += s[3].coef[d * n3 + l] * V[k * n3 + l];
                    W[d * n2 + k] = w;
                }
            for (int d = 0; d < c3; ++d)
                for (int c = 0; c < c2; ++c) {
                    double x = 0;
                    for (int k = 0; k < n2; ++k) x += s[2].coef[c * n2 + k] * W[d * n2 + k];
                    X[d * c2 + c] = x;
                }
            for (int b = 0; b < c1; ++b)
                for (int a = 0; a < c0; ++a) {
                    const double f = s4 * s[0].coef[a * s[0].nprim + i] * s[1].coef[b * n1 + j];
                    for (std::int64_t dc = 0; dc < nx; ++dc) A[(dc * c1 + b) * c0 + a] += f * X[dc];
                }
        }
    const std::int64_t od0 = dims ? dims[0] : c0, od1 = dims ? dims[1] : c1, od2 = dims ? dims[2] : c2;
    for (int d = 0; d < c3; ++d)
        for (int c = 0; c < c2; ++c)
            for (int b = 0; b < c1; ++b)
                for (int a = 0; a < c0; ++a)
                    out[a + od0 * (b + od1 * (c + od2 * d))] = A[((d * c2 + c) * c1 + b) * c0 + a];
    return any ? 1 : 0;
}

// Second-derivative Coulomb blocks of four s shells with one contraction each,
// the second derivative on function b, on c or on a again (second = 1, 2, 0):
// (grad a grad b|c d), (grad a b|grad c d), (grad grad a b|c d). The gradient
// of an s primitive on its electron is -2 alpha (r - A) times it, so the
// components are 4 alpha beta (p_i p_j|s s), 4 alpha gamma (p_i s|p_j s) and
// 4 alpha^2 (p_i p_j s|s s) - 2 alpha delta_ij (s s|s s) with unnormalised p
// functions (both on A in the last), formed by the Obara-Saika steps from
// F0..F2 of the two-point Rys rule (exact up to F3).
int eri_s_hess_block(const call_state& cs, int second, double* out, const int* dims)
{
    const shell_view* s = cs.sh;
    const bool ket_pair = second == 2;
    make_pairs(s[0], s[1], 1, second == 1 ? 1 : 0, cs.min_bound, scratch.pairs01);
    make_pairs(s[2], s[3], ket_pair ? 1 : 0, 0, cs.min_bound, scratch.pairs23);
    const int n1 = s[1].nprim, n2 = s[2].nprim, n3 = s[3].nprim;
    double acc[9] = {};
    bool any = false;
    double rw[4];
    for (int i = 0; i < s[0].nprim; ++i)
        for (int j = 0; j < n1; ++j) {
            const pair_data& P1 = scratch.pairs01[static_cast<size_t>(i) * n1 + j];
            if (P1.skip) continue;
            const double a = s[0].exps[i], b = s[1].exps[j], p = P1.p;
            const double fij = s[0].coef[i] * s[1].coef[j];
            double PA[3], PB[3];
            for (int x = 0; x < 3; ++x) {
                PA[x] = P1.P[x] - s[0].r[x];
                PB[x] = P1.P[x] - s[1].r[x];
            }
            for (int k = 0; k < n2; ++k)
                for (int l = 0; l < n3; ++l) {
                    const pair_data& P2 = scratch.pairs23[static_cast<size_t>(k) * n3 + l];
                    if (P2.skip) continue;
                    any = true;
                    const double c = s[2].exps[k], q = P2.p, pq = p + q, rho = p * q / pq;
                    double PQ[3], d2 = 0;
                    for (int x = 0; x < 3; ++x) {
                        PQ[x] = P1.P[x] - P2.P[x];
                        d2 += PQ[x] * PQ[x];
                    }
                    cint_rys_roots(2, rho * d2, rw);
                    const double base = fij * s[2].coef[k] * s[3].coef[l] * two_pi_2_5 /
                                        (p * q * std::sqrt(pq)) * P1.K * P2.K;
                    // F_m = sum over the two points of w t^(2m).
                    const double F0 = base * (rw[1] + rw[3]);
                    const double F1 = base * (rw[1] * rw[0] + rw[3] * rw[2]);
                    const double F2 = base * (rw[1] * rw[0] * rw[0] + rw[3] * rw[2] * rw[2]);
                    // W - P and W - Q, W the centre of the four exponents.
                    double WP[3], WQ[3];
                    for (int x = 0; x < 3; ++x) {
                        WP[x] = -q / pq * PQ[x];
                        WQ[x] = p / pq * PQ[x];
                    }
                    if (ket_pair) {
                        double QC[3];
                        for (int x = 0; x < 3; ++x) QC[x] = P2.P[x] - s[2].r[x];
                        const double f = 4 * a * c;
                        for (int u = 0; u < 3; ++u) {
                            const double m0 = PA[u] * F0 + WP[u] * F1, m1 = PA[u] * F1 + WP[u] * F2;
                            for (int v = 0; v < 3; ++v) {
                                double val = QC[v] * m0 + WQ[v] * m1;
                                if (u == v) val += F1 / (2 * pq);
                                acc[3 * u + v] += f * val;
                            }
                        }
                    } else {
                        // The second p on B, or on A again.
                        const double* PX = second == 1 ? PB : PA;
                        const double f = 4 * a * (second == 1 ? b : a);
                        const double diag = (F0 - rho / p * F1) / (2 * p) - (second == 0 ? F0 / (2 * a) : 0.0);
                        for (int u = 0; u < 3; ++u) {
                            const double m0 = PA[u] * F0 + WP[u] * F1, m1 = PA[u] * F1 + WP[u] * F2;
                            for (int v = 0; v < 3; ++v) {
                                double val = PX[v] * m0 + WP[v] * m1;
                                if (u == v) val += diag;
                                acc[3 * u + v] += f * val;
                            }
                        }
                    }
                }
        }
    const std::int64_t stride = dims ? static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2] * dims[3] : 1;
    for (int m = 0; m < 9; ++m) out[m * stride] = any ? s4 * acc[m] : 0.0;
    return any ? 1 : 0;
}

// (ss|ss) of four single-primitive, single-function shells, read straight
// from bas and env: the common one-function case pays none of the general
// set-up. Returns -1 when the quartet has another shape. Pairs are dropped
// exactly as make_pairs drops them; where neither pair can be dropped (both
// coefficient products at least 1 and both exponents within the cutoff) the
// two Gaussian factors come from one exponential.
int eri_ssss_single(double* out, const int* shls, const int* atm, const int* bas, const double* env)
{
    const int* b[4];
    for (int c = 0; c < 4; ++c) {
        b[c] = bas + BAS_SLOTS * shls[c];
        if ((b[c][ANG_OF] | (b[c][NPRIM_OF] - 1) | (b[c][NCTR_OF] - 1)) != 0) return -1;
    }
    const double* r[4];
    double a[4], cf[4];
    for (int c = 0; c < 4; ++c) {
        r[c] = env + atm[ATM_SLOTS * b[c][ATOM_OF] + PTR_COORD];
        a[c] = env[b[c][PTR_EXP]];
        cf[c] = env[b[c][PTR_COEFF]];
    }
    const double p = a[0] + a[1], q = a[2] + a[3];
    double rab = 0, rcd = 0, d2 = 0;
    for (int x = 0; x < 3; ++x) {
        const double dab = r[0][x] - r[1][x], dcd = r[2][x] - r[3][x];
        rab += dab * dab;
        rcd += dcd * dcd;
        const double dpq = (a[0] * r[0][x] + a[1] * r[1][x]) / p - (a[2] * r[2][x] + a[3] * r[3][x]) / q;
        d2 += dpq * dpq;
    }
    const double e1 = a[0] * a[1] / p * rab, e2 = a[2] * a[3] / q * rcd;
    const double c01 = cf[0] * cf[1], c23 = cf[2] * cf[3];
    const double cutoff = env[PTR_EXPCUTOFF] > 0 ? env[PTR_EXPCUTOFF] : default_exp_cutoff;
    double K;
    if (std::fabs(c01) >= 1 && std::fabs(c23) >= 1 && e1 <= cutoff && e2 <= cutoff) {
        K = std::exp(-(e1 + e2));
    } else {
        const double min_bound = std::exp(-cutoff);
        const double k1 = std::exp(-e1), k2 = std::exp(-e2);
        const double f1 = 1 + std::sqrt(rab), f2 = 1 + std::sqrt(rcd);
        if (k1 * (std::fabs(c01) * f1 * f1) < min_bound || k2 * (std::fabs(c23) * f2 * f2) < min_bound) {
            out[0] = 0;
            return 0;
        }
        K = k1 * k2;
    }
    const double pq = p + q;
    double rw[2];
    cint_rys_roots(1, p * q / pq * d2, rw);
    out[0] = s4 * c01 * c23 * two_pi_2_5 / (p * q * std::sqrt(pq)) * K * rw[1];
    return 1;
}

}  // namespace

int cint_ncomp(const cint_kind& kind)
{
    int n = 1;
    for (int i = 0; i < kind.nop; ++i) n *= 3;
    return n;
}

int cint_eval(const cint_kind& kind, double* out, const int* dims, const int* shls,
              const int* atm, int natm, const int* bas, int nbas, const double* env)
{
    // The library keeps its scratch per thread; the query answers a nominal
    // size so that callers that allocate a cache get a valid, small one.
    if (!out) return 64;
    if (kind.ncentre == 4 && kind.oper == CINT_OPER_ERI && kind.nop == 0 && env[PTR_RANGE_OMEGA] == 0) {
        const int done = eri_ssss_single(out, shls, atm, bas, env);
        if (done >= 0) return done;
    }

    // Reused per thread so that its tables keep their storage between calls.
    thread_local call_state cs;
    cs.charged.clear();
    cs.kind = &kind;
    cs.atm = atm;
    cs.natm = natm;
    cs.env = env;
    const double cutoff = env[PTR_EXPCUTOFF] > 0 ? env[PTR_EXPCUTOFF] : default_exp_cutoff;
    if (cutoff != cs.cutoff) {
        cs.cutoff = cutoff;
        cs.min_bound = std::exp(-cutoff);
    }
    cs.omega = kind.ncentre == 4 ? env[PTR_RANGE_OMEGA] : 0.0;
    for (int c = 0; c < max_centres; ++c)
        cs.sh[c] = c < kind.ncentre ? decode_shell(shls[c], atm, bas, env) : shell_view{};
    if (kind.ncentre == 4 && kind.oper == CINT_OPER_ERI && kind.nop == 0 && cs.omega == 0 &&
        cs.sh[0].l == 0 && cs.sh[1].l == 0 && cs.sh[2].l == 0 && cs.sh[3].l == 0)
        return eri_s_block(cs, out, dims);
    if (kind.ncentre == 4 && kind.oper == CINT_OPER_ERI && kind.nop == 2 && kind.op_centre[0] == 0 &&
        kind.op_centre[1] <= 2 && cs.omega == 0) {
        bool s_only = true;
        for (int c = 0; c < 4; ++c) s_only = s_only && cs.sh[c].l == 0 && cs.sh[c].nctr == 1;
        if (s_only) return eri_s_hess_block(cs, kind.op_centre[1], out, dims);
    }
    if (kind.oper == CINT_OPER_NUC) {
        for (int a = 0; a < natm; ++a) {
            if (atm[ATM_SLOTS * a + CHARGE_OF] == 0) continue;
            if (env[atm[ATM_SLOTS * a + PTR_ZETA]] != 0)
                fatal_error("cint: only point nuclei are supported");
            cs.charged.push_back(a);
        }
    }
    {
        const int l[max_centres] = {cs.sh[0].l, cs.sh[1].l, cs.sh[2].l, cs.sh[3].l};
        const std::uint64_t key = plan_key(kind, l);
        // Consecutive calls mostly share their shape.
        thread_local std::uint64_t last_key = ~std::uint64_t(0);
        thread_local const shape_plan* last_plan = nullptr;
        if (key != last_key) {
            auto it = plans.find(key);
            if (it == plans.end()) {
                if (plans.size() >= max_plans) {
                    plans.clear();
                    scratch.offsets_plan = nullptr;
                }
                auto plan = std::make_unique<shape_plan>();
                setup_layout(cs, *plan);
                it = plans.emplace(key, std::move(plan)).first;
            }
            last_key = key;
            last_plan = it->second.get();
        }
        cs.plan = last_plan;
    }
    int nc = kind.ncentre;

    std::int64_t fdims[max_centres] = {1, 1, 1, 1};
    for (int c = 0; c < nc; ++c)
        fdims[c] = static_cast<std::int64_t>(cs.sh[c].nsph) * cs.sh[c].nctr;
    std::int64_t odims[max_centres] = {1, 1, 1, 1};
    for (int c = 0; c < nc; ++c) odims[c] = dims ? dims[c] : fdims[c];
    std::int64_t comp_stride = odims[0] * odims[1] * odims[2] * odims[3];

    std::int64_t ncart = 1;
    for (int c = 0; c < max_centres; ++c) ncart *= cs.sh[c].ncart;
    std::int64_t gsize = cs.plan->ncomp * ncart;
    std::int64_t lsize[max_centres + 1];
    lsize[nc] = gsize;
    for (int c = nc - 1; c >= 0; --c) lsize[c] = lsize[c + 1] * cs.sh[c].nctr;
    // Transform scratch: two buffers of a chunk of blocks (contraction tuple
    // and component), each pass of the transform running over the chunk.
    int nctr[max_centres] = {1, 1, 1, 1};
    for (int c = 0; c < nc; ++c) nctr[c] = cs.sh[c].nctr;
    const std::int64_t nct = static_cast<std::int64_t>(nctr[0]) * nctr[1] * nctr[2] * nctr[3];
    const std::int64_t nblocks = nct * cs.plan->ncomp;
    std::int64_t tsize = 1;
    for (int c = 0; c < nc; ++c) tsize *= std::max(cs.sh[c].ncart, cs.sh[c].nsph);
    const std::int64_t chunk = std::clamp<std::int64_t>(transform_chunk_doubles / tsize, 1, nblocks);
    std::int64_t total = 2 * chunk * tsize;
    for (int c = 0; c <= nc; ++c) total += lsize[c];
    ensure(scratch.levels, total);
    double* lev[max_centres + 1];
    double* base = scratch.levels.data();
    for (int c = 0; c <= nc; ++c) {
        lev[c] = base;
        base += lsize[c];
    }
    double* t1 = base;
    double* t2 = base + chunk * tsize;

    for (int x = 0; x < 3; ++x) {
        cs.ab[x] = cs.sh[0].r[x] - cs.sh[1].r[x];
        cs.cd[x] = nc == 4 ? cs.sh[2].r[x] - cs.sh[3].r[x] : 0.0;
    }
    cs.batch_level = nc;
    while (cs.batch_level > 0 && cs.sh[cs.batch_level - 1].nctr == 1) --cs.batch_level;
    {
        // Room for the points of at least one primitive product per group.
        const layout& ly = cs.plan->ly;
        bool gaussian_only = kind.oper == CINT_OPER_OVLP || kind.oper == CINT_OPER_KIN;
        int chunk = nc == 4 ? 2 * cs.plan->nrys : gaussian_only ? 1 : cs.plan->nrys;
        cs.cap = std::max(batch_size(ly, max_batch), chunk);
        for (point_batch& b : scratch.groups) {
            b.n = 0;
            if (nc == 2 && static_cast<int>(b.p1.size()) < cs.cap) b.p1.resize(cs.cap);
            if (nc == 4 && static_cast<int>(b.p2.size()) < cs.cap) b.p2.resize(cs.cap);
            ensure(b.alpha2, static_cast<std::int64_t>(max_centres) * cs.cap);
        }
        // Slack after the last axis: the rows of a two-electron table built
        // in place past the bra's first function (base_2e).
        std::int64_t slack = 0;
        if (nc == 4)
            slack = static_cast<std::int64_t>(ly.L[0] + ly.L[1] + 1) * (std::max(ly.L[0], ly.L[1]) + 1) *
                    ly.E[2] * ly.E[3] * cs.cap;
        ensure(scratch.tables, 3 * static_cast<std::int64_t>(ly.ntup) * ly.npos * cs.cap + slack);
    }
    make_pairs(cs.sh[0], cs.sh[1], cs.plan->ly.L[0], cs.plan->ly.L[1], cs.min_bound, scratch.pairs01);
    if (nc == 4) make_pairs(cs.sh[2], cs.sh[3], cs.plan->ly.L[2], cs.plan->ly.L[3], cs.min_bound, scratch.pairs23);

    // The s and p functions' spherical rows are their Cartesian components
    // times one angular factor: it scales the whole block, and those
    // centres need no transform.
    double sp_factor = 1.0;
    for (int c = 0; c < nc; ++c)
        if (cs.sh[c].l <= 1) sp_factor *= cs.sh[c].l == 0 ? 0.282094791773878143 : 0.488602511902919921;
    int ip[max_centres] = {};
    cs.fresh = lev[0];
    bool any = contract_level(cs, 0, ip, sp_factor, lev[0], lev, lsize);
    if (cs.fresh == lev[0]) std::fill(lev[0], lev[0] + lsize[0], 0.0);

    // Write the spherical blocks of every contraction tuple and component.
    int ns[max_centres];
    for (int c = 0; c < max_centres; ++c) ns[c] = c < nc ? cs.sh[c].nsph : 1;
    const std::int64_t bsph = static_cast<std::int64_t>(ns[0]) * ns[1] * ns[2] * ns[3];
    // Output positions of centre c are ostride[c] apart. A block is copied in
    // runs: the first index, extended over the next centres while the run
    // spans the whole output extent before them (one contraction, dense).
    const std::int64_t ostride[max_centres] = {1, odims[0], odims[0] * odims[1],
                                               odims[0] * odims[1] * odims[2]};
    std::int64_t run = ns[0];
    int rows[max_centres] = {1, ns[1], ns[2], ns[3]};
    for (int c = 1; c < max_centres && run == ostride[c]; ++c) {
        run *= ns[c];
        rows[c] = 1;
    }
    for (std::int64_t b0 = 0; b0 < nblocks; b0 += chunk) {
        const std::int64_t nbk = std::min(chunk, nblocks - b0);
        // Transform centre by centre, the last (slowest) index first: the
        // strided pass over the first index then runs on blocks already
        // reduced by the others.
        int cur[max_centres];
        for (int c = 0; c < max_centres; ++c) cur[c] = cs.sh[c].ncart;
        const double* in = lev[0] + b0 * ncart;
        double* bufs[2] = {t1, t2};
        int which = 0;
        if (any) {
            for (int c = nc - 1; c >= 0; --c) {
                if (cs.sh[c].l <= 1) continue;
                std::int64_t inner = 1, outer = nbk;
                for (int i = 0; i < c; ++i) inner *= cur[i];
                for (int i = c + 1; i < nc; ++i) outer *= cur[i];
                sph_transform(cs.sh[c].l, in, bufs[which], inner, outer);
                cur[c] = cs.sh[c].nsph;
                in = bufs[which];
                which ^= 1;
            }
        }
        if (nct == 1 && run == bsph) {
            // One dense block per component.
            for (std::int64_t j = 0; j < nbk; ++j) {
                const int u = static_cast<int>(b0 + j);
                for (int oc = cs.plan->out_start[u]; oc < cs.plan->out_start[u + 1]; ++oc) {
                    double* o = out + cs.plan->outs[oc] * comp_stride;
                    if (any)
                        copy_run(o, in + j * bsph, bsph);
                    else
                        std::fill_n(o, bsph, 0.0);
                }
            }
            continue;
        }
        for (std::int64_t j = 0; j < nbk; ++j) {
            const std::int64_t blk = b0 + j;
            const std::int64_t ct = blk / cs.plan->ncomp;
            const int u = static_cast<int>(blk % cs.plan->ncomp);
            int ci[max_centres] = {0, 0, 0, 0};
            std::int64_t rest = ct;
            for (int c = nc - 1; c >= 0; --c) {
                ci[c] = static_cast<int>(rest % nctr[c]);
                rest /= nctr[c];
            }
            std::int64_t corner = 0;
            for (int c = nc - 1; c >= 0; --c) corner += ci[c] * ns[c] * ostride[c];
            const double* v = in + j * bsph;
            for (int oc = cs.plan->out_start[u]; oc < cs.plan->out_start[u + 1]; ++oc) {
                double* o = out + cs.plan->outs[oc] * comp_stride + corner;
                std::int64_t k = 0;
                for (int m3 = 0; m3 < rows[3]; ++m3)
                    for (int m2 = 0; m2 < rows[2]; ++m2)
                        for (int m1 = 0; m1 < rows[1]; ++m1) {
                            double* dst = o + m1 * ostride[1] + m2 * ostride[2] + m3 * ostride[3];
                            if (any)
                                copy_run(dst, v + k, run);
                            else
                                std::fill_n(dst, run, 0.0);
                            k += run;
                        }
            }
        }
    }
    // Blocks of high-l derivative quartets can take hundreds of MB; a thread
    // keeps at most 64 MiB of them between calls.
    if (scratch.levels.size() > (std::size_t(8) << 20)) {
        scratch.levels.clear();
        scratch.levels.shrink_to_fit();
    }
    return any ? 1 : 0;
}

void cint_build_optimizer(const cint_kind& kind, CINTOpt** opt, const int* atm, int natm,
                          const int* bas, int nbas, const double* env)
{
    CINTOpt* o = static_cast<CINTOpt*>(checked_malloc(sizeof(CINTOpt)));
    o->kind = &kind;
    o->natm = natm;
    o->nbas = nbas;
    *opt = o;
}

extern "C" void CINTdel_optimizer(CINTOpt** opt)
{
    if (!opt || !*opt) return;
    std::free(*opt);
    *opt = nullptr;
}

namespace {

// Slots of cint_scratch_count's record, one per buffer of a thread's scratch.
enum scratch_buffer {
    SCRATCH_PAIRS01,
    SCRATCH_PAIRS23,
    SCRATCH_POINTS_1E,
    SCRATCH_POINTS_2E,
    SCRATCH_ALPHA2,
    SCRATCH_TABLES,
    SCRATCH_REC,
    SCRATCH_TILED,
    SCRATCH_ROOTS,
    SCRATCH_OFFSETS,
    SCRATCH_LEVELS,
};
static_assert(SCRATCH_LEVELS + 1 == cint_scratch_count::buffers);

// Bytes of a plan held in a thread's map, with the map's node and bucket.
std::uint64_t plan_bytes(const shape_plan& pl)
{
    std::uint64_t n = sizeof(shape_plan) + 64;
    n += pl.terms.capacity() * sizeof(term) + pl.derive_steps.capacity() * sizeof(derive_step);
    std::uint64_t ints = pl.term_start.capacity() + pl.cpos.capacity() + pl.out_start.capacity() +
                         pl.outs.capacity() + pl.derive_bases.capacity();
    for (const std::vector<int>& v : pl.cart_off) ints += v.capacity();
    return n + ints * sizeof(int);
}

// Bytes of a buffer that its thread has written: the buffers only grow (as
// far as a call asks) and keep their pages.
template <class T>
std::uint64_t held(const std::vector<T>& v)
{
    return v.size() * sizeof(T);
}

}  // namespace

void cint_scratch_count::add(const cint_kind& kind, const int l[4], const int nprim[4],
                             const int nctr[4])
{
    const int nc = kind.ncentre;
    shell_view sh[max_centres];
    for (int c = 0; c < nc; ++c) {
        sh[c].l = l[c];
        sh[c].nprim = nprim[c];
        sh[c].nctr = nctr[c];
        sh[c].ncart = ncart_of(l[c]);
        sh[c].nsph = 2 * l[c] + 1;
        sh[c].dummy = false;
    }
    auto grow = [&](int buffer, std::uint64_t bytes) { most_[buffer] = std::max(most_[buffer], bytes); };
    auto pairs = [&] {
        grow(SCRATCH_PAIRS01, std::uint64_t(sh[0].nprim) * sh[1].nprim * sizeof(pair_data));
        if (nc == 4) grow(SCRATCH_PAIRS23, std::uint64_t(sh[2].nprim) * sh[3].nprim * sizeof(pair_data));
    };
    // The callers' integrals have no range separation: the paths of cint_eval
    // for omega 0.
    bool all_s = true, one_each = true;
    std::int64_t nct = 1;
    for (int c = 0; c < nc; ++c) {
        all_s = all_s && sh[c].l == 0;
        one_each = one_each && sh[c].nprim == 1 && sh[c].nctr == 1;
        nct *= sh[c].nctr;
    }
    if (nc == 4 && kind.oper == CINT_OPER_ERI && kind.nop == 0 && all_s) {
        if (one_each) return;  // eri_ssss_single
        pairs();               // eri_s_block
        if (nct != 1) {
            const std::uint64_t nv = std::uint64_t(sh[2].nprim) * sh[3].nprim,
                                nw = std::uint64_t(sh[3].nctr) * sh[2].nprim,
                                nx = std::uint64_t(sh[3].nctr) * sh[2].nctr,
                                na = nx * sh[1].nctr * sh[0].nctr;
            grow(SCRATCH_REC, (nv + nw + nx + na) * sizeof(double));
        }
        return;
    }
    if (nc == 4 && kind.oper == CINT_OPER_ERI && kind.nop == 2 && kind.op_centre[0] == 0 &&
        kind.op_centre[1] <= 2 && all_s && nct == 1) {
        pairs();  // eri_s_hess_block
        return;
    }
    pairs();

    // The plan of this shape, built once as cint_eval builds it, and what
    // the buffers need of it.
    int lp[max_centres] = {};
    for (int c = 0; c < nc; ++c) lp[c] = l[c];
    const std::uint64_t key = plan_key(kind, lp);
    if (!plans_.contains(key)) {
        call_state cs;
        cs.kind = &kind;
        for (int c = 0; c < max_centres; ++c) cs.sh[c] = sh[c];
        shape_plan pl;
        setup_layout(cs, pl);
        plans_[key] = plan_bytes(pl);
    }
    const layout ly = make_layout(kind, lp);
    int lsum = 0;
    for (int c = 0; c < ly.nc; ++c) lsum += ly.L[c];
    const int nrys = lsum / 2 + 1;
    const int ncomp = make_term_list(kind).ncomp;

    const bool gaussian_only = kind.oper == CINT_OPER_OVLP || kind.oper == CINT_OPER_KIN;
    const int per_product = nc == 4 ? 2 * nrys : gaussian_only ? 1 : nrys;
    const std::uint64_t cap = std::uint64_t(std::max(batch_size(ly, max_batch), per_product));
    grow(nc == 4 ? SCRATCH_POINTS_2E : SCRATCH_POINTS_1E,
         4 * cap * (nc == 4 ? sizeof(point_2e) : sizeof(point_1e)));
    grow(SCRATCH_ALPHA2, 4 * max_centres * cap * sizeof(double));
    std::uint64_t slack = 0;
    if (nc == 4)
        slack = std::uint64_t(ly.L[0] + ly.L[1] + 1) * (std::max(ly.L[0], ly.L[1]) + 1) * ly.E[2] *
                ly.E[3] * cap;
    grow(SCRATCH_TABLES, (3 * std::uint64_t(ly.ntup) * ly.npos * cap + slack) * sizeof(double));

    // The recurrence work of base_1e and base_2e, for either build function
    // of each pair, at a full batch.
    std::uint64_t rec = 0;
    if (nc == 2) {
        for (int X = 0; X < 2; ++X) {
            const int Y = 1 - X;
            rec = std::max(rec, std::uint64_t(ly.L[X] + ly.L[Y] + 1) * (ly.L[Y] + 1) * cap);
        }
    } else {
        for (int swap_bra = 0; swap_bra < 2; ++swap_bra)
            for (int swap_ket = 0; swap_ket < 2; ++swap_ket) {
                const int YB = swap_bra ? 0 : 1, YK = swap_ket ? 2 : 3;
                const std::uint64_t Nab = ly.L[0] + ly.L[1] + 1, Ncd = ly.L[2] + ly.L[3] + 1;
                const std::uint64_t EYB = ly.L[YB] + 1, EYK = ly.L[YK] + 1;
                const std::uint64_t trow = EYB * ly.E[2] * ly.E[3] * cap;
                const bool h_in_t = !swap_ket && Ncd * EYK * cap <= trow;
                const std::uint64_t hsize = h_in_t ? 0 : Nab * Ncd * EYK * cap;
                const std::uint64_t tsize = swap_bra ? Nab * trow : 0;
                rec = std::max(rec, hsize + tsize);
            }
    }
    grow(SCRATCH_REC, rec * sizeof(double));
    if (ly.ntup > 1) {
        std::uint64_t tiled = 0;
        for (int c = 0; c < ly.nc; ++c)
            if (ly.M[c] > 1) tiled += std::uint64_t(ly.pstride[c]) * cap;
        grow(SCRATCH_TILED, tiled * sizeof(double));
    }
    // Two nodes and weights per point; the short-range operator doubles the
    // points.
    grow(SCRATCH_ROOTS, 2 * std::uint64_t(nc == 4 ? 2 * nrys : nrys) * sizeof(double));
    std::int64_t ncart = 1, tsize = 1;
    for (int c = 0; c < max_centres; ++c) ncart *= sh[c].ncart;
    if (fixed_products(kind)) grow(SCRATCH_OFFSETS, 3 * std::uint64_t(ncart) * sizeof(std::int64_t));

    // The contraction levels and the transform's two chunks.
    for (int c = 0; c < nc; ++c) tsize *= std::max(sh[c].ncart, sh[c].nsph);
    std::int64_t lsize = ncomp * ncart, levels = lsize;
    for (int c = nc - 1; c >= 0; --c) {
        lsize *= sh[c].nctr;
        levels += lsize;
    }
    const std::int64_t chunk = std::clamp<std::int64_t>(transform_chunk_doubles / tsize, 1, nct * ncomp);
    grow(SCRATCH_LEVELS, std::uint64_t(levels + 2 * chunk * tsize) * sizeof(double));
}

std::uint64_t cint_scratch_count::bytes() const
{
    std::uint64_t n = 0;
    for (const std::uint64_t b : most_) n += b;
    // A thread holds at most max_plans plans at a time: the largest ones.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(plans_.size());
    for (const auto& [key, b] : plans_) sizes.push_back(b);
    const std::size_t keep = std::min(sizes.size(), max_plans);
    std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(keep), sizes.end(),
                      std::greater<>());
    for (std::size_t k = 0; k < keep; ++k) n += sizes[k];
    return n;
}

std::uint64_t cint_thread_scratch_held()
{
    std::uint64_t n = held(scratch.pairs01) + held(scratch.pairs23) + held(scratch.tables) +
                      held(scratch.rec) + held(scratch.levels) + held(scratch.roots) +
                      held(scratch.tiled) + held(scratch.offsets);
    for (const point_batch& b : scratch.groups) n += held(b.p1) + held(b.p2) + held(b.alpha2);
    for (const auto& [key, pl] : plans) n += plan_bytes(*pl);
    return n;
}
