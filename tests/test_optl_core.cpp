// The pieces of the L-BFGS-B core against independent dense references:
// task texts, the line search on one-dimensional functions, the compact
// limited-memory matrix, the Cauchy point and the subspace step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry/optl_core.h"

namespace {

using vec = std::vector<double>;
using mat = std::vector<vec>;  // dense row-major n x n

std::string text(const char* field)
{
    std::string s(field, optl_text_length);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

mat identity(int n, double scale)
{
    mat a(n, vec(n, 0.0));
    for (int i = 0; i < n; ++i)
        a[i][i] = scale;
    return a;
}

vec matvec(const mat& a, const vec& x)
{
    vec y(a.size(), 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < x.size(); ++j)
            y[i] += a[i][j] * x[j];
    return y;
}

double dot(const vec& a, const vec& b)
{
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

// Solves a x = b by Gaussian elimination with partial pivoting.
vec solve(mat a, vec b)
{
    const int n = int(b.size());
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[p][k]))
                p = i;
        std::swap(a[k], a[p]);
        std::swap(b[k], b[p]);
        for (int i = k + 1; i < n; ++i) {
            double f = a[i][k] / a[k][k];
            for (int j = k; j < n; ++j)
                a[i][j] -= f * a[k][j];
            b[i] -= f * b[k];
        }
    }
    vec x(n);
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int j = i + 1; j < n; ++j)
            s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

// ------------------------------------------------------------ task texts

TEST(OptlText, CopyPadsAndTruncatesAndComparesAsIfBlankPadded)
{
    char field[optl_text_length];
    optl_set_text(field, "CONVERGE      4");
    EXPECT_EQ(std::string(field, 15), "CONVERGE      4");
    for (int i = 15; i < optl_text_length; ++i)
        ASSERT_EQ(field[i], ' ');
    EXPECT_TRUE(optl_text_equals(field, "CONVERGE      4"));
    EXPECT_TRUE(optl_text_starts(field, "CONVERGE"));
    EXPECT_FALSE(optl_text_equals(field, "CONVERGE"));

    std::string longer(70, 'x');
    optl_text_copy(field, sizeof field, longer.c_str(), longer.size());
    EXPECT_EQ(std::string(field, optl_text_length), std::string(60, 'x'));

    EXPECT_EQ(optl_text_compare("START", 5, "START   ", 8), 0);
    EXPECT_LT(optl_text_compare("STAR", 4, "START", 5), 0);  // ' ' < 'T'
    EXPECT_GT(optl_text_compare("\xff", 1, "a", 1), 0);     // unsigned characters
}

// ----------------------------------------------------------- line search

struct fun1d {
    const char* name;
    std::function<void(double, double&, double&)> eval;
};

// One-dimensional test functions of the kind used to check step-length
// algorithms: a rational function, a high-degree polynomial with a flat
// minimum, an oscillating function, and two smooth wells.
std::vector<fun1d> line_functions()
{
    return {
        {"rational",
         [](double a, double& f, double& g) {
             const double b = 2.0;
             f = -a / (a * a + b);
             g = (a * a - b) / ((a * a + b) * (a * a + b));
         }},
        {"polynomial",
         [](double a, double& f, double& g) {
             const double b = 0.004;
             f = std::pow(a + b, 5) - 2.0 * std::pow(a + b, 4);
             g = (a + b) * (a + b) * (a + b) * (5.0 * (a + b) - 8.0);
         }},
        {"oscillating",
         [](double a, double& f, double& g) {
             const double b = 0.01, l = 39.0, pi = 3.141592653589793;
             double phi0 = a <= 1.0 - b ? 1.0 - a : (a >= 1.0 + b ? a - 1.0 : (a - 1.0) * (a - 1.0) / (2 * b) + b / 2);
             double dphi0 = a <= 1.0 - b ? -1.0 : (a >= 1.0 + b ? 1.0 : (a - 1.0) / b);
             f = phi0 + 2.0 * (1.0 - b) / (l * pi) * std::sin(l * pi / 2.0 * a);
             g = dphi0 + (1.0 - b) * std::cos(l * pi / 2.0 * a);
         }},
        {"smooth well",
         [](double a, double& f, double& g) {
             const double b1 = 0.001, b2 = 0.001;
             auto gam = [](double b) { return std::sqrt(1.0 + b * b) - b; };
             double g1 = gam(b1), g2 = gam(b2);
             double t1 = std::sqrt((1.0 - a) * (1.0 - a) + b2 * b2);
             double t2 = std::sqrt(a * a + b1 * b1);
             f = g1 * t1 + g2 * t2;
             g = -g1 * (1.0 - a) / t1 + g2 * a / t2;
         }},
        {"quadratic",
         [](double a, double& f, double& g) {
             f = (a - 3.0) * (a - 3.0);
             g = 2.0 * (a - 3.0);
         }},
    };
}

TEST(OptlLineSearch, EndsWithStrongWolfePointsOnOneDimensionalFunctions)
{
    // With a negligible width tolerance every search must end at a strong
    // Wolfe point. With the optimiser's own width tolerance 0.1 a search may
    // instead give up on a narrow interval ("warning: 3", which the
    // optimiser accepts like convergence); it must still decrease f.
    const double etas[] = {0.9, 0.1};
    const double starts[] = {1e-3, 1e-1, 1e1, 1e3};
    const double omegas[] = {1e-10, 0.1};
    for (const auto& fn : line_functions()) {
        for (double eta : etas) {
            for (double start : starts) {
                for (double omega : omegas) {
                    SCOPED_TRACE(std::string(fn.name) + " eta " + std::to_string(eta) +
                                 " start " + std::to_string(start) + " omega " +
                                 std::to_string(omega));
                    char task[optl_text_length];
                    int32_t ints[optl_search_ints] = {};
                    double reals[optl_search_reals] = {};
                    const double mu = 1e-3;
                    double f0, g0;
                    fn.eval(0.0, f0, g0);
                    ASSERT_LT(g0, 0.0);
                    double step = start;
                    optl_set_text(task, "START");
                    optl_line_search_step(f0, g0, step, mu, eta, omega, 0.0, 1e10, task, ints,
                                          reals);
                    ASSERT_EQ(text(task), "FG");
                    double f = 0, g = 0;
                    int evaluations = 0;
                    while (optl_text_starts(task, "FG")) {
                        ASSERT_LT(++evaluations, 60);
                        fn.eval(step, f, g);
                        optl_line_search_step(f, g, step, mu, eta, omega, 0.0, 1e10, task, ints,
                                              reals);
                    }
                    if (omega > 1e-3 && text(task) == "warning: 3") {
                        EXPECT_LT(f, f0);
                        continue;
                    }
                    ASSERT_EQ(text(task), "CONVERGE");
                    EXPECT_LE(f, f0 + mu * step * g0);
                    EXPECT_LE(std::fabs(g), eta * std::fabs(g0));
                }
            }
        }
    }
}

TEST(OptlLineSearch, StartChecksAndImmediateAcceptance)
{
    char task[optl_text_length];
    int32_t ints[optl_search_ints] = {};
    double reals[optl_search_reals] = {};
    struct {
        double step, dphi, smin, smax;
        const char* expect;
    } cases[] = {
        {-1.0, -1.0, 0.0, 10.0, "error: -1"},
        {20.0, -1.0, 0.0, 10.0, "error: -2"},
        {1.0, 0.0, 0.0, 10.0, "error: -3"},
        {1.0, -1.0, -1.0, 10.0, "error: -7"},
        {1.0, 1.0, 5.0, 2.0, "error: -8"},  // later checks overwrite earlier texts
        {1.0, -1.0, 0.0, 10.0, "FG"},
    };
    for (const auto& c : cases) {
        double step = c.step;
        optl_set_text(task, "START");
        optl_line_search_step(0.0, c.dphi, step, 1e-3, 0.9, 0.1, c.smin, c.smax, task, ints, reals);
        EXPECT_EQ(text(task), c.expect);
    }

    // phi = (a - 1)^2 - 1 from phi'(0) = -2: the step 1 is the minimiser and
    // is accepted at once; the first interval end is 5 times the step.
    double step = 1.0;
    optl_set_text(task, "START");
    optl_line_search_step(0.0, -2.0, step, 1e-3, 0.9, 0.1, 0.0, 1e10, task, ints, reals);
    EXPECT_EQ(reals[10], 5.0);
    optl_line_search_step(-1.0, 0.0, step, 1e-3, 0.9, 0.1, 0.0, 1e10, task, ints, reals);
    EXPECT_EQ(text(task), "CONVERGE");
    EXPECT_EQ(step, 1.0);

    // At the largest step with sufficient decrease and a still negative
    // slope the search stops with a warning, unless the Wolfe test holds.
    step = 1.0;
    optl_set_text(task, "START");
    optl_line_search_step(0.0, -1.0, step, 1e-3, 0.9, 0.1, 0.0, 1.0, task, ints, reals);
    optl_line_search_step(-1.0, -1.0, step, 1e-3, 0.9, 0.1, 0.0, 1.0, task, ints, reals);
    EXPECT_EQ(text(task), "warning: 4");
    step = 1.0;
    optl_set_text(task, "START");
    optl_line_search_step(0.0, -1.0, step, 1e-3, 0.9, 0.1, 0.0, 1.0, task, ints, reals);
    optl_line_search_step(-1.0, -0.5, step, 1e-3, 0.9, 0.1, 0.0, 1.0, task, ints, reals);
    EXPECT_EQ(text(task), "CONVERGE");
}

TEST(OptlLineSearch, BoundAtWhichDirectionPointsOutGivesZeroLargestStep)
{
    // x1 sits at its upper bound and d points past it.
    const int n = 2;
    double lower[n] = {-1, -1}, upper[n] = {1, 1};
    int32_t kind[n] = {2, 0};
    double x[n] = {1.0, 0.0}, g[n] = {-1.0, -1.0}, d[n] = {1.0, 1.0}, z[n] = {2.0, 1.0};
    double r[n], t[n];
    double f = 0, f_old = 0, dphi = 0, dphi0 = 0, step = 0, d_norm = 0, dtd = 0, x_step = 0,
           step_max = 0;
    int32_t trials = 0, backtracks = 0, evaluations = 0, status = 0;
    char task[optl_text_length], search[optl_text_length];
    int32_t si[optl_search_ints];
    double sr[optl_search_reals];
    optl_set_text(task, "NEW_X");
    optl_line_search(n, lower, upper, kind, x, f, f_old, dphi, dphi0, g, d, r, t, z, step, d_norm,
                     dtd, x_step, step_max, 3, trials, backtracks, evaluations, status, task,
                     false, true, search, si, sr);
    EXPECT_EQ(step_max, 0.0);
}

// --------------------------------------------------- small dense kernels

TEST(OptlKernels, CholeskyAndTriangularSolve)
{
    // A = R'R with R upper triangular; factor and solve both ways.
    const int k = 3, ld = 4;
    double R[3][3] = {{2, 1, -1}, {0, 3, 0.5}, {0, 0, 1.5}};
    double a[ld * k] = {};
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0;
            for (int h = 0; h < k; ++h)
                s += R[h][i] * R[h][j];
            a[i + j * ld] = s;
        }
    ASSERT_EQ(optl_cholesky(a, ld, k), 0);
    for (int i = 0; i < k; ++i)
        for (int j = i; j < k; ++j)
            EXPECT_NEAR(a[i + j * ld], R[i][j], 1e-14);

    double b[3] = {1, 2, 3}, y[3];
    std::memcpy(y, b, sizeof b);
    ASSERT_EQ(optl_triangular_solve(a, ld, k, y, 1), 0);  // R y = b
    for (int i = 0; i < k; ++i) {
        double s = 0;
        for (int j = 0; j < k; ++j)
            s += R[i][j] * y[j];
        EXPECT_NEAR(s, b[i], 1e-14);
    }
    std::memcpy(y, b, sizeof b);
    ASSERT_EQ(optl_triangular_solve(a, ld, k, y, 11), 0);  // R' y = b
    for (int i = 0; i < k; ++i) {
        double s = 0;
        for (int j = 0; j < k; ++j)
            s += R[j][i] * y[j];
        EXPECT_NEAR(s, b[i], 1e-14);
    }

    // A zero second pivot: status 2 with column 1 factored.
    double c[4] = {4, 2, 2, 1};  // [[4, 2], [2, 1]]
    EXPECT_EQ(optl_cholesky(c, 2, 2), 2);
    EXPECT_EQ(c[0], 2.0);
    EXPECT_EQ(c[2], 1.0);

    // A zero on the diagonal: its index, b untouched.
    double t[4] = {1, 0, 5, 0};
    double v[2] = {3, 4};
    EXPECT_EQ(optl_triangular_solve(t, 2, 2, v, 1), 2);
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(v[1], 4.0);
}

// ------------------------------------------------ limited-memory matrix

// A store of correction pairs as the main iteration keeps it, with the
// pairs also kept in logical order for the dense references.
struct pair_store {
    int n, m;
    vec S, Y, SY, SS, FT;
    int32_t newest = 0, npairs = 0, oldest = 1;
    int updates = 0;
    double theta = 1.0;
    std::vector<vec> s_log, y_log;  // every pair added, oldest first

    pair_store(int n_, int m_)
        : n(n_), m(m_), S(n_ * m_), Y(n_ * m_), SY(m_ * m_), SS(m_ * m_), FT(m_ * m_) {}

    void add(const vec& d, double step, const vec& y)
    {
        vec s(n);
        for (int i = 0; i < n; ++i)
            s[i] = step * d[i];
        ++updates;
        optl_update_pairs(n, m, S.data(), Y.data(), SY.data(), SS.data(), s.data(), y.data(),
                          newest, updates, npairs, oldest, theta, dot(y, y), dot(s, y), step,
                          dot(d, d));
        ASSERT_EQ(optl_form_middle_factor(m, FT.data(), SY.data(), SS.data(), npairs, theta), 0);
        s_log.push_back(s);
        y_log.push_back(y);
    }
    // Logical pair k (1 = oldest stored) as read from the circular store.
    const double* s_col(int k) const { return &S[size_t((oldest + k - 2) % m) * n]; }
    const double* y_col(int k) const { return &Y[size_t((oldest + k - 2) % m) * n]; }
    const vec& s_pair(int k) const { return s_log[s_log.size() - npairs + k - 1]; }
    const vec& y_pair(int k) const { return y_log[y_log.size() - npairs + k - 1]; }

    // Dense B = theta I - W M W', W = [Y, theta S], with M from the store.
    mat compact_B() const
    {
        mat B = identity(n, theta);
        const int c = npairs;
        vec v(2 * c), p(2 * c);
        for (int col = 0; col < n; ++col) {
            for (int j = 1; j <= c; ++j) {
                v[j - 1] = y_col(j)[col];
                v[c + j - 1] = theta * s_col(j)[col];
            }
            EXPECT_EQ(optl_middle_product(m, SY.data(), FT.data(), c, v.data(), p.data()), 0);
            for (int row = 0; row < n; ++row) {
                double wp = 0.0;
                for (int j = 1; j <= c; ++j)
                    wp += y_col(j)[row] * p[j - 1] + theta * s_col(j)[row] * p[c + j - 1];
                B[row][col] -= wp;
            }
        }
        return B;
    }
};

// A random symmetric positive definite matrix, so that pairs y = A s have
// positive curvature.
mat random_spd(int n, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    mat q(n, vec(n));
    for (auto& row : q)
        for (auto& e : row)
            e = u(rng);
    mat a = identity(n, 0.5);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                a[i][j] += q[k][i] * q[k][j];
    return a;
}

vec random_vec(int n, std::mt19937& rng, double scale = 1.0)
{
    std::uniform_real_distribution<double> u(-scale, scale);
    vec v(n);
    for (auto& e : v)
        e = u(rng);
    return v;
}

// Fills a store with `count` pairs y = A s (steps alternating 1 and 0.7).
void fill_store(pair_store& store, const mat& A, int count, std::mt19937& rng)
{
    for (int k = 0; k < count; ++k) {
        vec d = random_vec(store.n, rng);
        double step = k % 2 ? 0.7 : 1.0;
        vec s(store.n);
        for (int i = 0; i < store.n; ++i)
            s[i] = step * d[i];
        store.add(d, step, matvec(A, s));
    }
}

TEST(OptlMatrix, CompactMatrixEqualsDenseBfgsAndItsInverse)
{
    std::mt19937 rng(7);
    const int n = 10, m = 8;
    mat A = random_spd(n, rng);
    pair_store store(n, m);
    for (int count = 1; count <= 11; ++count) {
        SCOPED_TRACE("updates " + std::to_string(count));
        fill_store(store, A, 1, rng);

        // Dense BFGS recursions over the stored pairs, oldest first, from
        // B0 = theta I and H0 = I / theta.
        mat B = identity(n, store.theta), H = identity(n, 1.0 / store.theta);
        for (int k = 1; k <= store.npairs; ++k) {
            const vec &s = store.s_pair(k), &y = store.y_pair(k);
            vec Bs = matvec(B, s);
            double sBs = dot(s, Bs), ys = dot(y, s);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    B[i][j] += -Bs[i] * Bs[j] / sBs + y[i] * y[j] / ys;
            mat V = identity(n, 1.0);  // I - rho y s'
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    V[i][j] -= y[i] * s[j] / ys;
            mat T(n, vec(n, 0.0));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    for (int h = 0; h < n; ++h)
                        for (int q = 0; q < n; ++q)
                            T[i][j] += V[h][i] * H[h][q] * V[q][j];
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    T[i][j] += s[i] * s[j] / ys;
            H = T;
        }

        mat Bc = store.compact_B();
        double scale = 0;
        for (int i = 0; i < n; ++i)
            scale = std::max(scale, std::fabs(B[i][i]));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                ASSERT_NEAR(Bc[i][j], B[i][j], 1e-10 * scale);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int h = 0; h < n; ++h)
                    s += Bc[i][h] * H[h][j];
                ASSERT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9);
            }
    }
}

TEST(OptlMatrix, CircularStoreAfterMoreUpdatesThanPairs)
{
    std::mt19937 rng(3);
    const int n = 5, m = 8;
    mat A = random_spd(n, rng);
    pair_store store(n, m);
    fill_store(store, A, 9, rng);
    EXPECT_EQ(store.npairs, 8);
    EXPECT_EQ(store.oldest, 2);
    EXPECT_EQ(store.newest, 1);
    // Logical pair k is the (k + 1)-th pair added; SY and SS follow the
    // logical order.
    for (int k = 1; k <= 8; ++k)
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(store.s_col(k)[i], store.s_log[k][i]);
            ASSERT_EQ(store.y_col(k)[i], store.y_log[k][i]);
        }
    for (int i = 1; i <= 8; ++i)
        for (int j = 1; j <= 8; ++j) {
            const vec &si = store.s_log[i], &sj = store.s_log[j], &yj = store.y_log[j];
            if (i >= j) {
                EXPECT_NEAR(store.SY[(i - 1) + (j - 1) * m], dot(si, yj), 1e-12);
            }
            if (i <= j) {
                EXPECT_NEAR(store.SS[(i - 1) + (j - 1) * m], dot(si, sj), 1e-12);
            }
        }
    EXPECT_NEAR(store.theta, dot(store.y_log[8], store.y_log[8]) / dot(store.s_log[8], store.y_log[8]),
                1e-14);
}

TEST(OptlMatrix, OnePairProduct)
{
    // p = M v with one pair: (-v1 / s'y, v2 / (theta s's)).
    const int n = 3, m = 8;
    pair_store store(n, m);
    vec d = {1.0, 2.0, -1.0}, y = {0.5, 1.0, 0.25};
    store.add(d, 1.0, y);
    const double sy = dot(d, y), ss = dot(d, d);
    EXPECT_NEAR(store.FT[0], std::sqrt(store.theta * ss), 1e-14);
    double v[2] = {3.0, 5.0}, p[2];
    ASSERT_EQ(optl_middle_product(m, store.SY.data(), store.FT.data(), 1, v, p), 0);
    EXPECT_NEAR(p[0], -3.0 / sy, 1e-14);
    EXPECT_NEAR(p[1], 5.0 / (store.theta * ss), 1e-14);
}

// ------------------------------------------------------- Cauchy point

struct box {
    vec l, u;
    std::vector<int32_t> kind;
};

// The first local minimiser of q(y) = g'(y - x) + (y - x)'B(y - x)/2 along
// y(t) = P(x - t g), found segment by segment with the dense B.
vec dense_cauchy(const vec& x, const vec& g, const box& b, const mat& B)
{
    const int n = int(x.size());
    const double inf = std::numeric_limits<double>::infinity();
    vec tb(n, inf);
    for (int i = 0; i < n; ++i) {
        const int k = b.kind[i];
        if (g[i] > 0 && (k == 1 || k == 2))
            tb[i] = (x[i] - b.l[i]) / g[i];
        else if (g[i] < 0 && (k == 2 || k == 3))
            tb[i] = (b.u[i] - x[i]) / -g[i];
        else if (g[i] == 0)
            tb[i] = 0;
    }
    vec ts = tb;
    ts.push_back(0.0);
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    vec y = x;
    for (size_t s = 0; s < ts.size(); ++s) {
        const double t0 = ts[s], t1 = s + 1 < ts.size() ? ts[s + 1] : inf;
        if (t0 == inf)
            break;
        vec d(n, 0.0);
        bool moving = false;
        for (int i = 0; i < n; ++i)
            if (tb[i] > t0) {
                d[i] = -g[i];
                moving = true;
            }
        if (!moving)
            break;
        vec yx(n);
        for (int i = 0; i < n; ++i)
            yx[i] = y[i] - x[i];
        vec Bd = matvec(B, d);
        const double f1 = dot(g, d) + dot(yx, Bd), f2 = dot(d, Bd);
        if (f1 >= 0)
            break;
        const double dt = -f1 / f2;
        if (t0 + dt < t1) {
            for (int i = 0; i < n; ++i)
                y[i] += dt * d[i];
            break;
        }
        for (int i = 0; i < n; ++i)
            y[i] = tb[i] <= t1 ? (d[i] > 0 ? b.u[i] : (d[i] < 0 ? b.l[i] : y[i])) : y[i] + (t1 - t0) * d[i];
    }
    return y;
}

struct cauchy_run {
    vec z, c;
    std::vector<int32_t> status;
};

cauchy_run run_cauchy(const pair_store& st, const vec& x, const vec& g, const box& b)
{
    const int n = st.n, m = st.m;
    cauchy_run out;
    out.z.assign(n, 0.0);
    out.status.assign(n, 0);
    vec xs = x;
    bool projected, constrained, boxed;
    optl_project_start(n, b.l.data(), b.u.data(), b.kind.data(), xs.data(), out.status.data(),
                       projected, constrained, boxed);
    std::vector<int32_t> order(n);
    vec t(n), d(n), sv(8 * m);
    int32_t segments = 0, status = 0;
    optl_cauchy_point(n, x.data(), b.l.data(), b.u.data(), b.kind.data(), g.data(), order.data(),
                      out.status.data(), t.data(), d.data(), out.z.data(), m, st.Y.data(),
                      st.S.data(), st.SY.data(), st.FT.data(), st.theta, st.npairs, st.oldest,
                      sv.data(), sv.data() + 2 * m, sv.data() + 4 * m, sv.data() + 6 * m, segments,
                      1.0, status, std::ldexp(1.0, -53));
    EXPECT_EQ(status, 0);
    out.c.assign(sv.begin() + 2 * m, sv.begin() + 2 * m + 2 * st.npairs);
    return out;
}

TEST(OptlCauchy, MatchesDenseSegmentSearchOnBoundedProblems)
{
    std::mt19937 rng(11);
    const int n = 7, m = 8;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        mat A = random_spd(n, rng);
        pair_store st(n, m);
        fill_store(st, A, trial % 4 == 0 ? 0 : 1 + trial % 10, rng);
        mat B = st.npairs ? st.compact_B() : identity(n, 1.0);

        box b{vec(n), vec(n), std::vector<int32_t>(n)};
        vec x = random_vec(n, rng), g = random_vec(n, rng, 2.0);
        std::uniform_real_distribution<double> gap(0.0, 0.6);
        for (int i = 0; i < n; ++i) {
            b.kind[i] = int32_t((i + trial) % 4);
            b.l[i] = x[i] - gap(rng);
            b.u[i] = x[i] + gap(rng);
        }
        if (trial % 5 == 1) {  // a variable sitting at a bound
            b.l[0] = x[0];
            b.kind[0] = 1;
        }
        cauchy_run run = run_cauchy(st, x, g, b);
        vec ref = dense_cauchy(x, g, b, B);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(run.z[i], ref[i], 1e-10) << "variable " << i;
        // c = W'(z - x), W = [Y, theta S].
        for (int j = 1; j <= st.npairs; ++j) {
            double cy = 0, cs = 0;
            for (int i = 0; i < n; ++i) {
                cy += st.y_col(j)[i] * (run.z[i] - x[i]);
                cs += st.theta * st.s_col(j)[i] * (run.z[i] - x[i]);
            }
            ASSERT_NEAR(run.c[j - 1], cy, 1e-10);
            ASSERT_NEAR(run.c[st.npairs + j - 1], cs, 1e-10);
        }
    }
}

TEST(OptlCauchy, EdgeCases)
{
    const int n = 3, m = 8;
    pair_store st(n, m);
    box open{vec(n, 0), vec(n, 0), std::vector<int32_t>(n, 0)};

    // No bounds and no pairs: z = x - g.
    vec x = {1.0, -2.0, 0.5}, g = {0.5, 1.0, -3.0};
    cauchy_run r = run_cauchy(st, x, g, open);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(r.z[i], x[i] - g[i]);

    // At the lower bound: g > 0 keeps the variable (status 1), g < 0 frees it.
    box low{vec{1.0, -2.0, -10.0}, vec(n, 0), std::vector<int32_t>{1, 1, 0}};
    r = run_cauchy(st, x, vec{0.5, -1.0, 1.0}, low);
    EXPECT_EQ(r.status[0], 1);
    EXPECT_EQ(r.z[0], 1.0);
    EXPECT_EQ(r.status[1], 0);
    EXPECT_GT(r.z[1], -2.0);

    // Every variable has a breakpoint and all are passed: the fully
    // projected point.
    box tight{vec(n, -5.0), vec{1.1, -1.9, 0.6}, std::vector<int32_t>(n, 2)};
    r = run_cauchy(st, x, vec{-1.0, -1.0, -1.0}, tight);
    EXPECT_EQ(r.z, (vec{1.1, -1.9, 0.6}));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(r.status[i], 2);

    // Two equal smallest breakpoints, both passed before the minimiser.
    box equal{vec(n, -5.0), vec{1.5, -1.5, 5.0}, std::vector<int32_t>{2, 2, 0}};
    r = run_cauchy(st, x, vec{-1.0, -1.0, -0.1}, equal);
    EXPECT_EQ(r.status[0], 2);
    EXPECT_EQ(r.status[1], 2);
    EXPECT_EQ(r.z[0], 1.5);
    EXPECT_EQ(r.z[1], -1.5);
}

TEST(OptlCauchy, HeapPopsInAscendingOrderWithItsOrderEntries)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(0, 9);
    for (int k = 1; k <= 12; ++k) {
        vec t(k);
        std::vector<int32_t> order(k);
        for (int i = 0; i < k; ++i) {
            t[i] = u(rng);
            order[i] = 100 + i;
        }
        vec original = t;
        vec popped;
        for (int left = k; left >= 1; --left) {
            optl_breakpoint_heap(left, t.data(), order.data(), left == k);
            popped.push_back(t[left - 1]);
            ASSERT_EQ(original[order[left - 1] - 100], t[left - 1]);
        }
        EXPECT_TRUE(std::is_sorted(popped.begin(), popped.end()));
    }
}

// ---------------------------------------------------- subspace step

TEST(OptlSubspace, NewtonStepEqualsDenseReducedSolveWhileTheFreeSetChanges)
{
    // The subspace matrix is kept up to date incrementally (new pair rows,
    // entering and leaving variables); after every change the step must
    // equal the dense solve of the reduced system.
    std::mt19937 rng(21);
    const int n = 9, m = 8;
    mat A = random_spd(n, rng);
    pair_store st(n, m);
    std::vector<int32_t> free_index(n), changed(n), status(n, 0);
    int32_t n_free = n, n_enter = 0, j_leave = n + 1;
    vec FK(4 * m * m), BK(4 * m * m), sv(8 * m);
    std::bernoulli_distribution active(0.3), update(0.75);

    for (int it = 1; it <= 14; ++it) {
        SCOPED_TRACE("iteration " + std::to_string(it));
        const bool updated = it == 1 || update(rng);
        if (updated)
            fill_store(st, A, 1, rng);
        for (int i = 0; i < n; ++i)
            status[i] = active(rng) ? 1 : 0;
        status[it % n] = 0;  // keep at least one variable free
        bool reform = false;
        optl_free_variables(n, n_free, free_index.data(), n_enter, j_leave, changed.data(),
                            status.data(), reform, updated, true, it - 1);
        ASSERT_TRUE(reform || !updated);
        int32_t info = 0;
        optl_form_subspace_matrix(n, n_free, free_index.data(), n_enter, j_leave, changed.data(),
                                  st.updates, updated, FK.data(), BK.data(), m, st.S.data(),
                                  st.Y.data(), st.SY.data(), st.theta, st.npairs, st.oldest, info);
        ASSERT_EQ(info, 0);

        // Any point z (active variables somewhere fixed), c = W'(z - x).
        vec x = random_vec(n, rng), g = random_vec(n, rng), z = random_vec(n, rng);
        for (int j = 1; j <= st.npairs; ++j) {
            double cy = 0, cs = 0;
            for (int i = 0; i < n; ++i) {
                cy += st.y_col(j)[i] * (z[i] - x[i]);
                cs += st.theta * st.s_col(j)[i] * (z[i] - x[i]);
            }
            sv[2 * m + j - 1] = cy;
            sv[2 * m + st.npairs + j - 1] = cs;
        }
        vec r(n);
        optl_reduced_gradient(n, m, x.data(), g.data(), st.S.data(), st.Y.data(), st.SY.data(),
                              st.FT.data(), z.data(), r.data(), sv.data(), free_index.data(),
                              st.theta, st.npairs, st.oldest, n_free, true, info);
        ASSERT_EQ(info, 0);

        mat B = st.compact_B();
        vec zx(n);
        for (int i = 0; i < n; ++i)
            zx[i] = z[i] - x[i];
        vec Bzx = matvec(B, zx);
        mat Bff(n_free, vec(n_free));
        vec rf(n_free);
        for (int a = 0; a < n_free; ++a) {
            const int ka = free_index[a] - 1;
            rf[a] = -(Bzx[ka] + g[ka]);
            ASSERT_NEAR(r[a], rf[a], 1e-10);
            for (int b = 0; b < n_free; ++b)
                Bff[a][b] = B[ka][free_index[b] - 1];
        }
        vec newton = solve(Bff, rf);

        std::vector<int32_t> open(n, 0);
        vec lo(n, 0), hi(n, 0), zp(n), z_new = z;
        int32_t outcome = -1;
        optl_subspace_step(n, m, n_free, free_index.data(), lo.data(), hi.data(), open.data(),
                           z_new.data(), r.data(), zp.data(), st.S.data(), st.Y.data(), st.theta,
                           x.data(), g.data(), st.npairs, st.oldest, outcome, sv.data(), FK.data(),
                           info);
        ASSERT_EQ(info, 0);
        EXPECT_EQ(outcome, 0);
        for (int a = 0; a < n_free; ++a) {
            const int ka = free_index[a] - 1;
            ASSERT_NEAR(r[a], newton[a], 1e-8 * (1 + std::fabs(newton[a])));
            ASSERT_NEAR(z_new[ka], z[ka] + newton[a], 1e-8 * (1 + std::fabs(newton[a])));
        }
        for (int a = n_free; a < n; ++a)
            ASSERT_EQ(z_new[free_index[a] - 1], z[free_index[a] - 1]);
    }
    EXPECT_GT(st.updates, m);  // the shift of the full store was exercised
}

TEST(OptlSubspace, ProjectionAndBacktrackingFallback)
{
    // One pair, two free variables, identity-like model: the Newton step
    // from z runs into bounds.
    const int n = 2, m = 8;
    pair_store st(n, m);
    st.add(vec{1.0, 0.0}, 1.0, vec{1.0, 0.0});  // theta = 1, B = I
    std::vector<int32_t> free_index = {1, 2}, changed(n), status = {0, 0};
    int32_t n_free = 2, n_enter = 0, j_leave = n + 1, info = 0, outcome = -1;
    bool reform;
    optl_free_variables(n, n_free, free_index.data(), n_enter, j_leave, changed.data(),
                        status.data(), reform, true, true, 0);
    vec FK(4 * m * m), BK(4 * m * m), sv(8 * m), zp(n);
    optl_form_subspace_matrix(n, n_free, free_index.data(), n_enter, j_leave, changed.data(),
                              st.updates, true, FK.data(), BK.data(), m, st.S.data(), st.Y.data(),
                              st.SY.data(), st.theta, st.npairs, st.oldest, info);
    ASSERT_EQ(info, 0);

    // Newton step (2, -1) from z = x = 0 with g = (-2, 1): projected onto
    // u1 = 1 it gives (1, -1), a descent point: kept, outcome 1.
    vec x = {0, 0}, g = {-2, 1}, lo = {-5, -5}, hi = {1, 5};
    std::vector<int32_t> kind = {2, 2};
    vec z = x, r = {2, -1};
    optl_subspace_step(n, m, n_free, free_index.data(), lo.data(), hi.data(), kind.data(), z.data(),
                       r.data(), zp.data(), st.S.data(), st.Y.data(), st.theta, x.data(), g.data(),
                       st.npairs, st.oldest, outcome, sv.data(), FK.data(), info);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(z, (vec{1.0, -1.0}));

    // With the gradient at x pointing the other way in variable 2 the
    // projected point is not a descent point: truncated step along the
    // Newton direction from z, stopping at the first bound.
    x = {0, 0};
    vec gx = {-2, -3};  // (z - x)'g of the projected point (1, -1) is +1
    z = {0, 0};
    r = {2, -1};
    optl_subspace_step(n, m, n_free, free_index.data(), lo.data(), hi.data(), kind.data(), z.data(),
                       r.data(), zp.data(), st.S.data(), st.Y.data(), st.theta, x.data(), gx.data(),
                       st.npairs, st.oldest, outcome, sv.data(), FK.data(), info);
    EXPECT_EQ(outcome, 1);
    EXPECT_DOUBLE_EQ(z[0], 1.0);
    EXPECT_DOUBLE_EQ(z[1], -0.5);
}

}  // namespace
