// Analytic nuclear gradient of a converged Hartree-Fock or Kohn-Sham energy,
// restricted or unrestricted, from the final orbitals alone.
//
// Derivative matrices are [component][spin][mu][nu] (3 x nspin x nao x nao,
// components x, y, z); the gradient is 3N doubles, all x, then all y, then
// all z (Hartree/bohr).
#pragma once

#include "dft/functional.h"

// Overwrites gradient with dE/dR: nuclear repulsion, the one-electron
// Hamiltonian derivatives (basis-function movement plus the Hellmann-Feynman
// term of each nucleus), the orthonormality term of the energy-weighted
// density, and the two-electron (and exchange-correlation) terms through the
// bra-function derivative matrices. eps (nspin x nao) and C
// (C[spin][ao][orbital]) are the converged orbitals, nab the alpha and beta
// occupied counts; grid_points holds ngrid points (x, y, z, w blocks).
void scf_gradient(int method, int natm, int nspin, int ngrid, const int* element,
                  const int* shells, const int* ao_loc, const int* atom_shell_loc, const int* nab,
                  const double* coords, const double* grid_points, const double* values,
                  const double* eps, const double* C, const xc_exchange_params& exchange,
                  double* gradient);

// W_s = (2 / nspin) sum_{i < nocc_s} eps_s,i C_s[., i] C_s[., i]^T for every
// spin (all zero when nocc_s is 0); W is nspin x nao x nao.
void scf_energy_weighted_density(int nspin, int nao, const double* eps, const double* C,
                                 const int* nocc, double* W);
