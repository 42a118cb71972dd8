// Kohn-Sham analytic gradients against central differences of the energy,
// one coordinate of a non-symmetric water per functional, and unrestricted
// against restricted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "io/format.h"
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
