// Hartree-Fock energies end to end: reference energies, convergence
// settings, the reports, the JSON keys and the errors of the method.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "driver/trajectory.h"
#include "io/json.h"
#include "io/molecule.h"
#include "scf/method.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/options.h"
#include "support/h2_method.h"
#include "support/korvel_json.h"
#include "support/test_support.h"

namespace {

const std::string h2 = "H 0 0 0\nH 1.4 0 0\n";
// Planar phenyl radical (C-C 1.38-1.40 A, C-H 1.08 A, 125 degrees at the
// radical carbon), in bohr.
const std::string phenyl =
    "C 0.000000 2.645617 0\nC 2.313166 1.441458 0\nC 2.290079 -1.204057 0\n"
    "C 0.000000 -2.490600 0\nC -2.290079 -1.204057 0\nC -2.313166 1.441458 0\n"
    "H 4.062563 2.492602 0\nH 4.047014 -2.242551 0\nH 0.000000 -4.531504 0\n"
    "H -4.047014 -2.242551 0\nH -4.062563 2.492602 0\n";
const std::string& water = water_bohr;
using run_result = korvel_result;

// Runs korvel in bohr on two threads (the suite runs many programs at once)
// with the final JSON record on standard error; a later -P overrides.
run_result korvel(const std::string& args, const std::string& atoms)
{
    return korvel_json("-Ubohr -P 2 " + args, atoms);
}

// The number after the first occurrence of label in text.
double number_after(const std::string& text, const std::string& label)
{
    const auto at = text.find(label);
    if (at == std::string::npos)
        return NAN;
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

}  // namespace

// Psi4 1.3.2 with the same geometries, spherical basis, exact integrals.
TEST(Scf, ReferenceEnergies)
{
    struct { const char* name; std::string args, atoms; double energy; } cases[] = {
        {"H2 sto3g", "-g hcore -t 10", h2, -1.1167143251},
        {"water sto3g", "-g hcore -t 10", water, -74.9420799282},
        {"water ccpvdz", "-g hcore -t 10 -b ccpvdz", water, -75.9897958199},
        {"H atom UHF sto3g", "-g hcore -t 10 -u -s 1 -v", "H 0 0 0\n", -0.4665818496},
        // A strongly spin-polarised minimum (<S^2> 1.78) that DIIS from the
        // atomic guess misses (it settles 0.034 Eh higher, at <S^2> 0.81):
        // plain Roothaan steps go downhill to it.
        {"phenyl UHF sto3g, -D 0", "-t 10 -u -s 1 -D 0 -i 200", phenyl, -227.2683869877},
        // In 6-31G* DIIS over eight Fock matrices circles above -230.055 Eh
        // for all 200 cycles; over two it reaches the minimum (<S^2> 1.39).
        {"phenyl UHF 631gs, -D 2", "-t 10 -u -s 1 -b 631gs -D 2 -i 200", phenyl, -230.0640089103},
    };
    for (const auto& c : cases) {
        const run_result r = korvel(c.args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.name << "\n" << r.p.out;
        EXPECT_NEAR(r.etot, c.energy, 1e-8) << c.name;
        EXPECT_NE(r.p.err.find("\"converged\":true"), std::string::npos) << c.name;
    }
    const run_result h = korvel("-g hcore -t 10 -u -s 1 -v", "H 0 0 0\n");
    EXPECT_NE(h.p.out.find("<S^2>: 0.75000  multiplicity: 2.00000\n"), std::string::npos) << h.p.out;
}

TEST(Scf, ConvergenceSettings)
{
    const double base = korvel("-g hcore -t 10", water).etot;
    // Plain Roothaan iterations reach the same energy.
    const run_result plain = korvel("-g hcore -t 10 -D 0", water);
    EXPECT_NEAR(plain.etot, base, 1e-9);
    // Restricted and unrestricted agree on a closed shell, although the
    // unrestricted guess keeps only the atom-diagonal blocks of the alpha
    // density so that the spins can part.
    const run_result restricted = korvel("-g hcore -t 10 -v", water);
    const run_result unrestricted = korvel("-g hcore -t 10 -u -v", water);
    EXPECT_NEAR(unrestricted.etot, base, 1e-9);
    const double guess_r = number_after(restricted.p.out, "  guess  0 etot ");
    const double guess_u = number_after(unrestricted.p.out, "  guess  0 etot ");
    EXPECT_GT(std::fabs(guess_u - guess_r), 1e-3) << guess_r << " " << guess_u;
    // In-core and direct, 1 and 8 threads.
    const std::string dz = "-g hcore -t 10 -b ccpvdz ";
    const run_result incore = korvel(dz + "-P 8 -v", water);
    const run_result direct = korvel(dz + "-P 8 -M 0 -v", water);
    const run_result serial = korvel(dz + "-P 1", water);
    EXPECT_NE(incore.p.out.find("starting restricted in-core SCF"), std::string::npos);
    EXPECT_NE(direct.p.out.find("starting restricted direct SCF procedure:\n"), std::string::npos)
        << direct.p.out;
    EXPECT_NEAR(direct.etot, incore.etot, 1e-10);
    EXPECT_NEAR(serial.etot, incore.etot, 1e-10);
    // At -t 16 the DIIS error vectors of H2/sto3g become exactly zero: the
    // SCF goes on without extrapolating instead of ending on a singular
    // DIIS system.
    const run_result tight = korvel("-t 16", h2);
    EXPECT_EQ(tight.p.err.find("error:"), std::string::npos) << tight.p.err;
    EXPECT_NE(tight.p.out.find("\ndone\n"), std::string::npos) << tight.p.out;
    EXPECT_NEAR(tight.etot, -1.1167143251, 1e-8);
}

// Near 290 Eh of electronic energy doubles are 5.7e-14 apart: a tolerance
// of 1e-15 or 1e-16 is met by a change within a few units in the last
// place, instead of waiting for two equal energies that rounding need not
// ever give (ozone ended unconverged after 50 cycles at -t 15 and -t 16,
// and at -t 14 on one thread).
TEST(Scf, TolerancesBelowTheSpacingOfDoubles)
{
    const std::string ozone = "O 0 0 0\nO 2.056980 0 1.265463\nO -2.060980 0.01 1.268463\n";
    const double loose = korvel("-b 631gs -t 10", ozone).etot;
    for (const char* args :
         {"-t 14 -P 1", "-t 15 -P 1", "-t 15 -P 2", "-t 16 -P 1", "-t 16 -P 2"}) {
        const run_result r = korvel(std::string("-b 631gs ") + args, ozone);
        EXPECT_EQ(r.p.status, 0) << args << "\n" << r.p.out;
        EXPECT_NE(r.p.err.find("\"converged\":true"), std::string::npos) << args;
        EXPECT_NEAR(r.etot, loose, 1e-9) << args;
    }
}

// On one thread (every sum in one order) these inputs repeat an SCF
// iterate or make the stored DIIS errors linearly dependent, so that the
// bordered DIIS system over all stored vectors is singular. The SCF goes on with fewer
// stored vectors and ends by its own test: converged at the energy that
// plain Roothaan iterations reach, or, for stretched LiH, mostly the usual
// report of an SCF that did not converge.
TEST(Scf, SingularDiisSystemDoesNotEndTheRun)
{
    struct { const char* name; std::string args, atoms; bool converges; } cases[] = {
        {"H UKS pbe 631g", "-u -s 1 -m pbe -b 631g -t 10", "H 0 0 0\n", true},
        {"He slater,vwn 631g", "-m slater,vwn -b 631g -t 13", "He 0 0 0\n", true},
        {"LiH at 10 bohr", "", "Li 0 0 0\nH 0 0 10\n", false},
    };
    for (const auto& c : cases) {
        const run_result r = korvel("-P 1 " + c.args, c.atoms);
        EXPECT_EQ(r.p.err.find("error:"), std::string::npos) << c.name << "\n" << r.p.err;
        EXPECT_NE(r.p.out.find("\ndone\n"), std::string::npos) << c.name << "\n" << r.p.out;
        ASSERT_TRUE(std::isfinite(r.etot)) << c.name;
        if (c.converges) {
            EXPECT_EQ(r.p.status, 0) << c.name;
            EXPECT_NE(r.p.err.find("\"converged\":true"), std::string::npos) << c.name;
            const run_result plain = korvel("-P 1 -D 0 " + c.args, c.atoms);
            EXPECT_NE(plain.p.err.find("\"converged\":true"), std::string::npos) << c.name;
            EXPECT_NEAR(r.etot, plain.etot, 1e-9) << c.name;
        } else if (r.p.status == 0) {
            // Stretched LiH's DIIS wanders; the rounding of one processor's
            // BLAS or of another integral library can bring it in by the
            // last cycles (49 of 50 on one machine), which ends the run as
            // converged like any other.
            EXPECT_NE(r.p.err.find("\"converged\":true"), std::string::npos) << c.name;
            EXPECT_EQ(r.p.out.find("SCF PROCEDURE FAILED TO CONVERGE"), std::string::npos)
                << c.name;
        } else {
            EXPECT_EQ(r.p.status, 1) << c.name;
            EXPECT_NE(r.p.out.find("SCF PROCEDURE FAILED TO CONVERGE\n"), std::string::npos)
                << c.name;
            EXPECT_NE(r.p.err.find("\"nscfit\":50"), std::string::npos) << c.name;
            EXPECT_NE(r.p.err.find("\"converged\":false"), std::string::npos) << c.name;
        }
    }
}

TEST(Scf, NoCycleReturnsTheGuessEnergy)
{
    // Not converged: everything is written, and the status is 1.
    const run_result r = korvel("-g hcore -i 0 -v -JJ", water);
    ASSERT_EQ(r.p.status, 1) << r.p.out;
    EXPECT_NE(r.p.out.find("\ndone\n"), std::string::npos) << r.p.out;
    EXPECT_EQ(r.p.out.find("  cycle"), std::string::npos);
    EXPECT_NE(r.p.out.find("SCF PROCEDURE FAILED TO CONVERGE\n"), std::string::npos);
    EXPECT_NEAR(r.etot, number_after(r.p.out, "  guess  0 etot "), 1e-10);
    EXPECT_NE(r.p.err.find("\"nscfit\":0"), std::string::npos) << r.p.err;
    EXPECT_NE(r.p.err.find("\"converged\":false"), std::string::npos) << r.p.err;
    // A cycle limit that stops the SCF early still reports its last energy.
    const run_result two = korvel("-g hcore -i 2 -v", water);
    EXPECT_NE(two.p.out.find("  cycle  2 etot "), std::string::npos);
    EXPECT_NEAR(two.etot, number_after(two.p.out, "  cycle  2 etot "), 1e-10);
    EXPECT_NE(two.p.out.find("SCF PROCEDURE FAILED TO CONVERGE\n"), std::string::npos);
}

TEST(Scf, ReportsAndJsonKeys)
{
    // Water cation, unrestricted: Mulliken charges add up to +1.
    const run_result r = korvel("-g hcore -c 1 -s 1 -u -vvv", water);
    ASSERT_EQ(r.p.status, 0) << r.p.out;
    const std::string& out = r.p.out;
    EXPECT_NE(out.find("         number of atoms: 3\n"), std::string::npos);
    EXPECT_NE(out.find("    alpha/beta electrons: 5/4\n"), std::string::npos);
    EXPECT_NE(out.find("            basis shells: 5\n"), std::string::npos);
    EXPECT_NE(out.find("                   cgtos: 7\n"), std::string::npos);
    EXPECT_EQ(out.find("xc family"), std::string::npos);
    EXPECT_EQ(out.find("number of grid points"), std::string::npos);
    EXPECT_NE(out.find("basis shells:\n  1 O  L=0 3x1\n  1 O  L=0 3x1\n  1 O  L=1 3x1\n"
                       "  2 H  L=0 3x1\n  3 H  L=0 3x1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("starting unrestricted in-core SCF procedure:\n"), std::string::npos);
    EXPECT_NE(out.find(" alpha HOMO/LUMO:   "), std::string::npos);
    EXPECT_NE(out.find("  beta HOMO/LUMO:   "), std::string::npos);
    EXPECT_NE(out.find("alpha/beta orbital energies:\n"), std::string::npos);
    const auto table = out.find("Mulliken atomic charges:\n");
    ASSERT_NE(table, std::string::npos);
    double total = 0.0;
    for (int atom = 1; atom <= 3; ++atom) {
        char label[8];
        std::snprintf(label, sizeof label, "%3d ", atom);
        const auto line = out.find(label, table);
        ASSERT_NE(line, std::string::npos);
        total += number_after(out.substr(line), "charge");
    }
    EXPECT_NEAR(total, 1.0, 1e-4);
    const double s2 = number_after(out, "<S^2>: ");
    EXPECT_GT(s2, 0.75);
    EXPECT_LT(s2, 0.80);
    for (const char* key : {"{\"ndm\":2,\"nelec\":[5,4],\"nao\":7,\"ngrid\":0,\"nscfit\":"})
        EXPECT_EQ(r.p.err.rfind(key, 0), 0u) << r.p.err;
}

TEST(Scf, RestrictedSplitsPopulationsEvenly)
{
    const run_result r = korvel("-g hcore -vv", water);
    ASSERT_EQ(r.p.status, 0);
    const auto table = r.p.out.find("Mulliken atomic charges:\n");
    ASSERT_NE(table, std::string::npos);
    // Each atom's own line: the search starts at the atom's label.
    for (int atom = 1; atom <= 3; ++atom) {
        char label[16];
        std::snprintf(label, sizeof label, "\n%3d ", atom);
        const auto line = r.p.out.find(label, table);
        ASSERT_NE(line, std::string::npos) << atom;
        const std::string rest = r.p.out.substr(line + 1, r.p.out.find('\n', line + 1) - line - 1);
        EXPECT_EQ(number_after(rest, "neleca="), number_after(rest, "nelecb=")) << rest;
        EXPECT_GT(number_after(rest, "neleca="), 0.0) << rest;
    }
}

// At -vv a spin without electrons shows no HOMO and one that fills every
// orbital no LUMO: the column says "none" rather than printing nan.
TEST(Scf, HomoLumoOfMissingOrbitals)
{
    struct { std::string args, atoms, alpha, beta; } cases[] = {
        {"-u -s 1", "H 0 0 0\n", "    -0.4665818496             none",
         "             none     0.3080240944"},
        {"-u -c 1", "H 0 0 0\n", "             none    -0.4665818496",
         "             none    -0.4665818496"},
        {"", "He 0 0 0\n", "    -0.8760355074             none",
         "    -0.8760355074             none"},
        {"", "H 0 0 0\nH 0 0 1.4\n", "    -0.5782029775     0.6702677683",
         "    -0.5782029775     0.6702677683"},
    };
    for (const auto& c : cases) {
        const run_result r = korvel("-g hcore -vv " + c.args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.args << c.atoms << r.p.err;
        const std::string& out = r.p.out;
        EXPECT_NE(out.find(" alpha HOMO/LUMO:   " + c.alpha + "\n"), std::string::npos)
            << c.args << "\n" << out;
        EXPECT_NE(out.find("  beta HOMO/LUMO:   " + c.beta + "\n"), std::string::npos)
            << c.args << "\n" << out;
        EXPECT_EQ(out.find("nan"), std::string::npos) << c.args << "\n" << out;
    }
}

// Two O atoms 0.04 and 0.05 angstrom apart in 6-31G: one combination of
// their tight functions has an overlap eigenvalue of 5e-11 and 2e-10, in
// which the rounding of the integrals grows to an electron repulsion of
// -4e4 Eh; with it the SCF collapsed to anything from -1e5 to +378 Eh
// depending on -t, the thread count and the method. Without it the energy
// is one number whatever the tolerance, threads or integral mode, and lies
// on the smooth curve through 0.1 angstrom, where Psi4 1.3.2 (which leaves
// out the same combination) gives 57.011274743 Eh. Water in cc-pVDZ keeps
// all its functions.
TEST(Scf, NearlyCoincidentAtomsLoseTheirDependentCombination)
{
    const std::string removed = "removed 1 combination(s) of basis functions with overlap "
                                "eigenvalue below 1e-07";
    const auto pair = [](const char* z) { return std::string("O 0 0 0\nO 0 0 ") + z + "\n"; };
    struct { const char* name; std::string args, atoms; double energy, tol; } cases[] = {
        {"0.04 A HF -t 5", "-t 5", pair("0.0755890449850"), 543.7358210449, 1e-6},
        {"0.04 A HF -t 6", "-t 6", pair("0.0755890449850"), 543.7358210449, 1e-7},
        {"0.04 A HF -t 9 direct", "-t 9 -M 0", pair("0.0755890449850"), 543.7358210449, 1e-8},
        {"0.04 A B3LYP -t 5", "-t 5 -m b3lyp", pair("0.0755890449850"), 542.9385195, 1e-6},
        {"0.05 A HF -t 5", "-t 5", pair("0.0944863062313"), 378.6011712697, 1e-6},
        {"0.05 A HF -t 9 -P 5", "-t 9 -P 5", pair("0.0944863062313"), 378.6011712697, 1e-8},
        {"0.05 A HF -t 9 -P 1 core guess", "-t 9 -P 1 -g hcore", pair("0.0944863062313"),
         378.6011712697, 1e-8},
        {"0.05 A B3LYP -t 9", "-t 9 -m b3lyp", pair("0.0944863062313"), 377.8071110, 1e-6},
        {"0.1 A HF, Psi4", "-t 10", pair("0.188972612463"), 57.011274743, 1e-8},
    };
    for (const auto& c : cases) {
        const run_result r = korvel("-b 631g -v " + c.args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.name << "\n" << r.p.out << r.p.err;
        EXPECT_NEAR(r.etot, c.energy, c.tol) << c.name;
        EXPECT_NE(r.p.err.find("\"converged\":true"), std::string::npos) << c.name;
        EXPECT_NE(r.p.out.find(removed), std::string::npos) << c.name << "\n" << r.p.out;
        EXPECT_NE(r.p.out.find(": 17 orbitals\n"), std::string::npos) << c.name;
        EXPECT_NE(r.p.out.find("cgtos: 18\n"), std::string::npos) << c.name;
    }
    // The orbital listing holds the 17 orbitals, the last one the highest.
    const run_result listed = korvel("-b 631g -vvv -t 9", pair("0.0944863062313"));
    const auto table = listed.p.out.find("alpha/beta orbital energies:\n");
    ASSERT_NE(table, std::string::npos) << listed.p.out;
    const auto end = listed.p.out.find("step 0", table);
    EXPECT_EQ(count_occurrences(listed.p.out.substr(table, end - table), "\n"), 18);
    const run_result plain = korvel("-g hcore -t 10 -b ccpvdz -v", water);
    ASSERT_EQ(plain.p.status, 0) << plain.p.err;
    EXPECT_NEAR(plain.etot, -75.9897958199, 1e-8);
    EXPECT_EQ(plain.p.out.find("removed"), std::string::npos) << plain.p.out;
}

// O2 in 6-31G crosses the 1e-7 overlap cut near 0.2660 bohr. opt, optl and
// nve, which apply the cut at every step, note the step that keeps another
// number of combinations than the step before, with what the change does
// to the step's energy: nve's total energy steps by that much there (9.4e-3
// Eh; 1e-4 at most at the other steps). Apart the atoms keep one more, the
// energy falls; driven together by their velocities they keep one fewer.
// Away from the cut nothing is said.
TEST(Scf, StepsAcrossTheOverlapCutAreNoted)
{
    const std::string note = "note: step 1 keeps ";
    struct {
        const char *name, *args, *atoms, *change;  // change: null for no note
    } cases[] = {
        {"nve apart", "-j nve -I 3 -S 0.001", "O 0 0 0\nO 0 0 0.26597\n", "1 more than step 0"},
        {"nve together", "-j nve -I 3 -S 0.001",
         "O 0 0 0 v=0 0 0.01\nO 0 0 0.2662 v=0 0 -0.01\n", "1 fewer than step 0"},
        {"opt", "-j opt -I 1", "O 0 0 0\nO 0 0 0.26597\n", "1 more than step 0"},
        {"optl", "-j optl -I 1", "O 0 0 0\nO 0 0 0.26597\n", "1 more than step 0"},
        {"nve off the cut", "-j nve -I 3 -S 0.001", "O 0 0 0\nO 0 0 0.2700\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = korvel(std::string("-b 631g -g hcore ") + c.args, c.atoms);
        const std::string& out = r.p.out;
        if (!c.change) {
            EXPECT_EQ(out.find("note:"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(count_occurrences(out, "note:"), 1) << out;
        const auto at = out.find(note);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(" of 18 combinations of basis functions (those whose overlap "
                            "eigenvalue is at least 1e-07), " +
                            std::string(c.change)),
                  std::string::npos)
            << line;
        const double jump = number_after(line, "which changes the step's energy by ");
        const bool more = std::string(c.change).find("more") != std::string::npos;
        EXPECT_GT(more ? -jump : jump, 1e-4) << line;
        // The note comes before the step's block, whose energy has the jump.
        EXPECT_LT(at, out.find("step 1   etot"));
        if (std::string(c.args).find("nve") != std::string::npos) {
            const double step = number_after(out, "step 1   etot") - number_after(out, "step 0   etot");
            EXPECT_NEAR(jump, step, 5e-4) << out;
            EXPECT_NEAR(std::fabs(jump), 9.4e-3, 5e-4);
        }
    }
}

TEST(Scf, Errors)
{
    struct { std::string args, atoms, message; } cases[] = {
        {"-g hcore -c 1", h2, "error: inconsistent charge/spin\n"},
        {"-g hcore -u -s 3", h2, "error: inconsistent charge/spin\n"},
        // Counts that do not fit 32 bits: na = 1, nb = 2^31 and the reverse.
        {"-g hcore -u -c -2147483647 -s -2147483647", "He 0 0 0\n",
         "error: inconsistent charge/spin\n"},
        {"-g hcore -u -c -2147483647 -s 2147483646", "Li 0 0 0\n",
         "error: inconsistent charge/spin\n"},
        {"-g hcore -s 1", "H 0 0 0\n", "error: number a/b electrons not equal for RHF: add -u\n"},
        {"-g hcore -c -3", "H 0 0 0\n", "error: basis set too small\n"},
        {"-g hcore -u -c -2 -s -1", "H 0 0 0\n", "error: basis set too small\n"},
        // Coincident nuclei are refused by the job runner: after the basis
        // is loaded and the run summary printed, before the first step.
        {"-g hcore -u -s 1", "H 0 0 0\nHe 0 0 0\n",
         "error: atoms 1 and 2 are at the same position\n"},
        // Atoms so close that the basis is singular to working precision
        // (1e-3 and 1e-5 angstrom here, where the overlap matrix cannot be
        // factorised, and 0.006 angstrom) are named instead of a LAPACK code.
        {"-b 631gs -u -s 1", "H 0 0 3\nO 0 0 0\nO 0 0 0.00189\n",
         "error: basis set numerically linearly dependent (the overlap matrix is not positive "
         "definite to working precision): the nearest atoms, 2 and 3, are 0.00189 bohr apart\n"},
        {"-b 631gs -g hcore -m pbe -u -s 2", "O 0 0 0\nO 1.89e-5 0 0\n",
         "error: basis set numerically linearly dependent (the overlap matrix is not positive "
         "definite to working precision): the nearest atoms, 1 and 2, are 1.89e-05 bohr apart\n"},
        {"-b 631g", "O 0 0 0\nO 0 0 0.0113\n",
         "error: basis set numerically linearly dependent (overlap condition 8.6e+15): the "
         "nearest atoms, 1 and 2, are 0.0113 bohr apart\n"},
        // Four H atoms 1e-4 bohr apart: their s functions span one orbital
        // once the three dependent combinations are left out.
        {"", "H 0 0 0\nH 1e-4 0 0\nH 0 1e-4 0\nH 0 0 1e-4\n",
         "error: basis set too small: numerically dependent combinations leave 1 of its 4 "
         "functions\n"},
        // Far from the origin the integrals lose digits.
        {"-g hcore", "H 0 0 0\nH 1.4 0 0\nH 1e10 0 0\nH 1e10 0 1.4\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 3 is at 1e+10 bohr\n"},
        {"-g hcore -m pbe -j grad", "H 0 -10000.5 0\nH 0 -10001.9 0\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 1 is at -10000.5 bohr\n"},
        // Just beyond the bound, the value shows it: as many digits as it
        // takes to read back as itself.
        {"-g hcore", "H 10000.0000001 0 0\nH 9998.6 0 0\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 1 is at 10000.0000001 bohr\n"},
        {"-g hcore", "H 0 0 9998.6\nH 0 0 -10000.000000000002\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 2 is at -10000.000000000002 bohr\n"},
        // The input decides for the numerical derivatives, whose
        // displacements pass the bound by their 0.001 bohr.
        {"-g hcore -j nhs", "H 10000.0005 0 0\nH 9998.6 0 0\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 1 is at 10000.0005 bohr\n"},
        {"-g hcore -j ngr", "H 9998.6 0 0\nH 10000.0005 0 0\n",
         "error: Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which the "
         "integrals lose digits: atom 2 is at 10000.0005 bohr\n"},
    };
    // The condition estimate's leading digits follow the processor's BLAS
    // kernels (8.6e+15 on one machine, 9.8e+15 on another): the message is
    // compared without them, and the figure must show a condition beyond
    // the reciprocal of the double spacing, which is why the run stops.
    const std::regex condition("overlap condition ([0-9.]+e\\+[0-9]+)");
    auto without_condition = [&](const std::string& text) {
        return std::regex_replace(text, condition, "overlap condition N");
    };
    for (const auto& c : cases) {
        const process_result p = run_command(korvel_binary() + " -Ubohr -P 2 " + c.args, c.atoms);
        EXPECT_EQ(p.status, 1) << c.args;
        EXPECT_EQ(without_condition(p.err), without_condition(c.message)) << c.args;
        std::smatch figure;
        if (std::regex_search(c.message, condition) && std::regex_search(p.err, figure, condition))
            EXPECT_GT(std::stod(figure[1].str()), 1.0 / 2.220446049250313e-16) << p.err;
        EXPECT_EQ(p.out.find("step 0"), std::string::npos) << c.args << "\n" << p.out;
    }
    // Inputs at the bound that the displacements of the numerical
    // derivatives carry past it.
    for (const char* job : {"-j nhs", "-j ngr"}) {
        const process_result p = run_command(korvel_binary() + " -Ubohr -P 2 -g hcore " + job,
                                             "H 9999.9995 0 0\nH 9998.6 0 -1e4\n");
        EXPECT_EQ(p.status, 0) << job << "\n" << p.err;
    }
    // Up to the bound the energy does not move: H2 with a second H2 at
    // 1e4 bohr, on a diagonal so that no product centre is exact, against
    // the two at the origin and far apart along one axis.
    const run_result near = korvel("-b 631gs", "H 0 0 0\nH 1.4 0 0\nH 9000 0 0\nH 9000 0 1.4\n");
    const run_result far = korvel("-b 631gs", "H 0 0 0\nH 1.4 0 0\nH 1e4 -1e4 1e4\n"
                                              "H 9998.88 -9999.16 10000\n");
    ASSERT_EQ(near.p.status, 0) << near.p.err;
    ASSERT_EQ(far.p.status, 0) << far.p.err;
    EXPECT_NEAR(far.etot, near.etot, 1e-9);
    // Unrestricted with a negative spin: nb = na + 1.
    const run_result neg = korvel("-g hcore -u -s -1", "H 0 0 0\n");
    EXPECT_EQ(neg.p.status, 0) << neg.p.out << neg.p.err;
    EXPECT_NE(neg.p.out.find("    alpha/beta electrons: 0/1\n"), std::string::npos);
    EXPECT_NEAR(neg.etot, -0.4665818496, 1e-8);
}

// The energy function called directly, on H2 in sto3g.
TEST(ScfMethod, EnergyFunctionOutputs)
{
    h2_method h2(10);
    options* opt = h2.opt;
    const molecule& mol = h2.mol;
    const double* coords = h2.coords;

    scf_context* ctx = nullptr;
    step_record a{}, b{}, c{};
    std::string json;
    bool converged[4];
    const std::string out = capture_stdout([&] {
        ctx = scf_init(&mol, opt, nullptr);
        memstream* m = memstream_new();
        json_writer* w = json_new(memstream_file(m));
        // Nothing asked: no SCF, not converged, the keys still written.
        converged[0] = scf_energy(2, coords, nullptr, nullptr, nullptr, ctx, w);
        json_finish(w);
        json = memstream_text(m);
        memstream_free(m);
        // Every call starts from a fresh guess: two calls give the same energy.
        converged[1] = scf_energy(2, coords, &a, nullptr, nullptr, ctx, nullptr);
        converged[2] = scf_energy(2, coords, &b, nullptr, nullptr, ctx, nullptr);
        // The cycle limit 0 stores the guess energy and reports no convergence.
        opt->scf_maxit = 0;
        converged[3] = scf_energy(2, coords, &c, nullptr, nullptr, ctx, nullptr);
    });
    EXPECT_FALSE(converged[0]);
    EXPECT_EQ(json, "{\"ndm\":1,\"nelec\":[1,1],\"nao\":2,\"ngrid\":0,\"nscfit\":0}\n");
    EXPECT_TRUE(converged[1]);
    EXPECT_TRUE(converged[2]);
    EXPECT_NEAR(a.etot, -1.1167143251, 1e-8);
    // Equal up to the summation order of the threads' J/K merge.
    EXPECT_NEAR(a.etot, b.etot, 1e-11);
    EXPECT_FALSE(converged[3]);
    EXPECT_TRUE(std::isfinite(c.etot));
    EXPECT_NE(out.find("SCF PROCEDURE FAILED TO CONVERGE\n"), std::string::npos);
    scf_free(ctx);
    scf_free(nullptr);
}
