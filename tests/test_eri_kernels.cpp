// Generated ERI kernels against a direct evaluation of the Rys recurrences.
//
// The reference below follows the generic path's arithmetic in plain loops:
// vertical recurrence, binomial transfers, Cartesian sums over the roots and
// the spherical transform with the engine's coefficient table. The relations
// hold root by root, so any positive roots and weights serve as input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "integrals/kernels/eri_kernels.h"
#include "integrals/two_electron/cart2sph.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "support/eri_fixture.h"

namespace {

const char* const kLetters = "spdfgh";

struct quartet_input {
    int ls[4];
    double A[3], B[3], C[3], D[3];
    double alphaA, alphaB, alphaC;
    std::vector<double> expD;
    std::vector<double> roots, weights;  // n x nrys
    int nrys;
};

int ncart(int l) { return (l + 1) * (l + 2) / 2; }
int nsph(int l) { return 2 * l + 1; }

// Cartesian exponents of component i of shell l, in the engine's order.
void cart_exponents(int l, int i, int e[3])
{
    int k = 0;
    for (int lx = l; lx >= 0; --lx)
        for (int ly = l - lx; ly >= 0; --ly, ++k)
            if (k == i) {
                e[0] = lx;
                e[1] = ly;
                e[2] = l - lx - ly;
                return;
            }
}

// Dense (2l+1) x ncart coefficient matrix of shell l from the engine's table.
std::vector<double> sph_matrix(int l)
{
    std::vector<double> m(static_cast<size_t>(nsph(l) * ncart(l)), 0.0);
    const int b = cart2sph_coeffs.row_block[l];
    for (int r = 0; r < nsph(l); ++r)
        for (int k = cart2sph_coeffs.row_ptr[b + r]; k < cart2sph_coeffs.row_ptr[b + r + 1]; ++k)
            m[static_cast<size_t>(r * ncart(l) + cart2sph_coeffs.col[k])] = cart2sph_coeffs.val[k];
    return m;
}

double binom(int n, int k)
{
    double r = 1;
    for (int i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

using real = long double;

// Reference, in extended precision: block k (all nsph values) for primitive k of D; deriv selects
// the gradient component 0..2 on the first function, -1 the plain integral.
std::vector<double> reference_block_ld(const quartet_input& in, int k, int deriv, bool cartesian_only)
{
    const int la = in.ls[0], lb = in.ls[1], lc = in.ls[2], ld = in.ls[3];
    const int dv = deriv >= 0 ? 1 : 0;
    const real aD = in.expD[static_cast<size_t>(k)];
    const real p = in.alphaA + in.alphaB, q = in.alphaC + aD;
    real P[3], Q[3];
    for (int x = 0; x < 3; ++x) {
        P[x] = (in.alphaA * in.A[x] + in.alphaB * in.B[x]) / p;
        Q[x] = (in.alphaC * in.C[x] + aD * in.D[x]) / q;
    }
    const real muAB = in.alphaA * in.alphaB / p, muCD = in.alphaC * aD / q;
    const int na = la + lb + dv + 1, nc = lc + ld + 1;
    const int NCa = ncart(la), NCb = ncart(lb), NCc = ncart(lc), NCd = ncart(ld);
    std::vector<real> cart(static_cast<size_t>(NCa * NCb * NCc * NCd), 0.0);
    for (int r = 0; r < in.nrys; ++r) {
        const real u = in.roots[static_cast<size_t>(k * in.nrys + r)];
        const real w = in.weights[static_cast<size_t>(k * in.nrys + r)];
        const real s = 1 / (1 + u), t2 = u * s;
        const real B00 = t2 / (2 * (p + q)), B10 = s / (2 * p) + B00, B01 = s / (2 * q) + B00;
        // g[x][a][b][c][d]
        std::vector<real> g[3];
        for (int x = 0; x < 3; ++x) {
            const real AB = in.A[x] - in.B[x], CD = in.C[x] - in.D[x];
            const real K = 3.141592653589793238462643383279503L / std::sqrt(p * q) * std::exp(-muAB * AB * AB - muCD * CD * CD);
            const real C00 = (P[x] - in.A[x]) + t2 * q * (Q[x] - P[x]) / (p + q);
            const real C0p = (Q[x] - in.C[x]) + t2 * p * (P[x] - Q[x]) / (p + q);
            std::vector<real> I(static_cast<size_t>(na * nc), 0.0);
            auto at = [&](int a, int c) -> real& { return I[static_cast<size_t>(a * nc + c)]; };
            at(0, 0) = K;
            for (int a = 0; a + 1 < na; ++a)
                at(a + 1, 0) = C00 * at(a, 0) + (a > 0 ? a * B10 * at(a - 1, 0) : real(0));
            for (int a = 0; a < na; ++a)
                for (int c = 0; c + 1 < nc; ++c)
                    at(a, c + 1) = C0p * at(a, c) + (c > 0 ? c * B01 * at(a, c - 1) : real(0)) +
                                   (a > 0 ? a * B00 * at(a - 1, c) : real(0));
            const int ta = la + dv + 1;
            g[x].assign(static_cast<size_t>(ta * (lb + 1) * (lc + 1) * (ld + 1)), 0.0);
            for (int a = 0; a < ta; ++a)
                for (int b = 0; b <= lb; ++b)
                    for (int c = 0; c <= lc; ++c)
                        for (int d = 0; d <= ld; ++d) {
                            real sum = 0;
                            for (int j = 0; j <= d; ++j)
                                for (int i = 0; i <= b; ++i)
                                    sum += binom(d, j) * std::pow(CD, real(d - j)) * binom(b, i) *
                                           std::pow(AB, real(b - i)) * at(a + i, c + j);
                            g[x][static_cast<size_t>(((a * (lb + 1) + b) * (lc + 1) + c) * (ld + 1) + d)] = sum;
                        }
        }
        auto G = [&](int x, int a, int b, int c, int d) -> real {
            return g[x][static_cast<size_t>(((a * (lb + 1) + b) * (lc + 1) + c) * (ld + 1) + d)];
        };
        for (int ia = 0; ia < NCa; ++ia)
            for (int ib = 0; ib < NCb; ++ib)
                for (int ic = 0; ic < NCc; ++ic)
                    for (int id = 0; id < NCd; ++id) {
                        int ea[3], eb[3], ec[3], ed[3];
                        cart_exponents(la, ia, ea);
                        cart_exponents(lb, ib, eb);
                        cart_exponents(lc, ic, ec);
                        cart_exponents(ld, id, ed);
                        real v = w;
                        for (int x = 0; x < 3; ++x) {
                            if (x == deriv)
                                v *= (ea[x] > 0 ? ea[x] * G(x, ea[x] - 1, eb[x], ec[x], ed[x]) : real(0)) -
                                     2 * in.alphaA * G(x, ea[x] + 1, eb[x], ec[x], ed[x]);
                            else
                                v *= G(x, ea[x], eb[x], ec[x], ed[x]);
                        }
                        cart[static_cast<size_t>(((ia * NCb + ib) * NCc + ic) * NCd + id)] += v;
                    }
    }
    if (cartesian_only)
        return std::vector<double>(cart.begin(), cart.end());
    const std::vector<double> Ma = sph_matrix(la), Mb = sph_matrix(lb), Mc = sph_matrix(lc), Md = sph_matrix(ld);
    const int Sa = nsph(la), Sb = nsph(lb), Sc = nsph(lc), Sd = nsph(ld);
    std::vector<double> sph(static_cast<size_t>(Sa * Sb * Sc * Sd), 0.0);
    for (int ma = 0; ma < Sa; ++ma)
        for (int mb = 0; mb < Sb; ++mb)
            for (int mc = 0; mc < Sc; ++mc)
                for (int md = 0; md < Sd; ++md) {
                    real sum = 0;
                    for (int ia = 0; ia < NCa; ++ia)
                        for (int ib = 0; ib < NCb; ++ib)
                            for (int ic = 0; ic < NCc; ++ic)
                                for (int id = 0; id < NCd; ++id)
                                    sum += Ma[static_cast<size_t>(ma * NCa + ia)] * Mb[static_cast<size_t>(mb * NCb + ib)] *
                                           Mc[static_cast<size_t>(mc * NCc + ic)] * Md[static_cast<size_t>(md * NCd + id)] *
                                           cart[static_cast<size_t>(((ia * NCb + ib) * NCc + ic) * NCd + id)];
                    sph[static_cast<size_t>(((ma * Sb + mb) * Sc + mc) * Sd + md)] = sum;
                }
    return sph;
}

std::vector<double> reference_block(const quartet_input& in, int k, int deriv, bool cartesian_only)
{
    return reference_block_ld(in, k, deriv, cartesian_only);
}

// Flavour 0: centres and exponents of ordinary size. Flavour 1: A = B and
// C = D, with roots at zero and near t^2 = 1 among the others. Flavour 2:
// one pair tight, the other diffuse. (Within one pair, a diffuse A and a
// tight B cost any evaluation by transfer onto B digits that grow with lb.)
quartet_input random_input(const int ls[4], int n, int deriv, std::mt19937& rng, int flavour = 0)
{
    std::uniform_real_distribution<double> pos(-1.2, 1.2), ex(0.2, 3.0), root(0.01, 4.0), wt(0.1, 1.0),
        tight(6.0, 30.0), diffuse(0.08, 0.4);
    const bool tight_bra = rng() % 2 == 0;
    auto exponent = [&](bool bra) {
        return flavour != 2 ? ex(rng) : bra == tight_bra ? tight(rng) : diffuse(rng);
    };
    quartet_input in;
    std::copy(ls, ls + 4, in.ls);
    for (int x = 0; x < 3; ++x) {
        in.A[x] = pos(rng);
        in.B[x] = flavour == 1 ? in.A[x] : pos(rng);
        in.C[x] = pos(rng);
        in.D[x] = flavour == 1 ? in.C[x] : pos(rng);
    }
    in.alphaA = exponent(true);
    in.alphaB = exponent(true);
    in.alphaC = exponent(false);
    in.nrys = (ls[0] + ls[1] + ls[2] + ls[3] + deriv) / 2 + 1;
    for (int k = 0; k < n; ++k) {
        in.expD.push_back(exponent(false));
        for (int r = 0; r < in.nrys; ++r) {
            double u = root(rng);
            if (flavour == 1 && r == k % in.nrys)
                u = k % 2 ? 1e6 : 0.0;
            in.roots.push_back(u);
            in.weights.push_back(wt(rng));
        }
    }
    return in;
}

// The same quartet with all four centres on one point.
quartet_input on_one_centre(quartet_input in)
{
    const double at[3] = {0.31, -0.27, 0.44};
    std::copy(at, at + 3, in.A);
    std::copy(at, at + 3, in.B);
    std::copy(at, at + 3, in.C);
    std::copy(at, at + 3, in.D);
    return in;
}

// Primitive k of D alone: its exponent and its rows of roots and weights.
quartet_input single_primitive(const quartet_input& in, int k)
{
    quartet_input one = in;
    one.expD = {in.expD[static_cast<size_t>(k)]};
    one.roots.assign(in.roots.begin() + k * in.nrys, in.roots.begin() + (k + 1) * in.nrys);
    one.weights.assign(in.weights.begin() + k * in.nrys, in.weights.begin() + (k + 1) * in.nrys);
    return one;
}

void call(eri_kernel* f, const quartet_input& in, int n, double* out)
{
    f(in.expD.data(), n, in.roots.data(), in.weights.data(), out, in.A[0], in.B[0], in.C[0], in.D[0],
      in.A[1], in.B[1], in.C[1], in.D[1], in.A[2], in.B[2], in.C[2], in.D[2], in.alphaA, in.alphaB,
      in.alphaC);
}

void call(eri_nabla1_kernel* f, const quartet_input& in, int n, double* ox, double* oy, double* oz)
{
    f(in.expD.data(), n, in.roots.data(), in.weights.data(), ox, oy, in.A[0], in.B[0], in.C[0],
      in.D[0], in.A[1], in.B[1], in.C[1], in.D[1], in.A[2], in.B[2], in.C[2], in.D[2], in.alphaA,
      in.alphaB, in.alphaC, oz);
}

std::string slot_name(int slot)
{
    const int l[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    std::string s;
    for (int x : l)
        s += kLetters[x];
    return s;
}

std::vector<int> filled_slots(bool nabla)
{
    std::vector<int> v;
    for (int s = 0; s < 1296; ++s)
        if (nabla ? eri_nabla1_kernel_table[s] != nullptr : eri_kernel_table[s] != nullptr)
            v.push_back(s);
    return v;
}

double max_abs(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// Agreement within tol of scale, by default the largest value of want.
void expect_block_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what,
                       double scale = 0, double tol = 1e-11)
{
    ASSERT_EQ(got.size(), want.size());
    if (scale == 0)
        scale = max_abs(want);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * scale + 1e-300) << what << " component " << i;
}

// One test per filled slot, named after the quartet; no instances in a
// build without kernels.
#define SLOT_SUITE(suite, slots)                                                    \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(suite);                           \
    INSTANTIATE_TEST_SUITE_P(Slots, suite, ::testing::ValuesIn(slots),              \
                             [](const ::testing::TestParamInfo<int>& i) { return slot_name(i.param); })

// A build with KORVEL_ERI_KERNELS=OFF has empty tables.
bool kernels_built() { return !filled_slots(false).empty(); }

class PlainKernel : public ::testing::TestWithParam<int> {};
class Nabla1Kernel : public ::testing::TestWithParam<int> {};

}  // namespace

namespace {

int slot_size(const int ls[4])
{
    const bool cart_only = *std::max_element(ls, ls + 4) <= 1;
    return cart_only ? ncart(ls[0]) * ncart(ls[1]) * ncart(ls[2]) * ncart(ls[3])
                     : nsph(ls[0]) * nsph(ls[1]) * nsph(ls[2]) * nsph(ls[3]);
}

// Runs a plain kernel (ncomp 1) or a derivative kernel (ncomp 3) on n
// primitives of D into ncomp arrays of n blocks each, which start as NaN and
// carry a guard value behind the last block.
struct kernel_run {
    int slot, ncomp, ns;
    std::vector<std::vector<double>> out;

    kernel_run(int s, bool nabla) : slot(s), ncomp(nabla ? 3 : 1)
    {
        const int ls[4] = {s / 216, s / 36 % 6, s / 6 % 6, s % 6};
        ns = slot_size(ls);
    }

    void operator()(const quartet_input& in, int n)
    {
        out.assign(static_cast<size_t>(ncomp), std::vector<double>(static_cast<size_t>(std::max(n, 1) * ns + 1), NAN));
        for (auto& o : out)
            o.back() = 12345.0;
        if (ncomp == 1)
            call(eri_kernel_table[slot], in, n, out[0].data());
        else
            call(eri_nabla1_kernel_table[slot], in, n, out[0].data(), out[1].data(), out[2].data());
        for (auto& o : out)
            EXPECT_EQ(o.back(), 12345.0) << slot_name(slot) << ": wrote past the last block";
    }

    std::vector<double> block(int comp, int k) const
    {
        const auto& o = out[static_cast<size_t>(comp)];
        return std::vector<double>(o.begin() + k * ns, o.begin() + (k + 1) * ns);
    }

    std::string what(int comp) const
    {
        return (ncomp == 3 ? "nabla1 " : "") + slot_name(slot) + (ncomp == 3 ? " axis " + std::to_string(comp) : "");
    }
};

// The contract every kernel keeps, against the extended-precision reference:
// values for three kinds of input, overwrite without reading, nothing past
// the last block, block k from primitive k alone (bit for bit), zero weights
// give +0.0, n <= 0 touches nothing.
void check_kernel_contract(int slot, bool nabla)
{
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    const bool cart_only = *std::max_element(ls, ls + 4) <= 1;
    const int dv = nabla ? 1 : 0;
    std::mt19937 rng(static_cast<unsigned>(slot) * (nabla ? 104729u : 7919u) + 1);
    kernel_run run(slot, nabla);
    for (int flavour = 0; flavour < 3; ++flavour) {
        const quartet_input in = random_input(ls, 3, dv, rng, flavour);
        run(in, 3);
        // Relative to the largest value of the call: a block can be small
        // through cancellation of terms of the size of the others.
        std::vector<double> want[3][3];
        double scale = 0;
        for (int c = 0; c < run.ncomp; ++c)
            for (int k = 0; k < 3; ++k) {
                want[c][k] = reference_block(in, k, nabla ? c : -1, cart_only);
                scale = std::max(scale, max_abs(want[c][k]));
            }
        for (int c = 0; c < run.ncomp; ++c)
            for (int k = 0; k < 3; ++k)
                expect_block_near(run.block(c, k), want[c][k], run.what(c) + " flavour " + std::to_string(flavour),
                                  scale);
        if (flavour > 0)
            continue;
        // n = 3 in one call equals three calls of n = 1, bit for bit.
        const kernel_run all = run;
        for (int k = 0; k < 3; ++k) {
            run(single_primitive(in, k), 1);
            for (int c = 0; c < run.ncomp; ++c)
                EXPECT_EQ(0, std::memcmp(run.out[static_cast<size_t>(c)].data(),
                                         all.out[static_cast<size_t>(c)].data() + k * run.ns,
                                         sizeof(double) * static_cast<size_t>(run.ns)))
                    << run.what(c) << " block " << k;
        }
        // Zero weights (of either sign) give +0.0 everywhere.
        quartet_input zero = in;
        for (size_t i = 0; i < zero.weights.size(); ++i)
            zero.weights[i] = i % 2 ? 0.0 : -0.0;
        run(zero, 3);
        for (int c = 0; c < run.ncomp; ++c)
            for (int i = 0; i < 3 * run.ns; ++i) {
                const double v = run.out[static_cast<size_t>(c)][static_cast<size_t>(i)];
                EXPECT_TRUE(v == 0.0 && !std::signbit(v)) << run.what(c) << " zero weights, element " << i;
            }
    }
    // n <= 0 touches nothing.
    const quartet_input in = random_input(ls, 1, dv, rng);
    std::vector<double> o[3];
    for (auto& v : o)
        v.assign(static_cast<size_t>(run.ns), 7.0);
    for (int n : {0, -1}) {
        if (nabla)
            call(eri_nabla1_kernel_table[slot], in, n, o[0].data(), o[1].data(), o[2].data());
        else
            call(eri_kernel_table[slot], in, n, o[0].data());
    }
    for (const auto& v : o)
        for (double x : v)
            EXPECT_EQ(x, 7.0);
}

}  // namespace

TEST_P(PlainKernel, MatchesRecurrenceAndKeepsItsContract)
{
    check_kernel_contract(GetParam(), false);
}

TEST_P(Nabla1Kernel, MatchesRecurrenceAndKeepsItsContract)
{
    ASSERT_NE(eri_kernel_table[GetParam()], nullptr) << "a derivative kernel needs its plain twin";
    check_kernel_contract(GetParam(), true);
}

SLOT_SUITE(PlainKernel, filled_slots(false));
SLOT_SUITE(Nabla1Kernel, filled_slots(true));

// Values worked out by hand for the smallest members.
TEST(EriKernelFixtures, SmallQuartets)
{
    if (!kernels_built())
        GTEST_SKIP() << "built without generated kernels";
    double out[8];
    {
        const double expD[1] = {1.0}, roots[1] = {0.25}, weights[1] = {1.0};
        eri_kernel_table[0](expD, 1, roots, weights, out, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1);
        EXPECT_NEAR(out[0], 3.875784585037477, 1e-15);  // (pi/2)^3
    }
    const double expD[1] = {1.3};
    {
        const double roots[1] = {0.6}, weights[1] = {0.7};
        eri_kernel_table[1](expD, 1, roots, weights, out, 0, 0, 0, 0.3, 0, 0, 0, -0.4, 0, 0, 0, 0.5, 0.8, 1.1, 0.9);
        EXPECT_NEAR(out[0], -0.2988852082150, 1e-13);
        EXPECT_NEAR(out[1], 0.3985136109534, 1e-13);
        EXPECT_NEAR(out[2], -0.4981420136917, 1e-13);
    }
    {
        const double roots[2] = {0.2, 1.7}, weights[2] = {0.9, 0.3};
        eri_kernel_table[2](expD, 1, roots, weights, out, 0, 0, 0, 0.3, 0, 0, 0, -0.4, 0, 0, 0, 0.5, 0.8, 1.1, 0.9);
        const double want[5] = {-0.002353517740379, -0.003922529567298, 0.001415420938490, 0.002941897175474,
                                -0.0006864426742772};
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(out[i], want[i], 1e-15);
    }
    {
        // (grad ss|ss) with all centres on one point vanishes.
        const double roots[1] = {0.3}, weights[1] = {0.8};
        double ox, oy, oz;
        eri_nabla1_kernel_table[0](expD, 1, roots, weights, &ox, &oy, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2,
                                   0.3, 0.3, 0.3, 0.3, 0.8, 1.1, 0.9, &oz);
        EXPECT_NEAR(ox, 0.0, 1e-15);
        EXPECT_NEAR(oy, 0.0, 1e-15);
        EXPECT_NEAR(oz, 0.0, 1e-15);
    }
}

// Both tables hold exactly the kernel set, slot by slot: plain kernels for
// la+lb+lc+ld <= 7 and (dd|dd), first-derivative kernels for a sum <= 6 and
// (pd|dd), (dp|dd), (dd|pd), (dd|dp), (dd|dd); every other slot is empty.
TEST(EriKernelTables, HoldExactlyTheKernelSet)
{
    if (!kernels_built())
        GTEST_SKIP() << "built without generated kernels";
    int plain = 0, nabla = 0;
    for (int s = 0; s < 1296; ++s) {
        const int l[4] = {s / 216, s / 36 % 6, s / 6 % 6, s % 6};
        const int sum = l[0] + l[1] + l[2] + l[3];
        const bool dddd = s == 2 * 216 + 2 * 36 + 2 * 6 + 2;
        const bool dd_relative = sum == 7 && std::count(l, l + 4, 2) == 3;
        const bool want_plain = sum <= 7 || dddd;
        const bool want_nabla = sum <= 6 || dd_relative || dddd;
        EXPECT_EQ(eri_kernel_table[s] != nullptr, want_plain) << slot_name(s);
        EXPECT_EQ(eri_nabla1_kernel_table[s] != nullptr, want_nabla) << "nabla1 " << slot_name(s);
        EXPECT_EQ(eri_kernel_lookup(l[0], l[1], l[2], l[3]), eri_kernel_table[s]);
        EXPECT_EQ(eri_nabla1_kernel_lookup(l[0], l[1], l[2], l[3]), eri_nabla1_kernel_table[s]);
        plain += eri_kernel_table[s] != nullptr;
        nabla += eri_nabla1_kernel_table[s] != nullptr;
    }
    EXPECT_EQ(plain, 311);
    EXPECT_EQ(nabla, 211);
}

// All four centres on one point: the bra and the ket are one-centre charge
// distributions, and the Coulomb interaction (or any rotationally invariant
// kernel, so for every root alone) couples only equal angular momenta. A
// product of shells l1 and l2 holds |l1 - l2|, |l1 - l2| + 2, ..., l1 + l2;
// the derivative of a shell l holds l - 1 and l + 1. Where bra and ket share
// none, the whole block vanishes; elsewhere it follows the reference.
namespace {

unsigned pair_momenta(int l1, int l2)
{
    unsigned m = 0;
    for (int L = std::abs(l1 - l2); L <= l1 + l2; L += 2)
        m |= 1u << L;
    return m;
}

bool vanishes_on_one_centre(const int ls[4], bool nabla)
{
    const unsigned ket = pair_momenta(ls[2], ls[3]);
    unsigned bra = pair_momenta(ls[0], ls[1]);
    if (nabla)
        bra = (ls[0] > 0 ? pair_momenta(ls[0] - 1, ls[1]) : 0u) | pair_momenta(ls[0] + 1, ls[1]);
    return (bra & ket) == 0;
}

class OneCentre : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(OneCentre, SelectionRuleHolds)
{
    const int slot = GetParam();
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    const bool cart_only = *std::max_element(ls, ls + 4) <= 1;
    std::mt19937 rng(static_cast<unsigned>(slot) * 31u + 5);
    for (bool nabla : {false, true}) {
        if (nabla ? !eri_nabla1_kernel_table[slot] : !eri_kernel_table[slot])
            continue;
        kernel_run run(slot, nabla);
        const quartet_input apart = random_input(ls, 2, nabla ? 1 : 0, rng);
        run(apart, 2);
        double scale = 0;
        for (int c = 0; c < run.ncomp; ++c)
            scale = std::max(scale, max_abs(run.out[static_cast<size_t>(c)]));
        const quartet_input one = on_one_centre(apart);
        run(one, 2);
        const bool vanishes = vanishes_on_one_centre(ls, nabla);
        for (int c = 0; c < run.ncomp; ++c)
            for (int k = 0; k < 2; ++k) {
                const std::vector<double> got = run.block(c, k);
                if (vanishes) {
                    for (size_t i = 0; i < got.size(); ++i)
                        EXPECT_LE(std::fabs(got[i]), 1e-13 * scale) << run.what(c) << " element " << i;
                } else {
                    expect_block_near(got, reference_block(one, k, nabla ? c : -1, cart_only),
                                      run.what(c) + " on one centre");
                }
            }
    }
}

SLOT_SUITE(OneCentre, filled_slots(false));

// On one centre the surviving values of a block stand in fixed ratios, set
// by the spherical components alone: each row lists elements of block 0 with
// their values in units of the first listed element (NaN: non-zero, no fixed
// ratio); every element not listed vanishes.
TEST(EriKernelFixtures, OneCentrePatterns)
{
    if (!kernels_built())
        GTEST_SKIP() << "built without generated kernels";
    struct fixture {
        const char* quartet;
        int axis;  // -1 plain, else the derivative array
        std::vector<std::pair<int, double>> elements;
    };
    const double r3 = std::sqrt(3.0), r15 = std::sqrt(15.0), r5 = std::sqrt(5.0);
    const double r23 = std::sqrt(2.0 / 3.0), r25 = std::sqrt(2.0 / 5.0), r65 = std::sqrt(6.0 / 5.0);
    auto nonzero = [](std::initializer_list<int> idx) {
        std::vector<std::pair<int, double>> v;
        for (int i : idx)
            v.emplace_back(i, NAN);
        return v;
    };
    const std::vector<fixture> fixtures = {
        // (p_x d_xy|s p_y) and its partners; (pd|ps) has the same layout.
        {"pdsp", -1, {{1, 1}, {11, 1}, {12, 1}, {15, 1}, {20, 1}, {34, 1}, {39, 1}, {28, -1},
                      {6, -1 / r3}, {22, -1 / r3}, {38, 2 / r3}}},
        {"pdps", -1, {{1, 1}, {11, 1}, {12, 1}, {15, 1}, {20, 1}, {34, 1}, {39, 1}, {28, -1},
                      {6, -1 / r3}, {22, -1 / r3}, {38, 2 / r3}}},
        // (p_x d_xy|s f_-3) and its partners.
        {"pdsf", -1, {{0, 1}, {34, 1}, {63, 1}, {41, -1}, {8, r23}, {26, r23}, {57, r23}, {71, r23},
                      {103, r23}, {47, -r23}, {18, 2 / r5}, {51, 2 / r5}, {24, -r25}, {45, -r25},
                      {2, -1 / r15}, {32, -1 / r15}, {39, -1 / r15}, {65, 1 / r15}, {79, 4 / r15},
                      {95, 4 / r15}, {87, r65}}},
        // (nabla pf|ps), whose plain twin vanishes on one centre.
        {"pfps", 0, nonzero({1, 7, 11, 12, 17, 18, 21, 26, 27, 34, 40, 46, 51, 56, 57})},
        {"pfps", 1, nonzero({0, 5, 6, 13, 19, 22, 28, 32, 33, 38, 39, 45, 50, 52, 58})},
        {"pfps", 2, nonzero({4, 9, 14, 15, 24, 29, 31, 37, 49, 53, 54})},
    };
    std::mt19937 rng(2718);
    for (const fixture& f : fixtures) {
        int ls[4];
        for (int i = 0; i < 4; ++i)
            ls[i] = int(std::string(kLetters).find(f.quartet[i]));
        const int slot = ls[0] * 216 + ls[1] * 36 + ls[2] * 6 + ls[3];
        const std::string what = std::string(f.quartet) + " axis " + std::to_string(f.axis);
        kernel_run run(slot, f.axis >= 0);
        const quartet_input in = on_one_centre(random_input(ls, 1, f.axis >= 0 ? 1 : 0, rng));
        run(in, 1);
        const std::vector<double> b = run.block(std::max(f.axis, 0), 0);
        const double scale = max_abs(b), v = b[static_cast<size_t>(f.elements[0].first)];
        ASSERT_GT(scale, 1e-6) << what;
        std::vector<bool> listed(b.size(), false);
        for (auto [i, r] : f.elements) {
            listed[static_cast<size_t>(i)] = true;
            if (std::isnan(r))
                EXPECT_GT(std::fabs(b[static_cast<size_t>(i)]), 1e-6 * scale) << what << " element " << i;
            else
                EXPECT_NEAR(b[static_cast<size_t>(i)], r * v, 1e-13 * scale) << what << " element " << i;
        }
        for (size_t i = 0; i < b.size(); ++i)
            if (!listed[i])
                EXPECT_LE(std::fabs(b[i]), 1e-13 * scale) << what << " element " << i;
    }
}

// The derivative kernels against the meaning of their values: minus the
// derivative of the plain integrals with respect to the coordinates of A,
// with the roots and weights of the Rys set-up made anew for every displaced
// geometry (a fourth-order central difference).
namespace {

class Nabla1Meaning : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Nabla1Meaning, IsMinusTheDerivativeByA)
{
    const int slot = GetParam();
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    const int L = ls[0] + ls[1] + ls[2] + ls[3];
    std::mt19937 rng(static_cast<unsigned>(slot) * 17u + 9);
    quartet_input in = random_input(ls, 2, 1, rng);
    auto setup = [](quartet_input& q, int nrys) {
        q.nrys = nrys;
        q.roots.assign(q.expD.size() * static_cast<size_t>(nrys), 0.0);
        q.weights.assign(q.roots.size(), 0.0);
        eri_rys_setup(nrys, q.expD.data(), int(q.expD.size()), q.roots.data(), q.weights.data(), 0.0,
                      q.A[0], q.B[0], q.C[0], q.D[0], q.A[1], q.B[1], q.C[1], q.D[1], q.A[2], q.B[2],
                      q.C[2], q.D[2], q.alphaA, q.alphaB, q.alphaC);
    };
    setup(in, (L + 1) / 2 + 1);
    kernel_run nabla(slot, true), plain(slot, false);
    nabla(in, 2);
    const double h = 1e-3;
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<double> diff(static_cast<size_t>(2 * plain.ns), 0.0);
        const std::pair<int, double> stencil[4] = {{-2, 1.0}, {-1, -8.0}, {1, 8.0}, {2, -1.0}};
        for (auto [step, weight] : stencil) {
            quartet_input moved = in;
            moved.A[axis] += step * h;
            setup(moved, L / 2 + 1);
            plain(moved, 2);
            for (size_t i = 0; i < diff.size(); ++i)
                diff[i] += weight * plain.out[0][i] / (12 * h);
        }
        std::vector<double> want(diff.size());
        for (size_t i = 0; i < diff.size(); ++i)
            want[i] = -diff[i];
        const std::vector<double>& got = nabla.out[static_cast<size_t>(axis)];
        const double scale = max_abs(want);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-8 * scale) << nabla.what(axis) << " element " << i;
    }
}

SLOT_SUITE(Nabla1Meaning, filled_slots(true));

// The quartet driver with the tables against its generic path: contracted
// shells with two contractions, the full and the attenuated operator. This
// also checks the driver's angular scale for the s/p-only kernels.
namespace {

class DriverPath : public ::testing::TestWithParam<int> {};

std::vector<int> filled_slots_any()
{
    std::vector<int> v;
    for (int s = 0; s < 1296; ++s)
        if (eri_kernel_table[s] || eri_nabla1_kernel_table[s])
            v.push_back(s);
    return v;
}

}  // namespace

TEST_P(DriverPath, KernelsAgreeWithTheGenericPath)
{
    const int slot = GetParam();
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    std::mt19937_64 gen(static_cast<unsigned>(slot) + 11u);
    std::uniform_real_distribution<double> ex(0.3, 3.0), co(-1.0, 1.0);
    eri_fixture f;
    f.add_atom(0.1, -0.2, 0.3);
    f.add_atom(1.2, 0.4, -0.5);
    f.add_atom(-0.7, 1.1, 0.6);
    f.add_atom(0.3, -0.9, 1.4);
    for (int s = 0; s < 4; ++s) {
        std::vector<double> exps(3);
        for (double& e : exps)
            e = ex(gen);
        std::vector<std::vector<double>> coefs(2, std::vector<double>(3));
        for (auto& row : coefs)
            for (double& c : row)
                c = co(gen);
        f.add_shell(s, ls[s], exps, coefs);
    }
    const std::vector<int> t = f.shell_table();
    const std::vector<double> c = f.coords();
    const int shls[4] = {0, 1, 2, 3};
    std::int64_t n = 1;
    for (int s = 0; s < 4; ++s)
        n *= 2 * (2 * ls[s] + 1);
    const std::int64_t w = vjk_work_size(3, f.nshell(), t.data());
    // Uninitialised: only the part the driver writes is touched.
    std::unique_ptr<double[]> work_area(new double[static_cast<size_t>(w)]);
    double* const work = work_area.get();
    for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1}) {
        if (kind == ERI_KIND_PLAIN ? !eri_kernel_table[slot] : !eri_nabla1_kernel_table[slot])
            continue;
        const std::int64_t nout = n * (kind == ERI_KIND_NABLA1 ? 3 : 1);
        for (double omega : {0.0, 0.4}) {
            std::vector<double> fast(static_cast<size_t>(nout)), slow(static_cast<size_t>(nout));
            eri_quartet(kind, shls, f.natm(), f.nshell(), t.data(), c.data(), omega, f.values.data(),
                        fast.data(), work, work + w);
            eri_quartet_using(nullptr, nullptr, kind, shls, f.natm(), f.nshell(), t.data(), c.data(),
                              omega, f.values.data(), slow.data(), work, work + w);
            expect_block_near(fast, slow, slot_name(slot) + (kind == ERI_KIND_NABLA1 ? " nabla1" : "") +
                                              " omega " + std::to_string(omega));
        }
    }
}

SLOT_SUITE(DriverPath, filled_slots_any());
