// Contracted spherical Gaussian basis functions and their first and second
// derivatives on a block of grid points.
#pragma once

#include <cstdint>

// A generated kernel: turns the radial parts R0, R1, R2 of one contraction
// (radial: three arrays of np) and the point offsets from its nucleus
// (geometry: dx, dy, dz, r^2, arrays of np) into its 2l + 1 functions' rows
// first ... first + 2l of every component of one derivative group. out is
// the group's first component block; components are nao * np apart.
using gto_kernel = void (*)(int nao, int np, int first, const double* radial,
                            const double* geometry, double* out);

// Entry k * 6 + l: derivative group k (0 value; 1 d/dx, d/dy, d/dz; 2 xx, xy,
// xz, yy, yz, zz) for angular momentum l. The x4 kernels need np to be a
// multiple of 4.
extern const gto_kernel gto_kernel_table[18];
extern const gto_kernel gto_kernel_x4_table[18];

// Cumulative component counts: derivative group k starts at component
// ao_component_start[k]; a block of order d has ao_component_start[d + 1]
// components.
extern const int ao_component_start[5];

// Evaluates every basis function (ao_loc order) and, for order 1 or 2, its
// derivatives at the np points (px, py, pz) into out, laid out as
// [component][function][point]. shells, ao_loc, atom_shell_loc and values
// are the basis set's arrays; coords the nuclei as x[natoms], y[natoms],
// z[natoms]. work ... work_end must hold at least 7 * np doubles. Atoms
// whose most diffuse primitive is below e^-25 at every point get zero rows.
void gto_eval(int order, int natoms, int np, const int32_t* shells, const int32_t* ao_loc,
              const int32_t* atom_shell_loc, const double* coords, const double* values,
              const double* px, const double* py, const double* pz, double* out, double* work,
              double* work_end);
