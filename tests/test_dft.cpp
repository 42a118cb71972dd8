// Kohn-Sham DFT end to end: reference energies, the run summary,
// unrestricted against restricted, and thread invariance.
#include <gtest/gtest.h>

#include <string>

#include "settings/methods.h"
#include "support/korvel_json.h"

namespace {

const std::string& water = water_bohr;
using run_result = korvel_result;

// korvel in bohr with the core-Hamiltonian guess; later options override.
run_result korvel(const std::string& args, const std::string& atoms = water)
{
    return korvel_json("-Ubohr -ghcore -t10 -P 4 " + args, atoms);
}

}  // namespace

// Psi4 1.3.2 (same libxc 5.2.3) on water in cc-pVDZ; korvel at grid level 4.
// Both programs' B3LYP is libxc's hyb_gga_xc_b3lyp (402, VWN-RPA).
TEST(Dft, ReferenceEnergies)
{
    int ids[2];
    method_xc_ids(method_parse("b3lyp"), ids);
    EXPECT_EQ(ids[0], 402);
    EXPECT_EQ(ids[1], -1);
    // Tolerances a few times the differences reached: 6e-10 for the global
    // functionals, 1e-7 for the range-separated one.
    struct { const char* method; double energy, tolerance; } cases[] = {
        {"b3lyp", -76.3967828625, 3e-9},
        {"pbe", -76.3137651243, 3e-9},
        {"wb97x", -76.3737163811, 4e-7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const run_result r = korvel(std::string("-bccpvdz -G4 -m") + c.method);
        ASSERT_EQ(r.p.status, 0) << r.p.err;
        EXPECT_NEAR(r.etot, c.energy, c.tolerance);
    }
}

TEST(Dft, RunSummaryLines)
{
    const run_result r = korvel("-bccpvdz -G0 -mb3lyp");
    ASSERT_EQ(r.p.status, 0) << r.p.err;
    EXPECT_NE(r.p.out.find("               xc family: hyb-gga | B3LYP\n"), std::string::npos)
        << r.p.out;
    EXPECT_NE(r.p.out.find("   number of grid points: 10172\n"), std::string::npos);
    EXPECT_NE(r.p.err.find("\"ngrid\":10172"), std::string::npos);
    const run_result m = korvel("-G0 -mtpss");
    ASSERT_EQ(m.p.status, 0) << m.p.err;
    EXPECT_NE(m.p.out.find("               xc family: mgga | "), std::string::npos);
    EXPECT_EQ(r.p.out.find("note:"), std::string::npos);
    EXPECT_EQ(m.p.out.find("note:"), std::string::npos);
    // Functionals named for a dispersion term that is not added say so.
    struct {
        const char* method;
        const char* note;
    } notes[] = {
        {"b97-d", "note: the empirical dispersion correction (-D) of \"b97-d\" is not added: "
                  "korvel adds no dispersion correction\n"},
        {"optb88-vdw,pbe", "note: the non-local vdW-DF correlation of \"optb88-vdw,pbe\" is not "
                           "added: korvel adds no dispersion correction\n"},
    };
    for (const auto& n : notes) {
        const run_result d = korvel(std::string("-G0 -m") + n.method);
        ASSERT_EQ(d.p.status, 0) << d.p.err;
        EXPECT_NE(d.p.out.find(n.note), std::string::npos) << d.p.out;
    }
}

// A closed shell computed unrestricted gives the restricted energy, for a
// semi-local, a meta-GGA, a range-separated and a VV10 functional.
TEST(Dft, UnrestrictedClosedShellEqualsRestricted)
{
    for (const char* m : {"pbe", "tpss", "wb97x", "wb97x-v"}) {
        SCOPED_TRACE(m);
        const std::string args = std::string("-b631g -G0 -m") + m;
        const run_result rks = korvel(args);
        const run_result uks = korvel(args + " -u");
        ASSERT_EQ(rks.p.status, 0) << rks.p.err;
        ASSERT_EQ(uks.p.status, 0) << uks.p.err;
        EXPECT_NEAR(uks.etot, rks.etot, 1e-8);
    }
}

// An open shell (the water cation, no degenerate orbitals) runs
// unrestricted; one and eight threads agree to 1e-10.
TEST(Dft, OpenShellAndThreadCounts)
{
    const run_result one = korvel("-b631g -G1 -mb3lyp -u -s1 -c1 -P1");
    const run_result eight = korvel("-b631g -G1 -mb3lyp -u -s1 -c1 -P8");
    ASSERT_EQ(one.p.status, 0) << one.p.err;
    ASSERT_EQ(eight.p.status, 0) << eight.p.err;
    EXPECT_NEAR(one.etot, -75.9278393618, 1e-8);
    EXPECT_NEAR(one.etot, eight.etot, 1e-10);
}
