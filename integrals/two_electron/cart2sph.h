// Cartesian component order and the Cartesian-to-spherical transform.
//
// Components (lx, ly, lz) of a shell of angular momentum l are ordered by
// ly + lz ascending, then ly descending (d: xx, xy, xz, yy, yz, zz).
// Spherical functions are the real solid harmonics normalised on the unit
// sphere, without the Condon-Shortley phase, rows m = -l ... l, except p,
// whose rows are x, y, z. The tables are generated at build time by
// tools/gen_cart2sph.py.
#pragma once

#include <cstdint>

// (ly, lz) of the components of a shell, lx = l - ly - lz: the first
// (l + 1) (l + 2) / 2 pairs serve shell l.
extern const int32_t cart_order[21][2];

// Compressed-row coefficient table. The rows of shell l are the 2l + 1
// entries of row_ptr from row_block[l] on (one more entry ends the last
// row); a row's non-zeros are col (position in cart_order) and val, in
// Cartesian order.
struct cart2sph_table {
    int32_t row_block[6];
    int32_t row_ptr[42];
    int32_t col[102];
    double val[102];
};
extern const cart2sph_table cart2sph_coeffs;

// Entry n: the product of the single coefficients of a quartet of s and p
// shells of which n are p shells.
extern const double sp_angular_scale[5];

// Transforms NP = prod nprim consecutive Cartesian blocks of a shell quartet
// (component of shell D fastest) to spherical blocks (row of D fastest).
// The columns are those of the shell table (l, ncart, nsph, nprim).
void cart2sph_quartet(const int shls[4], const int* l, const int* ncart, const int* nsph,
                      const int* nprim, const double* cart, double* sph);
