// The Krylov solver of (I + A) x = b: the early returns, exact solutions in
// small and dense spaces, a residual relative to b whatever the scale of b,
// restarts beyond 50 vectors, an ill-conditioned system, and systems it
// cannot solve (or whose operator fails) reported as unconverged.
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

// |b - (I + M) x| / |b| in long double, independent of the solver's own
// bookkeeping.
double relative_residual(const counted_matrix& op, const std::vector<double>& b,
                         const std::vector<double>& x)
{
    const std::size_t n = b.size();
    long double r2 = 0, b2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        long double r = (long double)x[i] - b[i];
        for (std::size_t j = 0; j < n; ++j)
            r += (long double)op.M[i * n + j] * x[j];
        r2 += r * r;
        b2 += (long double)b[i] * b[i];
    }
    return double(std::sqrt(r2 / b2));
}

// I + M = D^-1 Q diag(lambda) Q^T: a symmetric matrix of the given spectrum
// (Q a product of three random reflections) scaled row by row with factors
// in [0.5, 2], non-symmetric as the gap-scaled response operator is.
counted_matrix scaled_spectrum(const std::vector<double>& lambda, unsigned seed)
{
    const std::size_t n = lambda.size();
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> Q(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        Q[i * n + i] = 1.0;
    for (int h = 0; h < 3; ++h) {
        std::vector<double> v(n);
        double vv = 0.0;
        for (auto& e : v) {
            e = u(gen);
            vv += e * e;
        }
        for (std::size_t i = 0; i < n; ++i) {
            double d = 0.0;
            for (std::size_t k = 0; k < n; ++k)
                d += Q[i * n + k] * v[k];
            for (std::size_t k = 0; k < n; ++k)
                Q[i * n + k] -= 2.0 * d * v[k] / vv;
        }
    }
    counted_matrix op{std::vector<double>(n * n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double row = 1.25 + 0.75 * u(gen);
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k)
                s += Q[i * n + k] * lambda[k] * Q[j * n + k];
            op.M[i * n + j] = s / row - (i == j ? 1.0 : 0.0);
        }
    }
    return op;
}

// Eigenvalues 10^(-8 i / (n - 1)): condition number 1e8.
std::vector<double> log_spectrum(std::size_t n)
{
    std::vector<double> lambda(n);
    for (std::size_t i = 0; i < n; ++i)
        lambda[i] = std::pow(10.0, -8.0 * double(i) / double(n - 1));
    return lambda;
}

// b = (I + M) x for a random x of entries in [-1, 1].
std::vector<double> image_of_random(const counted_matrix& op, unsigned seed)
{
    const std::size_t n = std::size_t(std::lround(std::sqrt(double(op.M.size()))));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n), b(n);
    for (auto& v : x)
        v = u(gen);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = x[i];
        for (std::size_t j = 0; j < n; ++j)
            b[i] += op.M[i * n + j] * x[j];
    }
    return b;
}

}  // namespace

TEST(Krylov, EarlyReturnsNeverCallTheOperator)
{
    counted_matrix op{{2.0}};
    double x = 7.0, b = 1.0;
    const krylov_result none = krylov_solve(0, counted_operator, &op, &b, &x, 1e-9);
    EXPECT_EQ(x, 7.0);
    EXPECT_EQ(none.napply, 0u);
    EXPECT_TRUE(none.converged);
    counted_matrix big{std::vector<double>(9, 1.0)};
    std::vector<double> zero(3, 0.0), xs(3, nan_value);
    const krylov_result r = krylov_solve(3, counted_operator, &big, zero.data(), xs.data(), 1e-9);
    EXPECT_EQ(big.calls, 0);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(xs, zero);
}

// The stopping test is relative: a right-hand side of entries near 1e-8
// (squared norm far below 1e-15) is solved as fully as one of order 1, and
// the solution scales with it.
TEST(Krylov, TinyRightHandSideSolvedLikeAnyOther)
{
    const int n = 9;
    counted_matrix op = scaled_spectrum({1.0, 0.5, 0.25, 2.0, 3.0, 0.8, 1.5, 0.6, 1.2}, 3);
    std::vector<double> b = image_of_random(op, 4), small(n), x(n), xs(n);
    for (int i = 0; i < n; ++i)
        small[i] = 1e-8 * b[i];
    const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-12);
    const krylov_result rs = krylov_solve(n, counted_operator, &op, small.data(), xs.data(), 1e-12);
    ASSERT_TRUE(r.converged);
    ASSERT_TRUE(rs.converged);
    EXPECT_GT(rs.napply, 1u);
    EXPECT_LT(relative_residual(op, small, xs), 1e-12);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(xs[i], 1e-8 * x[i], 1e-19) << i;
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
        const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-13);
        EXPECT_EQ(op.calls, c.calls) << c.name;
        EXPECT_EQ(r.napply, std::uint64_t(c.calls)) << c.name;
        EXPECT_TRUE(r.converged) << c.name;
        EXPECT_EQ(b, c.b) << c.name;
        // Residual of (I + M) x = b.
        for (std::size_t i = 0; i < n; ++i) {
            double res = x[i] - b[i];
            for (std::size_t j = 0; j < n; ++j)
                res += c.M[i * n + j] * x[j];
            EXPECT_NEAR(res, 0.0, 1e-14) << c.name << " row " << i;
            if (!c.x.empty())
                EXPECT_NEAR(x[i], c.x[i], 1e-15) << c.name;
        }
    }
}

TEST(Krylov, NullOperatorTakesTheDenseMatrix)
{
    double M[4] = {1, 0, 0, 3}, b[2] = {1, 1}, x[2] = {nan_value, nan_value};
    EXPECT_TRUE(krylov_solve(2, nullptr, M, b, x, 1e-13).converged);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.25, 1e-15);
}

// A dense non-symmetric (I + M) of size 50 solved to a tight tolerance
// agrees with LU to rounding.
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
    const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-14);
    EXPECT_TRUE(r.converged);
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

// A spectrum that no 50-vector space resolves: the solve restarts from its
// true residual, each cycle measured with one more application, and
// reaches the tolerance.
TEST(Krylov, RestartsBeyondFiftyVectors)
{
    const int n = 120;
    counted_matrix op{std::vector<double>(n * n, 0.0)};
    std::vector<double> b(n), x(n);
    for (int i = 0; i < n; ++i) {
        op.M[i * n + i] = 2.0 * i;
        b[i] = 1.0 + 0.01 * i;
    }
    const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-10);
    EXPECT_TRUE(r.converged);
    EXPECT_GT(op.calls, 51);
    EXPECT_EQ(r.napply, std::uint64_t(op.calls));
    EXPECT_LE(r.residual, 1e-10);
    EXPECT_LT(relative_residual(op, b, x), 1e-10);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(x[i], b[i] / (1.0 + 2.0 * i), 1e-9) << i;
}

// Condition number 1e8, n = 60, non-symmetric. Stopping on the squared
// norm of an unnormalised remainder below 1e-15 ends this solve after nine
// vectors with a relative residual of 3e-3; it must reach 1e-9.
TEST(Krylov, IllConditionedSystemToTheTolerance)
{
    const int n = 60;
    counted_matrix op = scaled_spectrum(log_spectrum(n), 5);
    const std::vector<double> b = image_of_random(op, 6);
    std::vector<double> x(n, nan_value);
    const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-9);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.napply, std::uint64_t(op.calls));
    EXPECT_LE(op.calls, int(krylov_max_apply));
    EXPECT_LT(relative_residual(op, b, x), 1e-9);
    // The returned residual is the solve's own measure of the same quantity.
    EXPECT_NEAR(r.residual, relative_residual(op, b, x), 1e-11);
}

// Systems the solver cannot finish come back unconverged, with x the best
// it reached and the residual it measured, for the caller to judge.
TEST(Krylov, UnsolvableSystemsReportedUnconverged)
{
    // Singular: I + A = 0.
    {
        double M = -1.0, b = 1.0, x = nan_value;
        const krylov_result r = krylov_solve(1, nullptr, &M, &b, &x, 1e-9);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(x, 0.0);
        EXPECT_EQ(r.residual, 1.0);
    }
    // I + A a cyclic shift of 100 elements: no combination of fewer than
    // 100 Krylov vectors lowers the residual, so the first restart shows
    // no progress and the solve stops there.
    {
        const int n = 100;
        counted_matrix op{std::vector<double>(n * n, 0.0)};
        for (int i = 0; i < n; ++i) {
            op.M[i * n + i] = -1.0;
            op.M[i * n + (i + n - 1) % n] += 1.0;
        }
        std::vector<double> b(n, 0.0), x(n);
        b[0] = 1.0;
        const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-9);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.napply, std::uint64_t(op.calls));
        EXPECT_LE(op.calls, int(krylov_max_apply));
        EXPECT_NEAR(r.residual, 1.0, 1e-12);
    }
    // Too slow to finish: condition 1e8 spread over 80 eigenvalues needs
    // more than the allowed applications; the solve stops at the limit.
    {
        const int n = 80;
        counted_matrix op = scaled_spectrum(log_spectrum(n), 5);
        const std::vector<double> b = image_of_random(op, 6);
        std::vector<double> x(n);
        const krylov_result r = krylov_solve(n, counted_operator, &op, b.data(), x.data(), 1e-9);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.napply, std::uint64_t(op.calls));
        EXPECT_LE(op.calls, int(krylov_max_apply));
        EXPECT_GT(r.residual, 1e-9);
        EXPECT_NEAR(r.residual, relative_residual(op, b, x), 1e-3 * r.residual);
    }
}

// An operator whose result turns NaN or infinite from a given application on
// (a failed build upstream): the solve stops at that application, reports
// the non-finite residual unconverged and leaves a finite x, instead of
// running on to the application limit on poisoned vectors.
struct poisoned_matrix {
    counted_matrix op;
    int poison_from;  // first poisoned application, 1-based
    double poison;
};

void poisoned_operator(std::uint64_t n, const double* x, double* y, void* ctx)
{
    auto* p = static_cast<poisoned_matrix*>(ctx);
    counted_operator(n, x, y, &p->op);
    if (p->op.calls >= p->poison_from)
        y[n / 2] = p->poison;
}

TEST(Krylov, NonFiniteOperatorResultEndsTheSolve)
{
    const double inf = std::numeric_limits<double>::infinity();
    const int n = 120;
    // diag(0, 2, 4, ...): the first cycle of 50 vectors does not reach
    // 1e-12, so poison from the 60th application strikes after a restart.
    counted_matrix diag{std::vector<double>(n * n, 0.0)};
    std::vector<double> b(n);
    for (int i = 0; i < n; ++i) {
        diag.M[i * n + i] = 2.0 * i;
        b[i] = 1.0 + 0.01 * i;
    }
    struct {
        int from;
        double value;
    } cases[] = {{1, nan_value}, {1, inf}, {2, -inf}, {7, nan_value}, {60, nan_value}};
    for (const auto& c : cases) {
        poisoned_matrix p{diag, c.from, c.value};
        std::vector<double> x(n, 3.0);
        const krylov_result r = krylov_solve(n, poisoned_operator, &p, b.data(), x.data(), 1e-12);
        EXPECT_FALSE(r.converged) << c.from << " " << c.value;
        EXPECT_EQ(p.op.calls, c.from) << c.value;
        EXPECT_EQ(r.napply, std::uint64_t(c.from));
        EXPECT_FALSE(std::isfinite(r.residual)) << c.from << " " << r.residual;
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(std::isfinite(x[i])) << c.from << " element " << i;
    }
    // A right-hand side that is not finite: no application at all.
    std::vector<double> bad = b, x(n);
    bad[5] = nan_value;
    const krylov_result r = krylov_solve(n, counted_operator, &diag, bad.data(), x.data(), 1e-9);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.napply, 0u);
    EXPECT_EQ(diag.calls, 0);
}
