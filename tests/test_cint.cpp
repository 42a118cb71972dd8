// The bundled integral library against closed forms, finite differences of
// each derivative kind's parent kind and translational sum rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "support/overlap_reference.h"
// The tests of kind descriptions reach the bundled library's engine, absent
// when an installed libcint is linked instead; the entry-point tests run
// against either.
#ifndef KORVEL_SYSTEM_LIBCINT
#include "integrals/cint/cint_engine.h"
#endif

namespace {

constexpr double pi = std::numbers::pi;

// Radial normalisation of a primitive r^l exp(-a r^2), so that with the
// library's angular factors the function has unit norm.
double radial_norm(int l, double a)
{
    double dfact = 1;
    for (int k = 2 * l + 1; k > 1; k -= 2) dfact *= k;
    return std::sqrt(std::pow(2.0, l + 2) * std::pow(2 * a, l + 1.5) / (dfact * std::sqrt(pi)));
}

struct shell_def {
    int atom;
    int l;
    std::vector<double> exps;
    std::vector<std::vector<double>> ctr;  // contractions over primitives (before norm)
};

// atm/bas/env of a small system; coefficients get the radial norm folded in
// and each contraction is normalised.
struct fixture {
    std::vector<int> atm, bas;
    std::vector<double> env;
    int natm = 0, nbas = 0;

    fixture(const std::vector<std::array<double, 4>>& atoms,  // x, y, z, Z
            const std::vector<shell_def>& shells)
    {
        natm = static_cast<int>(atoms.size());
        nbas = static_cast<int>(shells.size());
        env.assign(PTR_ENV_START, 0.0);
        for (int i = 0; i < natm; ++i) {
            atm.insert(atm.end(), {static_cast<int>(atoms[i][3]), static_cast<int>(env.size()),
                                   POINT_NUC, static_cast<int>(env.size()) + 3, 0, 0});
            env.insert(env.end(), {atoms[i][0], atoms[i][1], atoms[i][2], 0.0});
        }
        for (const shell_def& s : shells) {
            int np = static_cast<int>(s.exps.size());
            int nc = static_cast<int>(s.ctr.size());
            int pexp = static_cast<int>(env.size());
            env.insert(env.end(), s.exps.begin(), s.exps.end());
            int pcoef = static_cast<int>(env.size());
            for (const auto& c : s.ctr) {
                std::vector<double> cc(np);
                for (int p = 0; p < np; ++p) cc[p] = c[p] * radial_norm(s.l, s.exps[p]);
                double nrm = 0;
                for (int p = 0; p < np; ++p)
                    for (int q = 0; q < np; ++q) {
                        double dfact = 1;
                        for (int k = 2 * s.l + 1; k > 1; k -= 2) dfact *= k;
                        nrm += cc[p] * cc[q] * dfact * std::sqrt(pi) /
                               (std::pow(2.0, s.l + 2) * std::pow(s.exps[p] + s.exps[q], s.l + 1.5));
                    }
                for (double& v : cc) v /= std::sqrt(nrm);
                env.insert(env.end(), cc.begin(), cc.end());
            }
            bas.insert(bas.end(), {s.atom, s.l, np, nc, 0, pexp, pcoef, 0});
        }
    }

    int nfunc(int sh) const { return (2 * bas[BAS_SLOTS * sh + ANG_OF] + 1) * bas[BAS_SLOTS * sh + NCTR_OF]; }

    void move_atom(int a, int axis, double d) { env[atm[ATM_SLOTS * a + PTR_COORD] + axis] += d; }

#ifndef KORVEL_SYSTEM_LIBCINT
    // Dense block of a kind over shells shls (2 or 4 of them).
    std::vector<double> eval(const cint_kind& k, std::vector<int> shls)
    {
        size_t n = cint_ncomp(k);
        for (int c = 0; c < k.ncentre; ++c) n *= nfunc(shls[c]);
        std::vector<double> out(n, NAN);
        cint_eval(k, out.data(), nullptr, shls.data(), atm.data(), natm, bas.data(), nbas, env.data());
        return out;
    }
#endif
};

double max_abs(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

#ifndef KORVEL_SYSTEM_LIBCINT
// Checks kind k against central differences of its parent (k without its last
// operator): k[3*pc + d] = -d/dX_d parent[pc], X the centre of the last
// operator, displaced through its atom.
void check_fd(fixture& f, const cint_kind& k, const std::vector<int>& shls, const char* what)
{
    cint_kind parent = k;
    parent.nop = k.nop - 1;
    int centre = k.op_centre[k.nop - 1];
    int atom = f.bas[BAS_SLOTS * shls[centre] + ATOM_OF];
    for (int c = 0; c < k.ncentre; ++c)
        if (c != centre) ASSERT_NE(f.bas[BAS_SLOTS * shls[c] + ATOM_OF], atom) << what;
    std::vector<double> val = f.eval(k, shls);
    size_t pn = f.eval(parent, shls).size();
    size_t nblk = pn / cint_ncomp(parent);
    double h = 1e-4;
    double scale = std::max(max_abs(val), 1e-3);
    for (int d = 0; d < 3; ++d) {
        f.move_atom(atom, d, h);
        std::vector<double> plus = f.eval(parent, shls);
        f.move_atom(atom, d, -2 * h);
        std::vector<double> minus = f.eval(parent, shls);
        f.move_atom(atom, d, h);
        for (int pc = 0; pc < cint_ncomp(parent); ++pc)
            for (size_t i = 0; i < nblk; ++i) {
                double fd = -(plus[pc * nblk + i] - minus[pc * nblk + i]) / (2 * h);
                double an = val[(3 * pc + d) * nblk + i];
                ASSERT_NEAR(an, fd, 2e-7 * scale) << what << " comp " << 3 * pc + d << " elem " << i;
            }
    }
    EXPECT_GT(max_abs(val), 1e-4) << what << " is trivially zero";
}
#endif

// Ghost atoms carry the functions so that moving them leaves the nuclei alone.
fixture one_electron_fixture()
{
    return fixture({{0.1, -0.2, 0.3, 0}, {0.9, 0.5, -0.6, 0}, {0.0, 0.0, 0.0, 8}, {1.1, 0.2, 0.4, 1}},
                   {{0, 2, {1.3, 0.4}, {{0.6, 0.5}}},
                    {1, 1, {0.9}, {{1.0}}},
                    {0, 3, {0.8}, {{1.0}}},
                    {1, 0, {2.0, 0.3}, {{0.3, 0.8}, {1.0, -0.2}}}});
}

}  // namespace

TEST(cint_closed_forms, overlap_kinetic_of_normalised_functions)
{
    for (double r : {0.0, 1.0}) {
        fixture f({{0, 0, 0, 1}, {0, 0, r, 1}}, {{0, 0, {1.0}, {{1}}}, {1, 0, {1.0}, {{1}}}});
        std::vector<int> shls{0, 1};
        double s;
        int nonzero = int1e_ovlp_sph(&s, nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(),
                                     f.nbas, f.env.data(), nullptr, nullptr);
        EXPECT_EQ(nonzero, 1);
        EXPECT_NEAR(s, std::exp(-0.5 * r * r), 1e-14);
    }
    // One centre, every l: unit overlap matrix and kinetic (2l + 3) a / 2.
    for (int l = 0; l <= 5; ++l) {
        double a = 0.7;
        fixture f({{0.2, 0.1, -0.3, 0}}, {{0, l, {a}, {{1}}}});
        int n = 2 * l + 1;
        std::vector<int> shls{0, 0};
        std::vector<double> s(n * n), t(n * n);
        int1e_ovlp_sph(s.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                       f.env.data(), nullptr, nullptr);
        int1e_kin_sph(t.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                      f.env.data(), nullptr, nullptr);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(s[i + n * j], i == j ? 1.0 : 0.0, 1e-13) << "l " << l;
                EXPECT_NEAR(t[i + n * j], i == j ? (2 * l + 3) * a / 2 : 0.0, 1e-12) << "l " << l;
            }
    }
}

TEST(cint_closed_forms, coulomb_kinds)
{
    // Hydrogen s primitive at its own nucleus: -2 sqrt(2a/pi).
    double a = 1.3;
    fixture f({{0.3, 0.2, 0.1, 1}}, {{0, 0, {a}, {{1}}}});
    std::vector<int> shls{0, 0, 0, 0};
    double v, eri;
    int1e_nuc_sph(&v, nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
                  nullptr, nullptr);
    EXPECT_NEAR(v, -2 * std::sqrt(2 * a / pi), 1e-13);
    // (ss|ss) of one normalised s primitive: 2 sqrt(a/pi).
    int2e_sph(&eri, nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
              nullptr, nullptr);
    EXPECT_NEAR(eri, 2 * std::sqrt(a / pi), 1e-13);
    // Two far-apart s functions: (aa|bb) tends to 1/R.
    fixture g({{0, 0, 0, 0}, {0, 0, 40, 0}}, {{0, 0, {5.0}, {{1}}}, {1, 0, {5.0}, {{1}}}});
    std::vector<int> q{0, 0, 1, 1};
    int2e_sph(&eri, nullptr, q.data(), g.atm.data(), g.natm, g.bas.data(), g.nbas, g.env.data(),
              nullptr, nullptr);
    EXPECT_NEAR(eri, 1.0 / 40, 1e-13);
}

TEST(cint_closed_forms, s_shell_coulomb_blocks_over_contractions)
{
    // Blocks of four s shells with several primitives and contractions,
    // shared centres and dims, against the closed form of each primitive
    // quartet, 2 pi^(5/2) / (p q sqrt(p + q)) K_ab K_cd F0(T), summed with
    // the shells' coefficients; a pair that the screening drops gives a zero
    // block and return value 0.
    fixture f({{0.1, -0.2, 0.3, 2}, {1.2, 0.4, -0.5, 1}, {-0.6, 1.1, 0.2, 1}, {0, 0, 40, 1}},
              {{0, 0, {4.0, 1.2, 0.4}, {{0.3, 0.5, 0.4}, {-0.2, 0.1, 0.9}}},
               {1, 0, {2.2, 0.6}, {{0.6, 0.5}}},
               {2, 0, {0.9}, {{1}}},
               {0, 0, {3.0, 0.8, 0.25, 0.1}, {{0.1, 0.3, 0.5, 0.2}, {0.7, -0.3, 0.2, 0.1}, {0, 0.2, 0.3, 0.8}}},
               {3, 0, {10.0}, {{1}}},
               {2, 0, {0.05}, {{1}}},
               {1, 0, {0.1}, {{1}}}});
    auto prim = [&](int sh, int p, int c) {
        const int* b = &f.bas[BAS_SLOTS * sh];
        return std::pair{f.env[b[PTR_EXP] + p], f.env[b[PTR_COEFF] + c * b[NPRIM_OF] + p]};
    };
    auto centre = [&](int sh) { return &f.env[f.atm[ATM_SLOTS * f.bas[BAS_SLOTS * sh + ATOM_OF] + PTR_COORD]]; };
    auto reference = [&](const int* q, const int* c) {
        const double s4 = 1 / (16 * pi * pi);
        double sum = 0;
        int np[4];
        for (int i = 0; i < 4; ++i) np[i] = f.bas[BAS_SLOTS * q[i] + NPRIM_OF];
        for (int i = 0; i < np[0]; ++i)
            for (int j = 0; j < np[1]; ++j)
                for (int k = 0; k < np[2]; ++k)
                    for (int l = 0; l < np[3]; ++l) {
                        auto [a, ca] = prim(q[0], i, c[0]);
                        auto [b, cb] = prim(q[1], j, c[1]);
                        auto [g, cc] = prim(q[2], k, c[2]);
                        auto [d, cd] = prim(q[3], l, c[3]);
                        const double *A = centre(q[0]), *B = centre(q[1]), *C = centre(q[2]), *D = centre(q[3]);
                        double p = a + b, r = g + d, ab2 = 0, cd2 = 0, pq2 = 0;
                        for (int x = 0; x < 3; ++x) {
                            ab2 += (A[x] - B[x]) * (A[x] - B[x]);
                            cd2 += (C[x] - D[x]) * (C[x] - D[x]);
                            double P = (a * A[x] + b * B[x]) / p, Q = (g * C[x] + d * D[x]) / r;
                            pq2 += (P - Q) * (P - Q);
                        }
                        double T = p * r / (p + r) * pq2;
                        double f0 = T < 1e-12 ? 1 - T / 3 : 0.5 * std::sqrt(pi / T) * std::erf(std::sqrt(T));
                        sum += ca * cb * cc * cd * 2 * std::pow(pi, 2.5) / (p * r * std::sqrt(p + r)) *
                               std::exp(-a * b / p * ab2 - g * d / r * cd2) * f0;
                    }
        return s4 * sum;
    };
    // Shells 2, 4, 5 and 6 have one primitive each: quartets of them only take
    // the one-function path, with coefficient products above and below 1.
    const std::array<int, 4> quartets[] = {{0, 1, 2, 3}, {3, 0, 3, 1}, {2, 2, 2, 2}, {1, 3, 0, 0},
                                           {3, 3, 3, 3}, {4, 4, 2, 2}, {5, 2, 2, 5}, {5, 5, 5, 5},
                                           {4, 4, 5, 2}, {5, 6, 6, 2}, {2, 6, 4, 4}};
    for (const auto& q : quartets) {
        int n[4], dims[4];
        for (int i = 0; i < 4; ++i) {
            n[i] = f.nfunc(q[i]);
            dims[i] = n[i] + i % 2;  // with room around the block on centres 1 and 3
        }
        for (bool with_dims : {false, true}) {
            const int* d = with_dims ? dims : n;
            std::vector<double> out(static_cast<size_t>(d[0]) * d[1] * d[2] * d[3], NAN);
            int shls[4] = {q[0], q[1], q[2], q[3]};
            int ret = int2e_sph(out.data(), with_dims ? dims : nullptr, shls, f.atm.data(), f.natm,
                                f.bas.data(), f.nbas, f.env.data(), nullptr, nullptr);
            EXPECT_EQ(ret, 1);
            int c[4];
            for (c[3] = 0; c[3] < d[3]; ++c[3])
                for (c[2] = 0; c[2] < d[2]; ++c[2])
                    for (c[1] = 0; c[1] < d[1]; ++c[1])
                        for (c[0] = 0; c[0] < d[0]; ++c[0]) {
                            double got = out[c[0] + d[0] * (c[1] + d[1] * (c[2] + d[2] * c[3]))];
                            bool inside = c[0] < n[0] && c[1] < n[1] && c[2] < n[2] && c[3] < n[3];
                            if (!inside) {
                                EXPECT_TRUE(std::isnan(got));
                                continue;
                            }
                            double want = reference(shls, c);
                            EXPECT_NEAR(got, want, 1e-14 + 1e-13 * std::fabs(want))
                                << q[0] << q[1] << q[2] << q[3] << " at " << c[0] << c[1] << c[2] << c[3];
                        }
        }
    }
    // The tight s function 40 bohr away: its pair with shell 0 is dropped.
    std::vector<double> out(2 * 1 * 1 * 1, NAN);
    int far[4] = {0, 4, 2, 2};
    EXPECT_EQ(int2e_sph(out.data(), nullptr, far, f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
                        nullptr, nullptr),
              0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    // And with shell 2, on the one-function path.
    int far1[4] = {2, 4, 2, 2};
    out[0] = NAN;
    EXPECT_EQ(int2e_sph(out.data(), nullptr, far1, f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
                        nullptr, nullptr),
              0);
    EXPECT_EQ(out[0], 0.0);
}

TEST(cint_layout, dims_components_query_and_optimizer)
{
    fixture f = one_electron_fixture();
    std::vector<int> shls{0, 1};  // d (5 functions) | p (3 functions)
    int di = 5, dj = 3;
    std::vector<double> dense(3 * di * dj);
    int1e_ipovlp_sph(dense.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                     f.env.data(), nullptr, nullptr);
    // With dims the block is written with leading dimension dims[0],
    // components a whole dims[0]*dims[1] apart; nothing else is touched.
    int dims[2] = {7, 4};
    std::vector<double> big(3 * 7 * 4, 99.0);
    CINTOpt* opt = nullptr;
    int1e_ipovlp_optimizer(&opt, f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data());
    ASSERT_NE(opt, nullptr);
    int cache_size = int1e_ipovlp_sph(nullptr, nullptr, shls.data(), f.atm.data(), f.natm,
                                      f.bas.data(), f.nbas, f.env.data(), nullptr, nullptr);
    EXPECT_GT(cache_size, 0);
    std::vector<double> cache(cache_size);
    int1e_ipovlp_sph(big.data(), dims, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                     f.env.data(), opt, cache.data());
    CINTdel_optimizer(&opt);
    EXPECT_EQ(opt, nullptr);
    CINTdel_optimizer(&opt);
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < 7; ++a)
            for (int b = 0; b < 4; ++b) {
                double got = big[c * 28 + a + 7 * b];
                if (a < di && b < dj)
                    EXPECT_EQ(got, dense[c * di * dj + a + di * b]);
                else
                    EXPECT_EQ(got, 99.0);
            }
    // Far-apart tight functions are screened: return 0 and a zero block.
    fixture g({{0, 0, 0, 0}, {0, 0, 30, 0}}, {{0, 1, {8.0}, {{1}}}, {1, 2, {8.0}, {{1}}}});
    std::vector<double> z(15, 5.0);
    EXPECT_EQ(int1e_ovlp_sph(z.data(), nullptr, shls.data(), g.atm.data(), g.natm, g.bas.data(),
                             g.nbas, g.env.data(), nullptr, nullptr),
              0);
    for (double v : z) EXPECT_EQ(v, 0.0);
}

// The bundled library's own accuracy (an installed libcint's is checked
// against it by the cross-check).
#ifndef KORVEL_SYSTEM_LIBCINT
namespace {

struct overlap_family_kind {
    const char* name;
    int (*f)(double*, int*, int*, int*, int, int*, int, double*, CINTOpt*, double*);
    int nop;
    int op_centre[2];
    bool kinetic;
    double tolerance;  // largest error allowed, relative to the block's largest value
};

const overlap_family_kind overlap_family[] = {
    {"ovlp", int1e_ovlp_sph, 0, {}, false, 2e-9},
    {"ipovlp", int1e_ipovlp_sph, 1, {0}, false, 1e-7},
    {"ipipovlp", int1e_ipipovlp_sph, 2, {0, 0}, false, 2e-7},
    {"ipovlpip", int1e_ipovlpip_sph, 2, {0, 1}, false, 3e-8},
    {"kin", int1e_kin_sph, 0, {}, true, 3e-7},
    {"ipkin", int1e_ipkin_sph, 1, {0}, true, 1.5e-7},
    {"ipipkin", int1e_ipipkin_sph, 2, {0, 0}, true, 6e-8},
    {"ipkinip", int1e_ipkinip_sph, 2, {0, 1}, true, 8e-6},
};

// Largest deviation of an entry point's block from the reference, relative
// to the block's largest value.
double relative_error(const overlap_family_kind& k, fixture& f, int sa, int sb)
{
    std::vector<double> want = primitive_pair_reference(f.atm.data(), f.bas.data(), f.env.data(), sa, sb).block(k.nop, k.op_centre, k.kinetic);
    std::vector<double> got(want.size(), NAN);
    int shls[2] = {sa, sb};
    k.f(got.data(), nullptr, shls, f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(), nullptr,
        nullptr);
    double err = 0, big = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::fabs(got[i] - want[i]));
        big = std::max(big, std::fabs(want[i]));
    }
    // Blocks that the library may screen out count by their absolute error.
    return big > 1e-12 ? err / big : err;
}

}  // namespace

TEST(cint_accuracy, overlap_and_kinetic_kinds_against_exact_values)
{
    // Single primitives, l 0 to 5, exponents 0.05 to 50 in both orders,
    // close and spread pairs; and two pairs that build on a diffuse function
    // beside a tight one: s (0.5) with h (30) at 2 bohr, d (60) with s
    // (0.12) at 3.5 bohr.
    struct pair_case {
        int la, lb;
        double a, b, r[3];
    };
    std::vector<pair_case> cases = {{0, 5, 0.5, 30, {0, 0, 2}}, {2, 0, 60, 0.12, {0.5, -1.2, 3.2}}};
    std::mt19937_64 gen(17);
    std::uniform_int_distribution<int> l_of(0, 5);
    std::uniform_real_distribution<double> log_exp(std::log(0.05), std::log(50.0)), unit(-1, 1);
    for (int t = 0; t < 100; ++t) {
        pair_case c{l_of(gen), l_of(gen), std::exp(log_exp(gen)), std::exp(log_exp(gen)), {}};
        double len = t % 2 ? 0.4 : 3.0;
        for (double& x : c.r) x = len * unit(gen);
        cases.push_back(c);
    }
    std::vector<double> worst(std::size(overlap_family), 0.0);
    for (const pair_case& c : cases)
        for (bool mirrored : {false, true}) {
            fixture f({{0.1, 0.2, -0.3, 0}, {0.1 + c.r[0], 0.2 + c.r[1], -0.3 + c.r[2], 0}},
                      {{0, c.la, {c.a}, {{1}}}, {1, c.lb, {c.b}, {{1}}}});
            for (size_t k = 0; k < std::size(overlap_family); ++k) {
                double e = mirrored ? relative_error(overlap_family[k], f, 1, 0)
                                    : relative_error(overlap_family[k], f, 0, 1);
                worst[k] = std::max(worst[k], e);
                EXPECT_LT(e, overlap_family[k].tolerance)
                    << overlap_family[k].name << " l " << c.la << " " << c.lb << " exponents " << c.a
                    << " " << c.b << (mirrored ? " mirrored" : "");
            }
        }
    for (size_t k = 0; k < std::size(overlap_family); ++k)
        std::printf("%-9s worst relative error %.2e\n", overlap_family[k].name, worst[k]);
}

TEST(cint_accuracy, two_electron_values_do_not_depend_on_shell_order)
{
    // A diffuse s beside a tight h on one electron, a d beside an h on the
    // other: every order of the functions within each pair and of the pairs
    // gives the same integrals.
    fixture f({{0, 0, 0, 0}, {0.3, -0.4, 1.9, 0}, {1.2, 0.8, -0.5, 0}, {-0.9, 1.4, 0.6, 0}},
              {{0, 0, {0.5}, {{1}}}, {1, 5, {30.0}, {{1}}}, {2, 2, {1.6}, {{1}}}, {3, 5, {0.7}, {{1}}}});
    const int n[4] = {1, 11, 5, 11};
    auto eval = [&](std::array<int, 4> s) {
        std::vector<double> v(1 * 11 * 5 * 11);
        int2e_sph(v.data(), nullptr, s.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
                  nullptr, nullptr);
        return v;
    };
    std::vector<double> ref = eval({0, 1, 2, 3});
    double scale = max_abs(ref);
    ASSERT_GT(scale, 1e-6);
    const std::array<int, 4> orders[] = {{1, 0, 2, 3}, {0, 1, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1}};
    for (const auto& o : orders) {
        std::vector<double> v = eval(o);
        // Position of function (i0, i1, i2, i3) of shells 0..3 in the block of
        // order o, the first shell fastest.
        double worst = 0;
        for (int i0 = 0; i0 < n[0]; ++i0)
            for (int i1 = 0; i1 < n[1]; ++i1)
                for (int i2 = 0; i2 < n[2]; ++i2)
                    for (int i3 = 0; i3 < n[3]; ++i3) {
                        const int idx[4] = {i0, i1, i2, i3};
                        size_t pos = 0, stride = 1;
                        for (int c = 0; c < 4; ++c) {
                            pos += idx[o[c]] * stride;
                            stride *= n[o[c]];
                        }
                        size_t r = i0 + n[0] * (i1 + n[1] * (i2 + n[2] * i3));
                        worst = std::max(worst, std::fabs(v[pos] - ref[r]));
                    }
        EXPECT_LT(worst, 5e-12 * scale) << o[0] << o[1] << o[2] << o[3];
    }
}

#endif  // KORVEL_SYSTEM_LIBCINT

TEST(cint_range_separation, attenuated_and_short_range_coulomb)
{
    // (ss|ss) of four s primitives: the Coulomb value carries F0(T); with
    // erf(w r)/r it carries sqrt(theta) F0(theta T), theta = w^2/(w^2 + rho),
    // and erfc(w r)/r (w < 0) is the difference.
    const double a[4] = {1.3, 0.4, 0.9, 2.2};
    const double r[4][3] = {{0, 0, 0}, {0.5, -0.3, 0.2}, {1.4, 0.8, -0.6}, {1.1, 0.2, 0.9}};
    std::vector<std::array<double, 4>> atoms;
    std::vector<shell_def> shells;
    for (int i = 0; i < 4; ++i) {
        atoms.push_back({r[i][0], r[i][1], r[i][2], 0});
        shells.push_back({i, 0, {a[i]}, {{1}}});
    }
    fixture f(atoms, shells);
    double p = a[0] + a[1], q = a[2] + a[3], rho = p * q / (p + q), pq2 = 0, kab = 0, kcd = 0;
    for (int x = 0; x < 3; ++x) {
        double P = (a[0] * r[0][x] + a[1] * r[1][x]) / p, Q = (a[2] * r[2][x] + a[3] * r[3][x]) / q;
        pq2 += (P - Q) * (P - Q);
        kab += (r[0][x] - r[1][x]) * (r[0][x] - r[1][x]);
        kcd += (r[2][x] - r[3][x]) * (r[2][x] - r[3][x]);
    }
    double pref = 2 * std::pow(pi, 2.5) / (p * q * std::sqrt(p + q)) *
                  std::exp(-a[0] * a[1] / p * kab - a[2] * a[3] / q * kcd);
    for (int i = 0; i < 4; ++i) pref *= radial_norm(0, a[i]) * 0.282094791773878143;
    std::vector<int> shls{0, 1, 2, 3};
    for (double omega : {0.0, 0.4, -0.4, 3.0, -3.0}) {
        double theta = omega == 0 ? 1.0 : omega * omega / (omega * omega + rho);
        double full = pref * static_cast<double>(boys_series(0, rho * pq2));
        double lr = pref * std::sqrt(theta) * static_cast<double>(boys_series(0, theta * rho * pq2));
        double want = omega > 0 ? lr : omega < 0 ? full - lr : full;
        f.env[PTR_RANGE_OMEGA] = omega;
        double got = NAN;
        int2e_sph(&got, nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas, f.env.data(),
                  nullptr, nullptr);
        EXPECT_NEAR(got, want, 1e-14) << "omega " << omega;
    }
}

TEST(cint_range_separation, long_and_short_range_sum_to_coulomb)
{
    // Every two-electron kind, on shells of different l and contraction:
    // erf + erfc = 1 component by component, and neither part vanishes.
    using fn = int (*)(double*, int*, int*, int*, int, int*, int, double*, CINTOpt*, double*);
    const std::pair<fn, int> kinds[] = {{int2e_sph, 1},           {int2e_ip1ip2_sph, 9},
                                        {int2e_ipip1_sph, 9},     {int2e_ipvip1_sph, 9},
                                        {int2e_ipip1ipip2_sph, 81}, {int2e_ipvip1ipvip2_sph, 81}};
    fixture f({{0.1, -0.2, 0.3, 0}, {0.9, 0.5, -0.6, 0}, {-0.4, 0.8, 0.2, 0}, {0.6, -0.7, 0.9, 0}},
              {{0, 2, {1.1, 0.35}, {{0.6, 0.5}}},
               {1, 1, {0.9}, {{1.0}}},
               {2, 0, {1.4, 0.3}, {{0.4, 0.7}, {1.0, -0.3}}},
               {3, 3, {0.7}, {{1.0}}}});
    std::vector<int> shls{0, 1, 2, 3};
    for (const auto& [k, ncomp] : kinds) {
        size_t n = ncomp * 5 * 3 * 2 * 7;
        std::vector<double> part[3];
        const double omegas[3] = {0.0, 0.6, -0.6};
        for (int w = 0; w < 3; ++w) {
            part[w].assign(n, NAN);
            f.env[PTR_RANGE_OMEGA] = omegas[w];
            k(part[w].data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
              f.env.data(), nullptr, nullptr);
        }
        double scale = max_abs(part[0]);
        EXPECT_GT(max_abs(part[1]), 0.05 * scale);
        EXPECT_GT(max_abs(part[2]), 0.05 * scale);
#ifndef KORVEL_SYSTEM_LIBCINT
        const double tolerance = 1e-13;
#else
        const double tolerance = 1e-11;  // libcint's short-range roots are its own
#endif
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(part[1][i] + part[2][i], part[0][i], tolerance * scale) << ncomp;
    }
}

#ifndef KORVEL_SYSTEM_LIBCINT

TEST(cint_layout, entry_points_compute_their_kinds)
{
    // Each public entry point against the kind description whose meaning the
    // finite-difference tests below establish.
    using fn = int (*)(double*, int*, int*, int*, int, int*, int, double*, CINTOpt*, double*);
    struct entry {
        fn f;
        cint_kind kind;
    };
    const entry entries[] = {
        {int1e_ovlp_sph, {2, CINT_OPER_OVLP, 0, {}}},
        {int1e_ipovlp_sph, {2, CINT_OPER_OVLP, 1, {0}}},
        {int1e_ipipovlp_sph, {2, CINT_OPER_OVLP, 2, {0, 0}}},
        {int1e_ipovlpip_sph, {2, CINT_OPER_OVLP, 2, {0, 1}}},
        {int1e_kin_sph, {2, CINT_OPER_KIN, 0, {}}},
        {int1e_ipkin_sph, {2, CINT_OPER_KIN, 1, {0}}},
        {int1e_ipipkin_sph, {2, CINT_OPER_KIN, 2, {0, 0}}},
        {int1e_ipkinip_sph, {2, CINT_OPER_KIN, 2, {0, 1}}},
        {int1e_nuc_sph, {2, CINT_OPER_NUC, 0, {}}},
        {int1e_ipnuc_sph, {2, CINT_OPER_NUC, 1, {0}}},
        {int1e_ipipnuc_sph, {2, CINT_OPER_NUC, 2, {0, 0}}},
        {int1e_ipnucip_sph, {2, CINT_OPER_NUC, 2, {0, 1}}},
        {int1e_iprinv_sph, {2, CINT_OPER_RINV, 1, {0}}},
        {int1e_ipiprinv_sph, {2, CINT_OPER_RINV, 2, {0, 0}}},
        {int1e_iprinvip_sph, {2, CINT_OPER_RINV, 2, {0, 1}}},
        {int2e_sph, {4, CINT_OPER_ERI, 0, {}}},
        {int2e_ip1ip2_sph, {4, CINT_OPER_ERI, 2, {0, 2}}},
        {int2e_ipip1_sph, {4, CINT_OPER_ERI, 2, {0, 0}}},
        {int2e_ipvip1_sph, {4, CINT_OPER_ERI, 2, {0, 1}}},
        {int2e_ipip1ipip2_sph, {4, CINT_OPER_ERI, 4, {0, 0, 2, 2}}},
        {int2e_ipvip1ipvip2_sph, {4, CINT_OPER_ERI, 4, {0, 1, 2, 3}}},
    };
    fixture f = one_electron_fixture();
    f.env[PTR_RINV_ORIG] = 0.3;
    std::vector<int> shls{0, 1, 3, 2};
    for (const entry& e : entries) {
        std::vector<double> want = f.eval(e.kind, shls), got(want.size(), NAN);
        e.f(got.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
            f.env.data(), nullptr, nullptr);
        // The one-electron kinds have a path of their own, which agrees
        // with the general one to rounding.
        const bool own_path = e.kind.ncentre == 2;
        const double scale = max_abs(want);
        for (size_t i = 0; i < want.size(); ++i) {
            if (own_path)
                ASSERT_NEAR(got[i], want[i], 1e-13 * scale);
            else
                ASSERT_EQ(got[i], want[i]);
        }
    }
}

TEST(cint_derivatives, one_electron_kinds_match_finite_differences)
{
    fixture f = one_electron_fixture();
    f.env[PTR_RINV_ORIG + 0] = 0.4;
    f.env[PTR_RINV_ORIG + 1] = -0.1;
    f.env[PTR_RINV_ORIG + 2] = 0.7;
    struct parentless {
        cint_kind kind;
        const char* name;
    };
    const parentless kinds[] = {
        {{2, CINT_OPER_OVLP, 1, {0}}, "ipovlp"},    {{2, CINT_OPER_OVLP, 2, {0, 0}}, "ipipovlp"},
        {{2, CINT_OPER_OVLP, 2, {0, 1}}, "ipovlpip"}, {{2, CINT_OPER_KIN, 1, {0}}, "ipkin"},
        {{2, CINT_OPER_KIN, 2, {0, 0}}, "ipipkin"},  {{2, CINT_OPER_KIN, 2, {0, 1}}, "ipkinip"},
        {{2, CINT_OPER_NUC, 1, {0}}, "ipnuc"},      {{2, CINT_OPER_NUC, 2, {0, 0}}, "ipipnuc"},
        {{2, CINT_OPER_NUC, 2, {0, 1}}, "ipnucip"},  {{2, CINT_OPER_RINV, 1, {0}}, "iprinv"},
        {{2, CINT_OPER_RINV, 2, {0, 0}}, "ipiprinv"}, {{2, CINT_OPER_RINV, 2, {0, 1}}, "iprinvip"},
    };
    for (const auto& k : kinds)
        for (auto shls : {std::vector<int>{0, 1}, std::vector<int>{1, 2}, std::vector<int>{3, 0}})
            check_fd(f, k.kind, shls, k.name);
}

TEST(cint_derivatives, nuclear_attraction_is_sum_of_weighted_rinv)
{
    fixture f = one_electron_fixture();
    for (auto shls : {std::vector<int>{0, 1}, std::vector<int>{3, 2}}) {
        std::vector<double> ipnuc = f.eval({2, CINT_OPER_NUC, 1, {0}}, shls);
        std::vector<double> sum(ipnuc.size(), 0.0);
        for (int a = 0; a < f.natm; ++a) {
            for (int x = 0; x < 3; ++x) f.env[PTR_RINV_ORIG + x] = f.env[f.atm[ATM_SLOTS * a + PTR_COORD] + x];
            std::vector<double> r(ipnuc.size());
            int1e_iprinv_sph(r.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                             f.env.data(), nullptr, nullptr);
            for (size_t i = 0; i < r.size(); ++i) sum[i] -= f.atm[ATM_SLOTS * a + CHARGE_OF] * r[i];
        }
        for (size_t i = 0; i < sum.size(); ++i) EXPECT_NEAR(sum[i], ipnuc[i], 1e-13);
    }
}

namespace {

fixture two_electron_fixture()
{
    return fixture({{0.1, -0.2, 0.3, 0}, {0.9, 0.5, -0.6, 0}, {-0.4, 0.8, 0.2, 0}, {0.6, -0.7, 0.9, 0}},
                   {{0, 2, {1.1, 0.35}, {{0.6, 0.5}}},
                    {1, 1, {0.9}, {{1.0}}},
                    {2, 0, {1.4, 0.3}, {{0.4, 0.7}, {1.0, -0.3}}},
                    {3, 1, {0.7}, {{1.0}}}});
}

const cint_kind eri_derivative_kinds[] = {
    {4, CINT_OPER_ERI, 1, {0}},          {4, CINT_OPER_ERI, 2, {0, 2}},
    {4, CINT_OPER_ERI, 2, {0, 0}},       {4, CINT_OPER_ERI, 2, {0, 1}},
    {4, CINT_OPER_ERI, 4, {0, 0, 2, 2}}, {4, CINT_OPER_ERI, 4, {0, 1, 2, 3}},
};

}  // namespace

TEST(cint_derivatives, two_electron_kinds_match_finite_differences)
{
    fixture f = two_electron_fixture();
    // Every prefix of every kind, so that each operator of a chain is checked
    // against the kind one operator shorter.
    for (const cint_kind& k : eri_derivative_kinds)
        for (int n = 1; n <= k.nop; ++n) {
            cint_kind prefix = k;
            prefix.nop = n;
            check_fd(f, prefix, {0, 1, 2, 3}, "eri");
            check_fd(f, prefix, {1, 0, 3, 2}, "eri swapped");
        }
}

TEST(cint_derivatives, s_shell_second_derivative_blocks)
{
    // Four s shells (one or two primitives, one contraction each) take a
    // short path for (grad a b|grad c d), (grad a grad b|c d) and
    // (grad grad a b|c d); the one-derivative kinds and the contracted shells
    // take the general one.
    fixture f({{0.1, -0.2, 0.3, 0}, {0.9, 0.5, -0.6, 0}, {-0.4, 0.8, 0.2, 0}, {0.6, -0.7, 0.9, 0}},
              {{0, 0, {1.1, 0.35}, {{0.6, 0.5}}},
               {1, 0, {0.9}, {{1.0}}},
               {2, 0, {1.4, 0.3}, {{0.4, 0.7}}},
               {3, 0, {0.7}, {{1.0}}},
               {2, 0, {1.4, 0.3}, {{0.4, 0.7}, {1.0, -0.3}}}});
    for (const std::vector<int>& shls : std::vector<std::vector<int>>{{0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}}) {
        check_fd(f, {4, CINT_OPER_ERI, 2, {0, 2}}, shls, "ssss ip1ip2");
        check_fd(f, {4, CINT_OPER_ERI, 2, {0, 1}}, shls, "ssss ipvip1");
        check_fd(f, {4, CINT_OPER_ERI, 2, {0, 0}}, shls, "ssss ipip1");
    }
    // The same values whether the third shell is one contraction of its own
    // or the first of two (general path).
    for (const cint_kind& k : {cint_kind{4, CINT_OPER_ERI, 2, {0, 2}}, cint_kind{4, CINT_OPER_ERI, 2, {0, 1}},
                               cint_kind{4, CINT_OPER_ERI, 2, {0, 0}}}) {
        std::vector<double> shortp = f.eval(k, {0, 1, 2, 3});
        std::vector<double> general = f.eval(k, {0, 1, 4, 3});
        ASSERT_EQ(general.size(), 2 * shortp.size());
        for (size_t m = 0; m < 9; ++m)
            EXPECT_NEAR(shortp[m], general[2 * m], 1e-14 * max_abs(shortp)) << "component " << m;
    }
}

TEST(cint_derivatives, high_angular_momentum)
{
    // h and g shells on both sides of each electron, up to 8 Rys points.
    fixture f({{0.1, -0.2, 0.3, 3}, {0.9, 0.5, -0.6, 2}, {-0.4, 0.8, 0.2, 0}, {0.6, -0.7, 0.9, 0}},
              {{0, 5, {0.9}, {{1.0}}}, {1, 4, {0.6}, {{1.0}}}, {2, 1, {0.8}, {{1.0}}},
               {3, 3, {0.5}, {{1.0}}}});
    check_fd(f, {4, CINT_OPER_ERI, 1, {0}}, {0, 2, 1, 3}, "h eri");
    check_fd(f, {4, CINT_OPER_ERI, 1, {3}}, {1, 2, 0, 3}, "g eri");
    check_fd(f, {2, CINT_OPER_NUC, 2, {0, 1}}, {0, 3}, "h nuc");
    check_fd(f, {2, CINT_OPER_KIN, 2, {0, 1}}, {1, 0}, "g kin");
    // (hh|hh) with two derivatives takes 12 Rys points (the private table).
    fixture h({{0.1, -0.2, 0.3, 0}, {0.9, 0.5, -0.6, 0}, {-0.4, 0.8, 0.2, 0}, {0.6, -0.7, 0.9, 0}},
              {{0, 5, {0.9}, {{1.0}}}, {1, 5, {0.6}, {{1.0}}}, {2, 5, {0.8}, {{1.0}}},
               {3, 5, {0.5}, {{1.0}}}});
    check_fd(h, {4, CINT_OPER_ERI, 2, {0, 2}}, {0, 1, 2, 3}, "hhhh ip1ip2");
}

TEST(cint_derivatives, two_electron_translational_sum_rules)
{
    // Moving all four centres together changes nothing: for every kind the
    // last operator summed over the four functions gives zero, component by
    // component.
    fixture f = two_electron_fixture();
    std::vector<int> shls{0, 1, 2, 3};
    for (const cint_kind& k : eri_derivative_kinds) {
        std::vector<double> sum;
        double scale = 0;
        for (int c = 0; c < 4; ++c) {
            cint_kind m = k;
            m.op_centre[k.nop - 1] = c;
            std::vector<double> v = f.eval(m, shls);
            if (sum.empty()) sum.assign(v.size(), 0.0);
            for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
            scale = std::max(scale, max_abs(v));
        }
        EXPECT_GT(scale, 1e-3);
        for (double s : sum) ASSERT_NEAR(s, 0.0, 1e-12 * scale) << "nop " << k.nop;
    }
}

// A block of contracted shells equals the coefficient-weighted sum of the
// blocks of their primitives, whichever centres have several contractions
// (the library gathers the primitive products of the trailing singly
// contracted centres into batches and contracts the others one by one).
TEST(cint_contraction, blocks_are_coefficient_sums_of_primitive_blocks)
{
    struct shell {
        int l;
        std::vector<double> exps;
        std::vector<double> coef;  // [contraction][primitive]
    };
    // Coefficients used as given (no normalisation), so that the sum is exact.
    const shell pool[4] = {{2, {3.1, 0.9, 0.35}, {0.4, 0.7, 0.2, -0.3, 0.5, 0.9}},
                           {1, {2.2, 0.6}, {0.8, 0.3, 0.1, 1.1}},
                           {0, {4.0, 1.2, 0.4}, {0.2, 0.6, 0.5, 0.9, -0.4, 0.3}},
                           {3, {1.5, 0.5}, {0.7, 0.4, -0.2, 0.8}}};
    const double xyz[4][3] = {{0.1, -0.2, 0.3}, {1.2, 0.4, -0.5}, {-0.6, 1.1, 0.2}, {0.7, -0.9, 1.0}};
    const int charge[4] = {3, 1, 2, 1};
    std::vector<int> atm, bas;
    std::vector<double> env(PTR_ENV_START, 0.0);
    for (int a = 0; a < 4; ++a) {
        atm.insert(atm.end(), {charge[a], static_cast<int>(env.size()), POINT_NUC,
                               static_cast<int>(env.size()) + 3, 0, 0});
        env.insert(env.end(), {xyz[a][0], xyz[a][1], xyz[a][2], 0.0});
    }
    auto add_shell = [&](int atom, int l, const std::vector<double>& exps, const double* coef, int nctr) {
        int pexp = static_cast<int>(env.size());
        env.insert(env.end(), exps.begin(), exps.end());
        int pcoef = static_cast<int>(env.size());
        env.insert(env.end(), coef, coef + nctr * exps.size());
        bas.insert(bas.end(), {atom, l, static_cast<int>(exps.size()), nctr, 0, pexp, pcoef, 0});
        return static_cast<int>(bas.size() / BAS_SLOTS) - 1;
    };
    // Per centre: the shell with one and with two contractions, then one
    // single-primitive shell per primitive.
    int single[4], twice[4], prim[4][3];
    const double one = 1.0;
    for (int c = 0; c < 4; ++c) {
        const shell& s = pool[c];
        single[c] = add_shell(c, s.l, s.exps, s.coef.data(), 1);
        twice[c] = add_shell(c, s.l, s.exps, s.coef.data(), 2);
        for (size_t p = 0; p < s.exps.size(); ++p) prim[c][p] = add_shell(c, s.l, {s.exps[p]}, &one, 1);
    }
    const int nbas = static_cast<int>(bas.size() / BAS_SLOTS);
    auto eval = [&](const cint_kind& k, const int* shls, size_t n) {
        std::vector<double> out(n, NAN);
        cint_eval(k, out.data(), nullptr, shls, atm.data(), 4, bas.data(), nbas, env.data());
        return out;
    };
    const cint_kind kinds[] = {{2, CINT_OPER_KIN, 0, {}},        {2, CINT_OPER_NUC, 1, {0}},
                               {4, CINT_OPER_ERI, 0, {}},        {4, CINT_OPER_ERI, 2, {0, 1}},
                               {4, CINT_OPER_ERI, 2, {0, 2}}};
    // Contraction counts per centre: the batched centres start at every level.
    const std::array<int, 4> patterns[] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {1, 2, 1, 1},
                                           {1, 1, 2, 1}, {1, 1, 1, 2}, {2, 2, 2, 2}};
    for (const cint_kind& k : kinds)
        for (const auto& nctr : patterns) {
            const int nc = k.ncentre;
            if (nc == 2 && (nctr[2] != 1 || nctr[3] != 1)) continue;
            int ns[4] = {1, 1, 1, 1}, nf[4] = {1, 1, 1, 1}, shls[4] = {0, 0, 0, 0};
            for (int c = 0; c < nc; ++c) {
                ns[c] = 2 * pool[c].l + 1;
                nf[c] = ns[c] * nctr[c];
                shls[c] = nctr[c] == 1 ? single[c] : twice[c];
            }
            const size_t ncomp = cint_ncomp(k);
            const size_t nblock = static_cast<size_t>(nf[0]) * nf[1] * nf[2] * nf[3];
            const size_t npblock = static_cast<size_t>(ns[0]) * ns[1] * ns[2] * ns[3];
            std::vector<double> got = eval(k, shls, ncomp * nblock);
            std::vector<double> ref(ncomp * nblock, 0.0);
            int np[4] = {1, 1, 1, 1};
            for (int c = 0; c < nc; ++c) np[c] = static_cast<int>(pool[c].exps.size());
            int p[4];
            for (p[0] = 0; p[0] < np[0]; ++p[0])
                for (p[1] = 0; p[1] < np[1]; ++p[1])
                    for (p[2] = 0; p[2] < np[2]; ++p[2])
                        for (p[3] = 0; p[3] < np[3]; ++p[3]) {
                            int ps[4];
                            for (int c = 0; c < nc; ++c) ps[c] = prim[c][p[c]];
                            std::vector<double> v = eval(k, ps, ncomp * npblock);
                            int kc[4];
                            for (kc[0] = 0; kc[0] < nctr[0]; ++kc[0])
                                for (kc[1] = 0; kc[1] < nctr[1]; ++kc[1])
                                    for (kc[2] = 0; kc[2] < nctr[2]; ++kc[2])
                                        for (kc[3] = 0; kc[3] < nctr[3]; ++kc[3]) {
                                            double w = 1;
                                            for (int c = 0; c < nc; ++c)
                                                w *= pool[c].coef[kc[c] * np[c] + p[c]];
                                            for (size_t comp = 0; comp < ncomp; ++comp)
                                                for (size_t i = 0; i < npblock; ++i) {
                                                    size_t r = i, at = 0, stride = 1;
                                                    for (int c = 0; c < 4; ++c) {
                                                        at += (kc[c] * ns[c] + r % ns[c]) * stride;
                                                        r /= ns[c];
                                                        stride *= nf[c];
                                                    }
                                                    ref[comp * nblock + at] += w * v[comp * npblock + i];
                                                }
                                        }
                        }
            double scale = max_abs(ref), worst = 0;
            for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(got[i] - ref[i]));
            EXPECT_GT(scale, 1e-3);
            EXPECT_LT(worst, 1e-13 * scale) << "ncentre " << nc << " nop " << k.nop << " contractions "
                                            << nctr[0] << nctr[1] << nctr[2] << nctr[3];
        }
}

// The overlap, kinetic and 1/r entry points take a path of their own; it
// must give the general engine's blocks, return codes and layout for every kind
// and shape: l 0 to 5, 1 to 3 primitives, 1 or 2 contractions, pairs of
// different centres and of one shell with itself, pairs screened out by
// distance, and output with and without dims.
TEST(cint_own_path, overlap_kinetic_rinv_and_nuclear_kinds_match_the_general_engine)
{
    struct entry {
        const char* name;
        int (*f)(double*, int*, int*, int*, int, int*, int, double*, CINTOpt*, double*);
        cint_kind kind;
    };
    const entry entries[] = {
        {"ovlp", int1e_ovlp_sph, {2, CINT_OPER_OVLP, 0, {}}},
        {"ipovlp", int1e_ipovlp_sph, {2, CINT_OPER_OVLP, 1, {0}}},
        {"ipipovlp", int1e_ipipovlp_sph, {2, CINT_OPER_OVLP, 2, {0, 0}}},
        {"ipovlpip", int1e_ipovlpip_sph, {2, CINT_OPER_OVLP, 2, {0, 1}}},
        {"kin", int1e_kin_sph, {2, CINT_OPER_KIN, 0, {}}},
        {"ipkin", int1e_ipkin_sph, {2, CINT_OPER_KIN, 1, {0}}},
        {"ipipkin", int1e_ipipkin_sph, {2, CINT_OPER_KIN, 2, {0, 0}}},
        {"ipkinip", int1e_ipkinip_sph, {2, CINT_OPER_KIN, 2, {0, 1}}},
        {"iprinv", int1e_iprinv_sph, {2, CINT_OPER_RINV, 1, {0}}},
        {"ipiprinv", int1e_ipiprinv_sph, {2, CINT_OPER_RINV, 2, {0, 0}}},
        {"iprinvip", int1e_iprinvip_sph, {2, CINT_OPER_RINV, 2, {0, 1}}},
        {"nuc", int1e_nuc_sph, {2, CINT_OPER_NUC, 0, {}}},
        {"ipnuc", int1e_ipnuc_sph, {2, CINT_OPER_NUC, 1, {0}}},
        {"ipipnuc", int1e_ipipnuc_sph, {2, CINT_OPER_NUC, 2, {0, 0}}},
        {"ipnucip", int1e_ipnucip_sph, {2, CINT_OPER_NUC, 2, {0, 1}}},
    };
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> log_exp(std::log(0.1), std::log(20.0)), coef(0.2, 1.0),
        pos(-1.5, 1.5);
    // Each shell on an atom of its own: two functions on one centre only
    // meet as a shell with itself (blocks of different l on one centre
    // vanish by symmetry and hold only rounding). The last shell is far
    // from the others.
    std::vector<std::array<double, 4>> atoms;
    std::vector<shell_def> shells;
    for (int l = 0; l <= 5; ++l)
        for (int np = 1; np <= 3; ++np) {
            // Charges 0, 1 and 2 for the nuclear kinds.
            atoms.push_back({pos(gen), pos(gen), pos(gen), static_cast<double>((l + np) % 3)});
            shell_def s{static_cast<int>(shells.size()), l, {}, {}};
            for (int p = 0; p < np; ++p) s.exps.push_back(std::exp(log_exp(gen)));
            for (int c = 0; c < 1 + (np > 1 ? (l + np) % 2 : 0); ++c) {
                std::vector<double> v(np);
                for (double& x : v) x = coef(gen);
                s.ctr.push_back(v);
            }
            shells.push_back(s);
        }
    atoms.push_back({0, 0, 80, 0});
    shells.push_back({static_cast<int>(shells.size()), 2, {0.8}, {{1}}});
    fixture f(atoms, shells);
    for (int x = 0; x < 3; ++x) f.env[PTR_RINV_ORIG + x] = 0.3 - 0.2 * x;
    const int far = f.nbas - 1;
    double worst = 0;
    int screened = 0;
    for (int i = 0; i < f.nbas; ++i)
        for (int j = 0; j < f.nbas; ++j) {
            // Every pair with the far shell and of a shell with itself, one
            // pair in three otherwise.
            if (i != far && j != far && i != j && (i * 7 + j) % 3 != 0) continue;
            std::vector<int> shls{i, j};
            const int ni = f.nfunc(i), nj = f.nfunc(j);
            std::vector<double> want[std::size(entries)];
            int want_rc[std::size(entries)];
            // Differences count against the largest value of the pair over
            // all kinds, so that blocks that vanish by symmetry are held to
            // the rounding of their terms.
            double scale = 1e-12;
            for (size_t k = 0; k < std::size(entries); ++k) {
                want[k].assign(static_cast<size_t>(cint_ncomp(entries[k].kind)) * ni * nj, NAN);
                want_rc[k] = cint_eval(entries[k].kind, want[k].data(), nullptr, shls.data(), f.atm.data(),
                                       f.natm, f.bas.data(), f.nbas, f.env.data());
                scale = std::max(scale, max_abs(want[k]));
            }
            for (size_t k = 0; k < std::size(entries); ++k) {
                const entry& e = entries[k];
                const int ncomp = cint_ncomp(e.kind);
                std::vector<double> got(want[k].size(), NAN);
                const int rc = e.f(got.data(), nullptr, shls.data(), f.atm.data(), f.natm, f.bas.data(),
                                   f.nbas, f.env.data(), nullptr, nullptr);
                ASSERT_EQ(rc != 0, want_rc[k] != 0) << e.name << " shells " << i << " " << j;
                screened += rc == 0;
                for (size_t m = 0; m < got.size(); ++m) {
                    const double err = std::fabs(got[m] - want[k][m]) / scale;
                    worst = std::max(worst, err);
                    ASSERT_LT(err, 3e-12) << e.name << " shells " << i << " " << j << " element " << m;
                }
                // With dims: the block at an offset of a larger array, the
                // rest of the array untouched.
                int dims[2] = {ni + 3, nj + 2};
                const size_t off = 1 + 2 * static_cast<size_t>(dims[0]);
                const size_t total = static_cast<size_t>(ncomp) * dims[0] * dims[1];
                std::vector<double> big(total + off, 7.25);
                e.f(big.data() + off, dims, shls.data(), f.atm.data(), f.natm, f.bas.data(), f.nbas,
                    f.env.data(), nullptr, nullptr);
                std::vector<bool> in_block(big.size(), false);
                for (int c = 0; c < ncomp; ++c)
                    for (int b = 0; b < nj; ++b)
                        for (int a = 0; a < ni; ++a) {
                            const size_t at = off + a + static_cast<size_t>(dims[0]) * (b + static_cast<size_t>(dims[1]) * c);
                            in_block[at] = true;
                            ASSERT_EQ(big[at], got[a + static_cast<size_t>(ni) * (b + static_cast<size_t>(nj) * c)])
                                << e.name << " with dims";
                        }
                for (size_t m = 0; m < big.size(); ++m)
                    if (!in_block[m]) ASSERT_EQ(big[m], 7.25) << e.name << " wrote outside its block";
            }
        }
    EXPECT_GT(screened, 0);  // the far shell's pairs are screened out
    std::printf("own path against the general engine: worst relative difference %.2e\n", worst);
}

#endif  // KORVEL_SYSTEM_LIBCINT
