#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "scf/diis.h"

namespace {

std::vector<double> random_vector(std::size_t n, std::mt19937& gen)
{
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

// The extrapolation computed from scratch: minimise |sum c_j e_j|^2 subject
// to sum c_j = 1 over the given window, by Gaussian elimination with partial
// pivoting on the bordered system.
std::vector<double> direct_extrapolation(const std::vector<std::vector<double>>& F,
                                         const std::vector<std::vector<double>>& E)
{
    const std::size_t n = F.size(), ns = n + 1, len = F[0].size();
    std::vector<double> A(ns * ns, 0.0), x(ns, 0.0);
    for (std::size_t j = 1; j < ns; ++j)
        A[j] = A[j * ns] = 1.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double b = 0.0;
            for (std::size_t k = 0; k < len; ++k)
                b += E[i][k] * E[j][k];
            A[(i + 1) * ns + j + 1] = b;
        }
    x[0] = 1.0;
    for (std::size_t c = 0; c < ns; ++c) {
        std::size_t p = c;
        for (std::size_t r = c + 1; r < ns; ++r)
            if (std::fabs(A[r * ns + c]) > std::fabs(A[p * ns + c]))
                p = r;
        for (std::size_t k = 0; k < ns; ++k)
            std::swap(A[c * ns + k], A[p * ns + k]);
        std::swap(x[c], x[p]);
        for (std::size_t r = c + 1; r < ns; ++r) {
            const double f = A[r * ns + c] / A[c * ns + c];
            for (std::size_t k = c; k < ns; ++k)
                A[r * ns + k] -= f * A[c * ns + k];
            x[r] -= f * x[c];
        }
    }
    for (std::size_t c = ns; c-- > 0;) {
        for (std::size_t k = c + 1; k < ns; ++k)
            x[c] -= A[c * ns + k] * x[k];
        x[c] /= A[c * ns + c];
    }
    std::vector<double> out(len, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < len; ++k)
            out[k] += x[j + 1] * F[j][k];
    return out;
}

}  // namespace

TEST(Diis, FirstExtrapolationKeepsTheFockVector)
{
    std::mt19937 gen(1);
    const auto f0 = random_vector(7, gen), e0 = random_vector(7, gen);
    diis_state* d = diis_new(7, 4);
    auto f = f0;
    diis_extrapolate(d, e0.data(), f.data());
    for (std::size_t k = 0; k < f.size(); ++k)
        EXPECT_NEAR(f[k], f0[k], 1e-14);
    EXPECT_EQ(d->count, 1);
    diis_free(d);
}

TEST(Diis, ZeroSizeChangesNothing)
{
    std::mt19937 gen(2);
    const auto f0 = random_vector(5, gen), e0 = random_vector(5, gen);
    diis_state* d = diis_new(5, 0);
    auto f = f0;
    for (int call = 0; call < 3; ++call)
        diis_extrapolate(d, e0.data(), f.data());
    EXPECT_EQ(f, f0);
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(d->vectors, nullptr);
    diis_free(d);
    diis_free(nullptr);
}

// Each call must equal the extrapolation over the last min(calls, m) pairs,
// both while the ring fills and after it wraps (only the new slot's row and
// column of the inner-product matrix are recomputed).
TEST(Diis, RingMatchesTheExtrapolationOverTheLastPairs)
{
    for (int m : {1, 3, 5}) {
        std::mt19937 gen(10 + m);
        const std::size_t len = 6;
        diis_state* d = diis_new(len, m);
        std::vector<std::vector<double>> Fs, Es;
        for (int call = 0; call < 8; ++call) {
            Fs.push_back(random_vector(len, gen));
            Es.push_back(random_vector(len, gen));
            const std::size_t n = std::min<std::size_t>(Fs.size(), m);
            const std::vector<std::vector<double>> Fw(Fs.end() - n, Fs.end()), Ew(Es.end() - n, Es.end());
            const auto expect = direct_extrapolation(Fw, Ew);
            auto f = Fs.back();
            diis_extrapolate(d, Es.back().data(), f.data());
            for (std::size_t k = 0; k < len; ++k)
                EXPECT_NEAR(f[k], expect[k], 1e-10) << "m " << m << " call " << call;
        }
        EXPECT_EQ(d->count, 8);
        diis_free(d);
    }
}

TEST(Diis, ZeroErrorKeepsTheFockVectorAndStoresNothing)
{
    // A converged SCF hands over zero errors, or errors at rounding level
    // (the one-electron case, where J and K cancel up to the order of the
    // thread sums), possibly several in a row after earlier non-zero ones:
    // the Fock vector is the answer. Storing two such errors would make the
    // bordered system singular or give huge cancelling coefficients.
    for (double scale : {0.0, 1e-17, 1e-15}) {
        std::mt19937 gen(4);
        const std::size_t len = 5;
        diis_state* d = diis_new(len, 4);
        const auto e1 = random_vector(len, gen);
        auto f = random_vector(len, gen);
        diis_extrapolate(d, e1.data(), f.data());
        for (int call = 0; call < 3; ++call) {
            auto e = random_vector(len, gen);
            for (double& x : e)
                x *= scale;
            const auto f0 = random_vector(len, gen);
            f = f0;
            diis_extrapolate(d, e.data(), f.data());
            EXPECT_EQ(f, f0) << scale << " " << call;
        }
        EXPECT_EQ(d->count, 1) << scale;
        diis_free(d);
    }
}

// A repeated error (an SCF that returns to an earlier iterate) makes the
// bordered system over every stored pair singular: the oldest pairs are left
// out until it can be solved, and each call must equal the extrapolation
// over that newest window, down to the newest pair alone, whose Fock vector
// is returned as it is. After the ring has replaced the repeated pair the
// whole ring takes part again.
TEST(Diis, SingularSystemDropsTheOldestPairs)
{
    std::mt19937 gen(21);
    const std::size_t len = 6;
    const int m = 4;
    const auto e_repeat = random_vector(len, gen);
    // Per call: the error, and the window of newest pairs that the solvable
    // system spans.
    struct call_case {
        std::vector<double> error;
        std::size_t window;
    };
    const std::vector<call_case> calls = {
        {random_vector(len, gen), 1}, {e_repeat, 2},  {e_repeat, 1},
        {random_vector(len, gen), 2}, {random_vector(len, gen), 3},
        {random_vector(len, gen), 4}, {random_vector(len, gen), 4},
    };
    diis_state* d = diis_new(len, m);
    std::vector<std::vector<double>> Fs, Es;
    for (std::size_t c = 0; c < calls.size(); ++c) {
        Fs.push_back(random_vector(len, gen));
        Es.push_back(calls[c].error);
        const std::size_t n = calls[c].window;
        const std::vector<std::vector<double>> Fw(Fs.end() - n, Fs.end()), Ew(Es.end() - n, Es.end());
        const auto expect = direct_extrapolation(Fw, Ew);
        auto f = Fs.back();
        diis_extrapolate(d, Es.back().data(), f.data());
        for (std::size_t k = 0; k < len; ++k)
            ASSERT_TRUE(std::isfinite(f[k])) << "call " << c;
        for (std::size_t k = 0; k < len; ++k)
            EXPECT_NEAR(f[k], expect[k], 1e-10) << "call " << c;
        if (n == 1)
            EXPECT_EQ(f, Fs.back()) << "call " << c;
    }
    EXPECT_EQ(d->count, static_cast<int>(calls.size()));
    diis_free(d);
}

// Errors whose inner products overflow give a system without a finite
// solution whatever pairs it spans, except the newest alone.
TEST(Diis, NonFiniteSolutionFallsBackToTheNewestFockVector)
{
    std::mt19937 gen(22);
    const std::size_t len = 5;
    diis_state* d = diis_new(len, 3);
    auto f = random_vector(len, gen);
    diis_extrapolate(d, random_vector(len, gen).data(), f.data());
    for (int call = 0; call < 3; ++call) {
        auto e = random_vector(len, gen);
        for (double& x : e)
            x *= 1e200;
        const auto f0 = random_vector(len, gen);
        f = f0;
        diis_extrapolate(d, e.data(), f.data());
        EXPECT_EQ(f, f0) << "call " << call;
    }
    diis_free(d);
}

TEST(DiisDeath, NegativeSize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(diis_new(4, -1), testing::ExitedWithCode(1),
                "error: diis: expect non-negative space size");
}
