// The bundled integral library against an installed libcint (opened at run
// time from KORVEL_LIBCINT_PATH): every entry point the engine uses on random
// shells, with and without optimizers, values and return codes; the
// range-separated Coulomb kinds; the cache sizes the engine asks for; and the
// accuracy of the overlap family against exact values, where the bundled
// library must stay within ten times libcint's error; and the engine's
// quartet driver on tight shells of high l beside diffuse ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "support/cint_entry_table.h"
#include "support/eri_libcint.h"
#include "support/libcint_loader.h"
#include "support/overlap_reference.h"

namespace {

libcint_loader& theirs()
{
    static libcint_loader lib(KORVEL_LIBCINT_PATH);
    return lib;
}

// Random atoms and shells in libcint's arrays: l up to lmax, 1 to maxprim
// primitives with exponents 0.1 to 20, 1 to 3 contractions, positive
// coefficients carrying the radial norm (random signs would make blocks
// whose values cancel to far below their terms, where both libraries keep
// only absolute accuracy).
struct random_system {
    std::vector<int> atm, bas;
    std::vector<double> env;
    int natm, nbas;

    random_system(std::mt19937_64& gen, int natoms, int nshells, int lmax, int maxprim, double spread)
        : natm(natoms), nbas(nshells)
    {
        std::uniform_real_distribution<double> pos(-spread, spread), coef(0.2, 1.0),
            log_exp(std::log(0.1), std::log(20.0));
        env.assign(PTR_ENV_START, 0.0);
        for (int a = 0; a < natm; ++a) {
            int charge = 1 + static_cast<int>(gen() % 9);
            atm.insert(atm.end(), {charge, static_cast<int>(env.size()), POINT_NUC,
                                   static_cast<int>(env.size()) + 3, 0, 0});
            env.insert(env.end(), {pos(gen), pos(gen), pos(gen), 0.0});
        }
        for (int s = 0; s < nbas; ++s) {
            int l = static_cast<int>(gen() % (lmax + 1));
            int np = 1 + static_cast<int>(gen() % maxprim);
            int nc = 1 + static_cast<int>(gen() % std::min(np, 3));
            int pexp = static_cast<int>(env.size());
            std::vector<double> e(np);
            for (double& x : e) x = std::exp(log_exp(gen));
            env.insert(env.end(), e.begin(), e.end());
            int pcoef = static_cast<int>(env.size());
            for (int c = 0; c < nc; ++c)
                for (int p = 0; p < np; ++p) env.push_back(coef(gen) * cint_radial_norm(l, e[p]));
            bas.insert(bas.end(), {static_cast<int>(gen() % natm), l, np, nc, 0, pexp, pcoef, 0});
        }
        // The 1/r origin on the first atom, as the engine sets it.
        for (int x = 0; x < 3; ++x) env[PTR_RINV_ORIG + x] = env[atm[PTR_COORD] + x];
    }

    int nfunc(int s) const { return (2 * bas[BAS_SLOTS * s + ANG_OF] + 1) * bas[BAS_SLOTS * s + NCTR_OF]; }
    cint_arrays arrays()
    {
        cint_arrays a;
        a.atm = atm.data();
        a.bas = bas.data();
        a.env = env.data();
        a.natm = natm;
        a.nshell = nbas;
        return a;
    }
};

struct comparison {
    // Largest difference relative to the block's largest value, or to 1e-3
    // for smaller blocks (normalised functions: a scale of the integrals).
    double worst = 0;
    int mismatched_returns = 0;
    int blocks = 0;
};

// One block through both libraries (dense output, with or without their
// optimizers), compared.
void compare_block(const cint_entry& e, random_system& sys, const int* shls, CINTOpt* ours_opt,
                   CINTOpt* their_opt, comparison& c)
{
    cint_integral_fn their = theirs().integral(e.name);
    size_t n = e.ncomp;
    for (int i = 0; i < e.ncentre; ++i) n *= sys.nfunc(shls[i]);
    std::vector<double> a(n, NAN), b(n, NAN);
    int s[4] = {shls[0], shls[1], shls[2], shls[3]};
    int ra = e.ours(a.data(), nullptr, s, sys.atm.data(), sys.natm, sys.bas.data(), sys.nbas,
                    sys.env.data(), ours_opt, nullptr);
    int rb = their(b.data(), nullptr, s, sys.atm.data(), sys.natm, sys.bas.data(), sys.nbas,
                   sys.env.data(), their_opt, nullptr);
    double big = 0, diff = 0;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_FALSE(std::isnan(a[i])) << e.name;
        big = std::max(big, std::fabs(b[i]));
        diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    // Both libraries screen primitive products below about exp(-60), each
    // by its own bound, so only blocks of a size that neither drops must
    // agree on being non-zero.
    if ((ra != 0) != (rb != 0) && big > 1e-12) ++c.mismatched_returns;
    ++c.blocks;
    c.worst = std::max(c.worst, diff / std::max(big, 1e-3));
}

void compare_entry(const cint_entry& e, random_system& sys, int nblocks, std::mt19937_64& gen,
                   double tolerance)
{
    for (bool with_opt : {false, true}) {
        CINTOpt* ours_opt = nullptr;
        CINTOpt* their_opt = nullptr;
        if (with_opt) {
            e.ours_opt(&ours_opt, sys.atm.data(), sys.natm, sys.bas.data(), sys.nbas, sys.env.data());
            theirs().optimizer(e.name)(&their_opt, sys.atm.data(), sys.natm, sys.bas.data(), sys.nbas,
                                       sys.env.data());
        }
        comparison c;
        for (int k = 0; k < nblocks; ++k) {
            int shls[4] = {};
            for (int i = 0; i < e.ncentre; ++i) shls[i] = static_cast<int>(gen() % sys.nbas);
            compare_block(e, sys, shls, ours_opt, their_opt, c);
        }
        EXPECT_LT(c.worst, tolerance) << e.name << (with_opt ? " with optimizer" : "");
        std::printf("%-20s %s worst %.2e\n", e.name, with_opt ? "opt" : "   ", c.worst);
        EXPECT_EQ(c.mismatched_returns, 0) << e.name << (with_opt ? " with optimizer" : "");
        CINTdel_optimizer(&ours_opt);
        theirs().del_optimizer(&their_opt);
    }
}

}  // namespace

TEST(libcint_cross_check, one_electron_entry_points)
{
    std::mt19937_64 gen(5);
    for (double spread : {0.8, 3.0}) {
        random_system sys(gen, 4, 24, 5, 6, spread);
        for (const cint_entry& e : cint_entries)
            if (e.ncentre == 2) compare_entry(e, sys, 150, gen, 2e-6);
    }
}

TEST(libcint_cross_check, two_electron_entry_points)
{
    std::mt19937_64 gen(9);
    for (double spread : {0.8, 3.0}) {
        random_system plain(gen, 4, 16, 4, 4, spread);
        compare_entry(cint_entries[15], plain, 80, gen, 2e-11);
        // The derivative kinds on smaller shells: 81 components at l <= 3.
        random_system deriv(gen, 4, 12, 3, 3, spread);
        for (size_t k = 16; k < std::size(cint_entries); ++k) compare_entry(cint_entries[k], deriv, 20, gen, 1e-9);
    }
}

TEST(libcint_cross_check, range_separated_coulomb)
{
    // Attenuated (omega > 0) and short-range (omega < 0) Coulomb operators
    // of every two-electron kind.
    std::mt19937_64 gen(13);
    for (double omega : {0.4, -0.4, -1.0}) {
        random_system sys(gen, 4, 12, 3, 2, 2.0);
        sys.env[PTR_RANGE_OMEGA] = omega;
        for (size_t k = 15; k < std::size(cint_entries); ++k)
            compare_entry(cint_entries[k], sys, 10, gen, 5e-8);
    }
}

TEST(libcint_cross_check, engine_cache_sizes_cover_every_block)
{
    // The engine sizes one cache per thread from libcint's query; every
    // pair or quartet it may then ask for must fit. Shells that mix many
    // primitives, contractions and high l make some 81-component quartets
    // too large for libcint's int answer (it returns 0): the engine must then
    // pass no cache rather than one sized from the quartets that fit.
    std::mt19937_64 gen(21);
    random_system sys(gen, 4, 3, 5, 3, 2.0);
    auto add_shell = [&](int l, int nprim, int nctr) {
        int pexp = static_cast<int>(sys.env.size());
        for (int p = 0; p < nprim; ++p) sys.env.push_back(0.1 * (p + 1));
        int pcoef = static_cast<int>(sys.env.size());
        for (int k = 0; k < nprim * nctr; ++k) sys.env.push_back(0.5);
        sys.bas.insert(sys.bas.end(), {sys.nbas % sys.natm, l, nprim, nctr, 0, pexp, pcoef, 0});
        ++sys.nbas;
    };
    add_shell(0, 16, 3);
    add_shell(5, 1, 1);
    add_shell(3, 6, 2);
    add_shell(4, 2, 1);
    add_shell(5, 9, 3);
    add_shell(1, 6, 2);
    cint_arrays a = sys.arrays();
    int unsized = 0;
    for (const cint_entry& e : cint_entries) {
        cint_integral_fn their = theirs().integral(e.name);
        long have = cint_max_cache(their, a, e.ncentre);
        int nb = sys.nbas, n = e.ncentre == 2 ? nb * nb : nb * nb * nb * nb;
        bool fits_int = true;
        for (int q = 0; q < n; ++q) {
            int shls[4] = {q % nb, (q / nb) % nb, (q / nb / nb) % nb, (q / nb / nb / nb) % nb};
            long need = their(nullptr, nullptr, shls, a.atm, a.natm, a.bas, a.nshell, a.env, nullptr, nullptr);
            fits_int = fits_int && need > 0;
            if (have > 0)
                ASSERT_LE(need, have) << e.name << " " << shls[0] << " " << shls[1] << " " << shls[2]
                                      << " " << shls[3];
        }
        EXPECT_EQ(have == 0, !fits_int) << e.name;
        unsized += have == 0;
    }
    EXPECT_GT(unsized, 0);  // the fixture reaches the case it is for
}

TEST(libcint_cross_check, overlap_family_accuracy_within_ten_times_libcint)
{
    // Single primitives over l 0 to 5 and exponents 0.05 to 50, both
    // libraries against the exact values.
    const cint_entry* family[] = {&cint_entries[0], &cint_entries[1], &cint_entries[2], &cint_entries[3],
                             &cint_entries[4], &cint_entries[5], &cint_entries[6], &cint_entries[7]};
    struct op {
        int nop;
        int centre[2];
        bool kinetic;
    };
    const op ops[] = {{0, {}, false}, {1, {0}, false}, {2, {0, 0}, false}, {2, {0, 1}, false},
                      {0, {}, true},  {1, {0}, true},  {2, {0, 0}, true},  {2, {0, 1}, true}};
    struct pair_case {
        int la, lb;
        double a, b, r[3];
    };
    // The named hard cases: s (0.5) beside h (30) at 2 bohr, a tight d (60)
    // beside a hydrogen s (0.12) at 3.5 bohr, a tight h beside a diffuse p.
    std::vector<pair_case> cases = {{0, 5, 0.5, 30, {0, 0, 2}},
                                    {2, 0, 60, 0.12, {0.5, -1.2, 3.2}},
                                    {5, 1, 22.3, 0.065, {1.7, -2.1, 0.9}}};
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> log_exp(std::log(0.05), std::log(50.0)), unit(-1, 1);
    for (int t = 0; t < 150; ++t) {
        pair_case c{static_cast<int>(gen() % 6), static_cast<int>(gen() % 6), std::exp(log_exp(gen)),
                    std::exp(log_exp(gen)), {}};
        double len = t % 2 ? 0.4 : 3.0;
        for (double& x : c.r) x = len * unit(gen);
        cases.push_back(c);
    }
    double ours_worst[8] = {}, their_worst[8] = {};
    for (const pair_case& c : cases) {
        std::vector<double> env(PTR_ENV_START, 0.0);
        env.insert(env.end(), {0.1, 0.2, -0.3, 0, 0.1 + c.r[0], 0.2 + c.r[1], -0.3 + c.r[2], 0, c.a,
                               cint_radial_norm(c.la, c.a), c.b, cint_radial_norm(c.lb, c.b)});
        std::vector<int> atm = {0, 20, POINT_NUC, 23, 0, 0, 0, 24, POINT_NUC, 27, 0, 0};
        std::vector<int> bas = {0, c.la, 1, 1, 0, 28, 29, 0, 1, c.lb, 1, 1, 0, 30, 31, 0};
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
        int shls[2] = {mirrored, 1 - mirrored};
        primitive_pair_reference ref(atm.data(), bas.data(), env.data(), shls[0], shls[1]);
        for (int k = 0; k < 8; ++k) {
            std::vector<double> want = ref.block(ops[k].nop, ops[k].centre, ops[k].kinetic);
            double big = 0;
            for (double v : want) big = std::max(big, std::fabs(v));
            double scale = big > 1e-12 ? big : 1.0;
            double err[2] = {};
            cint_integral_fn fns[2] = {family[k]->ours, theirs().integral(family[k]->name)};
            for (int w = 0; w < 2; ++w) {
                std::vector<double> got(want.size());
                fns[w](got.data(), nullptr, shls, atm.data(), 2, bas.data(), 2, env.data(), nullptr, nullptr);
                for (size_t i = 0; i < want.size(); ++i)
                    err[w] = std::max(err[w], std::fabs(got[i] - want[i]) / scale);
            }
            ours_worst[k] = std::max(ours_worst[k], err[0]);
            their_worst[k] = std::max(their_worst[k], err[1]);
        }
        }
    }
    for (int k = 0; k < 8; ++k) {
        std::printf("%-16s worst error: bundled %.2e, libcint %.2e\n", family[k]->name, ours_worst[k],
                    their_worst[k]);
        EXPECT_LE(ours_worst[k], 10 * their_worst[k] + 1e-14) << family[k]->name;
    }
}

TEST(libcint_cross_check, quartet_driver_on_tight_shells_beside_diffuse_ones)
{
    // Every quartet class with a generated kernel (the generic path in a
    // build without them), once with a tight shell on B beside a diffuse A
    // and once with one on D beside a diffuse C, that shell of no lower l
    // than its partner, 1 to 5 bohr away; the other shells ordinary. Tight exponents reach what the
    // basis library holds for l = 4 and 5 (130 and 21) and stay within a few
    // thousand for lower l. libcint builds each pair on its shell of higher
    // l (the second on a tie), here the tight one. Single primitives this
    // far apart keep about 1e-9 of the block maximum in both libraries alike
    // (a 50-digit reference finds them within a small factor of each other),
    // so that is the bound; built on the diffuse shell, the same quartets
    // lose up to 1e-3.
    std::mt19937_64 gen(31);
    std::uniform_real_distribution<double> unit(0, 1);
    const double tightest[6] = {3000, 3000, 1000, 300, 130, 21};
    auto kernel_class = [](int la, int lb, int lc, int ld, bool deriv) {
        const int L = la + lb + lc + ld;
        if (!deriv)
            return L <= 7 || (la == 2 && lb == 2 && lc == 2 && ld == 2);
        // (pd|dd), (dp|dd), (dd|pd), (dd|dp) and (dd|dd) beyond L = 6.
        const bool d_rich = std::min({la, lb, lc, ld}) >= 1 && std::max({la, lb, lc, ld}) == 2 &&
                            (la == 2) + (lb == 2) + (lc == 2) + (ld == 2) >= 3;
        return L <= 6 || d_rich;
    };
    auto exponent = [&](double lo, double hi) { return lo * std::exp(unit(gen) * std::log(hi / lo)); };
    double worst[2] = {}, worst_in_order[2] = {};
    int quartets[2] = {};
    for (int deriv = 0; deriv < 2; ++deriv)
        for (int la = 0; la <= 5; ++la)
            for (int lb = 0; lb <= 5; ++lb)
                for (int lc = 0; lc <= 5; ++lc)
                    for (int ld = 0; ld <= 5; ++ld)
                        for (int pair = 0; pair < 2; ++pair) {
                            const int l[4] = {la, lb, lc, ld};
                            const int t = 2 * pair + 1;  // the tight shell
                            // libcint takes A's l one higher with the derivative.
                            const int lead = deriv && pair == 0 ? 1 : 0;
                            if (!kernel_class(la, lb, lc, ld, deriv) || l[t] == 0 ||
                                l[t] < l[t - 1] + lead)
                                continue;
                            eri_fixture f;
                            for (int i = 0; i < 4; ++i) {
                                const double r = 1 + 4 * unit(gen), th = 3.14159 * unit(gen),
                                             ph = 6.28318 * unit(gen);
                                if (i % 2 == 0)
                                    f.add_atom(unit(gen) - 0.5, unit(gen) - 0.5, unit(gen) - 0.5);
                                else
                                    f.add_atom(f.xyz[3 * (i - 1)] + r * std::sin(th) * std::cos(ph),
                                               f.xyz[3 * (i - 1) + 1] + r * std::sin(th) * std::sin(ph),
                                               f.xyz[3 * (i - 1) + 2] + r * std::cos(th));
                                const double e = i == t       ? exponent(0.3 * tightest[l[i]], tightest[l[i]])
                                                 : i == t - 1 ? exponent(0.01, 0.12)
                                                              : exponent(0.3, 3.0);
                                f.add_shell(i, l[i], {e}, {{cint_radial_norm(l[i], e)}});
                            }
                            const eri_libcint_blocks b = eri_against_libcint(theirs(), f, {0, 1, 2, 3}, deriv);
                            worst[deriv] = std::max(worst[deriv], b.error(b.driver));
                            worst_in_order[deriv] = std::max(worst_in_order[deriv], b.error(b.in_order));
                            ++quartets[deriv];
                        }
    for (int deriv = 0; deriv < 2; ++deriv)
        std::printf("%s: %d quartets, worst %.2e (%.2e in the order given)\n", deriv ? "nabla" : "plain",
                    quartets[deriv], worst[deriv], worst_in_order[deriv]);
    EXPECT_LT(worst[0], 5e-9);
    EXPECT_LT(worst[1], 5e-9);
}
