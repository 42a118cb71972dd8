// Coulomb and exchange terms of the analytic nuclear gradient.
//
// vjk_grad builds, for every Cartesian direction c and spin, the derivative
// of the two-electron Fock matrix J - 0.5 nspin (exx_sr K + (exx_lr - exx_sr)
// Komega) with respect to the centre of the row function p, taken through p
// alone:
//     out(c, spin)[p][q] += - sum_rs (nabla_c p q|r s) Dt[r][s]
//                           + 0.5 nspin exx_sr sum_rs (nabla_c p r|q s) D(spin)[r][s]
//                           + 0.5 nspin (exx_lr - exx_sr) sum_rs (nabla_c p r|q s)_omega D(spin)[r][s]
// with Dt the spin sum and nabla the electron-coordinate derivative. The
// two-electron part of dE/dR(A, c) is then 2 sum_spin sum_{p on A} sum_q
// out(c, spin)[p][q] D(spin)[p][q].
//
// Densities are nspin nao x nao row-major blocks (nspin 1: the total
// density); the result is 3 x nspin blocks, direction-major (block
// c * nspin + spin), every element filled (the blocks are not symmetric).
#pragma once

#include <cstdint>

#include "dft/functional.h"

// Adds the terms above to out. element: element values of the natm atoms;
// coords: x[natm], y[natm], z[natm] in bohr; shells, ao_loc, values: the
// basis_set fields. Exchange terms are left out when their weight's
// magnitude is 1e-12 or less, the attenuated ones when omega is.
void vjk_grad(int natm, int nshell, int nspin, const int* element, const int* shells,
              const int* ao_loc, const double* coords, const double* values,
              const double* densities, const xc_exchange_params& xp, double* out);

// Bytes that one thread of vjk_grad holds beside its work area on a team of
// threads threads.
std::uint64_t vjk_grad_thread_bytes(int nspin, int nao, int threads);

// Contraction of one derivative component block of quartet {i, j, k, l}
// (k >= l): out[p][q] += sum_r sum_{s <= r} b(p, q, r, s) D[r][s] for the
// functions p, q, r, s of the four shells. With a pair-folded D (off the
// diagonal D[r][s] + D[s][r]) this is the full Coulomb sum over r and s.
void vjk_dj_pq(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out);

// Exchange contraction of one component block of quartet {i, j, k, l}
// (k >= l): out[p][r] += b(p, q, r, s) D[q][s], and, when k != l, also
// out[p][s] += b(p, q, r, s) D[q][r], standing in for the quartet (i j|l k)
// that the loop does not visit.
void vjk_dk_pr_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out);
