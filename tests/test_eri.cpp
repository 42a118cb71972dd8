// Shell-quartet driver: closed forms, an independent McMurchie-Davidson
// reference, permutational symmetry, the derivative kind against finite
// differences, the kernel path, the work area and the argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "basis/basis.h"
#include "integrals/two_electron/cart2sph.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "support/eri_fixture.h"
#include "support/integral_reference.h"
#include "support/touched.h"

namespace {

// Double precision even where the reference widens it to long double, so the reference's prefactor
// is good to about 1e-16 relative, well inside the tolerances used here.
constexpr double pi = 3.141592653589793;

// One computed block, shell D fastest; the derivative kind stores its three component blocks one
// after the other. nfunc follows the positions of the quartet as asked, not the shell numbers, and
// in_reference_order relies on that.
struct quartet_run {
    std::vector<double> out;
    std::int64_t nfunc[4];
};

// Spherical functions of shell s over all its contractions: a d shell with two contractions gives
// (2 * 2 + 1) * 2 = 10.
std::int64_t nfunc_of(const eri_fixture& f, int s) { return (2 * f.l[s] + 1) * f.nctr[s]; }

// The quartets' work area of w doubles, kept from call to call while w
// stays the same: uninitialised, so that the pages of the large area are
// only touched where the driver writes, and not mapped afresh for each of
// the thousands of small quartets a test may run (under the sanitizer that
// cost minutes). Exactly w, so that the sanitizer still sees a write past
// the end.
double* work_area(std::int64_t w)
{
    // Shared by all callers, so a returned pointer is good until a call with another size replaces
    // the array. Values left by the previous quartet are still in it.
    static std::unique_ptr<double[]> area;
    static std::int64_t size = 0;
    // The initial size of 0 matches a request for 0 doubles, which therefore returns a null
    // pointer without allocating.
    if (w != size) {
        area.reset(new double[std::size_t(w)]);
        size = w;
    }
    return area.get();
}

// Flattens the fixture into the driver's tables and computes one quartet. With use_table set,
// eri_quartet is called and the two kernel arguments are ignored; without it they go to
// eri_quartet_using, where null for both forces the generic path.
quartet_run run_quartet(const eri_fixture& f, std::array<int, 4> shls, int kind = ERI_KIND_PLAIN,
                        double omega = 0.0, eri_kernel* plain = nullptr,
                        eri_nabla1_kernel* nabla1 = nullptr, bool use_table = true)
{
    const std::vector<int> t = f.shell_table();
    const std::vector<double> c = f.coords();
    quartet_run r;
    // Anything but the first-derivative kind gets room for one component. That also suits the kind
    // 42 in KernelLookupReadsTheTables, which is computed as plain.
    std::int64_t n = kind == ERI_KIND_NABLA1 ? 3 : 1;
    for (int i = 0; i < 4; ++i) {
        r.nfunc[i] = nfunc_of(f, shls[i]);
        n *= r.nfunc[i];
    }
    // An element the driver leaves unwritten, or adds to without clearing it first, stays NaN and
    // fails the EXPECT_NEAR and ASSERT_NEAR comparisons.
    r.out.assign(n, NAN);
    // Sized for three components even when the request is plain. Both kinds then fit, and the size
    // depends on the fixture alone, so work_area can keep its allocation between calls.
    const std::int64_t w = vjk_work_size(3, f.nshell(), t.data());
    double* work = work_area(w);
    if (use_table)
        eri_quartet(kind, shls.data(), f.natm(), f.nshell(), t.data(), c.data(), omega,
                    f.values.data(), r.out.data(), work, work + w);
    else
        eri_quartet_using(plain, nabla1, kind, shls.data(), f.natm(), f.nshell(), t.data(),
                          c.data(), omega, f.values.data(), r.out.data(), work, work + w);
    return r;
}

// Scale for the relative tolerances: errors are measured against the block's largest element,
// because an element that cancels to nearly zero has no relative accuracy of its own. An empty or
// zero block gives 0, hence the floor of 1e-300 where callers divide by the result.
double max_abs(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// ---------------------------------------------------------------------------
// Independent reference: McMurchie-Davidson over Hermite Gaussians, with the
// erf-attenuated operator through rho' = rho omega^2 / (omega^2 + rho).

using real = long double;

// E[i][j][t] of one axis, flattened with strides (lb+1)(L+1) and (L+1).
std::vector<real> hermite_e(int la, int lb, real a, real b, real xab)
{
    const int L = la + lb;
    // These are P - A and P - B expressed through xab = A - B. With a = 1, b = 3 and xab = 2: p =
    // 4, xpa = -1.5, xpb = 0.5, and xpb - xpa gives xab back.
    const real p = a + b, xpa = -b * xab / p, xpb = a * xab / p;
    std::vector<real> E((la + 1) * (lb + 1) * (L + 1), 0.0L);
    auto at = [&](int i, int j, int t) -> real& { return E[(i * (lb + 1) + j) * (L + 1) + t]; };
    // Coefficients outside 0 <= t <= i + j are zero. The guard is also needed for memory: the
    // recurrences ask for t - 1 = -1 and for t + 1 past the row, which in the flat array would be
    // a neighbour's entry or lie outside it.
    auto get = [&](int i, int j, int t) -> real {
        return (t < 0 || t > i + j) ? 0.0L : at(i, j, t);
    };
    // The Gaussian product factor enters here, once per axis. The three axes multiply to exp(-ab/p
    // |A - B|^2), which is why the prefactor in reference_quartet has no exponential; adding one
    // there would count it twice.
    at(0, 0, 0) = std::exp(-a * b / p * xab * xab);
    for (int i = 0; i < la; ++i)
        for (int t = 0; t <= i + 1; ++t)
            at(i + 1, 0, t) = get(i, 0, t - 1) / (2 * p) + xpa * get(i, 0, t) + (t + 1) * get(i, 0, t + 1);
    // Raising j starts from the j = 0 entries of the same i, so this sweep must follow the one
    // over i that fills them.
    for (int i = 0; i <= la; ++i)
        for (int j = 0; j < lb; ++j)
            for (int t = 0; t <= i + j + 1; ++t)
                at(i, j + 1, t) = get(i, j, t - 1) / (2 * p) + xpb * get(i, j, t) + (t + 1) * get(i, j, t + 1);
    return E;
}

// Hermite integrals in a cube of side L + 1. Entries with t + u + w > L are not computed and stay
// zero, so callers must keep the index sum within L. reference_quartet does, since its sums are
// bounded by the total l of bra and ket.
struct hermite_r {
    int L;
    std::vector<real> v;  // [t][u][w] at n = 0
    real at(int t, int u, int w) const { return v[(t * (L + 1) + u) * (L + 1) + w]; }
};

// Trades the auxiliary order n for Hermite order: an entry of order s at n is built from orders s
// - 1 and s - 2 at n + 1. With L = 2 the start values exist for n = 0, 1, 2, order 1 for n = 0, 1
// and order 2 for n = 0 alone, which is the layer returned.
hermite_r hermite_integrals(int L, real rho, real X, real Y, real Z)
{
    // The caller passes the attenuated exponent when omega is active, so both T and the powers of
    // -2 rho below use the reduced value.
    const real T = rho * (X * X + Y * Y + Z * Z);
    const int N = L + 1;
    // R[n][t][u][w]
    std::vector<real> R((L + 1) * N * N * N, 0.0L);
    auto idx = [&](int n, int t, int u, int w) { return ((n * N + t) * N + u) * N + w; };
    for (int n = 0; n <= L; ++n)
        R[idx(n, 0, 0, 0)] = std::pow(-2 * rho, n) * boys_series(n, T);
    // Order s must be the outermost loop: the parents of an entry have lower order but higher n,
    // so all n of the lower orders have to be finished first.
    for (int s = 1; s <= L; ++s)
        for (int n = 0; n + s <= L; ++n)
            for (int t = 0; t <= s; ++t)
                for (int u = 0; u + t <= s; ++u) {
                    // Fixing w by the order makes the two inner loops visit every (t, u, w) of sum
                    // s exactly once.
                    const int w = s - t - u;
                    real v;
                    // Lowers the first non-zero index. As s >= 1 there is one, and the last branch
                    // has t = u = 0 and so w = s >= 1. The conditional on t > 1 keeps the index t
                    // - 2 = -1 from being formed, where the factor t - 1 is zero anyway.
                    if (t > 0)
                        v = (t > 1 ? (t - 1) * R[idx(n + 1, t - 2, u, w)] : 0) + X * R[idx(n + 1, t - 1, u, w)];
                    else if (u > 0)
                        v = (u > 1 ? (u - 1) * R[idx(n + 1, t, u - 2, w)] : 0) + Y * R[idx(n + 1, t, u - 1, w)];
                    else
                        v = (w > 1 ? (w - 1) * R[idx(n + 1, t, u, w - 2)] : 0) + Z * R[idx(n + 1, t, u, w - 1)];
                    R[idx(n, t, u, w)] = v;
                }
    hermite_r h{L, std::vector<real>(N * N * N)};
    for (int t = 0; t <= L; ++t)
        for (int u = 0; u <= L; ++u)
            for (int w = 0; w <= L; ++w)
                h.v[(t * N + u) * N + w] = R[idx(0, t, u, w)];
    return h;
}

// Powers (x, y, z) of the Cartesian functions. cart_order supplies y and z, and x is the remainder
// of l: an entry (1, 0) at l = 2 gives (1, 1, 0). The sequence has to match the columns of
// cart2sph_dense_rows, since reference_quartet pairs the two by position.
std::vector<std::array<int, 3>> components(int l)
{
    std::vector<std::array<int, 3>> c;
    for (int i = 0; i < (l + 1) * (l + 2) / 2; ++i)
        c.push_back({l - cart_order[i][0] - cart_order[i][1], cart_order[i][0], cart_order[i][1]});
    return c;
}

// Contracted spherical integrals in the driver's output order.
std::vector<double> reference_quartet(const eri_fixture& f, std::array<int, 4> sh, double omega)
{
    int L[4], ns[4], nc[4];
    const double* cen[4];
    for (int i = 0; i < 4; ++i) {
        L[i] = f.l[sh[i]];
        ns[i] = 2 * L[i] + 1;
        nc[i] = f.nctr[sh[i]];
        cen[i] = &f.xyz[3 * f.atom[sh[i]]];
    }
    const auto ca = components(L[0]), cb = components(L[1]), cc = components(L[2]),
               cd = components(L[3]);
    const std::vector<double> ra = cart2sph_dense_rows(L[0]), rb = cart2sph_dense_rows(L[1]), rc = cart2sph_dense_rows(L[2]),
                              rd = cart2sph_dense_rows(L[3]);
    const int F[4] = {ns[0] * nc[0], ns[1] * nc[1], ns[2] * nc[2], ns[3] * nc[3]};
    std::vector<double> out(F[0] * F[1] * F[2] * F[3], 0.0);
    auto expo = [&](int s, int i) { return f.values[f.offset[sh[s]] + i]; };
    // A shell's values are its exponents followed by one row of coefficients per contraction. With
    // three primitives, coefficient 1 of contraction 1 lies at offset + 3 * 2 + 1 = offset + 7.
    auto coef = [&](int s, int k, int i) {
        return f.values[f.offset[sh[s]] + f.nprim[sh[s]] * (1 + k) + i];
    };
    const int lab = L[0] + L[1], lcd = L[2] + L[3];
    // One Cartesian block per combination of contractions, k3 fastest among the blocks and shell D
    // fastest inside a block. Starting the product with a size_t keeps the whole multiplication
    // out of int.
    std::vector<double> contracted(std::size_t(nc[0]) * nc[1] * nc[2] * nc[3] * ca.size() * cb.size() *
                                   cc.size() * cd.size(), 0.0);
    for (int i0 = 0; i0 < f.nprim[sh[0]]; ++i0)
        for (int i1 = 0; i1 < f.nprim[sh[1]]; ++i1)
            for (int i2 = 0; i2 < f.nprim[sh[2]]; ++i2)
                for (int i3 = 0; i3 < f.nprim[sh[3]]; ++i3) {
                    const real a = expo(0, i0), b = expo(1, i1), c = expo(2, i2), d = expo(3, i3);
                    const real p = a + b, q = c + d, rho = p * q / (p + q);
                    real Lf = 1, rho_l = rho;
                    // Attenuation shrinks rho by Lf and the integral by sqrt(Lf). With omega = 1
                    // and rho = 3, Lf = 0.25, rho_l = 0.75 and the prefactor halves. Using the
                    // shared predicate rather than omega != 0 keeps the reference at the same
                    // threshold that OmegaThreshold checks.
                    if (eri_omega_attenuated(omega)) {
                        Lf = real(omega) * omega / (real(omega) * omega + rho);
                        rho_l = rho * Lf;
                    }
                    real P[3], Q[3];
                    std::vector<real> Eab[3], Ecd[3];
                    for (int k = 0; k < 3; ++k) {
                        P[k] = (a * cen[0][k] + b * cen[1][k]) / p;
                        Q[k] = (c * cen[2][k] + d * cen[3][k]) / q;
                        // One coordinate is widened before the subtraction, so the difference is
                        // formed in long double rather than rounded to double first.
                        Eab[k] = hermite_e(L[0], L[1], a, b, real(cen[0][k]) - cen[1][k]);
                        Ecd[k] = hermite_e(L[2], L[3], c, d, real(cen[2][k]) - cen[3][k]);
                    }
                    const hermite_r R = hermite_integrals(lab + lcd, rho_l, P[0] - Q[0], P[1] - Q[1], P[2] - Q[2]);
                    const real pref = 2 * std::pow(real(pi), 2.5L) / (p * q * std::sqrt(p + q)) * std::sqrt(Lf);
                    // Repeats the flattening of hermite_e, so lb and L2 must be the values the
                    // table was built with: L[1] and lab for the bra, L[3] and lcd for the ket.
                    // Other values would silently read different coefficients.
                    auto e = [&](const std::vector<real>& E, int lb, int L2, int i, int j, int t) {
                        return E[(i * (lb + 1) + j) * (L2 + 1) + t];
                    };
                    // Cartesian block
                    std::vector<double> cart(ca.size() * cb.size() * cc.size() * cd.size());
                    std::size_t n = 0;
                    for (const auto& A : ca)
                        for (const auto& B : cb)
                            for (const auto& C : cc)
                                for (const auto& D : cd) {
                                    real s = 0;
                                    for (int t = 0; t <= A[0] + B[0]; ++t)
                                        for (int u = 0; u <= A[1] + B[1]; ++u)
                                            for (int v = 0; v <= A[2] + B[2]; ++v) {
                                                const real eab = e(Eab[0], L[1], lab, A[0], B[0], t) *
                                                                 e(Eab[1], L[1], lab, A[1], B[1], u) *
                                                                 e(Eab[2], L[1], lab, A[2], B[2], v);
                                                for (int tt = 0; tt <= C[0] + D[0]; ++tt)
                                                    for (int uu = 0; uu <= C[1] + D[1]; ++uu)
                                                        for (int vv = 0; vv <= C[2] + D[2]; ++vv) {
                                                            const real ecd = e(Ecd[0], L[3], lcd, C[0], D[0], tt) *
                                                                             e(Ecd[1], L[3], lcd, C[1], D[1], uu) *
                                                                             e(Ecd[2], L[3], lcd, C[2], D[2], vv);
                                                            // The Hermite integrals depend on P - Q, so each
                                                            // derivative with respect to Q brings a factor -1
                                                            // relative to one with respect to P. An odd total
                                                            // order on the ket therefore flips the sign.
                                                            const real sign = (tt + uu + vv) % 2 ? -1 : 1;
                                                            s += eab * ecd * sign * R.at(t + tt, u + uu, v + vv);
                                                        }
                                            }
                                    // Rounded to double after the sum is complete and scaled, so
                                    // that cancellation among the Hermite terms takes place in
                                    // long double. The running n relies on the loops going through
                                    // A, B, C, D with D innermost.
                                    cart[n++] = double(pref * s);
                                }
                    // Contract the Cartesian block; transform once at the end.
                    for (int k0 = 0; k0 < nc[0]; ++k0)
                        for (int k1 = 0; k1 < nc[1]; ++k1)
                            for (int k2 = 0; k2 < nc[2]; ++k2)
                                for (int k3 = 0; k3 < nc[3]; ++k3) {
                                    const double cf = coef(0, k0, i0) * coef(1, k1, i1) *
                                                      coef(2, k2, i2) * coef(3, k3, i3);
                                    // The block number is formed first and multiplied by the block
                                    // length, the same formula the transform below uses to find
                                    // the block again.
                                    double* dst = &contracted[(((k0 * nc[1] + k1) * nc[2] + k2) * nc[3] + k3) * cart.size()];
                                    for (std::size_t x = 0; x < cart.size(); ++x)
                                        dst[x] += cf * cart[x];
                                }
                }
    const int n1 = int(cb.size()), n2 = int(cc.size()), n3 = int(cd.size());
    const std::size_t ncart = ca.size() * cb.size() * cc.size() * cd.size();
    for (int k0 = 0; k0 < nc[0]; ++k0)
        for (int k1 = 0; k1 < nc[1]; ++k1)
            for (int k2 = 0; k2 < nc[2]; ++k2)
                for (int k3 = 0; k3 < nc[3]; ++k3) {
                    const double* cart = &contracted[(((k0 * nc[1] + k1) * nc[2] + k2) * nc[3] + k3) * ncart];
                    for (int ma = 0; ma < ns[0]; ++ma)
                        for (int mb = 0; mb < ns[1]; ++mb)
                            for (int mc = 0; mc < ns[2]; ++mc)
                                for (int md = 0; md < ns[3]; ++md) {
                                    // A direct fourfold sum over all Cartesian components, 6^4 =
                                    // 1296 terms for one element of a (dd|dd) block. It costs more
                                    // than transforming shell by shell, but has no intermediate
                                    // layouts that could go wrong.
                                    double v = 0;
                                    for (std::size_t x = 0; x < ca.size(); ++x)
                                        for (int y = 0; y < n1; ++y)
                                            for (int z = 0; z < n2; ++z)
                                                for (int w = 0; w < n3; ++w)
                                                    v += ra[ma * ca.size() + x] * rb[mb * n1 + y] *
                                                         rc[mc * n2 + z] * rd[md * n3 + w] *
                                                         cart[((x * n1 + y) * n2 + z) * n3 + w];
                                    // Contraction is the outer index and m the inner one within a
                                    // shell: contraction 1, third index 3 of a d shell is function
                                    // 1 * 5 + 3 = 8.
                                    const int fa = k0 * ns[0] + ma, fb = k1 * ns[1] + mb,
                                              fc = k2 * ns[2] + mc, fd = k3 * ns[3] + md;
                                    out[((fa * F[1] + fb) * F[2] + fc) * F[3] + fd] = v;
                                }
                }
    return out;
}

// A fixture of four atoms with one shell per (atom, l) built on demand.
struct random_shells {
    eri_fixture f;
    // Fixed seed, so runs repeat. The numbers drawn depend on the order of calls to shell(), and
    // an extra call in a test changes the shells created after it.
    std::mt19937_64 gen{42};

    random_shells()
    {
        // The four centres do not lie in one plane, so a quartet spread over them has no integrals
        // that vanish through a common mirror plane.
        f.add_atom(0.1, -0.2, 0.3);
        f.add_atom(1.2, 0.4, -0.5);
        f.add_atom(-0.7, 1.1, 0.6);
        f.add_atom(0.3, -0.9, 1.4);
    }

    // Appends a shell with random data and returns its index for use in a quartet. Exponents
    // between 0.3 and 3 at these distances leave no primitive pair negligible, so the tests of
    // dropped pairs build their shells by hand. Coefficients take both signs, so contributions can
    // cancel.
    int shell(int atom, int l, int nprim, int nctr)
    {
        std::uniform_real_distribution<double> ex(0.3, 3.0), co(-1.0, 1.0);
        std::vector<double> exps(nprim);
        for (double& e : exps)
            e = ex(gen);
        std::vector<std::vector<double>> coefs(nctr, std::vector<double>(nprim));
        for (auto& row : coefs)
            for (double& c : row)
                c = co(gen);
        return f.add_shell(atom, l, exps, coefs);
    }
};

// ---------------------------------------------------------------------------

TEST(EriQuartet, SsssClosedForm)
{
    eri_fixture f;
    f.add_atom(0, 0, 0);
    f.add_atom(0.4, -0.3, 0.2);
    f.add_atom(1.1, 0.5, -0.6);
    const double e[4] = {1.3, 0.7, 0.9, 2.1}, cf[4] = {0.8, 1.1, -0.6, 1.4};
    // Shells 0 and 1 share atom 0, shells 2 and 3 sit on atoms 1 and 2. The bra pair thus has ab2
    // = 0 and P = A, while the ket keeps a real Gaussian factor.
    for (int s = 0; s < 4; ++s)
        f.add_shell(s < 2 ? 0 : s - 1, 0, {e[s]}, {{cf[s]}});
    const double *A = &f.xyz[0], *B = &f.xyz[0], *C = &f.xyz[3], *D = &f.xyz[6];
    const double p = e[0] + e[1], q = e[2] + e[3], rho = p * q / (p + q);
    double ab2 = 0, cd2 = 0, pq2 = 0;
    for (int k = 0; k < 3; ++k) {
        ab2 += (A[k] - B[k]) * (A[k] - B[k]);
        cd2 += (C[k] - D[k]) * (C[k] - D[k]);
        const double P = (e[0] * A[k] + e[1] * B[k]) / p, Q = (e[2] * C[k] + e[3] * D[k]) / q;
        pq2 += (P - Q) * (P - Q);
    }
    for (double omega : {0.0, 0.4}) {
        // Zero stands for the full operator and must give L = 1; the formula itself would yield 0
        // there and wipe out the integral.
        const double L = omega ? omega * omega / (omega * omega + rho) : 1.0;
        const double T = rho * L * pq2;
        // Boys function of order 0 in its erf form. It divides by T, so it needs P and Q apart, as
        // they are here; the one-centre case further down uses the limit F0 = 1 instead.
        const double f0 = 0.5 * std::sqrt(pi / T) * std::erf(std::sqrt(T));
        const double ref = std::pow(0.28209479177387814, 4) * 2 * std::pow(pi, 2.5) /
                           (p * q * std::sqrt(p + q)) * std::sqrt(L) *
                           std::exp(-e[0] * e[1] / p * ab2 - e[2] * e[3] / q * cd2) * f0 * cf[0] *
                           cf[1] * cf[2] * cf[3];
        const quartet_run r = run_quartet(f, {0, 1, 2, 3}, ERI_KIND_PLAIN, omega);
        EXPECT_NEAR(r.out[0], ref, 1e-13 * std::fabs(ref)) << omega;
    }
    // One centre: T = 0, F0 = 1.
    eri_fixture g;
    g.add_atom(0.5, 0.5, 0.5);
    for (int s = 0; s < 4; ++s)
        g.add_shell(0, 0, {1.0}, {{1.0}});
    // With unit exponents p = q = 2, so p q sqrt(p + q) = 4 * sqrt(4) = 8, the denominator in the
    // expected value. Both Gaussian factors are 1.
    const quartet_run r = run_quartet(g, {0, 1, 2, 3});
    EXPECT_NEAR(r.out[0], std::pow(0.28209479177387814, 4) * 2 * std::pow(pi, 2.5) / (4 * std::sqrt(4.0)),
                1e-15);
}

// Attenuation starts strictly above 1e-12 everywhere it is tested.
TEST(EriQuartet, OmegaThreshold)
{
    EXPECT_FALSE(eri_omega_attenuated(0.0));
    EXPECT_FALSE(eri_omega_attenuated(1e-12));
    EXPECT_FALSE(eri_omega_attenuated(-1e-12));
    EXPECT_TRUE(eri_omega_attenuated(1.0000001e-12));
    EXPECT_TRUE(eri_omega_attenuated(-0.4));
    random_shells rs;
    const int a = rs.shell(0, 1, 2, 1), b = rs.shell(1, 2, 1, 1), c = rs.shell(2, 0, 2, 1),
              d = rs.shell(3, 1, 1, 1);
    const quartet_run full = run_quartet(rs.f, {a, b, c, d}, ERI_KIND_PLAIN, 0.0);
    const quartet_run at = run_quartet(rs.f, {a, b, c, d}, ERI_KIND_PLAIN, 1e-12);
    const quartet_run above = run_quartet(rs.f, {a, b, c, d}, ERI_KIND_PLAIN, 2e-12);
    // At the threshold itself the result must be the full operator's to the last bit, so bytes are
    // compared instead of values within a tolerance.
    EXPECT_EQ(std::memcmp(full.out.data(), at.out.data(), sizeof(double) * full.out.size()), 0);
    // Just above the threshold the integrals collapse instead of approaching the full ones: they
    // scale with omega / sqrt(omega^2 + rho), about 2e-12 for rho near 1. Omega = 0 is thus a
    // separate case and not the limit of small omega.
    EXPECT_LT(max_abs(above.out), 1e-9 * max_abs(full.out));
}

// Every quartet type with l <= 2, with and without omega, mixed contraction,
// against McMurchie-Davidson.
TEST(EriQuartet, AgreesWithHermiteReference)
{
    random_shells rs;
    int shell_of[3][4];
    // The primitive count cycles through 1 to 3 with l + at, and the shells of atom 1 carry two
    // contractions.
    for (int l = 0; l <= 2; ++l)
        for (int at = 0; at < 4; ++at)
            shell_of[l][at] = rs.shell(at, l, 1 + (l + at) % 3, at == 1 ? 2 : 1);
    // Two shells on one atom as well.
    const int same = rs.shell(0, 2, 2, 1);
    double worst = 0;
    for (int la = 0; la <= 2; ++la)
        for (int lb = 0; lb <= 2; ++lb)
            for (int lc = 0; lc <= 2; ++lc)
                for (int ld = 0; ld <= 2; ++ld) {
                    // A sits on atom 0, and for lb = 2 so does B, which gives a bra pair on one
                    // centre. For lb of 0 or 1, B is the two-contraction shell of atom 1.
                    const std::array<int, 4> q = {shell_of[la][0], lb == 2 ? same : shell_of[lb][1],
                                                  shell_of[lc][2], shell_of[ld][3]};
                    // Of the 81 quartets, those with an odd sum of l use omega = 0.4 and the
                    // others the full operator.
                    const double omega = (la + lb + lc + ld) % 2 ? 0.4 : 0.0;
                    const quartet_run r = run_quartet(rs.f, q, ERI_KIND_PLAIN, omega);
                    const std::vector<double> ref = reference_quartet(rs.f, q, omega);
                    const double scale = std::max(max_abs(ref), 1e-300);
                    for (std::size_t i = 0; i < ref.size(); ++i)
                        worst = std::max(worst, std::fabs(r.out[i] - ref[i]) / scale);
                    ASSERT_EQ(r.out.size(), ref.size());
                }
    EXPECT_LT(worst, 1e-11);
}

// Tight primitives on centres 3 bohr apart: their cross-centre primitive
// pairs have Gaussian factors far below 1e-40 and are left out; what remains
// still equals the reference, on the generic path and through the tables.
TEST(EriQuartet, NegligiblePrimitivePairsLeftOut)
{
    eri_fixture f;
    f.add_atom(0.0, 0.0, 0.0);
    f.add_atom(0.4, -1.2, 2.7);
    // The centres are sqrt(8.89), about 2.98 bohr, apart. A primitive of 3000 on one and 300 on
    // the other gives exp(-3000 * 300 / 3300 * 8.89), roughly exp(-2425), far below 1e-40. The
    // pair 0.3 with 0.3 gives exp(-1.33) and has to be kept.
    const std::vector<double> exps = {3000.0, 300.0, 30.0, 3.0, 0.3};
    const std::vector<double> c1 = {0.002, 0.02, 0.2, 0.5, 0.4}, c2 = {-0.01, 0.05, -0.3, 0.2, 0.9};
    int shell[2][3];
    for (int at = 0; at < 2; ++at)
        for (int l = 0; l <= 2; ++l)
            shell[at][l] = f.add_shell(at, l, exps, l == 1 ? std::vector<std::vector<double>>{c1, c2}
                                                           : std::vector<std::vector<double>>{c1});
    double worst = 0;
    for (int la = 0; la <= 2; ++la)
        for (int lb = 0; lb <= 2; ++lb)
            for (int lc = 0; lc <= 1; ++lc)
                for (int ld = 0; ld <= 2; ++ld) {
                    // Bra and ket both span the two centres, in opposite directions, so primitive
                    // pairs drop out on both sides of the quartet.
                    const std::array<int, 4> q = {shell[0][la], shell[1][lb], shell[1][lc],
                                                  shell[0][ld]};
                    // The reference sums over all primitives, including the negligible pairs, so
                    // agreement also bounds what the driver loses by leaving them out.
                    const std::vector<double> ref = reference_quartet(f, q, 0.0);
                    const double scale = std::max(max_abs(ref), 1e-300);
                    for (bool tables : {false, true}) {
                        const quartet_run r =
                            run_quartet(f, q, ERI_KIND_PLAIN, 0.0, nullptr, nullptr, tables);
                        ASSERT_EQ(r.out.size(), ref.size());
                        for (std::size_t i = 0; i < ref.size(); ++i)
                            worst = std::max(worst, std::fabs(r.out[i] - ref[i]) / scale);
                    }
                }
    EXPECT_LT(worst, 1e-11);
}

// Water in cc-pVDZ from the basis library: quartets with oxygen's s shell of
// 8 primitives and 2 contractions, its d shell and the hydrogens.
TEST(EriQuartet, WaterBasisAgainstHermiteReference)
{
    const int element[3] = {element_parse("O"), element_parse("H"), element_parse("H")};
    const int bas[3] = {basis_parse("ccpvdz"), basis_parse("ccpvdz"), basis_parse("ccpvdz")};
    basis_set* b = basis_load(3, element, bas);
    // The entry after the last atom is the end of the shell list and therefore the number of
    // shells.
    const int nshell = b->atom_shell_loc[3];
    eri_fixture f;
    f.add_atom(0.0, 0.0, 0.2217);
    f.add_atom(0.0, 1.4309, -0.8867);
    f.add_atom(0.0, -1.4309, -0.8867);
    // The length of the values is taken from the end of the last shell: its offset, plus nprim
    // exponents, plus nprim coefficients per contraction. An offset of 100 with 3 primitives and 1
    // contraction would end at 100 + 3 * 2 = 106. This needs the last shell's data to lie at the
    // end of the array.
    f.values.assign(b->values, b->values + b->shells[SHELL_OFFSET * nshell + nshell - 1] +
                                         b->shells[SHELL_NPRIM * nshell + nshell - 1] *
                                             (1 + b->shells[SHELL_NCTR * nshell + nshell - 1]));
    int s8 = -1, d = -1;
    for (int s = 0; s < nshell; ++s) {
        // The library's table holds one field after another with nshell entries each, so an
        // element is found at field * nshell + s.
        f.atom.push_back(b->shells[SHELL_ATOM * nshell + s]);
        f.l.push_back(b->shells[SHELL_L * nshell + s]);
        f.nprim.push_back(b->shells[SHELL_NPRIM * nshell + s]);
        f.nctr.push_back(b->shells[SHELL_NCTR * nshell + s]);
        f.offset.push_back(b->shells[SHELL_OFFSET * nshell + s]);
        if (f.atom[s] == 0 && f.nprim[s] == 8 && f.nctr[s] == 2)
            s8 = s;
        if (f.atom[s] == 0 && f.l[s] == 2)
            d = s;
    }
    // Shell data and values have been copied into the fixture by now, so nothing below reads the
    // basis set after its release.
    basis_free(b);
    // Stops the test if the basis has no such shell on oxygen, before -1 is used as a shell index.
    ASSERT_GE(s8, 0);
    ASSERT_GE(d, 0);
    const int h_last = nshell - 1;
    for (std::array<int, 4> q : {std::array<int, 4>{s8, s8, s8, s8}, std::array<int, 4>{d, s8, h_last, s8},
                                 std::array<int, 4>{s8, h_last, d, 4}}) {
        const quartet_run r = run_quartet(f, q);
        const std::vector<double> ref = reference_quartet(f, q, 0.0);
        ASSERT_EQ(r.out.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i)
            EXPECT_NEAR(r.out[i], ref[i], 1e-12 * max_abs(ref)) << i;
    }
}

// (ab|cd) = (ba|cd) = (ab|dc) = (cd|ab) for l up to 5 and general contraction.
// Quartets with a tight shell of high l on the second centre of a pair,
// beside a diffuse first shell, and their 50-digit reference blocks
// (tests/fixtures/eri_tight_pairs.txt, from tools/eri_reference_mp.py).
struct tight_pair_case {
    std::string name;
    bool deriv;
    double tolerance;  // relative to the block's largest value
    eri_fixture f;
    // Shell 3 fastest, in the order of shells 0 to 3; a derivative case holds three such blocks in
    // a row.
    std::vector<double> ref;
};

// Reads records of the form: the word case, name, derivative flag and tolerance; four shells, each
// with l, centre, nprim, exponents and coefficients; then a word, a count and that many values.
// Each shell gets an atom of its own, and the four become shells 0 to 3 of the case's fixture.
std::vector<tight_pair_case> read_tight_pair_cases()
{
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/eri_tight_pairs.txt");
    std::vector<tight_pair_case> cases;
    std::string word;
    while (in >> word) {
        EXPECT_EQ(word, "case");
        tight_pair_case c;
        int deriv;
        in >> c.name >> deriv >> c.tolerance;
        c.deriv = deriv != 0;
        for (int i = 0; i < 4; ++i) {
            int l, nprim;
            double x, y, z;
            in >> l >> x >> y >> z >> nprim;
            std::vector<double> exps(nprim), coefs(nprim);
            for (double& e : exps)
                in >> e;
            for (double& v : coefs)
                in >> v;
            c.f.add_shell(c.f.add_atom(x, y, z), l, exps, {coefs});
        }
        std::size_t n;
        in >> word >> n;
        c.ref.resize(n);
        for (double& v : c.ref)
            in >> v;
        cases.push_back(std::move(c));
    }
    // A missing file fails the first extraction, so the loop body does not run at all. This check
    // keeps the tests from passing with nothing compared.
    EXPECT_FALSE(cases.empty());
    return cases;
}

// The block of quartet q of the fixture's shells 0 to 3 at the index of the
// quartet (0, 1, 2, 3): ncomp blocks, shell D fastest.
std::vector<double> in_reference_order(const quartet_run& r, const std::array<int, 4>& q, int ncomp)
{
    std::int64_t n[4];  // functions of shells 0 ... 3
    // q must be a permutation of 0 to 3, or part of n stays unset. For q = {2, 3, 1, 0}, nfunc[0]
    // counts the functions of shell 2 and goes to n[2].
    for (int i = 0; i < 4; ++i)
        n[q[i]] = r.nfunc[i];
    const std::int64_t block = n[0] * n[1] * n[2] * n[3];
    std::vector<double> out(r.out.size());
    // Advances through r.out in storage order, so the loops must keep the asked order with the
    // last position fastest; the destination index does the reordering. For q = {1, 0, 2, 3}, i0
    // runs over shell 1 and ends up as idx[1].
    std::int64_t src = 0;
    for (int c = 0; c < ncomp; ++c)
        for (std::int64_t i0 = 0; i0 < r.nfunc[0]; ++i0)
            for (std::int64_t i1 = 0; i1 < r.nfunc[1]; ++i1)
                for (std::int64_t i2 = 0; i2 < r.nfunc[2]; ++i2)
                    for (std::int64_t i3 = 0; i3 < r.nfunc[3]; ++i3) {
                        std::int64_t idx[4];
                        idx[q[0]] = i0;
                        idx[q[1]] = i1;
                        idx[q[2]] = i2;
                        idx[q[3]] = i3;
                        out[c * block + ((idx[0] * n[1] + idx[1]) * n[2] + idx[2]) * n[3] + idx[3]] =
                            r.out[src++];
                    }
    return out;
}

TEST(EriQuartet, TightShellOnSecondCentreOfPair)
{
    // Asked in every order of its pairs that keeps the kind (the derivative
    // stays on A), each quartet equals the reference: the recurrences build
    // on the tight shell whichever order the caller uses.
    for (const tight_pair_case& c : read_tight_pair_cases()) {
        std::vector<std::array<int, 4>> orders = {{0, 1, 2, 3}, {0, 1, 3, 2}};
        if (!c.deriv) {
            orders.push_back({1, 0, 2, 3});
            orders.push_back({1, 0, 3, 2});
            orders.push_back({2, 3, 1, 0});
        }
        const int kind = c.deriv ? ERI_KIND_NABLA1 : ERI_KIND_PLAIN;
        // One scale serves all orders, since reordering moves the elements but does not change
        // their size.
        const double scale = max_abs(c.ref);
        for (const std::array<int, 4>& q : orders) {
            const quartet_run r = run_quartet(c.f, q, kind);
            ASSERT_EQ(r.out.size(), c.ref.size()) << c.name;
            const std::vector<double> got = in_reference_order(r, q, c.deriv ? 3 : 1);
            double worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                worst = std::max(worst, std::fabs(got[i] - c.ref[i]));
            EXPECT_LT(worst, c.tolerance * scale)
                << c.name << " as " << q[0] << q[1] << q[2] << q[3];
        }
    }
}

TEST(EriQuartet, PairOrderChoiceTransposesGeneralContractions)
{
    // Two contractions on every shell, tight primitives on B and D: the
    // quartet and its mirror image (ba|dc) are computed in the same order,
    // so that the transposed blocks agree to the bit.
    eri_fixture f;
    f.add_atom(0.1, -0.2, 0.3);
    f.add_atom(1.2, 0.4, -0.5);
    f.add_atom(-0.7, 1.1, 0.6);
    f.add_atom(-0.2, 0.5, 1.0);
    const int a = f.add_shell(0, 1, {0.05, 0.4}, {{0.3, 0.9}, {1.1, -0.2}});
    const int b = f.add_shell(1, 3, {900.0, 20.0, 1.5}, {{50.0, 8.0, 0.7}, {-3.0, 12.0, 1.2}});
    const int c = f.add_shell(2, 0, {0.03, 0.5}, {{0.2, 0.6}, {0.8, -0.4}});
    const int d = f.add_shell(3, 2, {5000.0, 3.0}, {{400.0, 0.5}, {-20.0, 2.0}});
    for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1}) {
        const std::array<int, 4> asked = {a, b, c, d};
        // For the derivative kind A has to stay in front, because exchanging A and B would
        // differentiate the other centre. The mirror then swaps C and D alone.
        const std::array<int, 4> mirror =
            kind == ERI_KIND_PLAIN ? std::array<int, 4>{b, a, d, c} : std::array<int, 4>{a, b, d, c};
        const int ncomp = kind == ERI_KIND_PLAIN ? 1 : 3;
        const quartet_run x = run_quartet(f, asked, kind), y = run_quartet(f, mirror, kind);
        // Exact equality of the vectors. This is stricter than the symmetry tests with a
        // tolerance: two evaluations that took different recurrence orders would differ by
        // rounding and fail here.
        EXPECT_EQ(in_reference_order(x, asked, ncomp), in_reference_order(y, mirror, ncomp));
    }
}

TEST(EriQuartet, EightFoldSymmetry)
{
    random_shells rs;
    std::mt19937_64 gen(5);
    std::uniform_int_distribution<int> lpick(0, 5);
    for (int trial = 0; trial < 14; ++trial) {
        int ls[4];
        for (int& l : ls)
            l = lpick(gen);
        // The override runs before the limit on the sum, so trial 0 is lowered as well: four
        // shells of l = 5 sum to 20, ls[0] becomes 1, and the quartet computed is (1 5|5 5).
        if (trial == 0)
            ls[0] = ls[1] = ls[2] = ls[3] = 5;
        // Lowers a single shell, once, so the sum can still exceed 14 afterwards: 16 in trial 0.
        if (ls[0] + ls[1] + ls[2] + ls[3] > 14)
            ls[trial % 4] = 1;
        std::array<int, 4> q;
        // The position with two contractions moves round with the trial number, so each of the
        // four places in the quartet has it in turn.
        for (int i = 0; i < 4; ++i)
            q[i] = rs.shell(i, ls[i], trial == 0 ? 1 : 1 + (trial + i) % 2, i == trial % 4 ? 2 : 1);
        const quartet_run base = run_quartet(rs.f, q);
        const double tol = 1e-11 * max_abs(base.out);
        const std::int64_t F0 = base.nfunc[0], F1 = base.nfunc[1], F2 = base.nfunc[2],
                           F3 = base.nfunc[3];
        // Three exchanges are enough: within the bra, within the ket, and bra with ket. The
        // remaining orders of the eight are combinations of these.
        const quartet_run ba = run_quartet(rs.f, {q[1], q[0], q[2], q[3]});
        const quartet_run dc = run_quartet(rs.f, {q[0], q[1], q[3], q[2]});
        const quartet_run cdab = run_quartet(rs.f, {q[2], q[3], q[0], q[1]});
        for (std::int64_t a = 0; a < F0; ++a)
            for (std::int64_t b = 0; b < F1; ++b)
                for (std::int64_t c = 0; c < F2; ++c)
                    for (std::int64_t d = 0; d < F3; ++d) {
                        const double v = base.out[((a * F1 + b) * F2 + c) * F3 + d];
                        // Strides follow the order that was asked: with B first and A second,
                        // element (b, a, c, d) lies at ((b * F0 + a) * F2 + c) * F3 + d. Using the
                        // strides of the base block would compare unrelated integrals whenever the
                        // shells differ in size.
                        ASSERT_NEAR(ba.out[((b * F0 + a) * F2 + c) * F3 + d], v, tol) << trial;
                        ASSERT_NEAR(dc.out[((a * F1 + b) * F3 + d) * F2 + c], v, tol) << trial;
                        ASSERT_NEAR(cdab.out[((c * F3 + d) * F0 + a) * F1 + b], v, tol) << trial;
                    }
    }
}

// (nabla a b|cd) = -d/dA (ab|cd), bra and ket of different l, A on its own atom.
TEST(EriQuartet, Nabla1EqualsFiniteDifferences)
{
    for (auto ls : {std::array<int, 4>{1, 2, 0, 3}, std::array<int, 4>{3, 0, 2, 1},
                    std::array<int, 4>{2, 2, 1, 0}, std::array<int, 4>{0, 1, 1, 2}}) {
        random_shells rs;
        std::array<int, 4> q;
        for (int i = 0; i < 4; ++i)
            q[i] = rs.shell(i, ls[i], 2, i == 0 ? 2 : 1);
        const quartet_run d = run_quartet(rs.f, q, ERI_KIND_NABLA1, 0.3);
        // The output holds the x, y and z components as three blocks of n, the size of a plain
        // quartet, so element i of axis k is at k * n + i.
        const std::size_t n = d.out.size() / 3;
        // A central difference has a truncation error of order h^2 = 1e-8, while rounding
        // contributes roughly 1e-16 / h = 1e-12. Both fit under the tolerance of 1e-7 used below.
        const double h = 1e-4;
        for (int k = 0; k < 3; ++k) {
            // xyz[0] to xyz[2] belong to atom 0, and of the four shells A alone sits there. Moving
            // the atom therefore differentiates A only; a second shell on it would add its own
            // derivative to the difference.
            eri_fixture plus = rs.f, minus = rs.f;
            plus.xyz[k] += h;
            minus.xyz[k] -= h;
            const quartet_run rp = run_quartet(plus, q, ERI_KIND_PLAIN, 0.3);
            const quartet_run rm = run_quartet(minus, q, ERI_KIND_PLAIN, 0.3);
            std::vector<double> fd(n);
            // Minus because the function depends on r - A: the gradient in the electron's
            // coordinate is the negative of the derivative with respect to the centre.
            for (std::size_t i = 0; i < n; ++i)
                fd[i] = -(rp.out[i] - rm.out[i]) / (2 * h);
            // The floor of 1e-3 keeps the tolerance from falling below the noise of the difference
            // when a whole component is tiny.
            const double tol = 1e-7 * std::max(max_abs(fd), 1e-3);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_NEAR(d.out[k * n + i], fd[i], tol) << "axis " << k << " element " << i;
        }
    }
}

// All shells but one are s with one contraction, so both blocks have three elements and the index
// m means the same function in each. No reordering is needed before comparing.
TEST(EriQuartet, SpAgainstPs)
{
    random_shells rs;
    const int s0 = rs.shell(0, 0, 2, 1), p1 = rs.shell(1, 1, 3, 1), s2 = rs.shell(2, 0, 1, 1),
              s3 = rs.shell(3, 0, 2, 1);
    const quartet_run sp = run_quartet(rs.f, {s0, p1, s2, s3});
    const quartet_run ps = run_quartet(rs.f, {p1, s0, s2, s3});
    for (int m = 0; m < 3; ++m)
        EXPECT_NEAR(sp.out[m], ps.out[m], 1e-13 * max_abs(sp.out));
}

// Two contractions on A with d shells elsewhere: functions of A interleave
// (contraction, m) as in ao_loc order.
TEST(EriQuartet, GeneralContractionEqualsSeparateShells)
{
    random_shells rs;
    const int a2 = rs.shell(0, 2, 3, 2);
    eri_fixture& f = rs.f;
    const int n = f.nprim[a2];
    // The drawn exponents and both coefficient rows are copied out of the fixture before the next
    // add_shell changes it. The two new shells then carry exactly the data of the two contractions
    // of a2.
    std::vector<double> exps(f.values.begin() + f.offset[a2], f.values.begin() + f.offset[a2] + n);
    std::vector<double> c0(f.values.begin() + f.offset[a2] + n, f.values.begin() + f.offset[a2] + 2 * n);
    std::vector<double> c1(f.values.begin() + f.offset[a2] + 2 * n, f.values.begin() + f.offset[a2] + 3 * n);
    const int a_0 = f.add_shell(0, 2, exps, {c0}), a_1 = f.add_shell(0, 2, exps, {c1});
    const int b = rs.shell(1, 2, 2, 1), c = rs.shell(2, 1, 1, 2), d = rs.shell(3, 2, 1, 1);
    const quartet_run both = run_quartet(f, {a2, b, c, d});
    const quartet_run r0 = run_quartet(f, {a_0, b, c, d});
    const quartet_run r1 = run_quartet(f, {a_1, b, c, d});
    // A is the outermost index, with its contraction outside m. The first half of the combined
    // block is therefore contraction 0 and the second half contraction 1.
    const std::size_t half = r0.out.size();
    ASSERT_EQ(both.out.size(), 2 * half);
    for (std::size_t i = 0; i < half; ++i) {
        EXPECT_NEAR(both.out[i], r0.out[i], 1e-14 * max_abs(r0.out));
        EXPECT_NEAR(both.out[half + i], r1.out[i], 1e-14 * max_abs(r1.out));
    }
}

// A contracted quartet is the coefficient-weighted sum of its primitive
// quartets. The driver forms the primitive-pair data once per quartet and
// the Rys set-up of many primitive quartets at once, in batches that cross
// bra pairs and end in the middle of them; summing quartets of single
// primitives, each set up on its own, checks that every primitive quartet
// still gets its own roots, weights and centres. Kernel path and generic
// path, plain and derivative, full and attenuated operator.
TEST(EriQuartet, ContractedQuartetEqualsSumOfPrimitiveQuartets)
{
    struct shape {
        int l[4];
    };
    // (ps|dp) and (sp|ps) run on kernels, (fd|dp) and (ff|pd) on the generic path.
    for (const shape sh : {shape{{1, 0, 2, 1}}, shape{{0, 1, 1, 0}}, shape{{3, 2, 2, 1}},
                           shape{{3, 3, 1, 2}}}) {
        random_shells rs;
        eri_fixture& f = rs.f;
        const int nprims[4] = {7, 6, 5, 9};  // 210 rows of 9: several batches
        int shls[4];
        for (int x = 0; x < 4; ++x)
            shls[x] = rs.shell(x, sh.l[x], nprims[x], 1);
        // One single-primitive shell, coefficient 1, per primitive.
        std::vector<int> prim_shell[4];
        std::vector<double> coef[4];
        for (int x = 0; x < 4; ++x)
            for (int i = 0; i < nprims[x]; ++i) {
                // Taken by value before add_shell extends the fixture's values, which may move
                // their storage.
                const double e = f.values[f.offset[shls[x]] + i];
                coef[x].push_back(f.values[f.offset[shls[x]] + nprims[x] + i]);
                prim_shell[x].push_back(f.add_shell(x, sh.l[x], {e}, {{1.0}}));
            }
        for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1})
            for (double omega : {0.0, 0.4}) {
                SCOPED_TRACE(testing::Message() << "l " << sh.l[0] << sh.l[1] << sh.l[2] << sh.l[3]
                                                << " kind " << kind << " omega " << omega);
                const quartet_run whole = run_quartet(f, {shls[0], shls[1], shls[2], shls[3]},
                                                      kind, omega);
                std::vector<double> sum(whole.out.size(), 0.0);
                for (int a = 0; a < nprims[0]; ++a)
                    for (int b = 0; b < nprims[1]; ++b)
                        for (int c = 0; c < nprims[2]; ++c)
                            for (int d = 0; d < nprims[3]; ++d) {
                                // All 7 * 6 * 5 * 9 = 1890 primitive quartets run on the one
                                // fixture, so the work size stays the same and work_area hands out
                                // the same array throughout.
                                const quartet_run one = run_quartet(
                                    f, {prim_shell[0][a], prim_shell[1][b], prim_shell[2][c],
                                        prim_shell[3][d]},
                                    kind, omega);
                                const double w = coef[0][a] * coef[1][b] * coef[2][c] * coef[3][d];
                                for (std::size_t i = 0; i < sum.size(); ++i)
                                    sum[i] += w * one.out[i];
                            }
                const double scale = max_abs(sum);
                // A sum that cancelled to almost nothing would push the relative tolerance below
                // the rounding error of its 1890 terms.
                ASSERT_GT(scale, 1e-6);
                for (std::size_t i = 0; i < sum.size(); ++i)
                    ASSERT_NEAR(whole.out[i], sum[i], 1e-12 * scale) << "element " << i;
            }
    }
}

// The generic path contracts first and transforms NK blocks when the work
// area has room for it, and transforms every primitive block first when not:
// both orders give the same integrals.
TEST(EriQuartet, ContractionBeforeTransformEqualsTransformFirst)
{
    random_shells rs;
    eri_fixture& f = rs.f;
    struct shape {
        int l, nprim, nctr;
    };
    const std::array<std::array<shape, 4>, 3> cases = {{
        {{{2, 3, 1}, {1, 2, 1}, {0, 3, 1}, {2, 2, 1}}},  // segmented: NK = 1
        {{{2, 3, 2}, {3, 2, 1}, {1, 3, 2}, {0, 2, 1}}},  // general contractions
        {{{1, 1, 1}, {2, 2, 1}, {1, 1, 1}, {0, 3, 1}}},
    }};
    for (const auto& cs : cases) {
        std::array<int, 4> shls;
        for (int x = 0; x < 4; ++x)
            shls[x] = rs.shell(x, cs[x].l, cs[x].nprim, cs[x].nctr);
        const std::vector<int> t = f.shell_table();
        const std::vector<double> c = f.coords();
        for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1}) {
            SCOPED_TRACE(kind);
            const int deriv = kind == ERI_KIND_NABLA1;
            // Sizes that make up the tight room: np primitive quartets, ns spherical and nc
            // Cartesian values of one of them, g entries of an axis table. The first case, plain,
            // has np = 36, ns = 75, nc = 108, g = 18 and lsum = 5, so tight = 36 * 183 + 3 * 18 *
            // 3 + 4194304 + 3888 = 4204942.
            std::int64_t np = 1, ns = 1, nc = 1, nout = deriv ? 3 : 1, g = 1;
            int lsum = deriv;
            for (int x = 0; x < 4; ++x) {
                const shape& s = cs[x];
                np *= s.nprim;
                ns *= 2 * s.l + 1;
                nc *= (s.l + 1) * (s.l + 2) / 2;
                nout *= (2 * s.l + 1) * s.nctr;
                // The derivative needs A raised by one in l, so its range in the axis table grows
                // by one: 4 entries instead of 3 for a d shell.
                g *= s.l + 1 + (x == 0 ? deriv : 0);
                lsum += s.l;
            }
            const std::int64_t ncomp = deriv ? 3 : 1;
            // The driver's own room, the contraction's reserve and one
            // intermediate block: too little to contract first.
            const std::int64_t tight = ncomp * np * (ns + nc) + 3 * (1 + deriv) * g * (lsum / 2 + 1) +
                                       (std::int64_t(32) << 17) + np * nc;
            const std::int64_t roomy = vjk_work_size(3, f.nshell(), t.data());
            std::vector<double> a(nout), b(nout);
            // Null kernels send both runs down the generic path, so the room handed over is the
            // one thing that differs between a and b.
            for (const auto& [room, out] : {std::pair{tight, &a}, std::pair{roomy, &b}}) {
                std::vector<double> work(room);
                eri_quartet_using(nullptr, nullptr, kind, shls.data(), f.natm(), f.nshell(),
                                  t.data(), c.data(), 0.0, f.values.data(), out->data(),
                                  work.data(), work.data() + room);
            }
            for (std::int64_t x = 0; x < nout; ++x)
                ASSERT_NEAR(a[x], b[x], 1e-13 * max_abs(b)) << x;
        }
    }
}

// ---------------------------------------------------------------------------
// Kernel path, through kernels written here from the kernel contract.

void kernel_prefactors(double xA, double xB, double xC, double xD, double yA, double yB, double yC,
                       double yD, double zA, double zB, double zC, double zD, double aA, double aB,
                       double aC, double aD, double I0[3], double P[3], double Q[3], double& p,
                       double& q)
{
    const double A[3] = {xA, yA, zA}, B[3] = {xB, yB, zB}, C[3] = {xC, yC, zC}, D[3] = {xD, yD, zD};
    p = aA + aB;
    q = aC + aD;
    // K is a factor per axis, so the product of the three I0 values carries pi^3 / (p q)^(3/2)
    // together with both Gaussian factors. The kernels must multiply in all three axes, including
    // those without angular momentum.
    const double K = pi / std::sqrt(p * q);
    for (int k = 0; k < 3; ++k) {
        P[k] = (aA * A[k] + aB * B[k]) / p;
        Q[k] = (aC * C[k] + aD * D[k]) / q;
        I0[k] = K * std::exp(-aA * aB / p * (A[k] - B[k]) * (A[k] - B[k]) -
                             aC * aD / q * (C[k] - D[k]) * (C[k] - D[k]));
    }
}

// (ss|sp), Cartesian, no angular factor.
void test_kernel_sssp(const double* expD, int n, const double* roots, const double* weights,
                      double* out, double xA, double xB, double xC, double xD, double yA, double yB,
                      double yC, double yD, double zA, double zB, double zC, double zD, double aA,
                      double aB, double aC)
{
    const double C[3] = {xC, yC, zC}, D[3] = {xD, yD, zD};
    for (int k = 0; k < n; ++k) {
        double I0[3], P[3], Q[3], p, q;
        kernel_prefactors(xA, xB, xC, xD, yA, yB, yC, yD, zA, zB, zC, zD, aA, aB, aC, expD[k], I0, P,
                          Q, p, q);
        // The roots arrive as u = t^2 / (1 - t^2), so tau is t^2 and s is 1 - t^2. For u = 0.6
        // that makes s = 0.625 and tau = 0.375, and the two sum to 1.
        const double u = roots[k], s = 1 / (1 + u), tau = u * s;
        for (int ax = 0; ax < 3; ++ax) {
            // Weighted mean of Q - C and W - C with weights s and tau, where W = (p P + q Q) / (p
            // + q). The recurrence raises C; adding C - D below moves the unit of angular momentum
            // over to D.
            const double c0p = s * (Q[ax] - C[ax]) + tau / (p + q) * (p * (P[ax] - C[ax]) + q * (Q[ax] - C[ax]));
            double v = weights[k];
            for (int j = 0; j < 3; ++j)
                v *= j == ax ? (c0p + C[ax] - D[ax]) * I0[j] : I0[j];
            // Assigned, not accumulated: every primitive of D gets its own three values, with the
            // axis fastest. Contraction is left to the caller.
            out[3 * k + ax] = v;
        }
    }
}

// (nabla s s|s s): one root; d/dx of s is -2 alphaA times the a = 1 value.
void test_kernel_nabla_ssss(const double* expD, int n, const double* roots, const double* weights,
                            double* out_x, double* out_y, double xA, double xB, double xC, double xD,
                            double yA, double yB, double yC, double yD, double zA, double zB,
                            double zC, double zD, double aA, double aB, double aC, double* out_z)
{
    const double A[3] = {xA, yA, zA};
    // The components go to three separate arrays with one value per primitive of D, unlike
    // (ss|sp), which interleaves its three functions. out_z stands at the end of the argument
    // list, after the exponents.
    double* outs[3] = {out_x, out_y, out_z};
    for (int k = 0; k < n; ++k) {
        double I0[3], P[3], Q[3], p, q;
        kernel_prefactors(xA, xB, xC, xD, yA, yB, yC, yD, zA, zB, zC, zD, aA, aB, aC, expD[k], I0, P,
                          Q, p, q);
        const double u = roots[k], s = 1 / (1 + u), tau = u * s;
        for (int ax = 0; ax < 3; ++ax) {
            // The same weighting as in (ss|sp), written from the bra side: P - A plus the share
            // tau * q / (p + q) of the way from P to Q.
            const double c00 = (P[ax] - A[ax]) + tau * q / (p + q) * (Q[ax] - P[ax]);
            double v = weights[k];
            for (int j = 0; j < 3; ++j)
                v *= j == ax ? -2 * aA * c00 * I0[j] : I0[j];
            outs[ax][k] = v;
        }
    }
}

TEST(EriQuartet, KernelContractValues)
{
    // The values the kernel contract lists for (ss|sp).
    const double expD = 1.3, roots = 0.6, weights = 0.7;
    double out[3];
    test_kernel_sssp(&expD, 1, &roots, &weights, out, 0, 0, 0, 0.3, 0, 0, 0, -0.4, 0, 0, 0, 0.5, 0.8,
                     1.1, 0.9);
    // With A, B and C at the origin the value on an axis is proportional to D's coordinate there.
    // The expected numbers are 0.3, -0.4 and 0.5 times about -0.99628, a quick check after a
    // change of sign or axis order.
    EXPECT_NEAR(out[0], -0.2988852082150, 1e-12);
    EXPECT_NEAR(out[1], 0.3985136109534, 1e-12);
    EXPECT_NEAR(out[2], -0.4981420136917, 1e-12);
}

TEST(EriQuartet, KernelPathEqualsGenericPath)
{
    random_shells rs;
    // The fifth shell, e, is an s shell that takes the place of d in the derivative requests, as
    // the derivative kernel here is written for four s shells.
    const int a = rs.shell(0, 0, 2, 2), b = rs.shell(1, 0, 3, 1), c = rs.shell(2, 0, 2, 1),
              d = rs.shell(3, 1, 3, 2), e = rs.shell(3, 0, 3, 1);
    const quartet_run gen = run_quartet(rs.f, {a, b, c, d}, ERI_KIND_PLAIN, 0.4);
    const quartet_run ker = run_quartet(rs.f, {a, b, c, d}, ERI_KIND_PLAIN, 0.4, test_kernel_sssp,
                                        nullptr, false);
    ASSERT_EQ(gen.out.size(), ker.out.size());
    for (std::size_t i = 0; i < gen.out.size(); ++i)
        EXPECT_NEAR(ker.out[i], gen.out[i], 1e-13 * max_abs(gen.out)) << i;
    // A plain request never takes a derivative kernel and the reverse.
    const quartet_run dgen = run_quartet(rs.f, {a, b, c, e}, ERI_KIND_NABLA1, 0.0);
    // Both kernels are supplied, and the (ss|sp) one would write values of the wrong shape for
    // this quartet. The match shows that the kind selects between them.
    const quartet_run dker = run_quartet(rs.f, {a, b, c, e}, ERI_KIND_NABLA1, 0.0, test_kernel_sssp,
                                         test_kernel_nabla_ssss, false);
    ASSERT_EQ(dgen.out.size(), dker.out.size());
    for (std::size_t i = 0; i < dgen.out.size(); ++i)
        EXPECT_NEAR(dker.out[i], dgen.out[i], 1e-13 * max_abs(dgen.out)) << i;
    const quartet_run plain_only = run_quartet(rs.f, {a, b, c, e}, ERI_KIND_PLAIN, 0.0, nullptr,
                                               test_kernel_nabla_ssss, false);
    const quartet_run plain_gen = run_quartet(rs.f, {a, b, c, e}, ERI_KIND_PLAIN, 0.0, nullptr, nullptr, false);
    // Equality to the bit: a plain request given nothing but a derivative kernel must run the same
    // generic arithmetic as one given no kernel.
    EXPECT_EQ(plain_only.out, plain_gen.out);
}

TEST(EriQuartet, KernelLookupReadsTheTables)
{
    for (int la = 0; la <= 5; ++la)
        for (int lb = 0; lb <= 5; ++lb)
            for (int lc = 0; lc <= 5; ++lc)
                for (int ld = 0; ld <= 5; ++ld) {
                    // The four l values form a number in base 6: (1 0|2 1) is 216 + 0 + 12 + 1 =
                    // slot 229 of 1296.
                    const int slot = la * 216 + lb * 36 + lc * 6 + ld;
                    EXPECT_EQ(eri_kernel_lookup(la, lb, lc, ld), eri_kernel_table[slot]);
                    EXPECT_EQ(eri_nabla1_kernel_lookup(la, lb, lc, ld), eri_nabla1_kernel_table[slot]);
                }
    // Beyond the kernel rule every quartet takes the generic path.
    EXPECT_EQ(eri_kernel_lookup(3, 3, 3, 3), nullptr);
    // A low bra does not help: the rule also turns down quartets with one high shell, here l = 5
    // on D.
    EXPECT_EQ(eri_nabla1_kernel_lookup(0, 0, 2, 5), nullptr);
    // A kind outside the enumeration is computed as plain.
    random_shells rs;
    const int a = rs.shell(0, 1, 1, 1), b = rs.shell(1, 0, 1, 1);
    EXPECT_EQ(run_quartet(rs.f, {a, b, a, b}, 42).out, run_quartet(rs.f, {a, b, a, b}).out);
}

// ---------------------------------------------------------------------------
// Work area.

TEST(EriWorkArea, WorkSize)
{
    // Without shells the table is not needed, so a null pointer is accepted and the size is 0.
    EXPECT_EQ(vjk_work_size(1, 0, nullptr), 0);
    eri_fixture f;
    f.add_atom(0, 0, 0);
    f.add_shell(0, 0, {1.0}, {{1.0}});
    f.add_shell(0, 0, {2.0}, {{1.0}});
    std::vector<int> t = f.shell_table();
    // The drivers' output block (1), spherical and Cartesian blocks (1 + 1),
    // the reserve and the coefficient matrix (1).
    EXPECT_EQ(vjk_work_size(1, f.nshell(), t.data()), 3 + (1 << 23) + 1);
    // One f shell of 8 primitives: 4096 primitive quartets of 10^4 Cartesian
    // and 7^4 spherical values, each block counted with ncomp.
    eri_fixture g;
    g.add_atom(0, 0, 0);
    g.add_shell(0, 3, std::vector<double>(8, 1.0), {std::vector<double>(8, 1.0)});
    t = g.shell_table();
    // The spherical size 2401 counts twice, once for the output block and once for the quartet's
    // own block. The final 4096 is the coefficient matrix, 4096 primitive quartets times one
    // contraction.
    EXPECT_EQ(vjk_work_size(1, 1, t.data()), 4096LL * (10000 + 2 * 2401) + (1 << 23) + 4096);
    // Three components triple the blocks, while the reserve and the coefficient matrix are counted
    // once.
    EXPECT_EQ(vjk_work_size(3, 1, t.data()), 3 * 4096LL * (10000 + 2 * 2401) + (1 << 23) + 4096);
    // The coefficient matrix is left out above 2^27 doubles.
    eri_fixture h;
    h.add_atom(0, 0, 0);
    h.add_shell(0, 0, std::vector<double>(40, 1.0), std::vector<std::vector<double>>(4, std::vector<double>(40, 1.0)));
    t = h.shell_table();
    // 40^4 = 2560000 primitive quartets times 4^4 = 256 contractions is about 6.6e8, above 2^27 =
    // 134217728, so the matrix term is missing here. The factor 3 is the output, spherical and
    // Cartesian value of an s quartet.
    EXPECT_EQ(vjk_work_size(1, 1, t.data()), 2560000LL * 3 + (1 << 23));
}

// The drivers' layout: the output block of NP * NS doubles at the front of a
// vjk_work_size area, the quartet driver's scratch behind it. An (ff|ff)
// quartet of one 8-primitive f shell stays inside the area.
TEST(EriWorkArea, HighAngularQuartetFitsDriverLayout)
{
    eri_fixture f;
    f.add_atom(0.0, 0.0, 0.0);
    f.add_atom(0.0, 0.0, 1.4);
    const std::vector<double> exps = {40.0, 15.0, 6.0, 2.5, 1.1, 0.5, 0.22, 0.1};
    const std::vector<double> cf = {0.01, 0.05, 0.15, 0.3, 0.35, 0.25, 0.1, 0.02};
    f.add_shell(0, 3, exps, {cf});
    f.add_shell(1, 3, exps, {cf});
    const std::vector<int> t = f.shell_table();
    const std::vector<double> c = f.coords();
    const std::int64_t W = vjk_work_size(1, 2, t.data());
    // 8^4 primitive quartets times 7^4 spherical values. The quartet's scratch starts after this
    // block and so gets less than the full W.
    const std::int64_t out_block = 4096LL * 2401, guard = 4096;
    std::vector<double> buf(W + guard, 0.0);
    // Marks the doubles behind the area. The driver is told that its room ends at W, so a changed
    // marker reveals a write past the end that the vector itself is large enough to hide.
    for (std::int64_t i = W; i < W + guard; ++i)
        buf[i] = 12345.0;
    const int shls[4] = {0, 1, 0, 1};
    eri_quartet(ERI_KIND_PLAIN, shls, f.natm(), 2, t.data(), c.data(), 0.0, f.values.data(),
                buf.data(), buf.data() + out_block, buf.data() + W);
    for (std::int64_t i = W; i < W + guard; ++i)
        ASSERT_EQ(buf[i], 12345.0);
    // (f f|f f) of a normalised-looking shell: a positive diagonal element.
    EXPECT_GT(buf[0 * 343 + 0 * 49 + 0 * 7 + 0], 0.0);
}

// What the memory check counts for a quartet against the pages the quartet
// really touches: eri_quartet in the drivers' area, and eri_contract in
// rooms that make it contract one shell at a time, through the coefficient
// matrix, in 32 x 32 chunks or by sums. Nothing lies beyond the reach, and
// the reach of the deciding quartet is no more than a page or, with a
// matrix product, its packing buffer's unused front beyond what is touched.
TEST(EriWorkArea, ReachCoversThePagesQuartetsTouch)
{
    random_shells rs;
    struct shape {
        int atom, l, nprim, nctr;
    };
    // Generated kernels and the generic path, general contractions and
    // high l; the last shell has so many contractions that contracting the
    // Cartesian blocks first pays.
    const shape shapes[] = {{0, 0, 6, 2}, {1, 1, 3, 1}, {2, 2, 4, 2}, {3, 3, 2, 1}, {0, 4, 1, 1},
                            {1, 1, 5, 4}};
    std::vector<int> shells;
    for (const shape& s : shapes)
        shells.push_back(rs.shell(s.atom, s.l, s.nprim, s.nctr));
    const eri_fixture& f = rs.f;
    const std::vector<int> t = f.shell_table();
    const std::vector<double> c = f.coords();
    // Page size in doubles, 512 for pages of 4096 bytes, because reaches are measured in doubles.
    const std::int64_t page = sysconf(_SC_PAGESIZE) / sizeof(double);
    for (const int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1}) {
        const int ncomp = kind == ERI_KIND_NABLA1 ? 3 : 1;
        const std::int64_t room = vjk_work_size(ncomp, f.nshell(), t.data());
        std::int64_t most_counted = 0, most_touched = 0;
        for (const int a : shells)
            for (const int b : shells)
                for (const int d : shells)
                    for (const int e : shells) {
                        const int q[4] = {a, b, d, e};
                        std::int64_t n = ncomp;
                        for (const int s : q)
                            n *= nfunc_of(f, s);
                        std::vector<double> out(n);
                        // Called afresh for each quartet, so pages touched by an earlier one do
                        // not count towards this one. The whole room is offered to the driver,
                        // which may choose its way of contracting by it.
                        const std::int64_t touched = touched_reach(room, [&](double* work) {
                            eri_quartet(kind, q, f.natm(), f.nshell(), t.data(), c.data(), 0.0,
                                        f.values.data(), out.data(), work, work + room);
                        });
                        const std::int64_t counted =
                            eri_quartet_work_reach(kind, q, f.nshell(), t.data(), room);
                        // The strict direction, required of every quartet: an underestimate would
                        // let the memory check admit a run that touches more than was counted.
                        ASSERT_LE(touched, counted)
                            << "kind " << kind << " quartet " << a << b << d << e;
                        most_counted = std::max(most_counted, counted);
                        most_touched = std::max(most_touched, touched);
                    }
        // Tightness is asked of the maxima over all 6^4 = 1296 quartets alone, since the largest
        // reach decides; a smaller quartet may be overcounted without failing here.
        EXPECT_LE(most_counted, most_touched + page) << "kind " << kind;
    }

    // The contraction alone in rooms from its bare reserve up: quartets of
    // one general contraction each, of segmented shells only, and one whose
    // coefficient matrix is small beside its intermediate blocks.
    const std::int64_t reserve = std::int64_t(32) << 17;
    // 131072 doubles, or 1 MiB: the slack granted for the unused front of the packing buffer when
    // a matrix product is used.
    const std::int64_t gemm_front = std::int64_t(512) * 256;
    // The table stores field after field, nshell entries each, so a pointer to the start of a
    // field can be indexed directly by shell number.
    const int* nprim = t.data() + 2 * f.nshell();
    const int* nctr = t.data() + 3 * f.nshell();
    const int* nsph = t.data() + 6 * f.nshell();
    const std::array<std::array<int, 4>, 3> quartets = {{{shells[5], shells[5], shells[5], shells[5]},
                                                         {shells[1], shells[3], shells[1], shells[4]},
                                                         {shells[2], shells[0], shells[5], shells[1]}}};
    for (const auto& q : quartets) {
        std::int64_t np = 1, nk = 1, ns = 1;
        for (const int s : q) {
            np *= nprim[s];
            nk *= nctr[s];
            ns *= nsph[s];
        }
        // Constant input is enough, as the test looks at the pages touched and not at the
        // contracted values.
        std::vector<double> prim(np * ns, 0.5), out(nk * ns);
        // The extra room decides how eri_contract can proceed: none, one coefficient matrix, or
        // two intermediate blocks. For four times the last shape, np = 625, nk = 256 and ns = 81,
        // which gives 160000 and 101250 doubles.
        for (const std::int64_t extra : {std::int64_t(0), nk * np, 2 * np * ns}) {
            const std::int64_t room = reserve + extra;
            const std::int64_t touched = touched_reach(room, [&](double* work) {
                eri_contract(1, q.data(), nprim, nctr, nsph, t.data() + 4 * f.nshell(), 1.0,
                             f.values.data(), prim.data(), out.data(), work, work + room);
            });
            const std::int64_t counted = eri_contract_work_reach(q.data(), nprim, nctr, nsph, room);
            EXPECT_LE(touched, counted) << "room " << room;
            // The upper bound on the overcount is checked for each room here, with the packing
            // buffer's front allowed in all of them, whether or not a matrix product was chosen.
            EXPECT_LE(counted, touched + gemm_front + page) << "room " << room;
        }
    }
}

TEST(EriQuartetDeathTest, Errors)
{
    random_shells rs;
    const int a = rs.shell(0, 2, 1, 1), b = rs.shell(1, 2, 1, 1);
    // EXPECT_EXIT runs the statement in a child process, so the loop can go on to the next kind
    // after the driver has ended the run with status 1.
    for (int kind : {ERI_KIND_IPIP1, ERI_KIND_IP1IP2, ERI_KIND_IPVIP1})
        EXPECT_EXIT(run_quartet(rs.f, {a, b, a, b}, kind), testing::ExitedWithCode(1),
                    "internal error: not implemented");
    // Too little room for the generic path's blocks: refused before writing.
    const std::vector<int> t = rs.f.shell_table();
    const std::vector<double> c = rs.f.coords();
    const int shls[4] = {a, b, a, b};
    // For (dd|dd) with single primitives: 5^4 = 625 spherical values, three axis tables of 3^4 =
    // 81 entries for 5 roots, and 6^4 = 1296 Cartesian values, 3136 doubles in all. The first area
    // is one double short of that.
    const std::int64_t need = 625 + 3 * 81 * 5 + 1296;  // spherical, axis tables, Cartesian
    std::vector<double> work(need - 1), out(625);
    EXPECT_EXIT(eri_quartet(ERI_KIND_PLAIN, shls, rs.f.natm(), rs.f.nshell(), t.data(), c.data(), 0.0,
                            rs.f.values.data(), out.data(), work.data(), work.data() + work.size()),
                testing::ExitedWithCode(1), "internal error: out of work memory");
    // Room for the blocks but not for the contraction's reserve.
    std::vector<double> work2(need + 1000);
    // The blocks fit this time and 1000 doubles remain, far fewer than the reserve of 32 * 2^17 =
    // 4194304, so the same message must come from the later demand.
    EXPECT_EXIT(eri_quartet(ERI_KIND_PLAIN, shls, rs.f.natm(), rs.f.nshell(), t.data(), c.data(), 0.0,
                            rs.f.values.data(), out.data(), work2.data(), work2.data() + work2.size()),
                testing::ExitedWithCode(1), "internal error: out of work memory");
}

}  // namespace
