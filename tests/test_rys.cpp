// Rys nodes and weights: table values against an independent long-double
// construction of the rule, the moment property, the large-x switch and the
// argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "integrals/two_electron/rys.h"
#ifndef KORVEL_SYSTEM_LIBCINT
#include "integrals/cint/rys_high_table.h"
#endif
#include "support/integral_reference.h"

namespace {

using real = long double;

// Gauss-Legendre rule on [0, 1].
void gauss_legendre(int n, std::vector<real>& t, std::vector<real>& w)
{
    t.resize(n);
    w.resize(n);
    const real pi = 3.141592653589793238462643383279502884L;
    for (int i = 0; i < n; ++i) {
        real z = std::cos(pi * (i + 0.75L) / (n + 0.5L)), dp = 0;
        for (int it = 0; it < 100; ++it) {
            real p0 = 1, p1 = z;
            for (int k = 2; k <= n; ++k) {
                const real p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (z * p1 - p0) / (z * z - 1);
            const real dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-21L)
                break;
        }
        t[i] = (1 - z) / 2;
        w[i] = 1 / ((1 - z * z) * dp * dp);
    }
}

// The n-point Rys rule at x: the weight exp(-x t^2) dt in s = t^2 is
// discretised by a 128-point Gauss-Legendre rule in t (exact far beyond the
// needed degree), its recurrence found by Stieltjes' procedure, the nodes by
// Sturm bisection of the Jacobi matrix and the weights by the Christoffel
// formula.
std::vector<real> reference_rule(int n, real x)
{
    static std::vector<real> t, gw;
    if (t.empty())
        gauss_legendre(128, t, gw);
    const int m = static_cast<int>(t.size());
    std::vector<real> s(m), om(m), p0(m, 0), p1(m, 1), alpha(n), beta(n);
    for (int j = 0; j < m; ++j) {
        s[j] = t[j] * t[j];
        om[j] = gw[j] * std::exp(-x * s[j]);
    }
    real norm_prev = 1;
    for (int k = 0; k < n; ++k) {
        real nrm = 0, sn = 0;
        for (int j = 0; j < m; ++j) {
            nrm += om[j] * p1[j] * p1[j];
            sn += om[j] * s[j] * p1[j] * p1[j];
        }
        alpha[k] = sn / nrm;
        beta[k] = k == 0 ? nrm : nrm / norm_prev;
        norm_prev = nrm;
        for (int j = 0; j < m; ++j) {
            const real p2 = (s[j] - alpha[k]) * p1[j] - (k == 0 ? 0 : beta[k]) * p0[j];
            p0[j] = p1[j];
            p1[j] = p2;
        }
    }
    auto count_below = [&](real lambda) {
        int c = 0;
        real d = 1;
        for (int i = 0; i < n; ++i) {
            d = alpha[i] - lambda - (i == 0 ? 0 : beta[i] / d);
            if (d == 0)
                d = 1e-300L;
            if (d < 0)
                ++c;
        }
        return c;
    };
    std::vector<real> out(2 * n);
    for (int i = 0; i < n; ++i) {
        real lo = 0, hi = 1;
        for (int it = 0; it < 200 && hi - lo > 1e-22L * hi; ++it) {
            const real mid = (lo + hi) / 2;
            (count_below(mid) > i ? hi : lo) = mid;
        }
        const real node = (lo + hi) / 2;
        real q0 = 0, q1 = 1 / std::sqrt(beta[0]), sum = q1 * q1;
        for (int k = 0; k + 1 < n; ++k) {
            const real q2 = ((node - alpha[k]) * q1 - (k == 0 ? 0 : std::sqrt(beta[k])) * q0) /
                            std::sqrt(beta[k + 1]);
            q0 = q1;
            q1 = q2;
            sum += q1 * q1;
        }
        out[2 * i] = node;
        out[2 * i + 1] = 1 / sum;
    }
    return out;
}

// The bundled integral library adds a private table of 12 and 13 roots;
// an installed libcint has its own.
#ifndef KORVEL_SYSTEM_LIBCINT
constexpr int max_roots = 13;
constexpr int high_intervals = rys_high_intervals;

void roots_any(int n, double* out, double x)
{
    if (n <= 11)
        rys_roots_table(n, out, x);
    else
        rys_table_eval(n, rys_high_cheb_coeffs + rys_high_cheb_offset(n), rys_high_intervals,
                       rys_high_asymptotic + rys_high_asym_offset(n), out, x);
}
#else
constexpr int max_roots = 11;
constexpr int high_intervals = 32;

void roots_any(int n, double* out, double x) { rys_roots_table(n, out, x); }
#endif

double max_rel_error(int n, double x)
{
    double out[26];
    roots_any(n, out, x);
    const std::vector<real> ref = reference_rule(n, x);
    double worst = 0;
    for (int j = 0; j < 2 * n; ++j)
        worst = std::max(worst, static_cast<double>(std::fabs((out[j] - ref[j]) / ref[j])));
    return worst;
}

TEST(RysTable, TellingValues)
{
    // Gauss-Legendre at x = 0 and the one-root rule at x = 1.
    double out[26];
    rys_roots_table(1, out, 0.0);
    EXPECT_NEAR(out[0], 1.0 / 3.0, 1e-13);
    EXPECT_NEAR(out[1], 1.0, 1e-13);
    rys_roots_table(2, out, 0.0);
    EXPECT_NEAR(out[0], 0.11558710999704795, 1e-14);
    EXPECT_NEAR(out[1], 0.6521451548625462, 1e-14);
    EXPECT_NEAR(out[2], 0.7415557471458092, 1e-14);
    EXPECT_NEAR(out[3], 0.34785484513745385, 2e-14);
    rys_roots_table(1, out, 1.0);
    EXPECT_NEAR(out[0], 0.2537041018036, 1e-13);
    EXPECT_NEAR(out[1], 0.7468241328124, 1e-13);
    rys_roots_table(3, out, 5.0);
    EXPECT_NEAR(out[1] + out[3] + out[5], 0.395712309610513, 1e-14);

    // Stored values, to the last digits the definitions fix.
    auto rel = [](double a, double b) { return std::fabs(a - b) / std::fabs(b); };
    const double asym[] = {0.5, 0.8862269254527578, 0.2752551286084111, 0.8049140900055123,
                           2.724744871391588, 0.08131283544724531};
    for (int i = 0; i < 6; ++i)
        EXPECT_LT(rel(rys_asymptotic[i], asym[i]), 2e-15) << i;
    EXPECT_LT(rel(rys_asymptotic[130], 32.59498009144084), 2e-15);
    EXPECT_LT(rel(rys_asymptotic[131], 6.167183424404054e-15), 2e-15);
    // n = 1, interval 0, weight column: c0 is row 11, c1 row 10, c11 row 0.
    EXPECT_LT(rel(rys_cheb_coeffs[11 * 2 + 1], 0.77268099561022052), 2e-16);
    EXPECT_LT(rel(rys_cheb_coeffs[10 * 2 + 1], -0.19802194533374359), 2e-16);
    EXPECT_LT(rel(rys_cheb_coeffs[0 * 2 + 1], -4.3204174356909689e-13), 1e-14);
}

TEST(RysTable, LargeArgumentSwitch)
{
    double out[26];
    rys_roots_table(1, out, 64.0);
    EXPECT_EQ(out[0], rys_asymptotic[0] / 64.0);
    EXPECT_EQ(out[1], rys_asymptotic[1] / 8.0);
    // Just below 64 the last interval serves: for 11 roots the large-x form
    // is still off there by a relative 4e-6, the fit is not.
    rys_roots_table(11, out, 63.99);
    const std::vector<real> ref = reference_rule(11, 63.99L);
    EXPECT_NEAR(out[21], static_cast<double>(ref[21]), 1.5e-12 * static_cast<double>(ref[21]));
    EXPECT_GT(std::fabs(out[21] - rys_asymptotic[131] / std::sqrt(63.99)), 1e-6 * out[21]);
    // The large-x form for every n scales the same pairs.
    for (int n = 1; n <= 11; ++n) {
        rys_roots_table(n, out, 256.0);
        for (int i = 0; i < n; ++i) {
            EXPECT_DOUBLE_EQ(out[2 * i], rys_asymptotic[n * (n - 1) + 2 * i] / 256.0);
            EXPECT_DOUBLE_EQ(out[2 * i + 1], rys_asymptotic[n * (n - 1) + 2 * i + 1] / 16.0);
        }
    }
    // A NaN argument stays inside the tables.
    rys_roots_table(11, out, std::nan(""));
    EXPECT_TRUE(std::isnan(out[0]));
    // -0.0 is not negative.
    rys_roots_table(2, out, -0.0);
    EXPECT_NEAR(out[1], 0.6521451548625462, 1e-14);
}

// Sample intervals of every n, their ends and interior points, against the
// independently computed rule.
TEST(RysTable, AgreesWithReferenceRule)
{
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    for (int n = 1; n <= max_roots; ++n) {
        const int nint = n <= 11 ? 32 : high_intervals;
        for (int k : {0, 1, 2, 7, 16, nint - 1}) {
            for (double x : {2.0 * k, 2.0 * k + 2 * frac(gen), 2.0 * k + 2 * frac(gen),
                             2.0 * k + 1.999999}) {
                EXPECT_LT(max_rel_error(n, x), n <= 11 ? 1.5e-12 : 2e-12)
                    << "n " << n << " x " << x;
            }
        }
    }
    // Beyond the switch the large-x form is accurate where the table uses it.
    for (int n = 1; n <= 5; ++n)
        EXPECT_LT(max_rel_error(n, 64.0), 1e-14) << n;
    for (int n = 12; n <= max_roots; ++n)
        EXPECT_LT(max_rel_error(n, 2.0 * high_intervals), 1e-14) << n;
}

// sum_i w_i t_i^(2k) = F_k(x) for k < 2n.
TEST(RysTable, MomentsEqualBoysFunctions)
{
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> below(0.0, 64.0), above(112.0, 400.0);
    for (int n = 1; n <= max_roots; ++n) {
        for (int trial = 0; trial < 8; ++trial) {
            const double x = trial < 6 ? below(gen) : above(gen);
            double out[26];
            roots_any(n, out, x);
            for (int k = 0; k < 2 * n; ++k) {
                real sum = 0;
                for (int i = 0; i < n; ++i)
                    sum += out[2 * i + 1] * std::pow(static_cast<real>(out[2 * i]), k);
                const real f = boys_series(k, x);
                EXPECT_LT(static_cast<double>(std::fabs(sum - f) / f), 3e-11)
                    << "n " << n << " k " << k << " x " << x;
            }
        }
    }
}

// The batched evaluation interleaves four arguments and pairs them in the
// last two columns; every argument must still get exactly the single call's
// values, whatever its position in the batch and its branch (a mix of
// Chebyshev intervals, the x = 64 switch and the large-x form).
TEST(RysTable, ManyArgumentsEqualSingleCalls)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(0.0, 80.0);
    std::vector<double> x(23);
    for (double& v : x)
        v = dist(gen);
    x[3] = 64.0;
    x[8] = 0.0;
    x[9] = 63.99;
    for (int n = 1; n <= 11; ++n)
        for (int m : {1, 4, 5, 23}) {
            std::vector<double> many(std::size_t(2 * n * m));
            rys_roots_many(n, m, x.data(), many.data());
            for (int i = 0; i < m; ++i) {
                double one[22];
                rys_roots_table(n, one, x[std::size_t(i)]);
                for (int j = 0; j < 2 * n; ++j)
                    ASSERT_EQ(many[std::size_t(2 * n * i + j)], one[j])
                        << "n " << n << " m " << m << " argument " << i << " output " << j;
            }
        }
}

TEST(RysTableDeathTest, RefusesBadArguments)
{
    double many[4 * 22];
    const double x[4] = {1.0, 2.0, -1e-300, 3.0};
    EXPECT_EXIT(rys_roots_many(2, 4, x, many), testing::ExitedWithCode(1), "negative xx value");
    EXPECT_EXIT(rys_roots_many(12, 1, x, many), testing::ExitedWithCode(1), "invalid nrys 12");

    double out[26];
    for (int n : {0, 12, -1})
        EXPECT_EXIT(rys_roots_table(n, out, 1.0), testing::ExitedWithCode(1),
                    "invalid nrys " + std::to_string(n));
    EXPECT_EXIT(rys_roots_table(3, out, -1e-300), testing::ExitedWithCode(1),
                "negative xx value");
}

}  // namespace
