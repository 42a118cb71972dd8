// VV10 non-local correlation. Every pair of grid points is coupled, so the
// density comes from a pre-pass over the whole grid, and the pair sums give
// per point the weighted non-local energy and potential, which the block
// loop of xc_fock adds to its semi-local terms.
#pragma once

#include <cstdint>

// Fills rho_full ([component][spin][point], dims0 x nspin x ngrid, zeroed by
// the caller) with the block densities of family on the grid pts, computing
// this node's blocks (rank, rank + count, ...) of the grid blocks with basis
// derivative order `order`. Parallel over blocks.
void vv10_prepass(int family, int order, int natm, int nspin, int ngrid,
                  const int32_t* shells, const int32_t* ao_loc, const int32_t* atom_shell_loc,
                  const double* coords, const double* D, const double* values, const double* pts,
                  double* rho_full);

// Non-local energy and potential of the total density in rho_full. coefs
// holds (b1, C1, b2, C2); a pair with |b| or |C| below 1e-10 is skipped.
// Overwrites e_nl (ngrid: w rho (beta + F/2) per point) and v_nl (4 x ngrid,
// in the form of the gga block potential, grid weights included); points
// with total density below 1e-8 get 0.
void vv10_kernel(int nspin, int ngrid, const double* rho_full, const double* pts,
                 const double coefs[4], double* e_nl, double* v_nl);
