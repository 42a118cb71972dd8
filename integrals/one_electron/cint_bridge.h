// Lays a molecule and its basis out in the integral library's atm/bas/env
// arrays and computes one-electron matrices through the library.
#pragma once

// New arrays (checked allocation; release with free). coords: x[natm],
// y[natm], z[natm]; values ends with its NaN, which is not copied.
int* cint_make_atm(int natm, const int* element);
int* cint_make_bas(int natm, int nshell, const int* shells);
double* cint_make_env(int natm, const double* coords, const double* values);
// Number of doubles of cint_make_env's array.
long cint_env_size(int natm, const double* values);

// The matrices of int1e (same layout, every INT1E_KIND) through the
// library; atom_id is read only by the 1/r kinds.
void int1e_compute(int kind, const int* range, int natm, int nshell, const int* element,
                   const double* coords, const int* shells, const int* ao_loc,
                   const double* values, double* out, int atom_id);
