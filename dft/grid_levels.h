// DFT grid levels and the per-atom grid record (radial shells and spheres).
//
// Every atom carries radial shells (Treutler-Ahlrichs M4 mapping, exponent
// 0.6, scale 1) and one Lebedev sphere per shell. The five built-in levels
// give each element its shell count and spheres; grid_spec holds the
// molecule's shells, their point counts and, after the first grid build,
// the cached unit grid of every atom.
#pragma once

#include <cstdint>

// Bragg-Slater radii in angstrom by atomic number (index Z - 1).
extern const double grid_radii[118];

// Radii (bohr) and weights (4 pi r^2 dr) of n radial shells, innermost
// shell first.
void grid_radial_shells(int n, double* r, double* w);

int gridlevel_nrad(int32_t level, int z);
int gridlevel_angular(int32_t level, int z, int32_t* out);
int gridlevel_shells(int32_t level, int z, int32_t* out, int capacity);

struct grid_spec {
    int32_t npoints;
    int32_t natoms;
    int32_t* nrad;           // [natoms]
    int32_t* lebedev;        // [sum of nrad], innermost shell first
    double* unit_grid;       // x, y, z, w of [npoints] each, or null until built
    int32_t* point_offset;   // [natoms + 1]
};

grid_spec* grid_spec_new(int natoms, const int32_t* nrad, const int32_t* lebedev);
int grid_npoints(const grid_spec* grid);
void grid_spec_free(grid_spec* grid);
