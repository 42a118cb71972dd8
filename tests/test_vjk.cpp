// J/K builder: both modes against a brute-force contraction of the full
// integral tensor, mode choice, lifecycle, threads and the node split.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basis/basis.h"
#include "integrals/one_electron/cint_api.h"
#include "integrals/one_electron/eri_deriv.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk.h"
#include "io/node.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "support/child.h"
#include "support/jk_molecule.h"
#include "support/touched.h"

#ifndef KORVEL_SYSTEM_LIBCINT
#include "integrals/cint/cint_engine.h"
#endif

namespace {

constexpr int big_memory = 1 << 20;  // MB: in-core for every test molecule

// Four threads: enough to run every region in parallel without crowding
// the other test programs that run beside this one.
const int test_threads = (omp_set_num_threads(4), 4);

using molecule = jk_molecule;

molecule& water() { return jk_water(); }

// The same water in a small basis (five shells), for the checks that do
// not need many shell cases.
molecule& small_water()
{
    static molecule m({8, 1, 1}, {"sto-3g", "sto-3g", "6-31g"},
                      {0.0, 0.0, 0.1, 1.4, 0.0, -0.9, -1.6, 0.3, -0.7});
    return m;
}

molecule& lih() { return jk_lih(); }

// One s function: the whole tensor is (00|00).
molecule& hydrogen()
{
    static molecule m({1}, {"sto-3g"}, {0.0, 0.0, 0.0});
    return m;
}

std::vector<double> random_densities(int n, int nao, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> d(std::size_t(n) * nao * nao);
    for (double& x : d)
        x = u(gen);
    return d;
}

// The build's result for every set and spin, from the full tensors: the
// lower triangle of J - 0.5 nspin (exx_sr K + (exx_lr - exx_sr) Komega),
// mirrored.
std::vector<double> brute_force(int nao, int nset, int nspin, const std::vector<double>& eri,
                                const std::vector<double>& eri_lr, const xc_exchange_params& xp,
                                const std::vector<double>& dens)
{
    const std::size_t n = nao, n2 = n * n;
    auto at = [&](const std::vector<double>& t, std::size_t p, std::size_t q, std::size_t r,
                  std::size_t s) { return t[((p * n + q) * n + r) * n + s]; };
    std::vector<double> out(nset * nspin * n2);
    for (int set = 0; set < nset; ++set)
        for (int sp = 0; sp < nspin; ++sp) {
            const double* D = dens.data() + (set * nspin + sp) * n2;
            double* R = out.data() + (set * nspin + sp) * n2;
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t q = 0; q <= p; ++q) {
                    double j = 0, k = 0, klr = 0;
                    for (std::size_t r = 0; r < n; ++r)
                        for (std::size_t t = 0; t < n; ++t) {
                            double dt = 0;
                            for (int s2 = 0; s2 < nspin; ++s2)
                                dt += dens[(set * nspin + s2) * n2 + r * n + t];
                            j += at(eri, p, q, r, t) * dt;
                            k += at(eri, p, r, q, t) * D[r * n + t];
                            if (!eri_lr.empty())
                                klr += at(eri_lr, p, r, q, t) * D[r * n + t];
                        }
                    const double v =
                        j - 0.5 * nspin * (xp.exx_sr * k + (xp.exx_lr - xp.exx_sr) * klr);
                    R[p * n + q] = R[q * n + p] = v;
                }
        }
    return out;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b)
{
    double m = 0;
    for (std::size_t x = 0; x < a.size(); ++x)
        m = std::max(m, std::fabs(a[x] - b[x]));
    return m;
}

// One build of a fresh object (started, built, stopped, freed).
std::vector<double> build(molecule& m, int memory, const xc_exchange_params& xp, int nset,
                          int nspin, const std::vector<double>& dens, int nbuild = 1)
{
    vjk* v = vjk_new(memory, m.natm(), m.b, xp);
    vjk_start(v, m.element.data(), m.coords.data());
    std::vector<double> r(dens.size(), 0.0);
    for (int x = 0; x < nbuild; ++x)
        vjk_build(v, nset, nspin, m.nao(), dens.data(), r.data());
    vjk_stop(v);
    vjk_free(v);
    return r;
}

const xc_exchange_params hf{0.0, 0.0, 1.0};
const xc_exchange_params pure{0.0, 0.0, 0.0};
const xc_exchange_params rsh{0.33, 1.0, 0.19};   // short- and long-range exchange
const xc_exchange_params lr_only{0.4, 1.0, 0.0};  // long-range exchange only

struct brute_case {
    const char* name;
    molecule& (*mol)();
    xc_exchange_params xp;
    int nset, nspin;
    bool symmetric = false;  // densities equal to their transposes, as SCF and response give
};

TEST(Vjk, BothModesEqualBruteForceContraction)
{
    const brute_case cases[] = {
        {"water hf restricted", water, hf, 1, 1},
        {"water hf unrestricted", water, hf, 1, 2},
        {"water pure", water, pure, 1, 1},
        {"water range-separated unrestricted", water, rsh, 1, 2},
        {"water long-range only, two sets", water, lr_only, 2, 1},
        {"water hf, two unrestricted sets", water, hf, 2, 2},
        {"water hf, nine sets (passes of eight and one)", water, hf, 9, 1},
        {"water range-separated, six unrestricted sets", water, rsh, 6, 2},
        {"lih f shells hf, five unrestricted sets", lih, hf, 5, 2},
        {"lih f shells pure, twelve sets", lih, pure, 12, 1},
        {"water hf, nine symmetric sets", water, hf, 9, 1, true},
        {"water range-separated, six unrestricted symmetric sets", water, rsh, 6, 2, true},
        {"lih f shells hf, five unrestricted symmetric sets", lih, hf, 5, 2, true},
        {"lih f shells hf, twelve symmetric sets", lih, hf, 12, 1, true},
        {"lih f shells range-separated", lih, rsh, 1, 1},
        {"lih f shells hf unrestricted", lih, hf, 1, 2},
        {"one s function", hydrogen, hf, 1, 1},
        {"one s function unrestricted, long-range", hydrogen, rsh, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        molecule& m = c.mol();
        const int nao = m.nao();
        const auto eri = full_tensor(m, 0.0);
        const auto eri_lr =
            c.xp.omega != 0.0 ? full_tensor(m, c.xp.omega) : std::vector<double>{};
        auto dens = random_densities(c.nset * c.nspin, nao, 7u + unsigned(nao));
        if (c.symmetric)
            for (std::size_t blk = 0; blk < dens.size() / (nao * nao); ++blk)
                for (int p = 0; p < nao; ++p)
                    for (int q = 0; q < p; ++q) {
                        double* d = dens.data() + blk * nao * nao;
                        d[q * nao + p] = d[p * nao + q];
                    }
        const auto want = brute_force(nao, c.nset, c.nspin, eri, eri_lr, c.xp, dens);
        const auto incore = build(m, big_memory, c.xp, c.nset, c.nspin, dens);
        const auto direct = build(m, 0, c.xp, c.nset, c.nspin, dens);
        // The three differ only in the order of their sums: 1e-14 at most
        // in these cases.
        EXPECT_LT(max_diff(incore, want), 1e-13);
        EXPECT_LT(max_diff(direct, want), 1e-13);
        EXPECT_LT(max_diff(incore, direct), 2e-14);
        // The result is symmetric, also for non-symmetric densities.
        for (std::size_t blk = 0; blk < dens.size() / (nao * nao); ++blk)
            for (int p = 0; p < nao; ++p)
                for (int q = 0; q < p; ++q) {
                    const double* r = direct.data() + blk * nao * nao;
                    ASSERT_EQ(r[p * nao + q], r[q * nao + p]);
                    r = incore.data() + blk * nao * nao;
                    ASSERT_EQ(r[p * nao + q], r[q * nao + p]);
                }
    }
}

TEST(Vjk, PureFunctionalGivesCoulombOnly)
{
    molecule& m = water();
    const int nao = m.nao();
    const auto eri = full_tensor(m, 0.0);
    const auto dens = random_densities(2, nao, 3);
    const xc_exchange_params j_only{0.0, 0.0, 1.0};
    // With exx_sr 1 and nspin 1 the result is J - K/2; with exx 0 it is J,
    // so the difference of the two is exactly the exchange part.
    const auto want_j = brute_force(nao, 1, 2, eri, {}, pure, dens);
    const auto want_jk = brute_force(nao, 1, 2, eri, {}, j_only, dens);
    ASSERT_GT(max_diff(want_j, want_jk), 1e-3);
    for (int memory : {big_memory, 0}) {
        SCOPED_TRACE(memory);
        EXPECT_LT(max_diff(build(m, memory, pure, 1, 2, dens), want_j), 1e-10);
    }
}

TEST(Vjk, ZeroDensityLeavesResultUnchanged)
{
    molecule& m = small_water();
    const int nao = m.nao();
    const std::vector<double> zero(2 * nao * nao, 0.0);
    for (int memory : {big_memory, 0})
        for (auto xp : {hf, rsh}) {
            vjk* v = vjk_new(memory, m.natm(), m.b, xp);
            vjk_start(v, m.element.data(), m.coords.data());
            auto before = random_densities(2, nao, 11);
            auto r = before;
            vjk_build(v, 1, 2, nao, zero.data(), r.data());
            EXPECT_EQ(r, before);
            vjk_stop(v);
            vjk_free(v);
        }
}

// The direct build with a zero density computes no quartet at all: with
// the bounds of the real geometry but NaN coordinates for the integrals,
// any computed quartet would turn the result into NaN.
TEST(Vjk, ZeroDensityIsScreenedAwayInDirectBuild)
{
    molecule& m = small_water();
    const int nao = m.nao(), nshell = m.nshell();
    vjk* v = vjk_new(0, m.natm(), m.b, rsh);
    vjk_start(v, m.element.data(), m.coords.data());
    const std::vector<double> nan_coords(m.coords.size(), NAN);
    const std::vector<double> zero(2 * nao * nao, 0.0);
    std::vector<double> r(zero.size(), 1.0);
    vjk_direct_jk(m.natm(), nshell, 1, 2, m.b->shells, m.b->ao_loc, nan_coords.data(),
                  m.b->values, zero.data(), rsh, v->Q, r.data());
    EXPECT_EQ(r, std::vector<double>(zero.size(), 1.0));
    // The same with one non-zero element does compute quartets.
    auto one = zero;
    one[0] = 1.0;
    vjk_direct_jk(m.natm(), nshell, 1, 2, m.b->shells, m.b->ao_loc, nan_coords.data(),
                  m.b->values, one.data(), rsh, v->Q, r.data());
    EXPECT_TRUE(std::isnan(r[0]));
    vjk_stop(v);
    vjk_free(v);
}

TEST(Vjk, BuildsAddToTheResult)
{
    molecule& m = small_water();
    const auto dens = random_densities(1, m.nao(), 5);
    for (int memory : {big_memory, 0}) {
        SCOPED_TRACE(memory);
        const auto once = build(m, memory, rsh, 1, 1, dens, 1);
        const auto twice = build(m, memory, rsh, 1, 1, dens, 2);
        std::vector<double> doubled(once);
        for (double& x : doubled)
            x *= 2;
        EXPECT_LT(max_diff(twice, doubled), 1e-11);
    }
}

// Water with two hydrogens far away: many quartets fall below the Schwarz
// threshold and are stored as zeros.
molecule& far_water()
{
    static molecule m({8, 1, 1, 1, 1}, {"cc-pvdz", "cc-pvdz", "sto-3g", "cc-pvdz", "6-31g"},
                      {0.0, 0.0, 0.1, 1.4, 0.0, -0.9, -1.6, 0.3, -0.7, 25.0, 3.0, 1.0, -4.0,
                       30.0, 2.0});
    return m;
}

// Densities that let the screened contraction skip blocks: random everywhere,
// non-zero on one shell pair only, and one shell pair plus 1e-15 noise.
std::vector<double> skip_densities(int kind, int nspin, molecule& m, unsigned seed)
{
    const int nao = m.nao();
    auto d = random_densities(nspin, nao, seed);
    if (kind == 0)
        return d;
    const int* ao_loc = m.b->ao_loc;
    const int a = 3, b = 1;  // a d shell of oxygen and its second s shell
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int sp = 0; sp < nspin; ++sp)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q < nao; ++q) {
                const bool inside = (p >= ao_loc[a] && p < ao_loc[a + 1] && q >= ao_loc[b] &&
                                     q < ao_loc[b + 1]);
                double& x = d[(sp * nao + p) * nao + q];
                if (!inside)
                    x = kind == 2 ? 1e-15 * u(gen) : 0.0;
            }
    return d;
}

TEST(Vjk, ScreenedInCoreContractionEqualsFullContraction)
{
    molecule& m = far_water();
    const int nao = m.nao(), nshell = m.nshell();
    vjk* v = vjk_new(big_memory, m.natm(), m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    int zero_blocks = 0;
    for (int x = 0; x < nshell * nshell; ++x)
        zero_blocks += v->Q[x] * v->Q[0] < 1e-13;
    ASSERT_GT(zero_blocks, 0);
    struct weights {
        double wJ, wK;
    };
    const char* kinds[] = {"random", "one shell pair", "one shell pair and noise"};
    for (int kind = 0; kind < 3; ++kind)
        for (int nspin : {1, 2})
            for (const weights w : {weights{1.0, -0.5}, weights{0.0, -0.3}, weights{1.0, 0.0}}) {
                SCOPED_TRACE(std::string(kinds[kind]) + " nspin " + std::to_string(nspin) +
                             " wJ " + std::to_string(w.wJ));
                const auto dens = skip_densities(kind, nspin, m, 21u + unsigned(kind));
                std::vector<double> full(dens.size(), 0.0), screened(dens.size(), 0.0);
                vjk_incore_contract(1, nspin, nao, v->tensor, v->pair_map, dens.data(), w.wJ,
                                    w.wK, full.data());
                vjk_incore_contract_screened(1, nspin, nao, v->tensor, v->pair_map, dens.data(),
                                             w.wJ, w.wK, screened.data(), nshell, m.b->ao_loc,
                                             v->Q);
                double scale = 0.0;
                for (double x : full)
                    scale = std::max(scale, std::fabs(x));
                ASSERT_GT(scale, 1e-3);
                EXPECT_LT(max_diff(full, screened), kind == 2 ? 1e-12 : 1e-14 * scale);
            }
    vjk_stop(v);
    vjk_free(v);
}

// The direct build against a serial walk over every quartet i >= j, k >= l,
// (k, l) not after (i, j), that eri_screen keeps, contracted with the same
// kernels. Densities whose maxima put many quartets on either side of the
// density screen's threshold (a small density change, one large shell pair
// in tiny noise, a density of equal magnitudes) show that the build leaves
// out nothing the screen keeps, on one thread and on several.
TEST(Vjk, DirectBuildComputesEveryQuartetTheScreenKeeps)
{
    molecule& m = far_water();
    const int nao = m.nao(), nshell = m.nshell();
    const std::int64_t n2 = std::int64_t(nao) * nao;
    vjk* v = vjk_new(0, m.natm(), m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    const int* shells = m.b->shells;
    const int* ao_loc = m.b->ao_loc;
    const std::int64_t w = vjk_work_size(1, nshell, shells);
    std::vector<double> work(static_cast<std::size_t>(w));
    auto reference = [&](const std::vector<double>& D) {
        std::vector<double> Dm(static_cast<std::size_t>(nshell) * nshell), Dj(static_cast<std::size_t>(n2), 0.0),
            Dk(static_cast<std::size_t>(n2)), J(Dj), K(Dj);
        shell_pair_dm_max(1, nshell, ao_loc, D.data(), Dm.data());
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q < nao; ++q) {
                Dj[p * nao + q] = p == q ? D[p * nao + q] : D[p * nao + q] + D[q * nao + p];
                Dk[p * nao + q] = -0.5 * D[p * nao + q];
            }
        int kept = 0;
        for (int i = 0; i < nshell; ++i)
            for (int j = 0; j <= i; ++j)
                for (int k = 0; k <= i; ++k)
                    for (int l = 0; l <= (k < i ? k : j); ++l) {
                        const int quartet[4] = {i, j, k, l};
                        if (eri_screen(nshell, v->Q, Dm.data(), quartet))
                            continue;
                        ++kept;
                        std::int64_t np = 1, ns = 1;
                        for (int x = 0; x < 4; ++x) {
                            np *= shells[SHELL_NPRIM * nshell + quartet[x]];
                            ns *= shells[SHELL_NSPH * nshell + quartet[x]];
                        }
                        eri_quartet(ERI_KIND_PLAIN, quartet, m.natm(), nshell, shells,
                                    m.coords.data(), 0.0, m.b->values, work.data(),
                                    work.data() + np * ns, work.data() + w);
                        vjk_contract_j(nao, quartet, ao_loc, work.data(), Dj.data(), J.data());
                        vjk_contract_k(nao, quartet, ao_loc, work.data(), Dk.data(), K.data());
                    }
        std::vector<double> r(static_cast<std::size_t>(n2));
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q)
                r[p * nao + q] = r[q * nao + p] = J[p * nao + q] + K[p * nao + q];
        return std::make_pair(r, kept);
    };
    int total = 0;
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j)
            total += (i * (i + 1) / 2 + j) + 1;
    std::mt19937 gen(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        std::vector<double> D(static_cast<std::size_t>(n2));
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q) {
                double x = u(gen);
                if (kind == 0)
                    x *= 1e-9;
                else if (kind == 1)
                    x = p == 5 && q == 1 ? 0.7 : 1e-14 * x;
                else
                    x = x < 0 ? -1e-8 : 1e-8;
                D[p * nao + q] = D[q * nao + p] = x;
            }
        const auto [want, kept] = reference(D);
        ASSERT_GT(kept, 0);
        ASSERT_LT(kept, total);  // the density screen is at work
        double scale = 0.0;
        for (double x : want)
            scale = std::max(scale, std::fabs(x));
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            std::vector<double> got(static_cast<std::size_t>(n2), 0.0);
            vjk_direct_jk(m.natm(), nshell, 1, 1, shells, ao_loc, m.coords.data(), m.b->values,
                          D.data(), hf, v->Q, got.data());
            EXPECT_LT(max_diff(got, want), 1e-13 * scale) << threads << " threads";
        }
    }
    omp_set_num_threads(test_threads);
    vjk_stop(v);
    vjk_free(v);
}

TEST(Vjk, ThreadCountDoesNotChangeResults)
{
    molecule& m = lih();
    const auto dens = random_densities(2, m.nao(), 9);
    for (int memory : {big_memory, 0}) {
        SCOPED_TRACE(memory);
        omp_set_num_threads(1);
        const auto one = build(m, memory, rsh, 1, 2, dens);
        omp_set_num_threads(8);
        const auto eight = build(m, memory, rsh, 1, 2, dens);
        EXPECT_LT(max_diff(one, eight), 1e-12);
    }
    omp_set_num_threads(test_threads);
}

// With the same thread count every build of one density set (the SCF's)
// gives the same bits, in both modes and on both merge paths (one matrix,
// two spins): the groups of work are fixed before the build and added in
// group order, whichever thread took which group and ended first.
TEST(Vjk, RepeatedBuildsGiveTheSameBits)
{
    molecule& m = water();
    struct repeat_case {
        int nset, nspin, threads;
        xc_exchange_params xp;
    };
    const repeat_case cases[] = {{1, 1, 4, hf}, {1, 2, 4, rsh}, {1, 2, 3, hf}, {1, 1, 3, rsh}};
    for (const repeat_case& c : cases)
        for (int memory : {big_memory, 0}) {
            SCOPED_TRACE(std::to_string(c.nset) + " sets, " + std::to_string(c.nspin) +
                         " spins, " + std::to_string(c.threads) + " threads, memory " +
                         std::to_string(memory));
            // Symmetric densities, as the SCF's are.
            const int nao = m.nao();
            auto dens = random_densities(c.nset * c.nspin, nao, 17);
            for (std::size_t blk = 0; blk < dens.size() / (nao * nao); ++blk)
                for (int p = 0; p < nao; ++p)
                    for (int q = 0; q < p; ++q)
                        dens[blk * nao * nao + q * nao + p] = dens[blk * nao * nao + p * nao + q];
            omp_set_num_threads(c.threads);
            vjk* v = vjk_new(memory, m.natm(), m.b, c.xp);
            vjk_start(v, m.element.data(), m.coords.data());
            std::vector<double> first(dens.size(), 0.0);
            vjk_build(v, c.nset, c.nspin, m.nao(), dens.data(), first.data());
            for (int again = 0; again < 6; ++again) {
                std::vector<double> r(dens.size(), 0.0);
                vjk_build(v, c.nset, c.nspin, m.nao(), dens.data(), r.data());
                ASSERT_EQ(std::memcmp(r.data(), first.data(), sizeof(double) * r.size()), 0)
                    << "build " << again << ": " << max_diff(r, first);
            }
            vjk_stop(v);
            vjk_free(v);
        }
    omp_set_num_threads(test_threads);
}

// Each of two faked nodes computes its share; their sum is the one-node
// result, so the split covers every quartet (and every tensor row) once.
TEST(Vjk, TwoNodeSplitCoversEveryQuartetOnce)
{
    molecule& m = small_water();
    const int nao = m.nao();
    const auto dens = random_densities(2, nao, 13);
    for (int memory : {big_memory, 0})
        for (auto xp : {hf, rsh}) {
            SCOPED_TRACE(memory);
            const auto whole = build(m, memory, xp, 1, 2, dens);
            std::vector<double> sum(whole.size(), 0.0);
            std::int64_t rows = 0;
            for (int rank = 0; rank < 2; ++rank) {
                node_fake_for_tests(rank, 2);
                vjk* v = vjk_new(memory, m.natm(), m.b, xp);
                EXPECT_STREQ(vjk_mode_name(v), memory ? "in-core" : "direct");
                rows += v->tensor_length;
                vjk_start(v, m.element.data(), m.coords.data());
                vjk_build(v, 1, 2, nao, dens.data(), sum.data());
                vjk_stop(v);
                vjk_free(v);
            }
            node_fake_for_tests(0, 1);
            EXPECT_LT(max_diff(sum, whole), 1e-11);
            if (memory) {
                const std::int64_t pairs = std::int64_t(nao) * (nao + 1) / 2;
                EXPECT_EQ(rows, pairs * (pairs + 1) / 2);
            }
        }
}

TEST(Vjk, PairMapRowsArePackedByShellPair)
{
    molecule& m = water();
    const int nao = m.nao();
    std::vector<std::int64_t> map(nao * nao);
    const std::int64_t len = vjk_pair_map(m.nshell(), m.b->ao_loc, map.data());
    const std::int64_t pairs = std::int64_t(nao) * (nao + 1) / 2;
    EXPECT_EQ(len, pairs * (pairs + 1) / 2);
    // Every row p >= q has room for pq + 1 integrals and rows do not overlap.
    std::vector<char> used(len, 0);
    for (int p = 0; p < nao; ++p)
        for (int q = 0; q < nao; ++q) {
            const std::int64_t off = map[p * nao + q];
            if (q > p) {
                EXPECT_EQ(off, -1);
                continue;
            }
            const std::int64_t pq = std::int64_t(p) * (p + 1) / 2 + q;
            ASSERT_GE(off, 0);
            ASSERT_LE(off + pq + 1, len);
            for (std::int64_t x = off; x <= off + pq; ++x)
                ASSERT_EQ(used[x]++, 0);
        }
}

TEST(Vjk, ModeChoiceFollowsMemoryLimit)
{
    // Two waters in cc-pVDZ: 48 functions, P = 1176 pairs, 691,876 unique
    // integrals, that is 5.28 MiB for one tensor.
    static molecule m({8, 1, 1, 8, 1, 1}, {"cc-pvdz", "cc-pvdz", "cc-pvdz", "cc-pvdz", "cc-pvdz", "cc-pvdz"},
                      {0, 0, 0, 1.8, 0, 0, -0.5, 1.7, 0, 5, 0, 0, 6.8, 0, 0, 4.5, 1.7, 0});
    const std::uint64_t nao = std::uint64_t(m.nao());
    const std::uint64_t P = nao * (nao + 1) / 2;
    const std::uint64_t E = P * (P + 1) / 2;
    ASSERT_EQ(E >> 17, 5u);
    struct mode_case {
        int memory;
        double omega;
        int nodes;
        const char* mode;
        bool lr;
    } cases[] = {
        {int(E >> 17), 0.0, 1, "direct", false},
        {int(E >> 17) + 1, 0.0, 1, "in-core", false},
        {int(E >> 16), 0.3, 1, "direct", false},
        {int(E >> 16) + 1, 0.3, 1, "in-core", true},
        {int(E >> 16) + 1, -0.3, 1, "in-core", true},
        {big_memory, 1e-12, 1, "in-core", true},
        {big_memory, 0.99e-12, 1, "in-core", false},
        {0, 0.0, 1, "direct", false},
        {0, 0.3, 1, "direct", false},
        {-5, 0.0, 1, "direct", false},
        {big_memory, NAN, 1, "direct", false},
        // Two nodes: the even share of each is half the integrals.
        {int((E / 2) >> 17), 0.0, 2, "direct", false},
        {int((E / 2) >> 17) + 1, 0.0, 2, "in-core", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.memory) + " MB, omega " + std::to_string(c.omega));
        node_fake_for_tests(0, c.nodes);
        vjk* v = vjk_new(c.memory, m.natm(), m.b, {c.omega, 1.0, 0.2});
        node_fake_for_tests(0, 1);
        EXPECT_STREQ(vjk_mode_name(v), c.mode);
        EXPECT_EQ(v->tensor_lr != nullptr, c.lr);
        EXPECT_EQ(v->pair_map != nullptr, std::string(c.mode) == "in-core");
        vjk_free(v);
    }
}

// At omega exactly 1e-12 the memory test gives the second tensor, but the
// quartet driver computes no attenuation there: the long-range term must be
// left out in both modes alike.
TEST(Vjk, OmegaAtThresholdAgreesBetweenModes)
{
    molecule& m = small_water();
    const auto dens = random_densities(1, m.nao(), 17);
    const xc_exchange_params xp{1e-12, 1.0, 0.25};
    const auto incore = build(m, big_memory, xp, 1, 1, dens);
    const auto direct = build(m, 0, xp, 1, 1, dens);
    EXPECT_LT(max_diff(incore, direct), 1e-11);
}

TEST(Vjk, RestartUsesNewCoordinates)
{
    molecule& m = small_water();
    const int nao = m.nao();
    const auto dens = random_densities(1, nao, 19);
    std::vector<double> moved = m.coords;
    moved[0] += 0.3;  // x of the oxygen
    moved[2 * m.natm() + 1] -= 0.2;
    for (int memory : {big_memory, 0}) {
        SCOPED_TRACE(memory);
        vjk* v = vjk_new(memory, m.natm(), m.b, hf);
        vjk_start(v, m.element.data(), m.coords.data());
        vjk_stop(v);
        vjk_start(v, m.element.data(), moved.data());
        std::vector<double> r(nao * nao, 0.0);
        vjk_build(v, 1, 1, nao, dens.data(), r.data());
        vjk_stop(v);
        vjk_free(v);

        std::vector<double> saved = m.coords;
        m.coords = moved;
        const auto want = brute_force(nao, 1, 1, full_tensor(m, 0.0), {}, hf, dens);
        m.coords = saved;
        EXPECT_LT(max_diff(r, want), 1e-10);
    }
}

class VjkDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VjkDeath, LifecycleMisuseIsFatal)
{
    molecule& m = hydrogen();
    std::vector<double> d(1, 1.0), r(1, 0.0);
    for (int memory : {big_memory, 0}) {
        EXPECT_EXIT(
            {
                vjk* v = vjk_new(memory, m.natm(), m.b, hf);
                vjk_build(v, 1, 1, 1, d.data(), r.data());
            },
            ::testing::ExitedWithCode(1), "^error: vjk not started\n$");
        EXPECT_EXIT(
            {
                vjk* v = vjk_new(memory, m.natm(), m.b, hf);
                vjk_stop(v);
            },
            ::testing::ExitedWithCode(1), "^error: vjk not started\n$");
        EXPECT_EXIT(
            {
                vjk* v = vjk_new(memory, m.natm(), m.b, hf);
                vjk_start(v, m.element.data(), m.coords.data());
                vjk_stop(v);
                vjk_build(v, 1, 1, 1, d.data(), r.data());
            },
            ::testing::ExitedWithCode(1), "^error: vjk not started\n$");
        EXPECT_EXIT(
            {
                vjk* v = vjk_new(memory, m.natm(), m.b, hf);
                vjk_start(v, m.element.data(), m.coords.data());
                vjk_start(v, m.element.data(), m.coords.data());
            },
            ::testing::ExitedWithCode(1), "^error: vjk already started\n$");
    }
    vjk_free(nullptr);
}

}  // namespace

// The memory a job's integrals take on one node: the work areas of every
// thread counted by the pages their quartets touch, and the verdict of the
// check against the limit.

// For every quartet of a molecule's basis in the drivers' layout (the output
// block in front of a vjk_work_size area, the quartet driver behind it), the
// pages it touches lie within what vjk_work_bytes counts for one thread, and
// the count is no more than a page beyond the quartet that touches most.
TEST(VjkMemory, WorkBytesBoundThePagesEveryQuartetTouches)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE) / sizeof(double);
    for (molecule* m : {&water(), &lih()})
        for (const int ncomp : {1, 3}) {
            const int nshell = m->nshell();
            const int* shells = m->b->shells;
            const int kind = ncomp == 3 ? ERI_KIND_NABLA1 : ERI_KIND_PLAIN;
            const std::int64_t size = vjk_work_size(ncomp, nshell, shells);
            const std::uint64_t counted = vjk_work_bytes(ncomp, nshell, shells, 1);
            EXPECT_EQ(vjk_work_bytes(ncomp, nshell, shells, 7), 7 * counted);
            std::int64_t most = 0;
            for (int i = 0; i < nshell; ++i)
                for (int j = 0; j < nshell; ++j)
                    for (int k = 0; k < nshell; ++k)
                        for (int l = 0; l < nshell; ++l) {
                            const int q[4] = {i, j, k, l};
                            std::int64_t np = ncomp, ns = 1;
                            for (const int s : q) {
                                np *= shells[SHELL_NPRIM * nshell + s];
                                ns *= shells[SHELL_NSPH * nshell + s];
                            }
                            const std::int64_t front = np * ns;
                            const std::int64_t touched = touched_reach(size, [&](double* work) {
                                eri_quartet(kind, q, m->natm(), nshell, shells, m->coords.data(),
                                            0.0, m->b->values, work, work + front, work + size);
                            });
                            ASSERT_GT(touched, 0);
                            most = std::max(most, touched);
                        }
            EXPECT_LE(std::uint64_t(most) * sizeof(double), counted) << "ncomp " << ncomp;
            EXPECT_LE(counted, std::uint64_t(most + page) * sizeof(double)) << "ncomp " << ncomp;
        }
}

// Tellurium and iodine in dzp have shells of the same sizes, and a Te-I
// pair of the 6-primitive d shells, taken the other way round by the
// quartet driver, puts the gradient's derivative on the second shell and
// the quartet on the generic path: the largest area of the gradient, twice
// what the other quartets touch. Over the quartets of TeI2 (one shell of
// each size on each atom: the others touch the same), the count covers
// what each may write, and the quartet that may write most touches no more
// than the count and within a page of it.
TEST(VjkMemory, WorkBytesCoverPairsOfElementsWithTheSameShells)
{
    const double r = 5.1, half = 50.0 * 3.141592653589793 / 180.0;
    molecule tei2({52, 53, 53}, {"dzp", "dzp", "dzp"},
                  {0.0, 0.0, 0.0, r * std::sin(half), 0.0, r * std::cos(half),
                   -r * std::sin(half), 0.0, r * std::cos(half)});
    const int nshell = tei2.nshell();
    const int* shells = tei2.b->shells;
    auto column = [&](int c, int s) { return shells[c * nshell + s]; };
    std::vector<int> chosen;
    for (int s = 0; s < nshell; ++s)
        if (std::none_of(chosen.begin(), chosen.end(), [&](int t) {
                for (const int c : {SHELL_ATOM, SHELL_L, SHELL_NPRIM, SHELL_NCTR})
                    if (column(c, s) != column(c, t))
                        return false;
                return true;
            }))
            chosen.push_back(s);
    const std::int64_t page = sysconf(_SC_PAGESIZE) / sizeof(double);
    for (const int ncomp : {1, 3}) {
        const int kind = ncomp == 3 ? ERI_KIND_NABLA1 : ERI_KIND_PLAIN;
        const std::int64_t size = vjk_work_size(ncomp, nshell, shells);
        const std::uint64_t counted = vjk_work_bytes(ncomp, nshell, shells, 1);
        std::int64_t most = 0;
        std::array<int, 4> widest{};
        for (const int i : chosen)
            for (const int j : chosen)
                for (const int k : chosen)
                    for (const int l : chosen) {
                        const int q[4] = {i, j, k, l};
                        std::int64_t front = ncomp;
                        for (const int s : q)
                            front *= column(SHELL_NPRIM, s) * column(SHELL_NSPH, s);
                        const std::int64_t reach =
                            front + eri_quartet_work_reach(kind, q, nshell, shells, size - front);
                        if (reach > most) {
                            most = reach;
                            widest = {i, j, k, l};
                        }
                    }
        EXPECT_LE(std::uint64_t(most) * sizeof(double), counted) << "ncomp " << ncomp;
        std::int64_t front = ncomp;
        for (const int s : widest)
            front *= column(SHELL_NPRIM, s) * column(SHELL_NSPH, s);
        const std::int64_t touched = touched_reach(size, [&](double* work) {
            eri_quartet(kind, widest.data(), tei2.natm(), nshell, shells, tei2.coords.data(), 0.0,
                        tei2.b->values, work, work + front, work + size);
        });
        EXPECT_LE(std::uint64_t(touched) * sizeof(double), counted) << "ncomp " << ncomp;
        EXPECT_LE(counted, std::uint64_t(touched + page) * sizeof(double)) << "ncomp " << ncomp;
    }
}

#ifndef KORVEL_SYSTEM_LIBCINT
// The bundled integral library keeps its scratch in each thread from call to
// call. On a fresh thread that has computed every integral of a job's
// derivative order (the Schwarz bounds of each order, and for the Hessian
// its second-derivative integrals of every quartet), what the thread holds
// lies within the count, and the count is less than twice that.
TEST(VjkMemory, LibraryScratchCountCoversWhatAThreadKeeps)
{
    for (molecule* m : {&water(), &lih()})
        for (int order = 0; order <= 2; ++order) {
            const int nshell = m->nshell();
            const int* shells = m->b->shells;
            const std::uint64_t counted = cint_thread_scratch_bytes(order, nshell, shells);
            std::uint64_t held = 0;
            std::thread fresh([&] {
                omp_set_num_threads(1);
                std::vector<double> Q(std::size_t(nshell) * nshell);
                const int* element = m->element.data();
                const double* coords = m->coords.data();
                schwarz_q(m->natm(), nshell, element, coords, shells, m->b->ao_loc, m->b->values,
                          Q.data());
                if (order >= 1)
                    schwarz_q_ip1ip2(m->natm(), nshell, element, coords, shells, m->b->ao_loc,
                                     m->b->values, Q.data());
                if (order >= 2) {
                    schwarz_q_ipvip1ipvip2(m->natm(), nshell, element, coords, shells,
                                           m->b->ao_loc, m->b->values, Q.data());
                    std::int64_t most = 0;
                    for (int s = 0; s < nshell; ++s)
                        most = std::max<std::int64_t>(most, m->b->ao_loc[s + 1] - m->b->ao_loc[s]);
                    std::vector<double> out(std::size_t(9 * most * most * most * most));
                    for (const int kind : {ERI_KIND_IP1IP2, ERI_KIND_IPVIP1}) {
                        eri_deriv_context* c = eri_deriv_context_new(
                            kind, m->natm(), nshell, element, coords, shells, m->b->values);
                        for (int i = 0; i < nshell; ++i)
                            for (int j = 0; j < nshell; ++j)
                                for (int k = 0; k < nshell; ++k)
                                    for (int l = 0; l < nshell; ++l) {
                                        const int q[4] = {i, j, k, l};
                                        eri_deriv_context_eval(c, q, out.data());
                                    }
                        eri_deriv_context_free(c);
                    }
                }
                held = cint_thread_scratch_held();
            });
            fresh.join();
            EXPECT_GT(held, 0u) << "order " << order;
            EXPECT_LE(held, counted) << "order " << order;
            EXPECT_LT(counted, 2 * held) << "order " << order;
        }
}
#endif

namespace {

// The verdict of vjk_check_memory in a child: the memory limit it hands to
// vjk_new, or the message that ends the run.
struct memory_verdict {
    int mode_mb;
    std::string message;  // empty: accepted
};

memory_verdict check_in_child(const molecule& m, int memory_mb, int limit_mb, int threads,
                              int ncomp, std::uint64_t in_core_bytes = 0,
                              std::uint64_t direct_bytes = 0)
{
    const xc_exchange_params hf{0.0, 0.0, 1.0};
    const process_result r = run_in_child([&] {
        std::printf("%d", vjk_check_memory(memory_mb, limit_mb, threads, ncomp, m.natm(), m.b, hf,
                                           in_core_bytes, direct_bytes));
    });
    if (r.status == 0)
        return {std::atoi(r.out.c_str()), ""};
    return {-1, r.err};
}

molecule& caesium()
{
    static molecule m({55}, {"ccpvqzdk"}, {0, 0, 0});
    return m;
}

}  // namespace

// A caesium atom in cc-pVQZ-DK: d shells of 21 primitives make the work
// areas take gigabytes per thread (about 1.9 GB for the energy and 5.5 GB
// for the gradient where the generated kernels serve); the in-core tensor
// takes 73 MB. Each thread's work area and buffers count in whole MB,
// rounded up, beside it; each mode with its own buffers. The tensor is kept
// only where it fits beside the in-core mode's threads; direct integrals
// are the fallback, and a refusal names the least limit that runs, how it
// is made up and, where the limit allows in-core integrals, what they add
// beyond it, or, where they take less than the direct mode's buffers (the
// response sets of a Hessian), the in-core need itself. The limits are set
// around what the count gives, so that the cases hold whichever kernels the
// build has.
TEST(VjkMemory, CheckFallsBackToDirectAndRefusesWhatDirectCannotFit)
{
    const molecule& cs = caesium();
    auto mb = [](std::uint64_t bytes) { return int((bytes + (1u << 20) - 1) >> 20); };
    const int energy = mb(vjk_work_bytes(1, cs.nshell(), cs.b->shells, 1));
    const int gradient = mb(vjk_work_bytes(3, cs.nshell(), cs.b->shells, 1));
    ASSERT_GT(energy, 1000);
    ASSERT_GT(gradient, 2 * energy);
    constexpr int stored = 73;
    // The tensor of the unique integrals and its pair map, in bytes.
    const std::uint64_t pairs = std::uint64_t(cs.nao()) * (cs.nao() + 1) / 2;
    const std::uint64_t tensor_bytes =
        (pairs * (pairs + 1) / 2 + std::uint64_t(cs.nao()) * cs.nao()) * sizeof(double);
    ASSERT_EQ(mb(tensor_bytes), stored);
    // One thread's MB: its work area and bytes of buffers beside it.
    auto thread_mb = [&](int ncomp, std::uint64_t buffers) {
        return mb(vjk_work_bytes(ncomp, cs.nshell(), cs.b->shells, 1) + buffers);
    };
    // The least limits that run direct and in-core.
    auto direct_need = [&](int threads, int ncomp, std::uint64_t buffers = 0) {
        return threads * thread_mb(ncomp, buffers);
    };
    auto in_core_need = [&](int threads, int ncomp, std::uint64_t buffers = 0) {
        return threads * thread_mb(ncomp, buffers) + stored;
    };
    // in_core: the limit allows in-core integrals (a positive -M).
    auto refusal = [&](int threads, int ncomp, int limit, bool in_core = false,
                       std::uint64_t in_core_buffers = 0, std::uint64_t direct_buffers = 0) {
        const char* fewer = threads > 1 ? ": use fewer threads (-P)" : "";
        const int d = direct_need(threads, ncomp, direct_buffers);
        const int c = in_core_need(threads, ncomp, in_core_buffers);
        char text[320];
        if (in_core && c <= d)
            std::snprintf(text, sizeof text,
                          "error: the integrals need %d MB per node (%d thread(s) x %d MB of work "
                          "area and %d MB of in-core integrals), more than the %d MB memory "
                          "limit%s\n",
                          c, threads, thread_mb(ncomp, in_core_buffers), stored, limit, fewer);
        else if (in_core)
            std::snprintf(text, sizeof text,
                          "error: the integrals need %d MB per node (%d thread(s) x %d MB of work "
                          "area), more than the %d MB memory limit%s; in-core integrals take %d "
                          "MB more\n",
                          d, threads, thread_mb(ncomp, direct_buffers), limit, fewer, c - d);
        else
            std::snprintf(text, sizeof text,
                          "error: the integrals need %d MB per node (%d thread(s) x %d MB of work "
                          "area), more than the %d MB memory limit%s\n",
                          d, threads, thread_mb(ncomp, direct_buffers), limit, fewer);
        return std::string(text);
    };
    struct check_case {
        int memory_mb, limit_mb, threads, ncomp;
        int mode_mb;          // limit handed to vjk_new when accepted
        std::string message;  // empty: accepted
        std::uint64_t in_core_buffers = 0, direct_buffers = 0;  // bytes per thread
    };
    constexpr std::uint64_t three_mb = 3u << 20, half_mb = 1u << 19, hessian_sets = 200u << 20;
    std::vector<check_case> cases = {
        // -M 0: direct, the work areas against the default limit; no
        // in-core part in the refusal.
        {0, 2 * energy + 1, 2, 1, 0, ""},
        {0, 2 * energy + 1, 3, 1, 0, refusal(3, 1, 2 * energy + 1)},
        // The tensor beside one work area, or not: in-core or direct.
        {energy + stored + 2, energy + stored + 2, 1, 1, energy + stored + 2, ""},
        {energy + 2, energy + 2, 1, 1, 0, ""},
        // Refused, with what in-core integrals would add, also where the
        // limit is below the tensor itself.
        {100, 100, 1, 1, 0, refusal(1, 1, 100, true)},
        {60, 60, 2, 1, 0, refusal(2, 1, 60, true)},
        // Gradients: their own, larger areas; the Hessian job's too.
        {0, gradient - 10, 1, 3, 0, refusal(1, 3, gradient - 10)},
        {0, gradient + 1, 1, 9, 0, ""},
        // The threads' buffers count beside the work areas: they leave no
        // room for the tensor, or refuse what the work areas alone fit.
        {energy + stored + 2, energy + stored + 2, 1, 1, 0, "", three_mb, three_mb},
        {0, 2 * energy + 1, 2, 1, 0, refusal(2, 1, 2 * energy + 1, false, three_mb, three_mb),
         three_mb, three_mb},
        // Each mode its own buffers: the direct mode's do not keep the
        // tensor out, the in-core mode's do.
        {energy + stored + 2, energy + stored + 2, 1, 1, energy + stored + 2, "", 0, three_mb},
        {energy + stored + 2, energy + stored + 2, 1, 1, 0, "", three_mb, 0},
    };
    // Sixteen threads of a work area and buffers that come to a whole MB
    // and a half each: sixteen times the thread's two MB is the need named
    // (the MB of all threads together would be eight fewer), and it runs.
    {
        const std::uint64_t w = vjk_work_bytes(1, cs.nshell(), cs.b->shells, 1);
        const std::uint64_t b = (std::uint64_t(mb(w)) << 20) + half_mb - w;
        const int need = direct_need(16, 1, b);
        ASSERT_EQ(need, 16 * (mb(w) + 1));
        cases.push_back({0, need - 1, 16, 1, 0, refusal(16, 1, need - 1, false, b, b), b, b});
        cases.push_back({0, need, 16, 1, 0, "", b, b});
    }
    // The need that a refusal names runs, direct, and one MB less is
    // refused; the need with what in-core adds runs in-core, one MB less
    // direct.
    for (const auto& [threads, ncomp] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 3}}) {
        const int d = direct_need(threads, ncomp), c = in_core_need(threads, ncomp);
        ASSERT_GT(c, d);
        cases.push_back({d - 1, d - 1, threads, ncomp, 0, refusal(threads, ncomp, d - 1, true)});
        cases.push_back({d, d, threads, ncomp, 0, ""});
        cases.push_back({c - 1, c - 1, threads, ncomp, 0, ""});
        cases.push_back({c, c, threads, ncomp, c, ""});
    }
    // Direct buffers far beyond the in-core mode's, as a Hessian's response
    // sets take: in-core runs from its own need, below the direct one, and
    // one MB less is refused with the in-core need.
    {
        const int c = in_core_need(2, 9), d = direct_need(2, 9, hessian_sets);
        ASSERT_LT(c, d);
        cases.push_back({c, c, 2, 9, c, "", 0, hessian_sets});
        cases.push_back(
            {c - 1, c - 1, 2, 9, 0, refusal(2, 9, c - 1, true, 0, hessian_sets), 0, hessian_sets});
        cases.push_back({0, d, 2, 9, 0, "", 0, hessian_sets});
    }
    for (const check_case& c : cases) {
        const memory_verdict v = check_in_child(cs, c.memory_mb, c.limit_mb, c.threads, c.ncomp,
                                                c.in_core_buffers, c.direct_buffers);
        EXPECT_EQ(v.message, c.message) << c.limit_mb << " " << c.threads << " " << c.ncomp;
        if (c.message.empty())
            EXPECT_EQ(v.mode_mb, c.mode_mb) << c.limit_mb << " " << c.threads << " " << c.ncomp;
    }
}

// Raising the limit never refuses what a lower one accepted, nor stores
// less: refused, then direct, then in-core, for the energy and the gradient
// of the caesium atom on one and two threads. Around the work areas' need
// the steps are finer than the 73 MB between direct and in-core.
TEST(VjkMemory, VerdictIsMonotonicInTheLimit)
{
    const molecule& cs = caesium();
    for (const auto& [threads, ncomp] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 3}}) {
        const int need = int(vjk_work_bytes(ncomp, cs.nshell(), cs.b->shells, threads) >> 20);
        std::vector<int> limits = {1, 100, need / 2};
        for (int mb = need - 250; mb <= need + 350; mb += 50)
            limits.push_back(mb);
        limits.push_back(4 * need);
        int rank = 0;  // 0 refused, 1 direct, 2 in-core
        int seen[3] = {0, 0, 0};
        for (const int mb : limits) {
            const memory_verdict v = check_in_child(cs, mb, mb, threads, ncomp);
            const int now = !v.message.empty() ? 0 : v.mode_mb > 0 ? 2 : 1;
            EXPECT_GE(now, rank) << mb << " MB, " << threads << " thread(s), ncomp " << ncomp;
            rank = std::max(rank, now);
            ++seen[now];
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_GT(seen[k], 0) << k << ", " << threads << " thread(s), ncomp " << ncomp;
    }
}
