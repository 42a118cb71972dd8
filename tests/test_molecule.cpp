#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/molecule.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "support/molecule_text.h"

namespace {

constexpr int LEVEL1 = GRIDLEVEL_BASE + 1;

atom_line read(const char* line, int level = LEVEL1)
{
    atom_line a;
    read_atom_line(line, level, &a);
    return a;
}

using read_result = molecule_text;

void read_text(read_result& r, const std::string& text, int units = UNIT_BOHR,
               int basis = 9562656)
{
    r.read(text, units, basis, LEVEL1);
}

std::string basis_of(const molecule* m, int i) { return basis_name(m->basis[i]); }

TEST(AtomLine, FieldsAndDefaults)
{
    atom_line a = read("  c 1 -2 3.5");
    EXPECT_EQ(element_z(a.element), 6);
    EXPECT_EQ(a.x, 1.0);
    EXPECT_EQ(a.y, -2.0);
    EXPECT_EQ(a.z, 3.5);
    EXPECT_EQ(a.basis, -1);
    EXPECT_EQ(a.nrad, 0);
    EXPECT_EQ(a.mass, 12.011);

    // Heavy masses that hold atoms in place, up to the bound.
    EXPECT_EQ(read("Ar 0 0 0 m=1e10").mass, 1e10);
    EXPECT_EQ(read("Ar 0 0 0 m=1e60").mass, 1e60);

    a = read("H 0 0 0 m=2.014 v=1 2 3 M=3 V=-1 0 0.5");
    EXPECT_EQ(a.mass, 3.0);
    EXPECT_EQ(a.velocity[0], -1.0);
    EXPECT_EQ(a.velocity[2], 0.5);

    a = read("C 0 0 0 sto3g 50/302 25/590");
    EXPECT_EQ(a.basis, 9562656);
    ASSERT_EQ(a.nrad, 75);
    EXPECT_EQ(a.angular[0], lebedevgrid_parse("302"));
    EXPECT_EQ(a.angular[74], lebedevgrid_parse("590"));

    a = read("C 0 0 0 50/302");
    EXPECT_EQ(a.basis, -1);
    EXPECT_EQ(a.nrad, 50);

    a = read("C 0 0 0 sto3g defgrid", GRIDLEVEL_BASE + 4);
    EXPECT_EQ(a.basis, 9562656);
    EXPECT_EQ(a.nrad, 200);
    a = read("C 0 0 0 DEFGRID2 m=13");
    EXPECT_EQ(a.basis, -1);
    EXPECT_EQ(a.nrad, 105);
}

// Basis words are read whole, so long and hyphenated names reach the lookup.
TEST(AtomLine, LongBasisNames)
{
    EXPECT_EQ(basis_name(read("O 0 0 0 heavyaugccpvdzjkfit").basis),
              std::string("heavyaugccpvdzjkfit"));
    EXPECT_EQ(basis_name(read("O 0 0 0 aug-cc-pwCVTZ-DK3 defgrid0").basis),
              std::string("augccpwcvtzdk3"));
    EXPECT_EXIT(read("O 0 0 0 aug-cc-pwCVTZ-DK3x"), ::testing::ExitedWithCode(1),
                "invalid basis \"augccpwcvtzdk3x\"");
}

TEST(AtomLine, Refusals)
{
    struct refusal {
        const char* line;
        const char* message;
    };
    const std::vector<refusal> cases = {
        {"C 0 0", "invalid atom format: \"C 0 0\""},
        {"C 0 0 nan", "invalid atom format: \"C 0 0 nan\""},
        {"C inf 0 0", "invalid atom format: \"C inf 0 0\""},
        {"Xx 0 0 0", "invalid element \"Xx\""},
        {"C 0 0 0 0/302", "invalid radial grid 0"},
        {"C 0 0 0 301/302", "radial grid too big"},
        {"C 0 0 0 200/302 101/590", "radial grid too big"},
        {"C 0 0 0 10/300", "invalid lebedevgrid \"300\""},
        {"C 0 0 0 x=1", "unexpected atom format: \"x=1\""},
        {"C 0 0 0 sto3g foo", "unexpected atom format: \"foo\""},
        {"C 0 0 0 defgrid2 10/302", "unexpected atom format: \"10/302\""},
        {"C 0 0 0 defgrid7", "invalid gridlevel \"defgrid7\""},
        // The refused mass is quoted as written, so a tiny one does not
        // read as zero.
        {"C 0 0 0 m=0", "atom mass must be positive: 0\n"},
        {"C 0 0 0 m=nan", "atom mass must be positive: nan\n"},
        {"C 0 0 0 m=1e-320", "atom mass must be positive: 1e-320\n"},
        {"C 0 0 0 m=  -2.5e-3 v=1 0 0", "atom mass must be positive: -2.5e-3\n"},
        {"C 0 0 0 m=3 M=1e-21", "atom mass must be positive: 1e-21\n"},
        // Infinite, or infinite once converted to electron masses.
        {"C 0 0 0 m=inf", "unexpected atom mass: \"inf\""},
        {"C 0 0 0 m=1e400", "unexpected atom mass: \"1e400\""},
        {"C 0 0 0 m=1e308 v=1 0 0", "unexpected atom mass: \"1e308 v=1 0 0\""},
        {"C 0 0 0 m=abc", "unexpected atom mass: \"abc\""},
        // Beyond the bound that keeps moments of inertia finite.
        {"C 0 0 0 m=1e300", "atom mass must not exceed 1e60 dalton: 1e300\n"},
        {"C 0 0 0 v=1 0 0 m=1.0000001e60", "atom mass must not exceed 1e60 dalton: 1.0000001e60\n"},
        {"C 0 0 0 v=1 2", "unexpected atom velocity: \" 1 2\"|unexpected atom velocity: \"1 2\""},
        {"C 0 0 0 v=1 nan 2", "unexpected atom velocity: \"1 nan 2\""},
        {"C 0 0 0 v=inf 0 0", "unexpected atom velocity: \"inf 0 0\""},
        // Finite, but the kinetic energy 1/2 m v^2 overflows (mass in
        // electron masses, whichever of m= and v= comes first).
        {"C 0 0 0 v=0 1e153 0", "unexpected atom velocity: \"0 1e153 0\""},
        {"H 0 0 0 v=1e140 0 0 m=1e30", "unexpected atom velocity: \"1e140 0 0 m=1e30\""},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(read(c.line), ::testing::ExitedWithCode(1), c.message) << c.line;
}

TEST(Molecule, UnitsMassesAndLayout)
{
    read_result r;
    read_text(r, "# comment\n\nH 0 0 1.0 m=2.014 v=1 2 3\n   # x\nO 0.529177210903 0 0\n",
              UNIT_ANG);
    ASSERT_EQ(r.mol->natm, 2);
    EXPECT_DOUBLE_EQ(r.x[0], 0.0);
    EXPECT_DOUBLE_EQ(r.x[1], 1.0);              // x of O
    EXPECT_DOUBLE_EQ(r.x[4], 1.0 / 0.529177210903);  // z of H
    EXPECT_DOUBLE_EQ(r.mol->mass[0], 2.014 / 0.0005485799090649074);
    EXPECT_EQ(r.v[0], 1.0);
    EXPECT_EQ(r.v[2], 2.0);
    EXPECT_EQ(r.v[4], 3.0);
    EXPECT_EQ(r.v[1], 0.0);
}

TEST(Molecule, BasisAndGridCompletion)
{
    read_result r;
    read_text(r,
              "H 0 0 0\n"
              "O 0 0 1 def2svp 10/302\n"
              "H 0 0 2\n"
              "H 0 0 3 631g 5/590\n"
              "H 0 0 4\n"
              "C 0 0 5\n"
              "O 0 0 6\n");
    const molecule* m = r.mol;
    EXPECT_EQ(basis_of(m, 0), "631g");      // before the first H that names one
    EXPECT_EQ(basis_of(m, 1), "def2svp");
    EXPECT_EQ(basis_of(m, 2), "631g");
    EXPECT_EQ(basis_of(m, 3), "631g");
    EXPECT_EQ(basis_of(m, 4), "631g");
    EXPECT_EQ(basis_of(m, 5), "def2svp");   // the first named basis
    EXPECT_EQ(basis_of(m, 6), "def2svp");
    EXPECT_EQ(m->nrad[0], 5);
    EXPECT_EQ(m->nrad[1], 10);
    EXPECT_EQ(m->nrad[2], 5);
    EXPECT_EQ(m->nrad[4], 5);
    EXPECT_EQ(m->nrad[5], 75);              // carbon from the level, no fallback
    EXPECT_EQ(m->nrad[6], 10);
    // Which grids a line sets, which -G leaves as they are: shells and
    // defgridN, given to the atoms of the element; defgrid alone is -G's.
    const uint8_t own[] = {1, 1, 1, 1, 1, 0, 1};
    for (int i = 0; i < m->natm; ++i)
        EXPECT_EQ(m->own_grid[i], own[i]) << i;
    read_result g;
    read_text(g, "C 0 0 0 defgrid\nO 0 0 1 defgrid3\nO 0 0 2\nH 0 0 3\nC 0 0 4 sto3g\n");
    const uint8_t own_g[] = {0, 1, 1, 0, 0};
    for (int i = 0; i < g.mol->natm; ++i)
        EXPECT_EQ(g.mol->own_grid[i], own_g[i]) << i;

    read_result d;
    read_text(d, "O 0 0 0\nH 0 0 1\n", UNIT_BOHR, basis_parse("ccpvdz"));
    EXPECT_EQ(basis_of(d.mol, 0), "ccpvdz");
    EXPECT_EQ(basis_of(d.mol, 1), "ccpvdz");
}

// Coordinates are bounded by 1e100 bohr in either unit, so that squared
// distances and mass-weighted sums of them stay finite.
TEST(Molecule, CoordinateBound)
{
    read_result ok;
    read_text(ok, "H 0 0 -1e100\nH 1e100 0 0\n", UNIT_BOHR);
    EXPECT_EQ(ok.x[4], -1e100);
    read_result ang;
    read_text(ang, "H 0 5.29e99 0\n", UNIT_ANG);
    EXPECT_DOUBLE_EQ(ang.x[1], 5.29e99 / 0.529177210903);

    struct refusal {
        const char* text;
        int units;
        const char* line;
    };
    const std::vector<refusal> cases = {
        {"H 0 0 0\nLi 0 1e308 0\n", UNIT_BOHR, "Li 0 1e308 0"},
        {"H 1.0000000001e100 0 0\n", UNIT_BOHR, "H 1.0000000001e100 0 0"},
        {"H 0 0 -2e150\n", UNIT_BOHR, "H 0 0 -2e150"},
        {"C 0 1e154 0\n", UNIT_ANG, "C 0 1e154 0"},
        {"H 1e200 0 0\n", UNIT_ANG, "H 1e200 0 0"},
        // Finite in angstrom, infinite in bohr.
        {"H 0 -1.7e308 0\n", UNIT_ANG, "H 0 -1.7e308 0"},
        // Within the bound in bohr, beyond it once converted from angstrom.
        {"H 0 0 6e99\n", UNIT_ANG, "H 0 0 6e99"},
    };
    for (const auto& c : cases) {
        read_result r;
        EXPECT_EXIT(read_text(r, c.text, c.units), ::testing::ExitedWithCode(1),
                    std::string("atom coordinates must not exceed 1e100 bohr: \"") + c.line + "\"")
            << c.text;
    }
}

TEST(Molecule, ByteOrderMark)
{
    struct mark_case {
        const char* in;
        const char* out;
    };
    const std::vector<mark_case> cases = {
        {"\xEF\xBB\xBFO 0 0 0", "O 0 0 0"},
        {"\xEF\xBB\xBF-v -jbond", "-v -jbond"},
        {"\xEF\xBB\xBF", ""},
        {"O 0 0 0", "O 0 0 0"},
        {"\xEF\xBB", "\xEF\xBB"},             // part of a mark stays
        {" \xEF\xBB\xBFO", " \xEF\xBB\xBFO"},  // only at the very start
        {"\xEF\xBB\xBF\xEF\xBB\xBFO", "\xEF\xBB\xBFO"},  // one mark
    };
    for (const auto& c : cases) {
        char line[256];
        std::snprintf(line, sizeof line, "%s", c.in);
        skip_byte_order_mark(line);
        EXPECT_STREQ(line, c.out) << c.in;
    }
}

TEST(Molecule, ColumnWidth)
{
    const double plain[] = {0.0, -1.5, 99999.123456, -9999.5};
    EXPECT_EQ(fixed_column_width(plain, 4, 1.0, 10, 17), 17);
    // 123456.0000000000 (17 characters) needs an 18th for the space.
    const double wide[] = {1.0, 123456.0, -2.0};
    EXPECT_EQ(fixed_column_width(wide, 3, 1.0, 10, 17), 18);
    const double negative[] = {-123456.0, 5.0};
    EXPECT_EQ(fixed_column_width(negative, 2, 1.0, 10, 17), 19);
    // The scale applies before measuring; rounding can add a digit.
    EXPECT_EQ(fixed_column_width(wide, 3, 0.5, 10, 17), 17);
    const double rounds[] = {99999.999999};
    EXPECT_EQ(fixed_column_width(rounds, 1, 1.0, 5, 11), 13);
    const double odd[] = {std::nan(""), -INFINITY, INFINITY, 1e20};
    EXPECT_EQ(fixed_column_width(odd, 3, 1.0, 10, 17), 17);
    EXPECT_EQ(fixed_column_width(odd, 4, 1.0, 5, 11), 21 + 6 + 1);
    EXPECT_EQ(fixed_column_width(nullptr, 0, 1.0, 10, 17), 17);
}

TEST(Molecule, NoAtoms)
{
    read_result r;
    EXPECT_EXIT(read_text(r, "# only\n\n  \n"), ::testing::ExitedWithCode(1), "no atoms specified");
}

TEST(Molecule, Printout)
{
    read_result r;
    read_text(r, "C 0 0 1 sto3g 50/302 25/590\nH 1 2 3 defgrid0\n");
    testing::internal::CaptureStdout();
    print_molecule(r.mol, UNIT_BOHR, r.x);
    std::string s = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, " C     0.00000    0.00000    1.00000  sto3g  50/302 25/590\n"
                 " H     1.00000    2.00000    3.00000  sto3g  8/50 5/86 8/110 9/86\n");
    std::free(r.mol->basis);
    r.mol->basis = nullptr;
    r.mol->nrad[0] = r.mol->nrad[1] = 0;
    testing::internal::CaptureStdout();
    print_molecule(r.mol, UNIT_ANG, r.x);
    s = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, " C     0.00000    0.00000    0.52918\n"
                 " H     0.52918    1.05835    1.58753\n");

    // A coordinate too wide for the field widens every column, keeping one
    // space before each number.
    r.x[1] = -1e9;  // x of H: "-1000000000.00000", 17 characters
    testing::internal::CaptureStdout();
    print_molecule(r.mol, UNIT_BOHR, r.x);
    s = testing::internal::GetCapturedStdout();
    const std::string pad(11, ' ');
    EXPECT_EQ(s, " C " + pad + "0.00000" + pad + "0.00000" + pad + "1.00000\n" +
                     " H  -1000000000.00000" + pad + "2.00000" + pad + "3.00000\n");
}

}  // namespace
