// Coulomb and exchange gradient terms: central differences of the J/K energy
// built from the full integral tensor, the contraction kernels on a single
// quartet, the spin scaling, threads and the node split.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/vjk_grad.h"
#include "io/node.h"
#include "support/jk_molecule.h"

namespace {

const int test_threads = (omp_set_num_threads(4), 4);

using molecule = jk_molecule;

molecule& water() { return jk_water(); }

molecule& lih() { return jk_lih(); }

const xc_exchange_params hf{0.0, 0.0, 1.0};
const xc_exchange_params rsh{0.33, 0.65, 0.19};
const xc_exchange_params coulomb_only{0.0, 0.0, 0.0};

// nspin symmetric densities, different for each spin.
std::vector<double> random_densities(int nspin, int nao, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> d(std::size_t(nspin) * nao * nao);
    for (int s = 0; s < nspin; ++s)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q)
                d[(std::size_t(s) * nao + p) * nao + q] = d[(std::size_t(s) * nao + q) * nao + p] =
                    u(gen);
    return d;
}

// 1/2 sum_spin <D(spin), J(Dt) - 0.5 nspin (exx_sr K + (exx_lr - exx_sr) Komega)(D(spin))>.
double jk_energy(const molecule& m, const std::vector<double>& coords, int nspin,
                 const xc_exchange_params& xp, const std::vector<double>& dens)
{
    const auto F = jk_fock_matrices(m, coords.data(), nspin, xp, dens);
    double e = 0.0;
    for (std::size_t x = 0; x < F.size(); ++x)
        e += 0.5 * F[x] * dens[x];
    return e;
}

std::vector<double> grad_terms(const molecule& m, int nspin, const xc_exchange_params& xp,
                               const std::vector<double>& dens)
{
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    std::vector<double> out(3 * nspin * n2, 0.0);
    vjk_grad(m.natm(), m.nshell(), nspin, m.element.data(), m.b->shells, m.b->ao_loc,
             m.coords.data(), m.b->values, dens.data(), xp, out.data());
    return out;
}

// The two-electron gradient, g[c * natm + A] = 2 sum_spin sum_{p on A, q}
// out(c, spin)[p][q] D(spin)[p][q].
std::vector<double> contract_gradient(const molecule& m, int nspin, const std::vector<double>& out,
                                      const std::vector<double>& dens)
{
    const int n = m.nao(), natm = m.natm();
    const std::size_t n2 = std::size_t(n) * n;
    std::vector<double> g(3 * natm, 0.0);
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < natm; ++a)
            for (int s = 0; s < nspin; ++s) {
                const int p0 = m.b->ao_loc[m.b->atom_shell_loc[a]];
                const int p1 = m.b->ao_loc[m.b->atom_shell_loc[a + 1]];
                for (int p = p0; p < p1; ++p)
                    for (int q = 0; q < n; ++q)
                        g[c * natm + a] += 2.0 * out[(c * nspin + s) * n2 + p * n + q] *
                                           dens[s * n2 + p * n + q];
            }
    return g;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = 0.0;
    for (std::size_t x = 0; x < a.size(); ++x)
        d = std::max(d, std::fabs(a[x] - b[x]));
    return d;
}

struct fd_case {
    const char* name;
    molecule& (*mol)();
    int nspin;
    xc_exchange_params xp;
};

// The contracted terms are the derivative of the J/K energy with the density
// held fixed; the sum over atoms vanishes (translation).
TEST(VjkGrad, EqualsCentralDifferencesOfTheJkEnergy)
{
    const fd_case cases[] = {
        {"water restricted HF", water, 1, hf},
        {"water unrestricted HF", water, 2, hf},
        {"water unrestricted Coulomb only", water, 2, coulomb_only},
        {"LiH (f) restricted range-separated", lih, 1, rsh},
        {"LiH (f) unrestricted range-separated", lih, 2, rsh},
    };
    const double h = 1e-4;
    for (const fd_case& c : cases) {
        SCOPED_TRACE(c.name);
        molecule& m = c.mol();
        const int natm = m.natm();
        const auto dens = random_densities(c.nspin, m.nao(), 7);
        const auto g = contract_gradient(m, c.nspin, grad_terms(m, c.nspin, c.xp, dens), dens);
        double scale = 0.0;
        for (int x = 0; x < 3 * natm; ++x) {
            auto plus = m.coords, minus = m.coords;
            plus[x] += h;
            minus[x] -= h;
            const double fd = (jk_energy(m, plus, c.nspin, c.xp, dens) -
                               jk_energy(m, minus, c.nspin, c.xp, dens)) /
                              (2 * h);
            EXPECT_NEAR(g[x], fd, 2e-7) << "coordinate " << x;
            scale = std::max(scale, std::fabs(fd));
        }
        EXPECT_GT(scale, 0.1);  // the test densities give sizeable forces
        for (int k = 0; k < 3; ++k) {
            double sum = 0.0;
            for (int a = 0; a < natm; ++a)
                sum += g[k * natm + a];
            EXPECT_NEAR(sum, 0.0, 1e-9) << "direction " << k;
        }
    }
}

// A single quartet (p shell, d shell | s shell, p shell) with distinct
// functions everywhere: each kernel against its defining sum.
TEST(VjkGrad, ContractionKernelsOnOneQuartet)
{
    // Shells of sizes 3, 5, 1, 3 and a second p shell; ao_loc of five shells.
    const int ao_loc[] = {0, 3, 8, 9, 12, 15};
    const int nao = 15;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> D(nao * nao);
    for (double& x : D)
        x = u(gen);
    for (const auto& q : {std::vector<int>{0, 1, 3, 2}, std::vector<int>{1, 0, 3, 3},
                          std::vector<int>{3, 3, 4, 3}}) {
        const int quartet[4] = {q[0], q[1], q[2], q[3]};
        const int n[4] = {ao_loc[q[0] + 1] - ao_loc[q[0]], ao_loc[q[1] + 1] - ao_loc[q[1]],
                          ao_loc[q[2] + 1] - ao_loc[q[2]], ao_loc[q[3] + 1] - ao_loc[q[3]]};
        std::vector<double> block(n[0] * n[1] * n[2] * n[3]);
        for (double& x : block)
            x = u(gen);
        auto b = [&](int p, int qq, int r, int s) {
            return block[((p * n[1] + qq) * n[2] + r) * n[3] + s];
        };
        std::vector<double> dj(nao * nao, 0.25), dk(nao * nao, -0.5);
        const auto dj0 = dj, dk0 = dk;
        vjk_dj_pq(nao, quartet, ao_loc, block.data(), D.data(), dj.data());
        vjk_dk_pr_sym(nao, quartet, ao_loc, block.data(), D.data(), dk.data());
        std::vector<double> wj = dj0, wk = dk0;
        const bool same_kl = q[2] == q[3];
        for (int p = 0; p < n[0]; ++p)
            for (int qq = 0; qq < n[1]; ++qq)
                for (int r = 0; r < n[2]; ++r)
                    for (int s = 0; s < n[3]; ++s) {
                        const int P = ao_loc[q[0]] + p, Q = ao_loc[q[1]] + qq;
                        const int R = ao_loc[q[2]] + r, S = ao_loc[q[3]] + s;
                        if (S <= R)
                            wj[P * nao + Q] += b(p, qq, r, s) * D[R * nao + S];
                        wk[P * nao + R] += b(p, qq, r, s) * D[Q * nao + S];
                        if (!same_kl)
                            wk[P * nao + S] += b(p, qq, r, s) * D[Q * nao + R];
                    }
        EXPECT_LT(max_diff(dj, wj), 1e-13);
        EXPECT_LT(max_diff(dk, wk), 1e-13);
    }
}

// Alpha = beta = D/2 unrestricted gives, in each spin block, what the
// restricted call gives for D: the Coulomb term sees the same total and the
// exchange weight 0.5 nspin doubles while the density halves.
TEST(VjkGrad, EqualSpinsMatchTheRestrictedTerms)
{
    molecule& m = water();
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    const auto d = random_densities(1, m.nao(), 11);
    std::vector<double> half(2 * n2);
    for (std::size_t x = 0; x < n2; ++x)
        half[x] = half[n2 + x] = 0.5 * d[x];
    for (const auto& xp : {hf, rsh}) {
        const auto r = grad_terms(m, 1, xp, d);
        const auto u = grad_terms(m, 2, xp, half);
        double worst = 0.0;
        for (int c = 0; c < 3; ++c)
            for (int s = 0; s < 2; ++s)
                for (std::size_t x = 0; x < n2; ++x)
                    worst = std::max(worst, std::fabs(u[(c * 2 + s) * n2 + x] - r[c * n2 + x]));
        EXPECT_LT(worst, 1e-11);
    }
}

// With the same thread count every call gives the same bits: groups of
// shell pairs fixed before the loop, added in group order whichever thread
// took which.
TEST(VjkGrad, RepeatedCallsGiveTheSameBits)
{
    molecule& m = water();
    const auto dens = random_densities(2, m.nao(), 6);
    for (int threads : {3, 4}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        const auto first = grad_terms(m, 2, rsh, dens);
        for (int again = 0; again < 4; ++again) {
            const auto r = grad_terms(m, 2, rsh, dens);
            ASSERT_EQ(std::memcmp(r.data(), first.data(), sizeof(double) * r.size()), 0)
                << "call " << again << ": " << max_diff(r, first);
        }
    }
    omp_set_num_threads(test_threads);
}

// Adds to what the result holds; 1 and 8 threads agree; two faked nodes
// together give the one-node result.
TEST(VjkGrad, AddsAndAgreesAcrossThreadsAndNodes)
{
    molecule& m = water();
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    const auto dens = random_densities(2, m.nao(), 5);
    omp_set_num_threads(1);
    const auto one = grad_terms(m, 2, rsh, dens);
    omp_set_num_threads(8);
    const auto eight = grad_terms(m, 2, rsh, dens);
    omp_set_num_threads(test_threads);
    EXPECT_LT(max_diff(one, eight), 1e-12);

    std::vector<double> twice(6 * n2, 1.5);
    for (int rank = 0; rank < 2; ++rank) {
        node_fake_for_tests(rank, 2);
        vjk_grad(m.natm(), m.nshell(), 2, m.element.data(), m.b->shells, m.b->ao_loc,
                 m.coords.data(), m.b->values, dens.data(), rsh, twice.data());
    }
    node_fake_for_tests(0, 1);
    for (double& x : twice)
        x -= 1.5;
    EXPECT_LT(max_diff(twice, one), 1e-12);
}

}  // namespace
