// One-electron integral matrices over the spherical basis.
//
// int1e computes ncomp blocks of nao x nao doubles, row-major, row = bra
// function, column = ket function, functions in ao_loc order. Overlap, its
// bra derivative and the kinetic energy come from the own kernels
// (int1e_kernels.h); every other kind from the integral library
// (cint_bridge.h). Nine-component kinds are in the library's order
// (3 * first operator + second).
#pragma once

#include <cstdint>

constexpr int INT1E_KIND_OVLP = 8990264;      // <a|b>
constexpr int INT1E_KIND_IPOVLP = 8990265;    // <nabla a|b>
constexpr int INT1E_KIND_IPIPOVLP = 8990266;  // <nabla nabla a|b>
constexpr int INT1E_KIND_IPOVLPIP = 8990267;  // <nabla a|nabla b>
constexpr int INT1E_KIND_KIN = 8990268;       // the same four with T = -1/2 nabla^2
constexpr int INT1E_KIND_IPKIN = 8990269;
constexpr int INT1E_KIND_IPIPKIN = 8990270;
constexpr int INT1E_KIND_IPKINIP = 8990271;
constexpr int INT1E_KIND_NUC = 8990272;  // and with the attraction of all nuclei
constexpr int INT1E_KIND_IPNUC = 8990273;
constexpr int INT1E_KIND_IPIPNUC = 8990274;
constexpr int INT1E_KIND_IPNUCIP = 8990275;
constexpr int INT1E_KIND_IPRINV = 8990276;  // <nabla a|1/r_C|b>, C the chosen atom
constexpr int INT1E_KIND_IPIPRINV = 8990277;
constexpr int INT1E_KIND_IPRINVIP = 8990278;

// Components of a kind (1, 3 or 9); 0 outside the enumeration.
int int1e_ncomp(int kind);

// kind: an INT1E_KIND value; element: element values of the natm atoms;
// coords: x[natm], y[natm], z[natm] in bohr; shells, ao_loc, values: the
// basis_set fields; out: ncomp * nao * nao doubles; range: {first, end} of
// bra shells or null for all; atom_id: the 1/r centre, required by the three
// rinv kinds and refused by all others.
void int1e(int kind, int natm, int nshell, const int* element, const double* coords,
           const int* shells, const int* ao_loc, const double* values, double* out,
           const int* range, const int* atom_id);

// Transforms one Cartesian block [ncart_i][ncart_j] to spherical form
// [2l_i+1][2l_j+1].
void int1e_cart2sph(int li, int lj, const double* block, double* result);

// Contracts the spherical primitive blocks [component][ip][jp][a][b] of the
// shell pair {i, j} into [component][ci][cj][a][b], scaled by scale. Columns
// are those of the shell table; scratch holds the contraction matrix and the
// 32 MiB work area of the serial matrix product ("out of work memory").
void int1e_contract(int ncomp, const int pair[2], const int* nprim, const int* nctr,
                    const int* nsph, const int* offset, const double* values,
                    const double* blocks, double* result, double* scratch, double* scratch_end,
                    double scale);
