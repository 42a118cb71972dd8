// Kohn-Sham analytic gradients against central differences of the energy,
// one coordinate of a non-symmetric water per functional, and unrestricted
// against restricted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scf/method.h"
#include "support/korvel_json.h"

namespace {

// Water with one hydrogen moved off the plane; x of the first hydrogen is
// the coordinate that is displaced.
std::string water(double hx)
{
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "O 0 -0.143225816552 0\nH %.12f 1.136548822547 0\n"
                  "H -1.638036840407 1.136548822547 0.3\n",
                  hx);
    return buf;
}
constexpr double kHx = 1.638036840407;

// Runs korvel (bohr, core guess, tight SCF) and returns the final JSON record.
korvel_result korvel(const std::string& args, const std::string& atoms)
{
    korvel_result r = korvel_json("-Ubohr -ghcore -t11 -b631g -P 4 " + args, atoms);
    EXPECT_EQ(r.p.status, 0) << r.p.err;
    return r;
}

std::vector<double> gradient(const korvel_result& r) { return json_numbers(r.p.err, "grad"); }

// Tolerances a few times what the code reaches: the difference quotient
// agrees to 1e-7 to 3e-7; the net force is the grid's error (up to 6e-7 at
// level 4, 2e-6 at level 1).
void check_against_difference(const std::string& method_and_grid, double net_tolerance = 2e-6)
{
    const std::vector<double> g = gradient(korvel(method_and_grid + " -jgrad", water(kHx)));
    ASSERT_EQ(g.size(), 9u);
    const double h = 1e-3;
    const double fd = (korvel(method_and_grid, water(kHx + h)).etot -
                       korvel(method_and_grid, water(kHx - h)).etot) /
                      (2 * h);
    EXPECT_NEAR(g[3], fd, 1e-6);
    // No net force on the molecule, up to the grid's error.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(g[c] + g[3 + c] + g[6 + c], 0.0, net_tolerance);
}

}  // namespace

TEST(DftGradient, GgaMatchesDifference) { check_against_difference("-mpbe -G4"); }
TEST(DftGradient, MetaGgaMatchesDifference) { check_against_difference("-mtpss -G4"); }
TEST(DftGradient, RangeSeparatedHybridMatchesDifference) { check_against_difference("-mwb97x -G4"); }
// VV10's pair loop grows with the square of the grid, so this one runs on
// level 1, where the grid's own error is still far below the tolerance.
TEST(DftGradient, Vv10MatchesDifference) { check_against_difference("-mwb97x-v -G1", 6e-6); }

TEST(DftGradient, UnrestrictedClosedShellEqualsRestricted)
{
    const std::vector<double> r = gradient(korvel("-mb3lyp -G1 -jgrad", water(kHx)));
    const std::vector<double> u = gradient(korvel("-mb3lyp -G1 -jgrad -u", water(kHx)));
    ASSERT_EQ(r.size(), 9u);
    ASSERT_EQ(u.size(), 9u);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(u[k], r[k], 1e-7);
}

// The analytic gradient leaves out the grid's motion with the atoms. SCAN-type
// exchange (and SCAN correlation below -G 4) is noted at its first gradient
// whatever the net force, which a centre of inversion cancels (N2); other
// functionals where the net force is above 1e-3 Eh/bohr (M06-2X at -G 0,
// restricted and unrestricted), with the figure. B3LYP's stays far below and
// the run says nothing; energies alone (ngr) compute no analytic gradient.
// Advice holds for the run: -j ngr only for grad, -G only where the atom
// lines leave the grids to it.
TEST(DftGradient, GridErrorIsNoted)
{
    const std::string scan_note = "note: the analytic gradient of ";
    const std::string net_note = "note: this DFT gradient has a net force of ";
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string n2 = "N 1.437310 -0.203796 0.325739\nN -0.681439 -0.174148 0.808072\n";
    const std::string water_own_grids =
        "O 0 -0.143225816552 0 defgrid0\nH 1.638036840407 1.136548822547 0 defgrid0\n"
        "H -1.638036840407 1.136548822547 0.3 defgrid0\n";
    struct {
        const char* options;
        const std::string atoms;
        int scan_notes, net_notes;
        std::vector<const char*> present, absent;
        int status = 0;  // three optl steps end short of convergence
    } cases[] = {
        {"-mscan -G0 -jgrad", water(kHx), 1, 0,
         {"of scan exchange is unusable for opt, optl and nve", "; -j ngr gives the derivative",
          "; -m r2scan in place of scan has"}},
        {"-mrevscan -gsad -G0 -jgrad", water(kHx), 1, 0, {"-m r2scan in place of revscan"}},
        {"-mscan -G0 -joptl -I3", water(kHx), 1, 0, {"-m r2scan in place of scan"}, {"-j ngr"}, 1},
        {"-mscan -G0 -jnve -I2", water(kHx), 1, 0, {"-m r2scan in place of scan"}, {"-j ngr"}},
        {"-mscan -G0 -jgrad -u -s1 -c1", water(kHx), 1, 0, {"of scan exchange is unusable"}},
        {"-mscan0,scan -G0 -jgrad", water(kHx), 1, 0,
         {"take a functional without SCAN-type exchange"}, {"r2scan"}},
        {"-mscan -jgrad", n2, 1, 0, {"also where symmetry cancels their sum"}},
        {"-mtpss,scan -G0 -jgrad", water(kHx), 1, 0,
         {"of scan correlation can be off by some 1e-3", "r2scan correlation in place of scan"}},
        {"-mtpss,scan -G4 -jgrad", water(kHx), 0, 0},
        {"-mm06-2x -G0 -jgrad", water(kHx), 0, 1,
         {"the sum of the atoms' errors: one atom's may be smaller", "; -j ngr gives the derivative",
          "; a finer grid (-G 1 to 4)"}},
        {"-mm06-2x -G0 -jgrad -u -s1 -c1", water(kHx), 0, 1, {"; a finer grid (-G 1 to 4)"}},
        {"-mm06-2x -G0 -joptl -I3", water(kHx), 0, 1, {"; a finer grid"}, {"-j ngr"}, 1},
        {"-mm06-2x -G3 -jgrad", water_own_grids, 0, 1, {"finer grids on the atom lines"},
         {"-G 4"}},
        {"-mb3lyp -G0 -jgrad", water(kHx), 0, 0},
        {"-mb3lyp -G0 -joptl -I3", water(kHx), 0, 0, {}, {}, 1},
        {"-mscan -G0 -jngr", water(kHx), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const korvel_result r =
            korvel_json(std::string("-Ubohr -ghcore -t11 -b631g -P 4 ") + c.options, c.atoms);
        EXPECT_EQ(r.p.status, c.status) << r.p.err;
        EXPECT_EQ(count(r.p.out, scan_note), c.scan_notes) << r.p.out;
        EXPECT_EQ(count(r.p.out, net_note), c.net_notes) << r.p.out;
        for (const char* p : c.present)
            EXPECT_NE(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        for (const char* p : c.absent)
            EXPECT_EQ(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        if (std::string(c.options).find("-jgrad") == std::string::npos)
            continue;
        // The figure is the largest column sum of the gradient printed; the
        // SCAN note gives none, since symmetry can hide it (N2: about 1e-13).
        const std::vector<double> g = gradient(r);
        const std::size_t natm = g.size() / 3;
        double net = 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
            double sum = 0.0;
            for (std::size_t i = 0; i < natm; ++i)
                sum += g[3 * i + k];
            net = std::max(net, std::fabs(sum));
        }
        if (c.atoms == n2)
            EXPECT_LT(net, 1e-10);
        if (c.net_notes == 0)
            continue;
        EXPECT_GT(net, 1e-3);
        const std::size_t at = r.p.out.find(net_note);
        ASSERT_NE(at, std::string::npos);
        const double figure = std::strtod(r.p.out.c_str() + at + net_note.size(), nullptr);
        EXPECT_NEAR(figure, net, 0.06 * net);
    }
}

// A figure just above the threshold gets the digits that show it above.
TEST(DftGradient, FigureAboveThreshold)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {6.8e-3, "6.8e-03"}, {1.02e-3, "1.02e-03"}, {1.0004e-3, "1.0004e-03"},
        {1.0000004e-3, "1.0000004e-03"}, {9.96e-3, "1.0e-02"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(figure_above(c.value, 1e-3), c.text) << c.value;
}
