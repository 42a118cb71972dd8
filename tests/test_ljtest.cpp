#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "io/error.h"
#include "scf/ljtest.h"
#include "support/child.h"

namespace {

struct result {
    double e;
    std::vector<double> g, h;
};

// Coordinates are given per atom and stored all x, all y, all z.
std::vector<double> layout(const std::vector<std::array<double, 3>>& atoms)
{
    const size_t n = atoms.size();
    std::vector<double> x(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            x[c * n + i] = atoms[i][c];
    return x;
}

result evaluate(const std::vector<double>& x)
{
    const int n = static_cast<int>(x.size() / 3);
    result r;
    r.g.assign(3 * n, 1.0);
    r.h.assign(9 * n * n, 1.0);
    step_record rec{};
    rec.etot = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(ljtest_energy(n, x.data(), &rec, r.g.data(), r.h.data(), nullptr, nullptr));
    r.e = rec.etot;
    return r;
}

double energy(std::vector<double> x)
{
    step_record rec{};
    ljtest_energy(static_cast<int>(x.size() / 3), x.data(), &rec, nullptr, nullptr, nullptr, nullptr);
    return rec.etot;
}

// Five atoms, every pair at least 2 bohr apart.
std::vector<double> cluster()
{
    return layout({{0, 0, 0}, {2.1, 0.3, -0.2}, {-0.4, 2.3, 0.5}, {1.0, 1.2, 2.4}, {-2.2, -0.8, 1.1}});
}

TEST(Ljtest, PairValues)
{
    const double rmin = std::pow(2.0, 1.0 / 6.0);
    result a = evaluate(layout({{0, 0, 0}, {0, 0, rmin}}));
    EXPECT_NEAR(a.e, -0.25, 1e-15);
    for (double g : a.g)
        EXPECT_NEAR(g, 0.0, 1e-13);
    result b = evaluate(layout({{0, 0, 0}, {1, 0, 0}}));
    EXPECT_NEAR(b.e, 0.0, 1e-15);
    EXPECT_NEAR(b.g[1], -6.0, 1e-13);   // x of the atom at larger x
    EXPECT_NEAR(b.g[0], 6.0, 1e-13);
    result c = evaluate(layout({{1, 2, 3}}));
    EXPECT_EQ(c.e, 0.0);
    for (double v : c.g)
        EXPECT_EQ(v, 0.0);
    for (double v : c.h)
        EXPECT_EQ(v, 0.0);
}

TEST(Ljtest, OutputsAsked)
{
    // The death test re-runs the program: OpenMP's threads do not survive fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<double> x = layout({{0, 0, 0}, {0, 0, 1.5}});
    std::vector<double> h(36, 7.0);
    EXPECT_TRUE(ljtest_energy(2, x.data(), nullptr, nullptr, h.data(), nullptr, nullptr));
    EXPECT_NE(h[0], 7.0);
    EXPECT_FALSE(ljtest_energy(2, x.data(), nullptr, nullptr, nullptr, nullptr, nullptr));
    std::vector<double> same = layout({{0, 0, 0}, {0, 0, 0}});
    step_record rec{};
    EXPECT_EXIT(ljtest_energy(2, same.data(), &rec, nullptr, nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(1), "atoms 1 and 2 are too close \\(0 bohr\\)");
}

// Atoms close enough for r^-12 or its derivatives to leave the doubles are
// named, with their distance, whichever output overflows first: NaN (inf -
// inf) or infinite energies, infinite gradients, infinite Hessians.
TEST(Ljtest, NearlyCoincidentAtomsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // r refused, and a distance (fine) at which the same output still holds.
    struct {
        double r, fine;
        bool energy, grad, hess;
        const char* message;
    } cases[] = {
        {1.9e-160, 1e-25, true, false, false, "atoms 2 and 3 are too close \\(1.9e-160 bohr\\)"},
        {1e-30, 1e-25, true, false, false, "atoms 2 and 3 are too close \\(1e-30 bohr\\)"},
        {1e-23, 1e-21, false, true, false, "atoms 2 and 3 are too close \\(1e-23 bohr\\)"},
        {1e-20, 1e-18, false, false, true, "atoms 2 and 3 are too close \\(1e-20 bohr\\)"},
    };
    for (const auto& c : cases) {
        std::vector<double> x = layout({{0, 0, 0}, {0, 2.5, 0}, {0, 2.5, c.r}});
        std::vector<double> g(9), h(81);
        step_record rec{};
        std::vector<double> fine = layout({{0, 0, 0}, {0, 2.5, 0}, {0, 2.5, c.fine}});
        EXPECT_TRUE(ljtest_energy(3, fine.data(), c.energy ? &rec : nullptr,
                                  c.grad ? g.data() : nullptr, c.hess ? h.data() : nullptr,
                                  nullptr, nullptr))
            << c.r;
        EXPECT_EXIT(ljtest_energy(3, x.data(), c.energy ? &rec : nullptr,
                                  c.grad ? g.data() : nullptr, c.hess ? h.data() : nullptr,
                                  nullptr, nullptr),
                    ::testing::ExitedWithCode(1), c.message)
            << c.r;
    }
}

TEST(Ljtest, DerivativesMatchFiniteDifferences)
{
    // Hundreds of tiny calls: a small team keeps the start-up cost of each
    // parallel region low.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(2);
    const std::vector<double> x = cluster();
    const int n3 = static_cast<int>(x.size());
    result r = evaluate(x);
    const double d = 1e-4;
    for (int k = 0; k < n3; ++k) {
        std::vector<double> p = x, m = x;
        p[k] += d;
        m[k] -= d;
        EXPECT_NEAR(r.g[k], (energy(p) - energy(m)) / (2 * d), 1e-7) << k;
        result rp = evaluate(p), rm = evaluate(m);
        for (int j = 0; j < n3; ++j)
            EXPECT_NEAR(r.h[k * n3 + j], (rp.g[j] - rm.g[j]) / (2 * d), 1e-7) << k << " " << j;
    }
    for (int k = 0; k < n3; ++k) {
        double row = 0;
        for (int j = 0; j < n3; ++j) {
            EXPECT_NEAR(r.h[k * n3 + j], r.h[j * n3 + k], 1e-12);
        }
        // Translating every atom along one axis changes nothing.
        const int n = n3 / 3;
        for (int c = 0; c < 3; ++c) {
            row = 0;
            for (int i = 0; i < n; ++i)
                row += r.h[k * n3 + c * n + i];
            EXPECT_NEAR(row, 0.0, 1e-12);
        }
    }
    omp_set_num_threads(saved);
}

TEST(Ljtest, SameNumbersOnOneAndEightThreads)
{
    std::vector<std::array<double, 3>> atoms;
    for (int i = 0; i < 40; ++i)
        atoms.push_back({2.0 * (i % 4), 2.1 * ((i / 4) % 5), 2.2 * (i / 20)});
    const std::vector<double> x = layout(atoms);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    result one = evaluate(x);
    omp_set_num_threads(8);
    result eight = evaluate(x);
    omp_set_num_threads(saved);
    EXPECT_NEAR(one.e, eight.e, 1e-12);
    for (size_t k = 0; k < one.g.size(); ++k)
        EXPECT_NEAR(one.g[k], eight.g[k], 1e-12);
    for (size_t k = 0; k < one.h.size(); ++k)
        EXPECT_NEAR(one.h[k], eight.h[k], 1e-12);
}

// The same call on the same thread count gives the same bits every time,
// and one thread's bits are those of the plain loop over the pairs in
// order (i, then j < i), the sums as they were before the threads' shares
// were summed in a fixed order.
TEST(Ljtest, SameBitsOnEveryRunOfATeamSize)
{
    std::vector<std::array<double, 3>> atoms;
    for (int i = 0; i < 400; ++i)
        atoms.push_back({1.3 * (i % 8) + 0.05 * std::sin(1.7 * i),
                         1.2 * ((i / 8) % 10) + 0.05 * std::sin(2.3 * i + 1),
                         1.1 * (i / 80) + 0.05 * std::sin(3.1 * i + 2)});
    const std::vector<double> x = layout(atoms);
    const int n = static_cast<int>(atoms.size());
    const size_t n3 = 3 * static_cast<size_t>(n);
    auto same_bits = [](const result& a, const result& b) {
        return std::memcmp(&a.e, &b.e, sizeof(double)) == 0 && a.g.size() == b.g.size() &&
               std::memcmp(a.g.data(), b.g.data(), a.g.size() * sizeof(double)) == 0 &&
               a.h.size() == b.h.size() &&
               std::memcmp(a.h.data(), b.h.data(), a.h.size() * sizeof(double)) == 0;
    };

    result plain;
    plain.e = 0.0;
    plain.g.assign(n3, 0.0);
    plain.h.assign(n3 * n3, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) {
            double d[3];
            for (int c = 0; c < 3; ++c)
                d[c] = x[c * n + i] - x[c * n + j];
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double r6 = r2 * r2 * r2, r12 = r6 * r6, r8 = r2 * r6, r14 = r2 * r12;
            const double r10 = r2 * r8, r16 = r2 * r14;
            plain.e += 1.0 / r12 - 1.0 / r6;
            const double f = -12.0 / r14 + 6.0 / r8;
            const double gg = 168.0 / r16 - 48.0 / r10;
            for (int c = 0; c < 3; ++c) {
                plain.g[c * n + i] += f * d[c];
                plain.g[c * n + j] -= f * d[c];
                for (int cc = 0; cc < 3; ++cc) {
                    const double t = gg * d[c] * d[cc] + (c == cc ? f : 0.0);
                    const size_t ri = size_t(c) * n + i, rj = size_t(c) * n + j;
                    const size_t ci = size_t(cc) * n + i, cj = size_t(cc) * n + j;
                    plain.h[ri * n3 + ci] += t;
                    plain.h[rj * n3 + cj] += t;
                    plain.h[ri * n3 + cj] -= t;
                    plain.h[rj * n3 + ci] -= t;
                }
            }
        }

    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_TRUE(same_bits(evaluate(x), plain));
    for (int threads : {2, 4}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        const result first = evaluate(x);
        int differ = 0;
        for (int run = 0; run < 12; ++run)
            differ += !same_bits(evaluate(x), first);
        EXPECT_EQ(differ, 0);
        EXPECT_NEAR(first.e, plain.e, 1e-9 * std::fabs(plain.e));
    }
    omp_set_num_threads(saved);
}

// n atoms 1.2 bohr apart on a jittered cubic lattice, all x, all y, all z.
std::vector<double> jittered_lattice(int n)
{
    std::vector<std::array<double, 3>> atoms;
    for (int i = 0; i < n; ++i)
        atoms.push_back({1.2 * (i % 10) + 0.05 * std::sin(1.7 * i),
                         1.2 * ((i / 10) % 10) + 0.05 * std::sin(2.3 * i + 1),
                         1.2 * (i / 100) + 0.05 * std::sin(3.1 * i + 2)});
    return layout(atoms);
}

// Energy and gradient without a Hessian take groups of atoms as the threads
// come free and add the groups' sums in group order: the same bits on every
// run of a team size, however the groups happen to finish (sums added as
// they finish differ in their last bits from run to run). Enough atoms for
// some ten groups a thread, and the energy alone too.
TEST(Ljtest, EnergyAndGradientSameBitsOnEveryRunOfATeamSize)
{
    const std::vector<double> x = jittered_lattice(1500);
    const int n = 1500;
    const int saved = omp_get_max_threads();
    for (int threads : {2, 3, 4, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        std::vector<double> first_g(3 * size_t(n)), g(3 * size_t(n));
        step_record first{}, rec{}, alone{}, first_alone{};
        ASSERT_TRUE(ljtest_energy(n, x.data(), &first, first_g.data(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(ljtest_energy(n, x.data(), &first_alone, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(std::memcmp(&first.etot, &first_alone.etot, sizeof(double)), 0);
        int differ = 0;
        for (int run = 0; run < 30; ++run) {
            ljtest_energy(n, x.data(), &rec, g.data(), nullptr, nullptr, nullptr);
            ljtest_energy(n, x.data(), &alone, nullptr, nullptr, nullptr, nullptr);
            differ += std::memcmp(&rec.etot, &first.etot, sizeof(double)) != 0 ||
                      std::memcmp(&alone.etot, &first.etot, sizeof(double)) != 0 ||
                      std::memcmp(g.data(), first_g.data(), g.size() * sizeof(double)) != 0;
        }
        EXPECT_EQ(differ, 0);
    }
    omp_set_num_threads(saved);
}

// The data segment's size now, in KB (VmData of /proc/self/status).
long data_kb()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmData: %ld", &kb) == 1)
            break;
    if (f)
        std::fclose(f);
    return kb;
}

// The Hessian sums into one buffer of (3N)^2 a thread, allocated before the
// threads' region: under a memory limit that holds two of them beside the
// Hessian, one thread runs and four fail with the advice to run fewer.
TEST(Ljtest, HessianBuffersOfEveryThreadOfferFewerThreads)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator reports the failure itself";
#endif
    const int n = 600;
    const std::vector<double> x = jittered_lattice(n);
    const size_t buffer = 9 * size_t(n) * n;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const process_result r = run_in_child([&] {
            install_allocation_failure_handler();
            omp_set_num_threads(threads);
#pragma omp parallel
            {
            }
            std::vector<double> h(buffer, 1.0);
            rlimit data{};
            getrlimit(RLIMIT_DATA, &data);
            data.rlim_cur = (rlim_t(data_kb()) << 10) + rlim_t(2 * buffer * sizeof(double));
            setrlimit(RLIMIT_DATA, &data);
            ljtest_energy(n, x.data(), nullptr, nullptr, h.data(), nullptr, nullptr);
        });
        if (threads == 1) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            const std::string advice = ": raise them, or run fewer threads (-P)\n";
            EXPECT_EQ(r.err.rfind("error: malloc: unable to allocate memory under the memory "
                                  "limits (ulimit -d ",
                                  0),
                      0u)
                << r.err;
            ASSERT_GE(r.err.size(), advice.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - advice.size()), advice) << r.err;
        }
    }
}

}  // namespace
