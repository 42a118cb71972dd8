// Analyses of the final SCF wave function: <S^2> of the determinant and the
// Mulliken population per atom.
#pragma once

// C: nspin blocks of nao x nao coefficients, C[spin][ao][orbital]; nab:
// {na, nb}; S: overlap.
double scf_spin_square(int nspin, int nao, const int* nab, const double* C, const double* S);

// Prints "<S^2>: %.5lf  multiplicity: %.5lf" for s2. The multiplicity is
// sqrt(1 + 4 s2) of the value as computed; only the printed <S^2> is
// cleaned: what rounds to zero prints as 0.00000, never -0.00000.
void scf_print_spin(double s2);

// Prints "Mulliken atomic charges:" and one line per atom. D: nspin blocks
// (restricted: the total density).
void scf_mulliken(int natm, int nspin, const int* element, const int* ao_loc,
                  const int* atom_shell_loc, const double* S, const double* D);
