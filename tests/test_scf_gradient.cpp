// Analytic Hartree-Fock gradient end to end (the grad job): against the
// numerical gradient job, a Psi4 reference, translation, single atoms,
// restricted against unrestricted, and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/trajectory.h"
#include "scf/method.h"
#include "support/h2_method.h"
#include "support/test_support.h"

namespace {

const std::string water =
    "O 0 -0.143225816552 0\n"
    "H 1.638036840407 1.136548822547 0\n"
    "H -1.638036840407 1.136548822547 0\n";

struct grad_run {
    process_result p;
    std::vector<double> grad;  // atom-major, from the final JSON record
};

// Runs korvel in bohr with the core guess, SCF tolerance 1e-11 and the
// final JSON record, on two threads (the suite runs many programs at
// once); a later -P overrides.
grad_run korvel(const std::string& args, const std::string& atoms)
{
    grad_run r;
    r.p = run_command(korvel_binary() + " -Ubohr -ghcore -t11 -P2 -J " + args, atoms);
    const auto key = r.p.err.find("\"grad\":[");
    if (key == std::string::npos)
        return r;
    const char* s = r.p.err.c_str() + key + 8;
    while (*s && *s != ']') {
        char* end = nullptr;
        r.grad.push_back(std::strtod(s, &end));
        s = *end == ',' ? end + 1 : end;
    }
    return r;
}

}  // namespace

// Central differences of the energy at 1e-3 bohr (the ngr job): water in
// cc-pVDZ, the OH radical unrestricted, and HF in def2-TZVP (d and f
// functions on F), the last two off the axes so that every component moves.
TEST(ScfGradient, MatchesNumericalGradient)
{
    struct {
        const char* name;
        std::string args, atoms;
    } cases[] = {
        {"water ccpvdz", "-bccpvdz", water},
        {"OH radical ccpvdz -u", "-bccpvdz -u -s1", "O 0.1 -0.2 0.05\nH 0.4 1.6 0.3\n"},
        {"HF def2tzvp", "-bdef2tzvp", "F 0.1 -0.2 0.05\nH 0.5 1.5 0.4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const grad_run a = korvel("-jgrad " + c.args, c.atoms);
        const grad_run n = korvel("-jngr " + c.args, c.atoms);
        ASSERT_EQ(a.p.status, 0) << a.p.out << a.p.err;
        ASSERT_EQ(n.p.status, 0) << n.p.out << n.p.err;
        EXPECT_NE(a.p.err.find("\"converged\":true"), std::string::npos);
        ASSERT_EQ(a.grad.size(), n.grad.size());
        EXPECT_LT(max_abs_difference(a.grad, n.grad), 1e-6);
        EXPECT_LT(net_force(a.grad), 1e-9);
        double largest = 0.0;
        for (double g : a.grad)
            largest = std::max(largest, std::fabs(g));
        EXPECT_GT(largest, 1e-3);
    }
}

// O2 in 6-31G with the O atoms 0.266 bohr apart, where a combination of
// their tight functions crosses the 1e-7 overlap cut (between 0.2659 and
// 0.2662 bohr): ngr's displacements by 0.001 bohr along the bond straddle
// it, from either side. Each displaced SCF keeps the input geometry's
// number of combinations, so that the difference is that of a smooth
// energy and matches grad to the central difference's error (0.013
// Eh/bohr, most of it that of the nuclear repulsion); with the cut applied
// at each displacement the jump of 0.0095 Eh made it 4.7 Eh/bohr larger.
TEST(ScfGradient, NumericalGradientAcrossTheOverlapCut)
{
    const std::string held = "combinations of basis functions, the number this SCF is held to";
    const std::string removed = "removed 1 combination(s) of basis functions";
    struct {
        const char* z;
        bool removes;  // the input geometry is below the cut
    } cases[] = {
        {"0.2656", true},
        {"0.2659921801", false},  // 0.140757 angstrom
        {"0.2662", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z);
        const std::string atoms = std::string("O 0 0 0\nO 0 0 ") + c.z + "\n";
        const grad_run a = korvel("-jgrad -b631g -v", atoms);
        const grad_run n = korvel("-jngr -b631g -v", atoms);
        ASSERT_EQ(a.p.status, 0) << a.p.out << a.p.err;
        ASSERT_EQ(n.p.status, 0) << n.p.out << n.p.err;
        EXPECT_EQ(a.p.out.find(removed) != std::string::npos, c.removes) << a.p.out;
        // The displacements along the bond cross the cut.
        EXPECT_NE(n.p.out.find(held), std::string::npos) << n.p.out;
        ASSERT_EQ(a.grad.size(), 6u);
        ASSERT_EQ(n.grad.size(), 6u);
        EXPECT_LT(max_abs_difference(a.grad, n.grad), 0.03);
        EXPECT_GT(std::fabs(a.grad[5]), 700.0);
    }
}

// Psi4 1.3.2 (scf_type pk, spherical cc-pVDZ, e/d convergence 1e-12/1e-10)
// at the same geometry; korvel prints the final gradient block.
TEST(ScfGradient, WaterReferenceAndReport)
{
    const std::vector<double> psi4 = {0.0,           -0.124605883356, 0.0,
                                      0.088828033867, 0.062302941678,  0.0,
                                      -0.088828033867, 0.062302941678, 0.0};
    const grad_run r = korvel("-jgrad -bccpvdz -t12 -v", water);
    ASSERT_EQ(r.p.status, 0) << r.p.out << r.p.err;
    EXPECT_LT(max_abs_difference(r.grad, psi4), 1e-7);
    EXPECT_NE(r.p.out.find("computing analytical gradient...\n"), std::string::npos);
    EXPECT_NE(r.p.out.find("final energy gradient on atoms:\n"), std::string::npos) << r.p.out;
    // Restricted and unrestricted agree on the closed shell (to what the
    // orbital-gradient test of the SCF leaves); 1 and 8 threads agree.
    const grad_run u = korvel("-jgrad -bccpvdz -t12 -u", water);
    EXPECT_LT(max_abs_difference(u.grad, r.grad), 1e-7);
    const grad_run one = korvel("-jgrad -bccpvdz -t12 -P1", water);
    const grad_run eight = korvel("-jgrad -bccpvdz -t12 -P8", water);
    EXPECT_LT(max_abs_difference(one.grad, eight.grad), 1e-10);
}

// Two O atoms 0.05 angstrom apart in 6-31G, where one combination of their
// tight functions (overlap eigenvalue 2e-10) is left out of the orbitals:
// the HF and B3LYP gradients are equal and opposite and match the
// derivative of the energy, a Richardson extrapolation of central
// differences at 4e-4 and 2e-4 bohr (the two agree to 3e-4 Eh/bohr of
// 6951). While the SCF collapsed into that combination the gradient was
// +-1e6 Eh/bohr and unbalanced.
TEST(ScfGradient, NearlyCoincidentAtomsMatchTheirEnergies)
{
    const double z = 0.0944863062313;
    const auto pair = [](double dz) {
        char atoms[64];
        std::snprintf(atoms, sizeof atoms, "O 0 0 0\nO 0 0 %.13f\n", dz);
        return std::string(atoms);
    };
    for (const char* method : {"-mhf", "-mb3lyp"}) {
        SCOPED_TRACE(method);
        const std::string args = std::string("-b631g ") + method;
        const grad_run g = korvel("-jgrad " + args, pair(z));
        ASSERT_EQ(g.p.status, 0) << g.p.out << g.p.err;
        ASSERT_EQ(g.grad.size(), 6u);
        EXPECT_LT(net_force(g.grad), 1e-6);
        const auto energy = [&](double dz) {
            const grad_run e = korvel(args, pair(dz));
            EXPECT_EQ(e.p.status, 0) << e.p.err;
            const auto key = e.p.err.find("\"etot\":");
            return key == std::string::npos ? NAN
                                            : std::strtod(e.p.err.c_str() + key + 7, nullptr);
        };
        const auto central = [&](double h) { return (energy(z + h) - energy(z - h)) / (2 * h); };
        const double wide = central(4e-4), narrow = central(2e-4);
        const double derivative = narrow + (narrow - wide) / 3.0;
        EXPECT_NEAR(g.grad[5], derivative, 5e-3);
        EXPECT_NEAR(g.grad[5], -6950.9, 0.2);
    }
}

// A lone atom feels no force: closed-shell neon, the open-shell nitrogen
// quartet with d and f functions, and the hydrogen atom (no beta electron).
TEST(ScfGradient, SingleAtomIsZero)
{
    struct {
        const char *args, *atom;
    } cases[] = {
        {"-bccpvdz", "Ne 0.3 -0.2 0.1\n"},
        {"-bdef2tzvp -u -s3", "N 0.3 -0.2 0.1\n"},
        {"-bccpvdz -u -s1", "H 0.3 -0.2 0.1\n"},
    };
    for (const auto& [args, atom] : cases) {
        SCOPED_TRACE(args);
        const grad_run r = korvel(std::string("-jgrad ") + args, atom);
        ASSERT_EQ(r.p.status, 0) << r.p.out << r.p.err;
        ASSERT_EQ(r.grad.size(), 3u);
        for (double g : r.grad)
            EXPECT_LT(std::fabs(g), 1e-10);
    }
}

// The energy function overwrites the gradient after a converged SCF and
// leaves it as it was when the SCF stops at its cycle limit.
TEST(ScfGradient, EnergyFunctionOverwritesOnlyAfterConvergence)
{
    h2_method h2(11);
    options* opt = h2.opt;
    const double* coords = h2.coords;
    std::vector<double> zero(6, 0.0), filled(6, 5.0), stopped(6, 5.0);
    bool converged[3];
    capture_stdout([&] {
        scf_context* ctx = scf_init(&h2.mol, opt, nullptr);
        step_record r{};
        converged[0] = scf_energy(2, coords, &r, zero.data(), nullptr, ctx, nullptr);
        converged[1] = scf_energy(2, coords, &r, filled.data(), nullptr, ctx, nullptr);
        opt->scf_maxit = 0;
        converged[2] = scf_energy(2, coords, &r, stopped.data(), nullptr, ctx, nullptr);
        scf_free(ctx);
    });
    EXPECT_TRUE(converged[0] && converged[1]);
    EXPECT_FALSE(converged[2]);
    EXPECT_LT(max_abs_difference(zero, filled), 1e-12);
    // H2 stretched beyond its sto3g minimum (1.346 bohr): the atoms attract.
    EXPECT_LT(zero[0], -1e-3);
    EXPECT_NEAR(zero[1], -zero[0], 1e-12);
    EXPECT_EQ(stopped, std::vector<double>(6, 5.0));
}
