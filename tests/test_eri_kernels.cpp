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

quartet_input random_input(const int ls[4], int n, int deriv, std::mt19937& rng)
{
    std::uniform_real_distribution<double> pos(-1.2, 1.2), ex(0.2, 3.0), root(0.01, 4.0), wt(0.1, 1.0);
    quartet_input in;
    std::copy(ls, ls + 4, in.ls);
    for (int x = 0; x < 3; ++x) {
        in.A[x] = pos(rng);
        in.B[x] = pos(rng);
        in.C[x] = pos(rng);
        in.D[x] = pos(rng);
    }
    in.alphaA = ex(rng);
    in.alphaB = ex(rng);
    in.alphaC = ex(rng);
    in.nrys = (ls[0] + ls[1] + ls[2] + ls[3] + deriv) / 2 + 1;
    for (int k = 0; k < n; ++k) {
        in.expD.push_back(ex(rng));
        for (int r = 0; r < in.nrys; ++r) {
            in.roots.push_back(root(rng));
            in.weights.push_back(wt(rng));
        }
    }
    return in;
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

void expect_block_near(const std::vector<double>& got, const std::vector<double>& want, const std::string& what)
{
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (double v : want)
        scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-11 * scale + 1e-300) << what << " component " << i;
}

class PlainKernel : public ::testing::TestWithParam<int> {};
class Nabla1Kernel : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(PlainKernel, MatchesRecurrenceAndKeepsItsContract)
{
    const int slot = GetParam();
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    const bool cart_only = *std::max_element(ls, ls + 4) <= 1;
    const int ns = cart_only ? ncart(ls[0]) * ncart(ls[1]) * ncart(ls[2]) * ncart(ls[3])
                             : nsph(ls[0]) * nsph(ls[1]) * nsph(ls[2]) * nsph(ls[3]);
    std::mt19937 rng(static_cast<unsigned>(slot) * 7919u + 1);
    eri_kernel* const f = eri_kernel_table[slot];
    for (int trial = 0; trial < 3; ++trial) {
        const quartet_input in = random_input(ls, 3, 0, rng);
        std::vector<double> out(static_cast<size_t>(3 * ns + 1), NAN);
        out.back() = 12345.0;
        call(f, in, 3, out.data());
        EXPECT_EQ(out.back(), 12345.0) << "wrote past the last block";
        for (int k = 0; k < 3; ++k) {
            std::vector<double> got(out.begin() + k * ns, out.begin() + (k + 1) * ns);
            expect_block_near(got, reference_block(in, k, -1, cart_only), slot_name(slot));
        }
        // n = 3 in one call equals three calls of n = 1, bit for bit.
        for (int k = 0; k < 3; ++k) {
            quartet_input one = in;
            one.expD = {in.expD[static_cast<size_t>(k)]};
            one.roots.assign(in.roots.begin() + k * in.nrys, in.roots.begin() + (k + 1) * in.nrys);
            one.weights.assign(in.weights.begin() + k * in.nrys, in.weights.begin() + (k + 1) * in.nrys);
            std::vector<double> single(static_cast<size_t>(ns));
            call(f, one, 1, single.data());
            EXPECT_EQ(0, std::memcmp(single.data(), out.data() + k * ns, sizeof(double) * static_cast<size_t>(ns)));
        }
    }
    // n <= 0 touches nothing.
    const quartet_input in = random_input(ls, 1, 0, rng);
    for (int n : {0, -1}) {
        std::vector<double> out(static_cast<size_t>(ns), 7.0);
        call(f, in, n, out.data());
        for (double v : out)
            EXPECT_EQ(v, 7.0);
    }
}

TEST_P(Nabla1Kernel, MatchesRecurrenceAndKeepsItsContract)
{
    const int slot = GetParam();
    const int ls[4] = {slot / 216, slot / 36 % 6, slot / 6 % 6, slot % 6};
    const bool cart_only = *std::max_element(ls, ls + 4) <= 1;
    const int ns = cart_only ? ncart(ls[0]) * ncart(ls[1]) * ncart(ls[2]) * ncart(ls[3])
                             : nsph(ls[0]) * nsph(ls[1]) * nsph(ls[2]) * nsph(ls[3]);
    std::mt19937 rng(static_cast<unsigned>(slot) * 104729u + 3);
    eri_nabla1_kernel* const f = eri_nabla1_kernel_table[slot];
    ASSERT_NE(eri_kernel_table[slot], nullptr) << "a derivative kernel needs its plain twin";
    for (int trial = 0; trial < 2; ++trial) {
        const quartet_input in = random_input(ls, 3, 1, rng);
        std::vector<double> ox(static_cast<size_t>(3 * ns + 1), NAN), oy(ox), oz(ox);
        ox.back() = oy.back() = oz.back() = 12345.0;
        call(f, in, 3, ox.data(), oy.data(), oz.data());
        EXPECT_EQ(ox.back(), 12345.0);
        EXPECT_EQ(oy.back(), 12345.0);
        EXPECT_EQ(oz.back(), 12345.0);
        const std::vector<double>* outs[3] = {&ox, &oy, &oz};
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) {
                std::vector<double> got(outs[c]->begin() + k * ns, outs[c]->begin() + (k + 1) * ns);
                expect_block_near(got, reference_block(in, k, c, cart_only),
                                  "nabla1 " + slot_name(slot) + " axis " + std::to_string(c));
            }
    }
    const quartet_input in = random_input(ls, 1, 1, rng);
    std::vector<double> ox(static_cast<size_t>(ns), 7.0), oy(ox), oz(ox);
    call(f, in, 0, ox.data(), oy.data(), oz.data());
    call(f, in, -1, ox.data(), oy.data(), oz.data());
    for (size_t i = 0; i < ox.size(); ++i) {
        EXPECT_EQ(ox[i], 7.0);
        EXPECT_EQ(oy[i], 7.0);
        EXPECT_EQ(oz[i], 7.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, PlainKernel, ::testing::ValuesIn(filled_slots(false)),
                         [](const ::testing::TestParamInfo<int>& i) { return slot_name(i.param); });
INSTANTIATE_TEST_SUITE_P(Slots, Nabla1Kernel, ::testing::ValuesIn(filled_slots(true)),
                         [](const ::testing::TestParamInfo<int>& i) { return slot_name(i.param); });

// Values worked out by hand for the smallest members.
TEST(EriKernelFixtures, SmallQuartets)
{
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

TEST(EriKernelTables, MembershipFollowsTheRule)
{
    int plain = 0, nabla = 0;
    for (int s = 0; s < 1296; ++s) {
        const int l[4] = {s / 216, s / 36 % 6, s / 6 % 6, s % 6};
        const int sum = l[0] + l[1] + l[2] + l[3];
        if (eri_kernel_table[s]) {
            ++plain;
            EXPECT_TRUE(sum <= 7 || s == 2 * 216 + 2 * 36 + 2 * 6 + 2) << slot_name(s);
        }
        if (eri_nabla1_kernel_table[s]) {
            ++nabla;
            EXPECT_TRUE(sum <= 6 || (sum == 7 && std::count(l, l + 4, 2) == 3) || sum == 8) << slot_name(s);
        }
    }
    EXPECT_GT(plain, 0);
    EXPECT_GT(nabla, 0);
}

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

INSTANTIATE_TEST_SUITE_P(Slots, DriverPath, ::testing::ValuesIn(filled_slots_any()),
                         [](const ::testing::TestParamInfo<int>& i) { return slot_name(i.param); });
