// Superposition-of-atomic-densities guess from the built-in atomic density
// tables.
#pragma once

// Fills the first nao x nao block of D (nao = ao_loc[atom_shell_loc[natm]])
// with the atomic densities in the atom-diagonal blocks and zeros
// elsewhere; an atom whose (basis, element) has no record ends the run with
// "no SAD guess for %s %s".
void sad_guess(int natm, const int* element, const int* basis, const int* ao_loc,
               const int* atom_shell_loc, double* D);
