/*
 * Checks the la_ wrappers for dense linear algebra against values known by hand, plain loops or
 * one another, on matrices stored column by column. Random input comes from random_matrix with
 * fixed seeds, so a failure can be repeated. Several wrappers overwrite their arguments, so the
 * tests copy whatever they need afterwards before the call. Errors that end the process are
 * checked by exit code and message, in death tests or in a child process. The later tests cover
 * threads: separate work areas for concurrent serial products, and a thread count that BLAS calls
 * must leave unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <omp.h>

#include <cblas.h>

#include "linalg/linalg.h"
#include "io/error.h"
#include "support/child.h"

namespace {

// Values lie in [-1, 1) and depend only on count and seed. The caller decides how the flat vector
// is split into rows and columns.
std::vector<double> random_matrix(std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v)
        x = dist(gen);
    return v;
}

// Scratch memory for la_gemm_serial: 32 MiB, or 4194304 doubles, on the heap because it is too
// large for a usual thread stack. Calls that run at the same time need one each.
struct work_area {
    std::vector<double> buf = std::vector<double>((std::size_t(32) << 20) / sizeof(double));
    double* data() { return buf.data(); }
};

class LinalgDeath : public ::testing::Test {
protected:
    // The threadsafe style starts the test program again for the dying statement instead of going
    // on in a forked copy, in which OpenMP's worker threads would be missing.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST(Linalg, PinvThresholdIsStrictAndAbsolute)
{
    // expect1 is the wanted inverse of the small diagonal element: 1 / 1e-12 = 1e12 if it is kept,
    // 0 if it is dropped.
    struct { double threshold; double expect1; } cases[] = {
        {1e-10, 0.0},     // far below the threshold
        {1e-12, 0.0},     // equal to it: dropped as well
        {1e-13, 1e12},    // above it: kept
    };
    for (const auto& c : cases) {
        // Built anew for each threshold because la_pinv writes its result over the input.
        std::vector<double> a = {2.0, 0.0, 0.0, 1e-12};
        la_pinv(2, a.data(), c.threshold);
        EXPECT_NEAR(a[0], 0.5, 1e-15) << c.threshold;
        EXPECT_NEAR(a[1], 0.0, 1e-15);
        EXPECT_NEAR(a[2], 0.0, 1e-15);
        // The tolerance is relative, so for an expected 0 it is 0 too: a dropped value must come
        // out as exactly zero.
        EXPECT_NEAR(a[3], c.expect1, c.expect1 * 1e-10) << c.threshold;
    }
}

TEST(Linalg, PinvOfInvertibleMatrixIsItsInverse)
{
    const int n = 5;
    std::vector<double> a = random_matrix(n * n, 3);
    for (int i = 0; i < n; ++i)
        a[i + i * n] += 3.0;
    std::vector<double> inv = a;
    // With threshold 0 no nonzero value is dropped, so for an invertible matrix the pseudo-inverse
    // is the ordinary inverse.
    la_pinv(n, inv.data(), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Element (i, j) of a * inv, which must be the identity; a still holds the original
            // because only the copy was inverted.
            double s = 0.0;
            for (int p = 0; p < n; ++p)
                s += a[i + p * n] * inv[p + j * n];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
        }
}

TEST(Linalg, SyevdSmallKnownMatrix)
{
    // [[2, 1], [1, 2]], then the same with garbage outside the triangle
    // that is read (rows i >= j in column-major terms).
    for (std::vector<double> a : {std::vector<double>{2.0, 1.0, 1.0, 2.0},
                                  std::vector<double>{2.0, 1.0, 99.0, 2.0}}) {
        std::vector<double> w(2);
        // Afterwards a holds the eigenvectors, one column each, in the order of the ascending
        // eigenvalues in w. The 99 stands at row 0, column 1, in the triangle that must not be
        // read.
        la_syevd(2, a.data(), w.data());
        EXPECT_NEAR(w[0], 1.0, 1e-14);
        EXPECT_NEAR(w[1], 3.0, 1e-14);
        // Eigenvector 0 is the first two values, proportional to (1, -1).
        EXPECT_NEAR(a[0] + a[1], 0.0, 1e-14);
        // An eigenvector's sign is arbitrary, so only the size of the component is compared; unit
        // length makes it sqrt(1/2).
        EXPECT_NEAR(std::fabs(a[0]), std::sqrt(0.5), 1e-14);
        EXPECT_NEAR(a[2] - a[3], 0.0, 1e-14);
    }
}

TEST(Linalg, SygvdIdentityMatchesSyevdAndKeepsB)
{
    const int n = 6;
    // The loop below copies the lower triangle onto the upper, which makes the random matrix
    // symmetric.
    std::vector<double> a = random_matrix(n * n, 7);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            a[j + i * n] = a[i + j * n];
    // With B the identity, A x = w B x is the ordinary eigenproblem, so both solvers must agree.
    std::vector<double> b(n * n, 0.0);
    for (int i = 0; i < n; ++i)
        b[i + i * n] = 1.0;
    const std::vector<double> b0 = b;
    std::vector<double> a1 = a, w1(n), w2(n);
    la_syevd(n, a1.data(), w1.data());
    la_sygvd(n, a.data(), b.data(), w2.data());
    // LAPACK's own dsygvd leaves the Cholesky factor in B. Callers of the wrapper get B back
    // unchanged, so the comparison is exact.
    EXPECT_EQ(b, b0);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(w1[i], w2[i], 1e-13);
    for (int k = 0; k < n; ++k) {
        // Same vectors up to sign.
        const double sign = (a1[k * n] * a[k * n] < 0) ? -1.0 : 1.0;
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(a1[i + k * n], sign * a[i + k * n], 1e-12);
    }
}

TEST(Linalg, SygvdGeneralMetric)
{
    const int n = 5;
    std::vector<double> a = random_matrix(n * n, 11), m = random_matrix(n * n, 12);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            a[j + i * n] = a[i + j * n];
    // B = M^T M + n I, positive definite.
    std::vector<double> b(n * n, 0.0);
    // M^T M has no negative eigenvalue, so adding n = 5 to the diagonal puts the eigenvalues of B
    // at 5 or more.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            for (int p = 0; p < n; ++p)
                b[i + j * n] += m[p + i * n] * m[p + j * n];
            if (i == j)
                b[i + j * n] += n;
        }
    // The call replaces a by the eigenvectors, and the residual check below still needs the
    // original matrix.
    const std::vector<double> a0 = a, b0 = b;
    std::vector<double> w(n);
    la_sygvd(n, a.data(), b.data(), w.data());
    EXPECT_EQ(b, b0);
    for (int k = 1; k < n; ++k)
        EXPECT_LE(w[k - 1], w[k]);
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
            // x_k^T B x_l: the vectors are orthonormal in the metric B, not in the plain dot
            // product.
            double xbx = 0.0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    xbx += a[i + k * n] * b0[i + j * n] * a[j + l * n];
            EXPECT_NEAR(xbx, k == l ? 1.0 : 0.0, 1e-12);
        }
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) {
            // Row i of A x and of B x for vector k. Orthonormality alone would not show that the
            // vectors solve the problem; A x = w B x does.
            double ax = 0.0, bx = 0.0;
            for (int j = 0; j < n; ++j) {
                ax += a0[i + j * n] * a[j + k * n];
                bx += b0[i + j * n] * a[j + k * n];
            }
            EXPECT_NEAR(ax, w[k] * bx, 1e-12);
        }
}

TEST_F(LinalgDeath, SygvdRefusesIndefiniteMetric)
{
    std::vector<double> a = {1.0, 0.0, 0.0, 1.0};
    // The first leading minor is 1 and passes; the second is 1 * -1 = -1, so the factorisation of
    // B stops there.
    std::vector<double> b = {1.0, 0.0, 0.0, -1.0};
    std::vector<double> w(2);
    EXPECT_EXIT(la_sygvd(2, a.data(), b.data(), w.data()), ::testing::ExitedWithCode(1),
                "error: sygvd 4");  // info n + 2: minor 2 of B
}

TEST(Linalg, GesvSolvesAndReturnsInfo)
{
    std::vector<double> a = {4.0, 1.0, 2.0, 3.0};  // [[4,2],[1,3]]
    // 4 x + 2 y = 8 and x + 3 y = 7 give x = 1, y = 2, which the call writes over b.
    std::vector<double> b = {8.0, 7.0};
    std::vector<int> ipiv(2);
    EXPECT_EQ(la_gesv(2, 1, a.data(), 2, ipiv.data(), b.data(), 2), 0);
    EXPECT_NEAR(b[0], 1.0, 1e-14);
    EXPECT_NEAR(b[1], 2.0, 1e-14);
    // Eliminating the first column leaves 1 - 1 = 0 as the second pivot. That is returned as a
    // positive info, not as a fatal error, so the caller has to check it.
    std::vector<double> singular = {1.0, 1.0, 1.0, 1.0};
    b = {1.0, 1.0};
    EXPECT_GT(la_gesv(2, 1, singular.data(), 2, ipiv.data(), b.data(), 2), 0);
}

TEST(Linalg, GemvMatchesLoop)
{
    const int m = 7, n = 5;
    const std::vector<double> a = random_matrix(m * n, 21), x = random_matrix(m, 22);
    // expect starts as a copy of y because beta = 0.5 mixes the old y into the result.
    std::vector<double> y = random_matrix(n, 23), expect = y;
    for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int i = 0; i < m; ++i)
            s += a[i + j * m] * x[i];
        expect[j] = 2.0 * s + 0.5 * expect[j];
    }
    // With 'T' the lengths swap: x has m = 7 elements and y has n = 5.
    la_gemv('T', m, n, 2.0, a.data(), m, x.data(), 1, 0.5, y.data(), 1);
    for (int j = 0; j < n; ++j)
        EXPECT_NEAR(y[j], expect[j], 1e-13);
}

TEST(Linalg, GemmSerialAgreesWithDgemm)
{
    work_area work;
    // Besides small shapes, each of m, n and k is large in at least one case: 600, 14000 and 700.
    struct { int m, n, k; } shapes[] = {
        {1, 1, 1}, {3, 5, 7}, {8, 6, 4}, {17, 13, 29}, {64, 1, 300},
        {600, 7, 5}, {9, 11, 700}, {3, 14000, 3},
    };
    // 'C' means transpose, as the matrices are real, and 'R' is taken like 'N'. The reference
    // la_gemm below is given only 'N' or 'T'.
    const char flags[] = {'N', 'T', 'n', 't', 'R', 'C'};
    struct { double alpha, beta; } scalars[] = {{1.0, 0.0}, {1.0, 1.0}, {-0.7, 0.3}, {2.0, -1.0}};
    unsigned seed = 100;
    for (const auto& s : shapes)
        for (char ta : flags)
            for (char tb : flags) {
                const bool at = (ta == 'T' || ta == 't' || ta == 'C');
                const bool bt = (tb == 'T' || tb == 't' || tb == 'C');
                // Skip the costliest shape for the lower-case and R/C
                // spellings; they share the code path of N and T.
                if (s.n == 14000 && !(ta == 'N' || ta == 'T') && !(tb == 'N' || tb == 'T'))
                    continue;
                // Each leading dimension exceeds its minimum, so code that confuses it with the
                // row count reads or writes the wrong elements.
                const int lda = (at ? s.k : s.m) + 2, ldb = (bt ? s.n : s.k) + 1, ldc = s.m + 3;
                const auto a = random_matrix(std::size_t(lda) * (at ? s.m : s.k), seed++);
                const auto b = random_matrix(std::size_t(ldb) * (bt ? s.k : s.n), seed++);
                const auto c0 = random_matrix(std::size_t(ldc) * s.n, seed++);
                for (const auto& sc : scalars) {
                    std::vector<double> c1 = c0, c2 = c0;
                    const char ra = at ? 'T' : 'N', rb = bt ? 'T' : 'N';
                    la_gemm(ra, rb, s.m, s.n, s.k, sc.alpha, a.data(), lda, b.data(), ldb,
                            sc.beta, c1.data(), ldc);
                    la_gemm_serial(ta, tb, s.m, s.n, s.k, sc.alpha, a.data(), lda, b.data(),
                                   ldb, sc.beta, c2.data(), ldc, work.data());
                    double worst = 0.0;
                    // The whole buffers are compared, padding rows included. Both start from c0,
                    // so a write to the padding by just one product shows up.
                    for (std::size_t i = 0; i < c1.size(); ++i)
                        worst = std::max(worst, std::fabs(c1[i] - c2[i]));
                    // An element is a sum of k products, so the allowed error grows with k: about
                    // 7e-10 for k = 700.
                    ASSERT_LE(worst, 1e-12 * (1 + s.k))
                        << ta << tb << " " << s.m << "x" << s.n << "x" << s.k;
                }
            }
}

TEST(Linalg, GemmSerialEdgeCases)
{
    work_area work;
    const std::vector<double> a = {1.0, 2.0, 3.0, 4.0};
    const double nan = std::nan("");
    // m = 0 and n = 0 leave C alone even with beta 0.
    std::vector<double> c = {5.0, 6.0, 7.0, 8.0};
    // The leading dimensions of 1 are the smallest that BLAS accepts, even where the row count is
    // 0.
    la_gemm_serial('N', 'N', 0, 2, 2, 1.0, a.data(), 1, a.data(), 2, 0.0, c.data(), 1, work.data());
    la_gemm_serial('N', 'N', 2, 0, 2, 1.0, a.data(), 2, a.data(), 2, 0.0, c.data(), 2, work.data());
    EXPECT_EQ(c, (std::vector<double>{5.0, 6.0, 7.0, 8.0}));
    // k = 0 or alpha = 0 only scales C; beta 0 clears even NaN.
    c = {nan, 1.0, 2.0, 3.0};
    // Clearing has to store zeros: multiplying by beta would keep the NaN, since 0 * NaN is NaN.
    la_gemm_serial('N', 'N', 2, 2, 0, 1.0, a.data(), 2, a.data(), 1, 0.0, c.data(), 2, work.data());
    EXPECT_EQ(c, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
    c = {1.0, 2.0, 3.0, 4.0};
    la_gemm_serial('T', 'N', 2, 2, 2, 0.0, a.data(), 2, a.data(), 2, 2.0, c.data(), 2, work.data());
    EXPECT_EQ(c, (std::vector<double>{2.0, 4.0, 6.0, 8.0}));
}

TEST(Linalg, GemmSerialIsThreadSafe)
{
    const int m = 40, n = 30, k = 50, threads = 4;
    const auto a = random_matrix(m * k, 1), b = random_matrix(k * n, 2);
    std::vector<double> ref(m * n, 0.0);
    la_gemm('N', 'N', m, n, k, 1.0, a.data(), m, b.data(), k, 0.0, ref.data(), m);
    // Output and work area belong to the iteration t, so no two threads write the same memory; a
    // and b are shared but only read.
    std::vector<std::vector<double>> out(threads, std::vector<double>(m * n));
    std::vector<work_area> work(threads);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int t = 0; t < threads; ++t)
        for (int rep = 0; rep < 20; ++rep)
            la_gemm_serial('N', 'N', m, n, k, 1.0, a.data(), m, b.data(), k, 0.0,
                           out[t].data(), m, work[t].data());
    // Checked after the region because a failing ASSERT returns from the function, which is not
    // allowed inside a parallel region.
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < m * n; ++i)
            ASSERT_NEAR(out[t][i], ref[i], 1e-12);
}

TEST_F(LinalgDeath, GemmSerialArgumentCodes)
{
    work_area work;
    std::vector<double> buf(64, 1.0);
    double* p = buf.data();
    // The code is the position of the bad argument in dgemm's list: transa 1, transb 2, m 3, n 4,
    // k 5, lda 8, ldb 10, ldc 13. With several bad arguments the lowest position is reported, as
    // the second case shows.
    struct { char ta, tb; int m, n, k, lda, ldb, ldc, code; } cases[] = {
        {'N', 'N', 4, 2, 2, 3, 2, 4, 8},    // lda < m
        {'X', 'N', 4, 2, 2, 4, 2, 1, 1},    // bad transa wins over small ldc
        {'N', 'Q', 2, 2, 2, 2, 2, 2, 2},
        {'N', 'N', -1, 2, 2, 2, 2, 2, 3},
        {'N', 'N', 2, -1, 2, 2, 2, 2, 4},
        {'N', 'N', 2, 2, -1, 2, 2, 2, 5},
        {'T', 'N', 2, 2, 3, 2, 3, 2, 8},    // 'T': lda < k
        {'N', 'N', 2, 2, 3, 2, 2, 2, 10},   // ldb < k
        {'N', 'T', 2, 3, 2, 2, 2, 2, 10},   // 'T': ldb < n
        {'N', 'N', 3, 2, 2, 3, 2, 2, 13},
    };
    for (const auto& c : cases) {
        // Anchored at both ends, so further text on standard error, before or after the line,
        // fails the test too.
        const std::string expect = "^error: dgemm info " + std::to_string(c.code) + "\n$";
        EXPECT_EXIT(la_gemm_serial(c.ta, c.tb, c.m, c.n, c.k, 1.0, p, c.lda, p, c.ldb, 0.0, p,
                                   c.ldc, work.data()),
                    ::testing::ExitedWithCode(1), expect)
            << "code " << c.code;
    }
}

TEST(Linalg, VectorLoops)
{
    // The lengths lie on both sides of 8 and 16, so full blocks, remainders and their mixture all
    // occur; 0 gives empty vectors and a sum of 0.
    for (std::int64_t n : {0, 1, 7, 8, 15, 16, 17, 40}) {
        const auto x = random_matrix(std::size_t(n), 31), y0 = random_matrix(std::size_t(n), 32);
        double expect = 0.0;
        for (std::int64_t i = 0; i < n; ++i)
            expect += x[i] * y0[i];
        EXPECT_NEAR(la_dot(n, x.data(), y0.data()), expect, 1e-14) << n;
        std::vector<double> y = y0;
        la_axpy(n, x.data(), y.data(), -1.5);
        for (std::int64_t i = 0; i < n; ++i)
            EXPECT_NEAR(y[i], y0[i] - 1.5 * x[i], 1e-15);
        std::vector<double> z = x;
        la_scal(n, z.data(), 3.0);
        for (std::int64_t i = 0; i < n; ++i)
            EXPECT_DOUBLE_EQ(z[i], 3.0 * x[i]);
    }
    // Seventeen ones: the block of 16 and the single remaining product.
    std::vector<double> ones(17, 1.0);
    // Small whole numbers add without rounding, so the result must be exact, and a skipped or
    // repeated element changes it by a whole 1.
    EXPECT_EQ(la_dot(17, ones.data(), ones.data()), 17.0);
}

// Threads of this process, from /proc.
int process_threads()
{
    // Linux keeps one directory per thread here, the main thread's included, so idle pool threads
    // count as well.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        n += entry.is_directory();
    return n;
}

// The team size of a parallel region opened now.
int team_size()
{
    int team = 0;
#pragma omp parallel
#pragma omp single
    // One thread writes the shared variable, and the region's closing barrier finishes the write
    // before it is returned.
    team = omp_get_num_threads();
    return team;
}

// Every parallel region runs the thread count the run set, also above the
// BLAS library's own maximum of threads and after BLAS and LAPACK calls made
// outside a region; the BLAS adds no pool of threads of its own.
TEST(Linalg, BlasCallsKeepTheThreadCount)
{
    // Put back at the end, since tests that run later in this process would otherwise inherit 100
    // threads.
    const int saved = omp_get_max_threads();
    const int threads = 100;
    omp_set_num_threads(threads);
    la_set_threads(threads);
    const int n = 300;
    const std::vector<double> a = random_matrix(std::size_t(n) * n, 3), b = random_matrix(std::size_t(n) * n, 4);
    std::vector<double> sym(std::size_t(n) * n), metric(std::size_t(n) * n, 0.0), w(n), c(std::size_t(n) * n), y(n);
    // sym is a plus its transpose, hence symmetric, and metric is twice the identity, hence
    // positive definite, so both eigensolvers get valid input.
    for (int i = 0; i < n; ++i) {
        metric[std::size_t(i) * n + i] = 2.0;
        for (int j = 0; j < n; ++j)
            sym[std::size_t(i) * n + j] = a[std::size_t(i) * n + j] + a[std::size_t(j) * n + i];
    }
    // The lambdas work on the vectors above by reference. The eigensolvers overwrite c, so each of
    // those calls first fills it from sym again.
    struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"gemm", [&] { la_gemm('N', 'N', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n); }},
        {"gemv", [&] { la_gemv('N', n, n, 1.0, a.data(), n, b.data(), 1, 0.0, y.data(), 1); }},
        {"syevd", [&] { c = sym; la_syevd(n, c.data(), w.data()); }},
        {"sygvd", [&] { c = sym; la_sygvd(n, c.data(), metric.data(), w.data()); }},
    };
    for (const auto& call : calls) {
        call.call();
        EXPECT_EQ(omp_get_max_threads(), threads) << call.name;
        // The line before reads only the setting; this one opens a region and counts the threads
        // it really gets.
        EXPECT_EQ(team_size(), threads) << call.name;
        // team_size has just filled OpenMP's pool, so a count above 100 would mean threads from
        // somewhere else.
        EXPECT_LE(process_threads(), threads) << call.name;
    }
    omp_set_num_threads(saved);
}

// Calls from inside parallel regions, as a per-thread tool may make them,
// run one at a time and give the results of calls made alone.
TEST(Linalg, BlasCallsFromParallelRegions)
{
    const int n = 160, rounds = 24;
    const std::vector<double> a = random_matrix(std::size_t(n) * n, 5), b = random_matrix(std::size_t(n) * n, 6);
    std::vector<double> ref(std::size_t(n) * n);
    // The reference is computed outside any region; the calls below must reproduce it bit for bit,
    // as they are compared with != and no tolerance.
    la_gemm('N', 'T', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, ref.data(), n);
    // The reduction gives each thread its own counter and adds them up at the end, so the count
    // needs no lock.
    int wrong = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(4) reduction(+ : wrong)
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> c(std::size_t(n) * n);
        la_gemm('N', 'T', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
        for (std::size_t i = 0; i < c.size(); ++i)
            wrong += c[i] != ref[i];
    }
    EXPECT_EQ(wrong, 0);
}

// A bad argument of the serial product is reported by the error reporter:
// the line on both streams when they are not terminals, no report of a
// library exit after it, and the line on the original standard error when
// the run's streams have failed (a full disk).
TEST(Linalg, GemmSerialArgumentErrorOnBothStreams)
{
    work_area work;
    std::vector<double> buf(64, 1.0);
    double* p = buf.data();
    for (const bool full : {false, true}) {
        // The call ends its process, so it runs in a child whose exit status and two output
        // streams are then examined.
        auto r = run_in_child([&] {
            set_error_handler(console_error_handler, nullptr);
            // Has to come before the freopen calls, which replace the standard error that the
            // message must still reach.
            keep_original_stderr();
            guard_library_exit();
            // Writes to /dev/full fail as on a full disk. Exit code 3 tells a failed set-up from
            // the expected 1.
            if (full && (!std::freopen("/dev/full", "w", stdout) ||
                         !std::freopen("/dev/full", "w", stderr)))
                _exit(3);
            // lda = 3 is less than m = 4, which is argument 8.
            la_gemm_serial('N', 'N', 4, 2, 2, 3, p, 3, p, 2, 0.0, p, 4, work.data());
        });
        EXPECT_EQ(r.status, 1) << full;
        EXPECT_EQ(r.err, "error: dgemm info 8\n") << full;
        // With standard output on /dev/full nothing can arrive there, while the line on standard
        // error is expected in both rounds.
        EXPECT_EQ(r.out, full ? "" : "error: dgemm info 8\n") << full;
    }
}
