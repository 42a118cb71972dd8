/*
 * Turns a grid level and an atomic number into radial shells with a Lebedev sphere each, and packs
 * a molecule's shells into one heap record. Shell counts and spheres come from tables indexed by
 * level and by a row or group derived from Z; a shell's sphere then follows from its radius
 * relative to the element's tabulated radius. grid_spec_new needs the counts and spheres of all
 * atoms up front, copies them and derives the point offsets. An invalid level or Z goes to
 * fatal_error, not to an error return.
 */
#include "dft/grid_levels.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/error.h"
#include "settings/enums.h"

const double grid_radii[118] = {
    // Z 1-10
    0.35, 1.40, 1.45, 1.05, 0.85, 0.70, 0.65, 0.60, 0.50, 1.50,
    // Z 11-18
    1.80, 1.50, 1.25, 1.10, 1.00, 1.00, 1.00, 1.80,
    // Z 19-36
    2.20, 1.80, 1.60, 1.40, 1.35, 1.40, 1.40, 1.40, 1.35, 1.35, 1.35, 1.35,
    1.30, 1.25, 1.15, 1.15, 1.15, 1.90,
    // Z 37-54
    2.35, 2.00, 1.80, 1.55, 1.45, 1.45, 1.35, 1.30, 1.35, 1.40, 1.60, 1.55,
    1.55, 1.45, 1.45, 1.40, 1.40, 2.10,
    // Z 55-86
    2.60, 2.15, 1.95, 1.85, 1.85, 1.85, 1.85, 1.85, 1.85, 1.80, 1.75, 1.75,
    1.75, 1.75, 1.75, 1.75, 1.75, 1.55, 1.45, 1.35, 1.35, 1.30, 1.35, 1.35,
    1.35, 1.50, 1.90, 1.80, 1.60, 1.90, 1.45, 2.10,
    // Z 87-118
    1.80, 2.15, 1.95, 1.80, 1.80, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,
    1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,
    1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,
};

namespace {

constexpr double BOHR_IN_ANGSTROM = 0.529177210903;

// Row of the periodic table that the level tables use: 0 for Z 1-2,
// 1 for 3-10, 2 for 11-18, 3 for 19-36, 4 for 37-54, 5 for 55-86, 6 for 87-118.
int table_row(int z)
{
    if (z <= 2) return 0;
    if (z <= 10) return 1;
    if (z <= 18) return 2;
    if (z <= 36) return 3;
    if (z <= 54) return 4;
    if (z <= 86) return 5;
    return 6;
}

// Indexed by level, then by table_row. No entry exceeds 200, the size of the radius buffer in
// gridlevel_angular, so a larger count needs a larger buffer there.
constexpr int level_shells[5][7] = {
    {30, 40, 50, 60, 65, 70, 75},
    {50, 75, 80, 90, 95, 100, 105},
    {70, 105, 110, 120, 125, 130, 135},
    {90, 135, 140, 150, 155, 160, 165},
    {200, 200, 200, 200, 200, 200, 200},
};

// Region thresholds on r / R by element group (Z 1-2, 3-10, 11-118).
constexpr double region_thresholds[3][4] = {
    {0.25, 0.5, 1.0, 4.5},
    {0.1667, 0.5, 0.9, 3.5},
    {0.1, 0.4, 0.8, 2.5},
};

// Sphere point counts of the five regions by level and element group.
constexpr int region_points[5][3][5] = {
    {{50, 86, 86, 110, 86}, {50, 86, 170, 194, 170}, {50, 86, 170, 194, 170}},
    {{50, 86, 266, 302, 266}, {50, 86, 266, 302, 266}, {50, 86, 350, 434, 350}},
    {{50, 86, 434, 590, 434}, {50, 86, 590, 770, 590}, {50, 86, 590, 770, 590}},
    {{50, 86, 770, 974, 770}, {50, 86, 974, 1202, 974}, {50, 86, 974, 1202, 974}},
    {{50, 86, 1202, 1454, 1202}, {50, 86, 1202, 1454, 1202}, {50, 86, 1202, 1454, 1202}},
};

// Coarser than table_row: Z 17 and Z 79 share group 2, hence thresholds and spheres, but at the
// first level they have 50 and 70 shells.
int element_group(int z) { return z <= 2 ? 0 : z <= 10 ? 1 : 2; }

void check_z(int z)
{
    if (z < 1 || z > 118)
        fatal_error("invalid znuc %d", z);
}

int level_index(int32_t level)
{
    if (level < GRIDLEVEL_BASE || level > GRIDLEVEL_BASE + 4)
        fatal_error("internal error: invalid level");
    return level - GRIDLEVEL_BASE;
}

// The lebedevgrid value of the sphere with this many points.
int32_t lebedev_value(int points)
{
    for (int i = 0; i < LEBEDEVGRID_COUNT; ++i)
        if (lebedev_points(LEBEDEVGRID_BASE + i) == points)
            return LEBEDEVGRID_BASE + i;
    // Reached when region_points holds a count that no sphere in the enum has.
    fatal_error("internal error: invalid enum");
}

}  // namespace

// Evenly spaced angles theta give x = cos(theta), which maps to r = (1 + x)^0.6 ln(2 / (1 - x)) /
// ln 2. drdx is the derivative of that map and h sin(theta) stands for dx. The end points 0 and pi
// are left out, since the logarithm or a division would blow up there. w may be null when only the
// radii are wanted.
void grid_radial_shells(int n, double* r, double* w)
{
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double four_pi = 12.566370614359172;
    const double h = M_PI / (n + 1);
    for (int i = 1; i <= n; ++i) {
        const double theta = i * h;
        const double x = std::cos(theta);
        const double p = std::pow(1.0 + x, 0.6);
        const double lg = std::log((1.0 - x) / 2.0);
        const double radius = -inv_ln2 * p * lg;
        const double drdx = inv_ln2 * p * (1.0 / (1.0 - x) - 0.6 * lg / (1.0 + x));
        const int shell = n - i;  // i = n is the innermost shell
        r[shell] = radius;
        if (w)
            w[shell] = four_pi * radius * radius * h * std::sin(theta) * drdx;
    }
}

int gridlevel_nrad(int32_t level, int z)
{
    check_z(z);
    return level_shells[level_index(level)][table_row(z)];
}

// Writes one sphere value per shell to out, innermost first, and returns the shell count. out must
// have room for gridlevel_nrad entries; gridlevel_shells is the variant that checks this.
int gridlevel_angular(int32_t level, int z, int32_t* out)
{
    const int li = level_index(level);
    check_z(z);
    const int n = level_shells[li][table_row(z)];
    const int g = element_group(z);
    double r[200];
    grid_radial_shells(n, r, nullptr);
    const double R = grid_radii[z - 1] / BOHR_IN_ANGSTROM;
    int32_t values[5];
    for (int k = 0; k < 5; ++k)
        values[k] = lebedev_value(region_points[li][g][k]);
    for (int i = 0; i < n; ++i) {
        const double ratio = r[i] / R;
        int k = 0;
        // Finds the first region whose threshold is not exceeded; a ratio equal to a threshold
        // stays in the inner region. For Z 8, R is 0.60 / 0.529 = 1.134 bohr, so a shell at 1.5
        // bohr has ratio 1.32, passes 0.1667, 0.5 and 0.9, and lands in region 3.
        while (k < 4 && ratio > region_thresholds[g][k])
            ++k;
        out[i] = values[k];
    }
    return n;
}

int gridlevel_shells(int32_t level, int z, int32_t* out, int capacity)
{
    const int n = gridlevel_nrad(level, z);
    if (n > capacity)
        fatal_error("nrad buffer too small");
    return gridlevel_angular(level, z, out);
}

// The caller owns the result and releases it with grid_spec_free. The zeroed record leaves
// unit_grid null, which marks it as not built yet.
grid_spec* grid_spec_new(int natoms, const int32_t* nrad, const int32_t* lebedev)
{
    auto* g = static_cast<grid_spec*>(checked_calloc(1, sizeof(grid_spec)));
    g->natoms = natoms;
    const size_t na = static_cast<size_t>(natoms > 0 ? natoms : 0);
    g->nrad = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (na > 0 ? na : 1)));
    long shells = 0;
    for (size_t a = 0; a < na; ++a) {
        g->nrad[a] = nrad[a];
        shells += nrad[a];
    }
    g->lebedev = static_cast<int32_t*>(
        checked_malloc(sizeof(int32_t) * static_cast<size_t>(shells > 0 ? shells : 1)));
    if (shells > 0)
        std::memcpy(g->lebedev, lebedev, sizeof(int32_t) * static_cast<size_t>(shells));
    // One entry more than atoms, so atom a's points run from point_offset[a] up to point_offset[a
    // + 1]. Two atoms with spheres {50, 86} and {110} give 0, 136, 246.
    g->point_offset = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (na + 1)));
    g->point_offset[0] = 0;
    // Counted in 64 bits: point counts and offsets are stored as 32-bit
    // integers, so a molecule whose grid does not fit is refused.
    long s = 0;
    int64_t npoints = 0;
    for (size_t a = 0; a < na; ++a) {
        for (int k = 0; k < g->nrad[a]; ++k)
            npoints += lebedev_points(g->lebedev[s++]);
        if (npoints > INT32_MAX)
            fatal_error("too many grid points");
        g->point_offset[a + 1] = static_cast<int32_t>(npoints);
    }
    g->npoints = static_cast<int32_t>(npoints);
    return g;
}

int grid_npoints(const grid_spec* grid) { return grid->npoints; }

void grid_spec_free(grid_spec* grid)
{
    if (!grid)
        return;
    std::free(grid->nrad);
    std::free(grid->lebedev);
    std::free(grid->unit_grid);
    std::free(grid->point_offset);
    std::free(grid);
}
