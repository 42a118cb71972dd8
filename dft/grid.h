// Molecular integration grids: atom-centred radial shells times Lebedev
// spheres, with Becke's fuzzy-cell partition weights adjusted for atomic
// size (Treutler-Ahlrichs). Summing f(p) w(p) over the points integrates f
// over all space.
#pragma once

#include "dft/grid_levels.h"

// Fills points (x[npoints], y[npoints], z[npoints], w[npoints], bohr) for the
// nuclei at coords (x[natoms], y[natoms], z[natoms]); elements holds the
// element values of the atoms. The first call on a grid caches the
// atom-relative grid in grid->unit_grid. Does nothing when the grid has no
// points.
void grid_build(grid_spec* grid, int natoms, const int* elements, const double* coords,
                double* points);

// The body of grid_build's parallel region, to be called by every thread of
// it: writes the partition-weighted weights of the points of atoms rank,
// rank + nranks, ... into w. size_adjust and inv_distance are natoms x natoms
// row-major.
void grid_weights_omp(const grid_spec* grid, const double* coords, const double* size_adjust,
                      const double* inv_distance, double* x, double* y, double* z, double* w,
                      int natoms, int npoints, int rank, int nranks);
