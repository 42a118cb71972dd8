// Analytic second derivatives of the converged Hartree-Fock or Kohn-Sham
// LDA energy with respect to the nuclear coordinates.
#pragma once

#include "dft/functional.h"

struct vjk;

// Ends the run when the analytic Hessian cannot treat the method: "DFT GGA
// analytical Hessian not implemented", "DFT MGGA analytical Hessian not
// implemented" (tested first), then "internal error: unexpected omega" for
// a range-separated functional. Hartree-Fock and LDA pass.
void hessian_check_functional(int method, const xc_exchange_params& xc_params);

// Overwrites hess ((3N)^2 doubles, row-major, row and column c N + A for
// coordinate c of atom A) with the complete Hessian: nuclear repulsion,
// overlap terms with the energy-weighted density, one-electron Hamiltonian
// terms, two-electron and exchange-correlation second derivatives at fixed
// density, and the orbital response from the coupled-perturbed equations.
// nocc: the alpha and beta occupied counts; eps (nspin x nao) and C
// (C[spin][ao][orbital]) the converged orbitals; pts the ngrid grid points
// (null when ngrid is 0). The J/K builder must be started; it stays so.
// Ends the run with the messages of hessian_check_functional before any
// integral is computed.
void scf_hessian(int method, int natm, int nspin, int ngrid, vjk* jk, const int* element,
                 const int* shells, const int* ao_loc, const int* atom_shell_loc, const int* nocc,
                 const double* coords, const double* pts, const double* values, const double* eps,
                 const double* C, const xc_exchange_params& xc_params, double* hess);
