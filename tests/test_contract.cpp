// Contraction of primitive blocks: the three strategies against a direct sum.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "integrals/two_electron/contract.h"
#include "support/eri_fixture.h"

namespace {

constexpr std::int64_t mib32 = std::int64_t(32) << 20;

struct contraction_case {
    eri_fixture f;
    std::vector<int> t;
    int shls[4] = {0, 1, 2, 3};
    std::int64_t np = 1, nk = 1, ns = 1;
    std::vector<double> prim;

    contraction_case(std::initializer_list<std::array<int, 3>> shells, int ncomp, unsigned seed)
    {
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> d(-1, 1);
        f.add_atom(0, 0, 0);
        for (const auto& s : shells) {  // l, nprim, nctr
            std::vector<double> e(s[1], 1.0);
            std::vector<std::vector<double>> c(s[2], std::vector<double>(s[1]));
            for (auto& row : c)
                for (double& v : row)
                    v = d(gen);
            f.add_shell(0, s[0], e, c);
            np *= s[1];
            nk *= s[2];
            ns *= 2 * s[0] + 1;
        }
        t = f.shell_table();
        prim.resize(ncomp * np * ns);
        for (double& v : prim)
            v = d(gen);
    }

    const int* col(int c) const { return t.data() + c * f.nshell(); }

    // out_c[k][.] = sum_p M[k][p] prim_c[p][.]
    std::vector<double> direct(int ncomp, double scale) const
    {
        std::vector<double> out(ncomp * nk * ns, 0.0);
        const int* npr = col(2);
        const int* nct = col(3);
        auto coef = [&](int s, int k, int i) { return f.values[f.offset[s] + npr[s] * (1 + k) + i]; };
        for (int c = 0; c < ncomp; ++c)
            for (std::int64_t k = 0; k < nk; ++k)
                for (std::int64_t p = 0; p < np; ++p) {
                    std::int64_t kk = k, pp = p;
                    int ci[4], pi[4];
                    for (int s = 3; s >= 0; --s) {
                        ci[s] = int(kk % nct[s]);
                        kk /= nct[s];
                        pi[s] = int(pp % npr[s]);
                        pp /= npr[s];
                    }
                    const double m = coef(0, ci[0], pi[0]) * coef(1, ci[1], pi[1]) *
                                     coef(2, ci[2], pi[2]) * coef(3, ci[3], pi[3]) * scale;
                    for (std::int64_t x = 0; x < ns; ++x)
                        out[(c * nk + k) * ns + x] += m * prim[(c * np + p) * ns + x];
                }
        return out;
    }

    std::vector<double> contract(int ncomp, double scale, std::int64_t room_bytes) const
    {
        const std::int64_t n = room_bytes / 8;
        std::unique_ptr<double[]> work(new double[n]);
        std::vector<double> out(ncomp * nk * ns, NAN);
        eri_contract(ncomp, shls, col(2), col(3), col(6), col(4), scale, f.values.data(),
                     prim.data(), out.data(), work.get(), work.get() + n);
        return out;
    }
};

void expect_close(const std::vector<double>& a, const std::vector<double>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-12 * (1 + std::fabs(b[i]))) << i;
}

TEST(EriContract, SingleContraction)
{
    // NK = 1 and NP = 1: the product of the four coefficients and the scale.
    contraction_case one({{{1, 1, 1}}, {{0, 1, 1}}, {{2, 1, 1}}, {{0, 1, 1}}}, 1, 1);
    expect_close(one.contract(1, 0.5, mib32), one.direct(1, 0.5));
    // Several primitives, three components: the scaled-sum strategy.
    contraction_case many({{{1, 3, 1}}, {{0, 2, 1}}, {{2, 2, 1}}, {{1, 4, 1}}}, 3, 2);
    expect_close(many.contract(3, 1.7, mib32 + 1024), many.direct(3, 1.7));
}

TEST(EriContract, MatrixAndChunkedStrategiesAgree)
{
    // NK = 33 (two contraction chunks, 32 and 1) and NP = 64 (two full
    // primitive chunks); three components with the same coefficients.
    contraction_case c({{{1, 4, 3}}, {{0, 2, 1}}, {{2, 2, 11}}, {{0, 4, 1}}}, 3, 3);
    ASSERT_EQ(c.nk, 33);
    ASSERT_EQ(c.np, 64);
    const std::vector<double> ref = c.direct(3, 0.25);
    // Room for the coefficient matrix beside the reserve: one product.
    expect_close(c.contract(3, 0.25, mib32 + 8 * c.nk * c.np), ref);
    // Exactly 32 MiB: no room for the matrix, the chunked strategy.
    expect_close(c.contract(3, 0.25, mib32), ref);
    // The chunked routine on one component alone.
    std::unique_ptr<double[]> work(new double[mib32 / 8]);
    std::vector<double> out(c.nk * c.ns);
    eri_contract_chunked(c.shls, c.col(2), c.col(3), c.col(6), c.col(4), c.f.values.data(), 0.25,
                         c.prim.data() + c.np * c.ns, out.data(), work.get());
    expect_close(out, std::vector<double>(ref.begin() + c.nk * c.ns, ref.begin() + 2 * c.nk * c.ns));
}

TEST(EriContract, ShellByShellWithRoom)
{
    // With room for the intermediates beside the reserve the shells are
    // contracted one at a time: general contractions, a single contraction
    // of several primitives, and plain single-primitive shells in between.
    const std::int64_t room = mib32 + (std::int64_t(1) << 20);
    contraction_case general({{{1, 4, 3}}, {{0, 2, 1}}, {{2, 2, 11}}, {{0, 4, 1}}}, 3, 5);
    expect_close(general.contract(3, 0.25, room), general.direct(3, 0.25));
    contraction_case single({{{1, 3, 1}}, {{0, 2, 1}}, {{2, 2, 1}}, {{1, 4, 1}}}, 1, 6);
    expect_close(single.contract(1, 1.7, room), single.direct(1, 1.7));
    contraction_case mixed({{{0, 1, 1}}, {{2, 3, 2}}, {{0, 1, 1}}, {{3, 5, 4}}}, 3, 7);
    expect_close(mixed.contract(3, -0.6, room), mixed.direct(3, -0.6));
}

TEST(EriContractDeathTest, ReserveBelow32MiB)
{
    contraction_case c({{{0, 1, 1}}, {{0, 1, 1}}, {{0, 1, 1}}, {{0, 1, 1}}}, 1, 4);
    EXPECT_EXIT(c.contract(1, 1.0, mib32 - 8), testing::ExitedWithCode(1),
                "internal error: out of work memory");
}

}  // namespace
