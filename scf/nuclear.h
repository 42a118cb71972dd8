// Coulomb repulsion of the point nuclei, E = sum_{i<j} Z_i Z_j / r_ij, and
// its first and second derivatives with respect to the nuclear coordinates.
#pragma once

// element: element values of the natm atoms; coords: 3N doubles, all x, then
// all y, then all z (bohr). Each non-null output gets its terms added to what
// it holds: energy (one double), gradient (3N, the coordinate order above),
// Hessian ((3N)^2 row-major, index c * N + i for coordinate c of atom i).
// A null output is skipped; fewer than two atoms add nothing.
void scf_nuclear_repulsion(int natm, const int* element, const double* coords, double* energy,
                           double* gradient, double* hessian);
