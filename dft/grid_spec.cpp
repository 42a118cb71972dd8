// PROVISIONAL stand-in, see grid_spec.h.
#include "dft/grid_spec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "io/error.h"
#include "settings/enums.h"

// Indexed by Z - 1. This file defines the same external names as dft/grid_levels.cpp, so a program
// can link only one of the two.
const double grid_radii[118] = {
    0.35, 1.40, 1.45, 1.05, 0.85, 0.70, 0.65, 0.60, 0.50, 1.50, 1.80, 1.50, 1.25, 1.10, 1.00,
    1.00, 1.00, 1.80, 2.20, 1.80, 1.60, 1.40, 1.35, 1.40, 1.40, 1.40, 1.35, 1.35, 1.35, 1.35,
    1.30, 1.25, 1.15, 1.15, 1.15, 1.90, 2.35, 2.00, 1.80, 1.55, 1.45, 1.45, 1.35, 1.30, 1.35,
    1.40, 1.60, 1.55, 1.55, 1.45, 1.45, 1.40, 1.40, 2.10, 2.60, 2.15, 1.95, 1.85, 1.85, 1.85,
    1.85, 1.85, 1.85, 1.80, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.55, 1.45, 1.35, 1.35,
    1.30, 1.35, 1.35, 1.35, 1.50, 1.90, 1.80, 1.60, 1.90, 1.45, 2.10, 1.80, 2.15, 1.95, 1.80,
    1.80, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,
    1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75};

// Copies both input arrays, so the record does not depend on them afterwards. lebedev must hold
// the sum of nrad values, atom after atom. The extra element in each allocation keeps the sizes
// above zero when there are no atoms or shells.
grid_spec* grid_spec_new(int natoms, const int32_t* nrad, const int32_t* lebedev) {
  auto* g = static_cast<grid_spec*>(checked_calloc(1, sizeof(grid_spec)));
  g->natoms = natoms;
  g->nrad = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (natoms + 1)));
  g->point_offset = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (natoms + 1)));
  int shells = 0;
  for (int a = 0; a < natoms; ++a) shells += (g->nrad[a] = nrad[a]);
  g->lebedev = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (shells + 1)));
  std::memcpy(g->lebedev, lebedev, sizeof(int32_t) * shells);
  int s = 0;
  g->point_offset[0] = 0;
  for (int a = 0; a < natoms; ++a) {
    // npoints starts at zero from checked_calloc and serves as the running total, so each atom's
    // end offset is the count so far.
    for (int j = 0; j < nrad[a]; ++j) g->npoints += lebedev_points(lebedev[s++]);
    g->point_offset[a + 1] = g->npoints;
  }
  return g;
}

int grid_npoints(const grid_spec* grid) { return grid->npoints; }

// unit_grid is released with the record, so whatever is stored there must come from malloc or its
// relatives.
void grid_spec_free(grid_spec* grid) {
  if (!grid) return;
  std::free(grid->nrad);
  std::free(grid->lebedev);
  std::free(grid->unit_grid);
  std::free(grid->point_offset);
  std::free(grid);
}

// Unlike the namesake in dft/grid_levels.cpp, this one writes w unconditionally, so both arrays
// need room for n values.
void grid_radial_shells(int n, double* r, double* w) {
  const double inv_ln2 = 1.4426950408889634;
  const double four_pi = 12.566370614359172;
  const double h = M_PI / (n + 1);
  for (int i = 1; i <= n; ++i) {
    const double theta = i * h;
    const double x = std::cos(theta);
    const double xp = std::pow(1 + x, 0.6);
    const double lg = std::log((1 - x) / 2);
    const double rad = -inv_ln2 * xp * lg;
    const double drdx = inv_ln2 * xp * (1 / (1 - x) - 0.6 * lg / (1 + x));
    // Shell 0 is the innermost, i = n.
    r[n - i] = rad;
    w[n - i] = four_pi * rad * rad * h * std::sin(theta) * drdx;
  }
}

