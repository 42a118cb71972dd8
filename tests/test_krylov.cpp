// The Krylov solver of (I + A) x = b: the early returns, exact solutions in
// small and dense spaces, the 50-vector limit and the singular projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "hessian/krylov.h"
#include "linalg/linalg.h"

namespace {

// A dense row-major matrix applied as the operator, counting applications.
struct counted_matrix {
    std::vector<double> M;
    int calls = 0;
};

void counted_operator(std::uint64_t n, const double* x, double* y, void* ctx)
{
    auto* c = static_cast<counted_matrix*>(ctx);
    ++c->calls;
    krylov_default_operator(n, x, y, c->M.data());
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(Krylov, EarlyReturnsNeverCallTheOperator)
{
    counted_matrix op{{2.0}};
    double x = 7.0, b = 1.0;
    krylov_solve(0, counted_operator, &op, &b, &x);
    EXPECT_EQ(x, 7.0);
    // Right-hand sides whose squared norm is below 1e-15 give zero.
    struct { std::vector<double> b; } cases[] = {
        {{0.0, 0.0, 0.0}}, {std::vector<double>(9, 1e-8)}, {{3e-8}}};
    for (const auto& c : cases) {
        const std::size_t n = c.b.size();
        counted_matrix big{std::vector<double>(n * n, 1.0)};
        std::vector<double> xs(n, nan_value);
        krylov_solve(n, counted_operator, &big, c.b.data(), xs.data());
        EXPECT_EQ(big.calls, 0) << n;
        for (double v : xs)
            EXPECT_EQ(v, 0.0) << n;
    }
}

TEST(Krylov, SmallSystemsExactly)
{
    struct {
        const char* name;
        std::vector<double> M, b, x;
        int calls;
    } cases[] = {
        {"zero operator", {0, 0, 0, 0}, {1, -2}, {1, -2}, 1},
        {"one by one", {3.0}, {2.0}, {0.5}, 1},
        {"diag(1, 3)", {1, 0, 0, 3}, {1, 1}, {0.5, 0.25}, 2},
        {"non-symmetric 3x3", {0.5, 0.25, 0, -0.125, 0.25, 0.5, 0, 0.75, -0.25}, {1, 2, 3}, {}, 3},
    };
    for (auto& c : cases) {
        const std::size_t n = c.b.size();
        counted_matrix op{c.M};
        std::vector<double> x(n, nan_value);
        const std::vector<double> b = c.b;
        krylov_solve(n, counted_operator, &op, b.data(), x.data());
        EXPECT_EQ(op.calls, c.calls) << c.name;
        EXPECT_EQ(b, c.b) << c.name;
        // Residual of (I + M) x = b.
        for (std::size_t i = 0; i < n; ++i) {
            double r = x[i] - b[i];
            for (std::size_t j = 0; j < n; ++j)
                r += c.M[i * n + j] * x[j];
            EXPECT_NEAR(r, 0.0, 1e-14) << c.name << " row " << i;
            if (!c.x.empty())
                EXPECT_NEAR(x[i], c.x[i], 1e-15) << c.name;
        }
    }
}

TEST(Krylov, NullOperatorTakesTheDenseMatrix)
{
    double M[4] = {1, 0, 0, 3}, b[2] = {1, 1}, x[2] = {nan_value, nan_value};
    krylov_solve(2, nullptr, M, b, x);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.25, 1e-15);
}

// A dense non-symmetric (I + M) of size 50: the subspace reaches the full
// dimension and the projected solve is exact up to rounding.
TEST(Krylov, DenseFullDimensionToRounding)
{
    const int n = 50;
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    counted_matrix op{std::vector<double>(n * n)};
    for (auto& v : op.M)
        v = 0.3 * u(gen);
    std::vector<double> b(n), x(n);
    for (auto& v : b)
        v = u(gen);
    krylov_solve(n, counted_operator, &op, b.data(), x.data());
    EXPECT_LE(op.calls, n);

    // Reference by LU of I + M (column-major as LAPACK takes it).
    std::vector<double> A(n * n), ref = b;
    std::vector<int> ipiv(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            A[i + j * n] = op.M[i * n + j] + (i == j ? 1.0 : 0.0);
    ASSERT_EQ(la_gesv(n, 1, A.data(), n, ipiv.data(), ref.data(), n), 0);
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
        worst = std::fmax(worst, std::fabs(x[i] - ref[i]));
    EXPECT_LT(worst, 1e-11);
}

// A spectrum that no 50-vector subspace resolves: the solver stops at 50
// applications without complaint and returns the projected solution.
TEST(Krylov, StopsAtFiftyVectors)
{
    const int n = 120;
    counted_matrix op{std::vector<double>(n * n, 0.0)};
    std::vector<double> b(n), x(n);
    for (int i = 0; i < n; ++i) {
        op.M[i * n + i] = 0.05 * i;
        b[i] = 1.0 + 0.01 * i;
    }
    krylov_solve(n, counted_operator, &op, b.data(), x.data());
    EXPECT_EQ(op.calls, 50);
    // Good enough to be the solution of a well-conditioned system.
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(x[i], b[i] / (1.0 + 0.05 * i), 1e-6) << i;
}

TEST(KrylovDeath, SingularProjection)
{
    double M = -1.0, b = 1.0, x = 0.0;
    EXPECT_EXIT(krylov_solve(1, nullptr, &M, &b, &x), testing::ExitedWithCode(1),
                "error: dgesv 1");
}
