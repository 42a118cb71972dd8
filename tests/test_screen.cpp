// Shell-quartet screening tests and the density maxima per shell pair.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "integrals/two_electron/screen.h"

namespace {

// Four shells; Q and Q' (behind it) filled with a value per pair.
struct bounds {
    int n = 4;
    std::vector<double> q = std::vector<double>(2 * 16, 1.0);
    double& Q(int i, int j) { return q[i * n + j]; }
    double& Qp(int i, int j) { return q[16 + i * n + j]; }
};

TEST(EriScreen, BoundAtThresholdIsKept)
{
    bounds b;
    const int quartet[4] = {0, 1, 2, 3};
    b.Q(0, 1) = 1e-13;
    b.Q(2, 3) = 1.0;
    EXPECT_FALSE(eri_screen(4, b.q.data(), nullptr, quartet));
    b.Q(0, 1) = 0.99e-13;
    EXPECT_TRUE(eri_screen(4, b.q.data(), nullptr, quartet));
    b.Q(0, 1) = NAN;
    EXPECT_FALSE(eri_screen(4, b.q.data(), nullptr, quartet));

    // Q' at [i][j], Q at [k][l]: exchanging the bra pair changes the bound.
    b.Qp(0, 1) = 1e-14;
    b.Qp(1, 0) = 1.0;
    EXPECT_TRUE(eri_screen_nabla1(4, b.q.data(), nullptr, quartet));
    const int swapped[4] = {1, 0, 2, 3};
    EXPECT_FALSE(eri_screen_nabla1(4, b.q.data(), nullptr, swapped));
    EXPECT_TRUE(eri_screen_q(4, b.q.data(), quartet));
    EXPECT_FALSE(eri_screen_q(4, b.q.data(), swapped));
    b.Qp(0, 1) = 1e-13;
    EXPECT_FALSE(eri_screen_q(4, b.q.data(), quartet));
}

TEST(EriScreen, DensityWeighted)
{
    bounds b;
    const int quartet[4] = {0, 1, 2, 3};  // i j k l
    b.Q(0, 1) = 1e-3;
    b.Q(2, 3) = 1e-3;  // g = 1e-6, h = 1e-7
    const double h = 1e-13 / 1e-6;
    auto dm_below = [&] {
        std::vector<double> dm(16, 0.0);
        // Coulomb pairs (j, i), (l, k) just below h/4, exchange pairs below h.
        dm[1 * 4 + 0] = dm[3 * 4 + 2] = 0.99 * h / 4;
        dm[1 * 4 + 2] = dm[1 * 4 + 3] = dm[0 * 4 + 2] = dm[0 * 4 + 3] = 0.99 * h;
        return dm;
    };
    std::vector<double> dm = dm_below();
    EXPECT_TRUE(eri_screen(4, b.q.data(), dm.data(), quartet));
    EXPECT_FALSE(eri_screen(4, b.q.data(), nullptr, quartet));
    // Each pair reaching its limit keeps the quartet.
    const int coulomb[2] = {1 * 4 + 0, 3 * 4 + 2};
    for (int idx : coulomb) {
        dm = dm_below();
        dm[idx] = h / 4;
        EXPECT_FALSE(eri_screen(4, b.q.data(), dm.data(), quartet)) << idx;
    }
    const int exchange[4] = {1 * 4 + 2, 1 * 4 + 3, 0 * 4 + 2, 0 * 4 + 3};
    for (int idx : exchange) {
        dm = dm_below();
        dm[idx] = h;
        EXPECT_FALSE(eri_screen(4, b.q.data(), dm.data(), quartet)) << idx;
    }

    // Derivative test: (l, k) at h/2, (j, k) and (j, l) at h; the pairs of i
    // are not looked at.
    b.Qp(0, 1) = 1e-3;
    std::vector<double> d1(16, 0.0);
    d1[3 * 4 + 2] = 0.99 * h / 2;
    d1[1 * 4 + 2] = d1[1 * 4 + 3] = 0.99 * h;
    d1[1 * 4 + 0] = d1[0 * 4 + 2] = d1[0 * 4 + 3] = 1.0;
    EXPECT_TRUE(eri_screen_nabla1(4, b.q.data(), d1.data(), quartet));
    d1[3 * 4 + 2] = h / 2;
    EXPECT_FALSE(eri_screen_nabla1(4, b.q.data(), d1.data(), quartet));
    d1[3 * 4 + 2] = 0.99 * h / 2;
    d1[1 * 4 + 3] = h;
    EXPECT_FALSE(eri_screen_nabla1(4, b.q.data(), d1.data(), quartet));
}

TEST(EriScreen, ShellPairDensityMaxima)
{
    // Shells of 1, 3 and 1 functions; an antisymmetric pair still counts.
    const int ao_loc[4] = {0, 1, 4, 5};
    const int nao = 5;
    std::vector<double> d(2 * nao * nao, 0.0);
    d[0 * nao + 2] = 0.3;
    d[2 * nao + 0] = -0.3;
    d[nao * nao + 3 * nao + 4] = 0.1;
    d[nao * nao + 4 * nao + 3] = 0.5;
    d[nao * nao + 1 * nao + 1] = -2.0;
    std::vector<double> dm(9, -1.0);
    shell_pair_dm_max(2, 3, ao_loc, d.data(), dm.data());
    EXPECT_DOUBLE_EQ(dm[1 * 3 + 0], 0.3);
    EXPECT_DOUBLE_EQ(dm[0 * 3 + 1], 0.3);
    EXPECT_DOUBLE_EQ(dm[2 * 3 + 1], 0.3);
    EXPECT_DOUBLE_EQ(dm[1 * 3 + 1], 2.0);
    EXPECT_DOUBLE_EQ(dm[0 * 3 + 0], 0.0);
    shell_pair_dm_max(0, 3, ao_loc, d.data(), dm.data());
    for (double v : dm)
        EXPECT_EQ(v, 0.0);
}

}  // namespace
