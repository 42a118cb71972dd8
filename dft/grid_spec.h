// PROVISIONAL stand-in for the grid specification of the run-control work,
// used by this branch until that lands; it is replaced by it on merge.
#pragma once

#include <cstdint>

extern const double grid_radii[118];

void grid_radial_shells(int n, double* r, double* w);

struct grid_spec {
  int32_t npoints;
  int32_t natoms;
  int32_t* nrad;
  int32_t* lebedev;
  double* unit_grid;
  int32_t* point_offset;
};

grid_spec* grid_spec_new(int natoms, const int32_t* nrad, const int32_t* lebedev);
int grid_npoints(const grid_spec* grid);
void grid_spec_free(grid_spec* grid);
