/*
 * Pins the shells that each grid level gives an element and the way grid_spec counts points from
 * them. runs and points both take the list from gridlevel_shells, which has one angular grid per
 * radial shell; runs condenses it to text, while points joins the lists of several atoms and hands
 * them to grid_spec_new. The remaining tests cover shell counts, radii, refused arguments and
 * atoms without shells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dft/grid_levels.h"
#include "settings/enums.h"

namespace {

// Does no range check, so Refusals can form levels that do not exist.
int level(int l) { return GRIDLEVEL_BASE + l; }

// Runs of "count x points" of an element's shells at a level.
std::string runs(int lvl, int z)
{
    int32_t shells[300];
    int n = gridlevel_shells(level(lvl), z, shells, 300);
    std::string s;
    for (int i = 0; i < n;) {
        int k = i;
        // Merges neighbours only, so a sphere size that returns further out starts a new run, as
        // 86 does for hydrogen at level 0.
        while (k < n && shells[k] == shells[i])
            ++k;
        s += (s.empty() ? "" : ", ") + std::to_string(k - i) + " x " +
             std::to_string(lebedev_points(shells[i]));
        i = k;
    }
    return s;
}

int points(int lvl, const std::vector<int>& zs)
{
    std::vector<int32_t> nrad, leb;
    for (int z : zs) {
        int32_t shells[300];
        int n = gridlevel_shells(level(lvl), z, shells, 300);
        nrad.push_back(n);
        // The angular grids of all atoms lie end to end in atom order, and nrad tells where each
        // atom's part stops.
        leb.insert(leb.end(), shells, shells + n);
    }
    grid_spec* g = grid_spec_new(static_cast<int>(zs.size()), nrad.data(), leb.data());
    int np = grid_npoints(g);
    EXPECT_EQ(g->point_offset[zs.size()], np);
    EXPECT_EQ(g->unit_grid, nullptr);
    grid_spec_free(g);
    return np;
}

TEST(GridLevels, SphereLists)
{
    EXPECT_EQ(runs(0, 1), "8 x 50, 5 x 86, 8 x 110, 9 x 86");
    EXPECT_EQ(runs(1, 6), "23 x 50, 10 x 86, 7 x 266, 20 x 302, 15 x 266");
    EXPECT_EQ(runs(1, 8), "22 x 50, 9 x 86, 7 x 266, 19 x 302, 18 x 266");
    EXPECT_EQ(runs(1, 11), "28 x 50, 16 x 86, 11 x 350, 18 x 434, 7 x 350");
    EXPECT_EQ(runs(3, 79), "52 x 50, 29 x 86, 19 x 974, 38 x 1202, 22 x 974");
    EXPECT_EQ(runs(4, 1), "57 x 50, 14 x 86, 17 x 1202, 52 x 1454, 60 x 1202");
}

TEST(GridLevels, PointCounts)
{
    // Follows from the first list above: 8 x 50 + 5 x 86 + 8 x 110 + 9 x 86 = 2484.
    EXPECT_EQ(points(0, {1}), 2484);
    EXPECT_EQ(points(4, {1}), 172216);
    EXPECT_EQ(points(1, {6}), 13902);
    EXPECT_EQ(points(1, {8}), 14262);
    // Counts add up over atoms: 10172 less 2 x 2484 for the hydrogens leaves 5204 for oxygen.
    EXPECT_EQ(points(0, {8, 1, 1}), 10172);
    EXPECT_EQ(points(1, {8, 1, 1}), 34310);
    EXPECT_EQ(points(4, {8, 1, 1}), 501816);
}

TEST(GridLevels, ShellCountsAndRadii)
{
    // One row per level, one column per element of zs. The pairs 2, 3 and 18, 19 lie on either
    // side of a step in the count; level 4 has no steps.
    const int expect[5][7] = {{30, 40, 50, 60, 65, 70, 75},       {50, 75, 80, 90, 95, 100, 105},
                              {70, 105, 110, 120, 125, 130, 135}, {90, 135, 140, 150, 155, 160, 165},
                              {200, 200, 200, 200, 200, 200, 200}};
    const int zs[7] = {2, 3, 18, 19, 54, 86, 118};
    for (int l = 0; l < 5; ++l)
        for (int r = 0; r < 7; ++r)
            EXPECT_EQ(gridlevel_nrad(level(l), zs[r]), expect[l][r]) << l << " " << zs[r];
    // Indexed by atomic number minus one, so entry 78 is gold.
    EXPECT_EQ(grid_radii[0], 0.35);
    EXPECT_EQ(grid_radii[78], 1.35);
    EXPECT_EQ(grid_radii[117], 1.75);
    // Radii grow outwards; the weights integrate exp(-r^2) * 4 pi r^2 ... to pi^1.5.
    double r[200], w[200];
    grid_radial_shells(200, r, w);
    double sum = 0;
    for (int i = 0; i < 200; ++i) {
        if (i > 0)
            EXPECT_GT(r[i], r[i - 1]);
        sum += w[i] * std::exp(-r[i] * r[i]);
    }
    EXPECT_NEAR(sum, std::pow(M_PI, 1.5), 1e-8);
}

TEST(GridLevels, Refusals)
{
    int32_t out[300];
    EXPECT_EXIT(gridlevel_nrad(level(1), 0), ::testing::ExitedWithCode(1), "invalid znuc 0");
    // Both arguments are out of range: gridlevel_nrad reports the element first, gridlevel_angular
    // below the level.
    EXPECT_EXIT(gridlevel_nrad(level(9), 119), ::testing::ExitedWithCode(1), "invalid znuc 119");
    EXPECT_EXIT(gridlevel_angular(level(5), 119, out), ::testing::ExitedWithCode(1),
                "internal error: invalid level");
    // Level 4 needs 200 entries, so 199 is one too few.
    EXPECT_EXIT(gridlevel_shells(level(4), 1, out, 199), ::testing::ExitedWithCode(1),
                "nrad buffer too small");
    EXPECT_EQ(gridlevel_shells(level(4), 118, out, 300), 200);
}

TEST(GridSpec, EmptyAtomsAndFree)
{
    const int32_t nrad[3] = {2, 0, 1};
    const int32_t leb[3] = {lebedevgrid_parse("6"), lebedevgrid_parse("14"), lebedevgrid_parse("1")};
    grid_spec* g = grid_spec_new(3, nrad, leb);
    // 6 + 14 points for the first atom, none for the second and 1 for the third. The empty atom's
    // offsets are equal, 20 and 20.
    EXPECT_EQ(g->npoints, 21);
    EXPECT_EQ(g->point_offset[1], 20);
    EXPECT_EQ(g->point_offset[2], 20);
    EXPECT_EQ(g->point_offset[3], 21);
    grid_spec_free(g);
    const int32_t zero[2] = {0, 0};
    // With no shells at all the list of angular grids may be null.
    g = grid_spec_new(2, zero, nullptr);
    EXPECT_EQ(g->npoints, 0);
    EXPECT_EQ(g->point_offset[2], 0);
    grid_spec_free(g);
    grid_spec_free(nullptr);
}

}  // namespace
