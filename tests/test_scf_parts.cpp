// Pieces of the SCF that need no integrals: nuclear repulsion, eigen-solution,
// density, orbital gradient, its floor test and the report of a tail that
// runs out, <S^2> and the Mulliken report.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "linalg/linalg.h"
#include "scf/nuclear.h"
#include "scf/reports.h"
#include "scf/scf.h"
#include "settings/elements.h"
#include "support/test_support.h"

namespace {

int element_of(int z) { return ELEMENT_BASE - 1 + z; }

std::vector<double> random_symmetric(int n, std::mt19937& gen, double diagonal)
{
    std::uniform_real_distribution<double> dist(-0.3, 0.3);
    std::vector<double> A(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            A[i * n + j] = A[j * n + i] = dist(gen) + (i == j ? diagonal : 0.0);
    return A;
}

// Orbitals of a random symmetric "Fock" matrix in a random metric.
struct orbital_fixture {
    int nao;
    std::vector<double> S, F, eps, C;
    orbital_fixture(int n, int nspin, unsigned seed) : nao(n)
    {
        std::mt19937 gen(seed);
        S = random_symmetric(n, gen, 1.5);
        for (int s = 0; s < nspin; ++s) {
            const auto Fs = random_symmetric(n, gen, 0.0);
            F.insert(F.end(), Fs.begin(), Fs.end());
        }
        eps.resize(static_cast<std::size_t>(nspin) * n);
        C.resize(static_cast<std::size_t>(nspin) * n * n);
        scf_eigen(nspin, n, F.data(), S.data(), eps.data(), C.data());
    }
};

}  // namespace

TEST(NuclearRepulsion, TwoProtons)
{
    const int el[2] = {element_of(1), element_of(1)};
    // First atom at the larger x.
    const double coords[6] = {1.4, 0.0, 0.0, 0.0, 0.0, 0.0};
    double e = 0.0;
    std::vector<double> g(6, 0.0);
    scf_nuclear_repulsion(2, el, coords, &e, g.data(), nullptr);
    EXPECT_DOUBLE_EQ(e, 1.0 / 1.4);
    EXPECT_NEAR(g[0], -1.0 / 1.96, 1e-15);
    EXPECT_NEAR(g[1], 1.0 / 1.96, 1e-15);
    // Outputs are added to: a second call with only the gradient doubles it.
    scf_nuclear_repulsion(2, el, coords, nullptr, g.data(), nullptr);
    EXPECT_NEAR(g[0], -2.0 / 1.96, 1e-15);
    EXPECT_DOUBLE_EQ(e, 1.0 / 1.4);
    // One atom adds nothing.
    scf_nuclear_repulsion(1, el, coords, &e, g.data(), nullptr);
    EXPECT_DOUBLE_EQ(e, 1.0 / 1.4);
}

TEST(NuclearRepulsion, DerivativesMatchFiniteDifferences)
{
    // Water-like O, H, H and a carbon, not in a plane.
    const int el[4] = {element_of(8), element_of(1), element_of(1), element_of(6)};
    std::vector<double> x = {0.0, 1.6, -1.7, 0.3, -0.1, 1.1, 1.2, 2.9, 0.05, -0.2, 0.3, 1.4};
    const int n = 4, n3 = 12;
    std::vector<double> g(n3, 0.0), h(n3 * n3, 0.0);
    scf_nuclear_repulsion(n, el, x.data(), nullptr, g.data(), h.data());
    const double step = 1e-5;
    for (int k = 0; k < n3; ++k) {
        auto xp = x, xm = x;
        xp[k] += step;
        xm[k] -= step;
        double ep = 0.0, em = 0.0;
        std::vector<double> gp(n3, 0.0), gm(n3, 0.0);
        scf_nuclear_repulsion(n, el, xp.data(), &ep, gp.data(), nullptr);
        scf_nuclear_repulsion(n, el, xm.data(), &em, gm.data(), nullptr);
        EXPECT_NEAR(g[k], (ep - em) / (2 * step), 1e-7) << k;
        for (int l = 0; l < n3; ++l)
            EXPECT_NEAR(h[k * n3 + l], (gp[l] - gm[l]) / (2 * step), 1e-6) << k << " " << l;
    }
    // Symmetric, and every row sums to zero per coordinate (translation).
    for (int r = 0; r < n3; ++r) {
        for (int c = 0; c < n3; ++c)
            EXPECT_NEAR(h[r * n3 + c], h[c * n3 + r], 1e-12);
        for (int cc = 0; cc < 3; ++cc) {
            double sum = 0.0;
            for (int j = 0; j < n; ++j)
                sum += h[r * n3 + cc * n + j];
            EXPECT_NEAR(sum, 0.0, 1e-12);
        }
    }
}

TEST(ScfOrbitals, EigenSolutionIsOrthonormalAndAscending)
{
    const int n = 9;
    orbital_fixture o(n, 2, 3);
    for (int s = 0; s < 2; ++s) {
        const double* C = o.C.data() + s * n * n;
        const double* F = o.F.data() + s * n * n;
        const double* e = o.eps.data() + s * n;
        for (int i = 1; i < n; ++i)
            EXPECT_LE(e[i - 1], e[i]);
        // C^T S C = 1 and F c_i = e_i S c_i, with c_i the column i of C[ao][orbital].
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double overlap = 0.0;
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b)
                        overlap += C[a * n + i] * o.S[a * n + b] * C[b * n + j];
                EXPECT_NEAR(overlap, i == j ? 1.0 : 0.0, 1e-12);
            }
        for (int i = 0; i < n; ++i)
            for (int a = 0; a < n; ++a) {
                double fc = 0.0, sc = 0.0;
                for (int b = 0; b < n; ++b) {
                    fc += F[a * n + b] * C[b * n + i];
                    sc += o.S[a * n + b] * C[b * n + i];
                }
                EXPECT_NEAR(fc, e[i] * sc, 1e-12);
            }
    }
}

// Canonical orthogonalisation: an overlap with eigenvalues 1e-12 and 5e-8
// (left out) and 2e-7 (kept) in random directions. The orbitals are
// orthonormal, solve F in the kept combinations and have no part in the
// left-out ones; the last two orbitals are zero. In a metric without such
// eigenvalues every combination is kept and the orbital energies are those
// of the generalised eigen-solution.
TEST(ScfOrbitals, DependentCombinationsAreLeftOut)
{
    const int n = 9, nspin = 2;
    const std::size_t n2 = std::size_t(n) * n;
    std::mt19937 gen(11);
    std::vector<double> Q = random_symmetric(n, gen, 0.0), w(n);
    la_syevd(n, Q.data(), w.data());  // rows of Q: orthonormal directions
    const double lambda[n] = {1e-12, 5e-8, 2e-7, 0.2, 0.5, 1.0, 1.3, 2.0, 3.0};
    std::vector<double> S(n2, 0.0);
    for (int k = 0; k < n; ++k)
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                S[a * n + b] += lambda[k] * Q[k * n + a] * Q[k * n + b];
    std::vector<double> F;
    for (int s = 0; s < nspin; ++s) {
        const auto Fs = random_symmetric(n, gen, 0.0);
        F.insert(F.end(), Fs.begin(), Fs.end());
    }
    std::vector<double> X(n2), eps(nspin * n, NAN), C(nspin * n2, NAN);
    double smallest = 0.0;
    const int nmo = scf_orthogonal_basis(n, S.data(), X.data(), &smallest);
    ASSERT_EQ(nmo, n - 2);
    EXPECT_NEAR(smallest, 1e-12, 1e-15);
    scf_eigen(nspin, n, F.data(), S.data(), eps.data(), C.data(), nmo, X.data());
    for (int s = 0; s < nspin; ++s) {
        const double* Cs = C.data() + s * n2;
        const double* Fs = F.data() + s * n2;
        const double* e = eps.data() + s * n;
        for (int i = 1; i < nmo; ++i)
            EXPECT_LE(e[i - 1], e[i]);
        for (int i = nmo; i < n; ++i) {
            EXPECT_EQ(e[i], 0.0);
            for (int a = 0; a < n; ++a)
                EXPECT_EQ(Cs[a * n + i], 0.0);
        }
        for (int i = 0; i < nmo; ++i) {
            for (int j = 0; j < nmo; ++j) {
                double overlap = 0.0, fock = 0.0;
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b) {
                        overlap += Cs[a * n + i] * S[a * n + b] * Cs[b * n + j];
                        fock += Cs[a * n + i] * Fs[a * n + b] * Cs[b * n + j];
                    }
                EXPECT_NEAR(overlap, i == j ? 1.0 : 0.0, 1e-8) << i << " " << j;
                EXPECT_NEAR(fock, i == j ? e[i] : 0.0, 1e-6) << i << " " << j;
            }
            // Relative to the orbital's length (up to 2e-7^-1/2): the
            // rounding of S turns its eigenvectors by about 1e-16 / 2e-7.
            double length = 0.0;
            for (int a = 0; a < n; ++a)
                length += Cs[a * n + i] * Cs[a * n + i];
            for (int k = 0; k < 2; ++k) {
                double along = 0.0;
                for (int a = 0; a < n; ++a)
                    along += Q[k * n + a] * Cs[a * n + i];
                EXPECT_LT(std::fabs(along), 1e-8 * std::sqrt(length)) << i;
            }
        }
    }

    orbital_fixture o(n, nspin, 3);
    EXPECT_EQ(scf_orthogonal_basis(n, o.S.data(), X.data(), &smallest), n);
    scf_eigen(nspin, n, o.F.data(), o.S.data(), eps.data(), C.data(), n, X.data());
    for (int k = 0; k < nspin * n; ++k)
        EXPECT_NEAR(eps[k], o.eps[k], 1e-12);
}

TEST(ScfOrbitals, DensityAndOrbitalGradientMatchTheirSums)
{
    const int n = 8;
    orbital_fixture o(n, 2, 4);
    std::mt19937 gen(5);
    // A Fock matrix that the orbitals do not diagonalise.
    std::vector<double> F2 = random_symmetric(n, gen, 0.0), Fb = random_symmetric(n, gen, 0.0);
    F2.insert(F2.end(), Fb.begin(), Fb.end());
    struct { int nspin; int nocc[2]; } cases[] = {{1, {3, 3}}, {2, {5, 2}}, {2, {0, 8}}, {2, {4, 0}}};
    for (const auto& c : cases) {
        std::vector<double> D(c.nspin * n * n);
        scf_density(c.nspin, n, o.C.data(), c.nocc, D.data());
        double gorb2 = 0.0;
        for (int s = 0; s < c.nspin; ++s) {
            const double* C = o.C.data() + s * n * n;
            const double* F = F2.data() + s * n * n;
            for (int a = 0; a < n; ++a)
                for (int b = 0; b < n; ++b) {
                    double sum = 0.0;
                    for (int i = 0; i < c.nocc[s]; ++i)
                        sum += C[a * n + i] * C[b * n + i];
                    EXPECT_NEAR(D[s * n * n + a * n + b], 2.0 / c.nspin * sum, 1e-13);
                }
            for (int i = 0; i < c.nocc[s]; ++i)
                for (int v = c.nocc[s]; v < n; ++v) {
                    double g = 0.0;
                    for (int a = 0; a < n; ++a)
                        for (int b = 0; b < n; ++b)
                            g += C[a * n + i] * F[a * n + b] * C[b * n + v];
                    gorb2 += g * g;
                }
        }
        EXPECT_NEAR(scf_gorb_norm(c.nspin, n, c.nocc, o.C.data(), F2.data()),
                    2.0 / c.nspin * std::sqrt(gorb2), 1e-12)
            << c.nspin << " " << c.nocc[0] << " " << c.nocc[1];
        // Orbitals that diagonalise their Fock matrix have no gradient.
        EXPECT_NEAR(scf_gorb_norm(c.nspin, n, c.nocc, o.C.data(), o.F.data()), 0.0, 1e-12);
    }
}

TEST(ScfReports, SpinSquare)
{
    const int n = 7;
    // No electrons of one spin: exact, no products.
    const int h_atom[2] = {1, 0};
    EXPECT_EQ(scf_spin_square(2, n, h_atom, nullptr, nullptr), 0.75);
    // Restricted closed shell: 0 up to rounding.
    orbital_fixture r(n, 1, 6);
    const int closed[2] = {3, 3};
    EXPECT_NEAR(scf_spin_square(1, n, closed, r.C.data(), r.S.data()), 0.0, 1e-12);
    // Unrestricted with different alpha and beta orbitals: the sum of squared
    // alpha-beta overlaps.
    orbital_fixture u(n, 2, 7);
    const int nab[2] = {4, 2};
    double sum = 0.0;
    for (int i = 0; i < nab[0]; ++i)
        for (int j = 0; j < nab[1]; ++j) {
            double o = 0.0;
            for (int a = 0; a < n; ++a)
                for (int b = 0; b < n; ++b)
                    o += u.C[a * n + i] * u.S[a * n + b] * u.C[n * n + b * n + j];
            sum += o * o;
        }
    const double expect = 1.0 + 3.0 - sum;
    EXPECT_NEAR(scf_spin_square(2, n, nab, u.C.data(), u.S.data()), expect, 1e-12);
    EXPECT_GT(expect, 2.0);  // the two spins differ, so <S^2> exceeds s(s+1)
}

TEST(ScfReports, SpinLine)
{
    // Only the printed <S^2> is cleaned up near zero; the multiplicity is
    // that of the computed value (sqrt(1 + 4 * 3e-6) = 1.000006).
    struct { double s2; const char* line; } cases[] = {
        {0.75, "<S^2>: 0.75000  multiplicity: 2.00000\n"},
        {-1e-7, "<S^2>: 0.00000  multiplicity: 1.00000\n"},
        {3e-6, "<S^2>: 0.00000  multiplicity: 1.00001\n"},
        {-4e-6, "<S^2>: 0.00000  multiplicity: 0.99999\n"},
        {6e-6, "<S^2>: 0.00001  multiplicity: 1.00001\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture_stdout([&] { scf_print_spin(c.s2); }), c.line) << c.s2;
}

TEST(ScfReports, MullikenChargesAddUpToTheMolecularCharge)
{
    // Three "atoms" of 3, 2 and 2 functions: O, H, H with 9 electrons
    // (charge +1) in unrestricted orbitals, 5 alpha and 4 beta.
    const int n = 7;
    orbital_fixture u(n, 2, 8);
    const int el[3] = {element_of(8), element_of(1), element_of(1)};
    const int ao_loc[4] = {0, 3, 5, 7};
    const int atom_shell_loc[4] = {0, 1, 2, 3};
    const int nocc[2] = {5, 4};
    std::vector<double> D(2 * n * n);
    scf_density(2, n, u.C.data(), nocc, D.data());
    const std::string out =
        capture_stdout([&] { scf_mulliken(3, 2, el, ao_loc, atom_shell_loc, u.S.data(), D.data()); });
    ASSERT_EQ(out.rfind("Mulliken atomic charges:\n", 0), 0u) << out;
    double total = 0.0, na = 0.0, nb = 0.0;
    int lines = 0;
    for (std::size_t pos = out.find('\n') + 1; pos < out.size(); pos = out.find('\n', pos) + 1) {
        int index = 0;
        char symbol[4];
        double q, a, b;
        ASSERT_EQ(std::sscanf(out.c_str() + pos, "%3d %2s charge%lf neleca=%lf nelecb=%lf", &index,
                              symbol, &q, &a, &b),
                  5);
        total += q;
        na += a;
        nb += b;
        ++lines;
    }
    EXPECT_EQ(lines, 3);
    EXPECT_NEAR(total, 1.0, 1e-4);
    EXPECT_NEAR(na, 5.0, 1e-4);
    EXPECT_NEAR(nb, 4.0, 1e-4);
    EXPECT_NE(out.find("  1 O  charge"), std::string::npos) << out;
    EXPECT_NE(out.find("   neleca="), std::string::npos) << out;
}

// The floor test of the SCF behind a Hessian, on the orbital gradients since
// the -t test was met (bound 1e-10): every prefix of each history is asked,
// and the rule must first fire after `fires` cycles, or never (0).
TEST(ScfGorbFloor, FiresOnlyOnAFloorBelowTenTimesTheBound)
{
    const double bound = 1e-10;
    auto geometric = [](double first, double ratio, int n) {
        std::vector<double> g;
        for (int k = 0; k < n; ++k)
            g.push_back(first * std::pow(ratio, k));
        return g;
    };
    struct {
        const char* name;
        std::vector<double> gorb;
        int fires;
    } cases[] = {
        // Linear convergence sets a new minimum every cycle, however slowly.
        {"linear, ratio 0.57", geometric(5e-6, 0.57, 25), 0},
        {"linear, ratio 0.95, below 1e-9", geometric(9e-10, 0.95, 40), 0},
        // A DIIS bump of four cycles, then on down.
        {"bump of four cycles", {6e-10, 4e-10, 7e-10, 9e-10, 5e-10, 4.5e-10, 3e-10, 2e-10}, 0},
        // Noise about 1.8e-10 after a minimum of 1.6e-10: five cycles later.
        {"floor", {1e-9, 4e-10, 1.6e-10, 1.7e-10, 2.1e-10, 1.9e-10, 1.65e-10, 2e-10, 1.7e-10},
         8},
        {"rising floor", {6e-10, 2e-10, 1.5e-10, 1.8e-10, 2.2e-10, 2.6e-10, 3e-10, 3.2e-10}, 8},
        {"repeats its minimum", std::vector<double>(8, 5e-10), 6},
        // Stalled at or above ten times the bound: the cycle budget decides.
        {"stalled at 10 x bound", std::vector<double>(12, 1e-9), 0},
        {"stalled above", {5e-9, 4e-9, 6e-9, 5e-9, 4.5e-9, 5.5e-9, 4.2e-9, 6e-9, 5e-9}, 0},
        // A new minimum in the last cycle, after four without.
        {"new minimum at the fifth", {5e-10, 6e-10, 7e-10, 6e-10, 8e-10, 4.9e-10}, 0},
        // Risen far above the floor after the dip: the last gradient decides.
        {"rise after the dip", {2e-9, 9e-10, 3e-9, 2e-8, 1e-7, 1e-6, 1e-5}, 0},
        {"back below 10 x bound", {2e-9, 9e-10, 3e-9, 2e-8, 1e-7, 1e-6, 9.5e-10}, 7},
    };
    for (const auto& c : cases) {
        int fired = 0;
        for (int n = 1; n <= static_cast<int>(c.gorb.size()) && fired == 0; ++n)
            if (scf_gorb_floor_reached(c.gorb.data(), n, bound))
                fired = n;
        EXPECT_EQ(fired, c.fires) << c.name;
    }
}

// A tail that runs out of cycles says whether more would help: stalled when
// the second half of its gradients has not halved the least of the first
// and the last cycles set no new minimum; falling too slowly, at the rate
// per cycle between the halves' least, while they still set new minima.
TEST(ScfGorbFloor, StalledOrFallingTooSlowly)
{
    auto geometric = [](double first, double ratio, int n) {
        std::vector<double> g;
        for (int k = 0; k < n; ++k)
            g.push_back(first * std::pow(ratio, k));
        return g;
    };
    std::vector<double> wandering;
    for (int k = 0; k < 50; ++k)
        wandering.push_back(k % 7 == 3 ? 1.3e-9 : 2e-8 * (1 + k % 5));
    // Down by 1% a cycle for 26 cycles, then up by 1% a cycle.
    std::vector<double> fell_then_rose;
    for (int k = 0; k < 50; ++k)
        fell_then_rose.push_back(1e-7 * std::pow(0.99, std::min(k, 25)) *
                                 std::pow(1.01, std::max(k - 25, 0)));
    struct {
        const char* name;
        std::vector<double> gorb;
        bool stalled;
        double fall;
    } cases[] = {
        {"flat at 7e-8", std::vector<double>(200, 7e-8), true, 0.0},
        {"wandering 1.3e-9 to 1e-7", wandering, true, 0.0},
        {"fell, then rose again", fell_then_rose, true, 0.0},
        {"creeping down by a third", geometric(3e-7, 0.992, 50), false, 0.008},
        {"barely falling, 0.1% a cycle", geometric(3e-7, 0.999, 50), false, 0.001},
        {"linear, ratio 0.95", geometric(3e-7, 0.95, 50), false, 0.0},
        // Slow DIIS: hovering, then falling in the last cycles.
        {"falls at the end", [] {
             std::vector<double> g(40, 4e-7);
             for (int k = 0; k < 10; ++k)
                 g.push_back(4e-7 * std::pow(0.5, k));
             return g;
         }(), false, 0.0},
        {"too few cycles to tell", std::vector<double>(9, 7e-8), false, 0.0},
        {"too few cycles to tell, creeping", geometric(3e-7, 0.992, 9), false, 0.0},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.gorb.size());
        EXPECT_EQ(scf_gorb_stalled(c.gorb.data(), n), c.stalled) << c.name;
        EXPECT_NEAR(scf_gorb_slow_fall(c.gorb.data(), n), c.fall, 1e-12) << c.name;
    }
}

// The line of a tail that ran out: never "still above" for a gradient below
// the bound (at -t 16 only the energy test can be left), "raise -i" only
// while -i takes more and the gradient still falls, a gradient that falls
// too slowly with its rate and what helps (more cycles where -i allows
// enough at that rate, else a larger DIIS subspace while -D takes one), and
// the nearly dependent basis below an overlap eigenvalue of 1e-6.
TEST(ScfGorbFloor, TailReportSaysWhatHeldItUp)
{
    const std::vector<double> falling = {4e-8, 3e-8, 2e-8, 1e-8, 8e-9, 6e-9, 4e-9, 3e-9, 2e-9,
                                         1e-9, 6e-10, 5e-10};
    const std::vector<double> flat(12, 7e-8);
    // Down by 2% and by 0.8% a cycle.
    std::vector<double> creeping, crawling;
    for (int k = 0; k < 12; ++k) {
        creeping.push_back(4e-10 * std::pow(0.98, k));
        crawling.push_back(3e-7 * std::pow(0.992, k));
    }
    struct {
        const char* name;
        double gorb;
        const std::vector<double>& history;
        int max_iter;
        int diis_size;
        double s_min;
        const char* line;
    } cases[] = {
        {"falling", 5e-10, falling, 50, 8, 1e-3,
         "orbital gradient 5.0e-10 still above 1e-10, 12 cycles after the -t test was met: "
         "raise -i\n"},
        {"falling at -i 200", 5e-10, falling, 200, 8, 1e-3,
         "orbital gradient 5.0e-10 still above 1e-10, 12 cycles after the -t test was met: it "
         "is still falling, at the most cycles that -i allows\n"},
        {"flat", 7e-8, flat, 50, 8, 1e-3,
         "orbital gradient 7.0e-08 still above 1e-10, 12 cycles after the -t test was met: it "
         "stays at a floor of its own (least 7.0e-08)\n"},
        {"flat, nearly dependent", 7e-8, flat, 200, 8, 1.19e-7,
         "orbital gradient 7.0e-08 still above 1e-10, 12 cycles after the -t test was met: it "
         "stays at a floor of its own (least 7.0e-08); the basis set is nearly dependent here "
         "(smallest overlap eigenvalue 1.2e-07)\n"},
        {"creeping, within what -i allows", creeping.back(), creeping, 50, 8, 1e-3,
         "orbital gradient 3.2e-10 still above 1e-10, 12 cycles after the -t test was met: it "
         "falls too slowly, by about 2% a cycle: raise -i (some 58 cycles more at that rate)\n"},
        {"crawling", crawling.back(), crawling, 50, 8, 1e-3,
         "orbital gradient 2.7e-07 still above 1e-10, 12 cycles after the -t test was met: it "
         "falls too slowly, by about 0.8% a cycle: at that rate it needs some 986 cycles more, "
         "past the 200 that -i allows; a larger DIIS subspace (-D) may bring it down faster\n"},
        {"crawling at -D 32, nearly dependent", crawling.back(), crawling, 50, 32, 9e-7,
         "orbital gradient 2.7e-07 still above 1e-10, 12 cycles after the -t test was met: it "
         "falls too slowly, by about 0.8% a cycle: at that rate it needs some 986 cycles more, "
         "past the 200 that -i allows; the basis set is nearly dependent here (smallest "
         "overlap eigenvalue 9.0e-07)\n"},
        {"below the bound", 2.9e-11, falling, 50, 8, 9e-7,
         "orbital gradient 2.9e-11 below 1e-10, but the energy change of 3.0e-14 Eh fails the "
         "-t test, 12 cycles after it was met; the basis set is nearly dependent here "
         "(smallest overlap eigenvalue 9.0e-07)\n"},
    };
    for (const auto& c : cases) {
        const std::string out = capture_stdout([&] {
            scf_report_tail(c.gorb, 1e-10, 3e-14, 12, c.history.data(),
                            static_cast<int>(c.history.size()), c.max_iter, c.diis_size,
                            c.s_min);
        });
        EXPECT_EQ(out, c.line) << c.name;
    }
}
