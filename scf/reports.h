// Analyses of the final SCF wave function: <S^2> of the determinant and the
// Mulliken population per atom.
#pragma once

// C: nspin blocks of nao x nao coefficients, C[spin][ao][orbital]; nab:
// {na, nb}; S: overlap.
double scf_spin_square(int nspin, int nao, const int* nab, const double* C, const double* S);

// Prints "Mulliken atomic charges:" and one line per atom. D: nspin blocks
// (restricted: the total density).
void scf_mulliken(int natm, int nspin, const int* element, const int* ao_loc,
                  const int* atom_shell_loc, const double* S, const double* D);
