// Shell-quartet screening: Schwarz-type bounds (Q, and Q' stored directly
// behind Q) combined, where given, with per-shell-pair density maxima Dm.
// All matrices are nshell x nshell, row-major; the threshold is 1e-13 and
// every test is strict, so a NaN bound keeps the quartet.
#pragma once

// Dm[a][b] = Dm[b][a] = 0.5 max |D[p][q]| + |D[q][p]| over the nmat nao x nao
// matrices and the functions p of shell a, q of shell b.
void shell_pair_dm_max(int nmat, int nshell, const int* ao_loc, const double* densities,
                       double* Dm);

// True when quartet {i, j, k, l} can be skipped: plain integrals.
bool eri_screen(int nshell, const double* Q, const double* Dm, const int quartet[4]);
// First-derivative integrals on the first function; Q' at [i][j].
bool eri_screen_nabla1(int nshell, const double* Q, const double* Dm, const int quartet[4]);
// Bound only: Q'[i][j] Q[k][l].
bool eri_screen_q(int nshell, const double* Q, const int quartet[4]);
