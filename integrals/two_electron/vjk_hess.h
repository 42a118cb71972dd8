// Coulomb and exchange pieces of the analytic Hessian: the first-order
// (skeleton) Fock-matrix terms of one atom from the first-derivative
// integrals, and the contractions of the three kinds of second-derivative
// integrals.
//
// Notation: (nabla_c p q|r s) is the derivative of basis function p with
// respect to the electron coordinate (minus the derivative with respect to
// p's centre), c = x, y, z. Second-derivative components c = 0 ... 8 are in
// the integral library's order, 3 a + b with a the direction of the
// derivative written first:
//     ipip1  (nabla_a nabla_b p q|r s)   both derivatives on p (symmetric in a, b),
//     ipvip1 (nabla_a p nabla_b q|r s)   a on p, b on q,
//     ip1ip2 (nabla_a p q|nabla_b r s)   a on p, b on r.
// Densities are nspin nao x nao row-major blocks (nspin 1: the total density;
// 2: alpha, beta), Dt their sum. They need not be symmetric; each formula
// below says which index of D pairs with which function.
//
// Every builder here overwrites its outputs (zeroes them first, then fills
// them), unlike vjk_build and vjk_grad, which add. A "shell range" is two
// consecutive ints [first, end): an atom's two entries of atom_shell_loc;
// "p in A" below means the functions of those shells. QQ is 2 nshell^2
// doubles, Q with a second bound Q' stored behind it; a quartet {i, j, k, l}
// is skipped when Q'[i][j] Q[k][l] < 1e-13. Exchange outputs stay zero when
// |exx_sr| <= 1e-12. Sizes are 64-bit throughout; outputs are taken whole
// (nao = ao_loc[nshell]).
#pragma once

#include <cstdint>

#include "dft/functional.h"

// First-order Coulomb and exchange terms of the atom whose shells are
// shell_range, from (nabla_c p q|r s) with p in A. QQ: the pair written by
// schwarz_matrix_grad (Q, then the first-derivative bound); screening uses
// the bound alone, no densities. Outputs, c the direction, spin inside:
//   out1 [3][nao][nao]        [c][r][s] = - sum_{p in A, q} (nabla_c p q|r s) Dt[q][p]
//   out2 [3][nao][nao]        [c][p][q] = - sum_{r, s} (nabla_c p q|r s) Dt[r][s]
//                             (rows p in A; every other row 0)
//   out3 [3][nspin][nao][nao] [c][spin][r][q] = - sum_{p in A, s} X(p q|r s) D(spin)[s][p]
//   out4 [3][nspin][nao][nao] [c][spin][p][r] = - sum_{q, s} X(p q|r s) D(spin)[q][s]
//                             (rows p in A; every other row 0)
// with X = exx_sr (nabla_c p q|r s) + (exx_lr - exx_sr) (nabla_c p q|r s)_omega,
// the attenuated part present when |omega| > 1e-12. Block of out1/out2 for
// direction c at c nao^2; of out3/out4 for (c, spin) at (c nspin + spin) nao^2.
// No nspin factor is applied: for symmetric densities the two-electron part
// of the first-order Fock matrix of spin s is
//   M + M^T,  M = out1[c] + out2[c] - (nspin / 2) (out3[c][s] + out4[c][s]).
void vjk_fock_deriv(int natm, int nshell, int nspin, const int* shell_range, const double* QQ,
                    const int* shells, const int* ao_loc, const double* coords,
                    const double* values, const double* densities,
                    const xc_exchange_params& xp, double* out1, double* out2, double* out3,
                    double* out4);
// Bytes that one thread of vjk_fock_deriv holds beside its work area.
std::uint64_t vjk_fock_deriv_thread_bytes(int nspin, int nao);

// Bytes that one thread of any builder below holds beside its work area and
// the integral library's scratch.
std::uint64_t vjk_hess_thread_bytes(int nspin, int nao);

// (nabla_a nabla_b p q|r s) over all shell quartets, with its own screening
// pair (schwarz_q, then schwarz_q_ipip1ipip2). Range separation is ignored:
// exchange uses the full operator with weight exx_sr.
//   out1 [9][nao][nao]        [c][p][q] = sum_{r, s} (nabla nabla p q|r s)_c Dt[r][s]
//   out2 [9][nspin][nao][nao] [c][spin][p][r]
//                             = exx_sr sum_{q, s} (nabla nabla p q|r s)_c D(spin)[q][s]
void vjk_hess_ipip1(int natm, int nshell, int nspin, const int* shells, const int* ao_loc,
                    const int* element, const double* coords, const double* values,
                    const double* densities, const xc_exchange_params& xp, double* out1,
                    double* out2);

// (nabla_a p nabla_b q|r s) with p in A and q on the shells below
// partner_end (nshell for all; the Hessian needs only the atoms up to A, the
// other blocks being the transposes); QQ from the caller.
//   out1 [9][nao][nao]        [c][p][q] = sum_{r, s} (nabla p nabla q|r s)_c Dt[r][s]
//                             (rows p in A, columns q below partner_end; the rest 0)
//   out2 [9][nspin][nao][nao] [c][spin][r][q]
//                             = exx_sr sum_{p in A, s} (nabla p nabla q|r s)_c D(spin)[s][p]
//                             (columns q below partner_end; the rest 0)
void vjk_hess_ipvip1(int natm, int nshell, int nspin, const int* shells, const int* shell_range,
                     int partner_end, const double* QQ, const int* ao_loc, const int* element,
                     const double* coords, const double* values, const double* densities,
                     const xc_exchange_params& xp, double* out1, double* out2);

// (nabla_a p q|nabla_b r s) with p in A and r on the shells below
// partner_end (nshell for all); QQ from the caller. Rows r from partner_end
// on are 0 in every output.
//   out1 [9][nao][nao]        [c][r][s] = sum_{p in A, q} (nabla p q|nabla r s)_c Dt[q][p]
//   out2 [9][nspin][nao][nao] [c][spin][r][q]
//                             = exx_sr sum_{p in A, s} (nabla p q|nabla r s)_c D(spin)[s][p]
//   out3 [9][nspin][nao][nao] [c][spin][r][p]
//                             = exx_sr sum_{q, s} (nabla p q|nabla r s)_c D(spin)[s][q]
//                             (columns p in A; every other column 0)
void vjk_hess_ip1ip2(int natm, int nshell, int nspin, const int* shells, const int* shell_range,
                     int partner_end, const double* QQ, const int* ao_loc, const int* element,
                     const double* coords, const double* values, const double* densities,
                     const xc_exchange_params& xp, double* out1, double* out2, double* out3);

// Reorders nine consecutive component blocks of d0 d1 d2 d3 doubles from
// first-index-fastest (the integral library's layout) to last-index-fastest:
// dst[((a d1 + b) d2 + c) d3 + d] = src[a + d0 (b + d1 (c + d2 d))]. Does
// nothing when any dimension is below 1. src and dst must not overlap.
void eri_block_transpose9(const int dims[4], const double* src, double* dst);

// Contraction kernels on one last-index-fastest component block b of the
// quartet {i, j, k, l}; p, q, r, s run over the functions of shells i, j, k,
// l, b(p, q, r, s) is the block element, and every kernel adds to out (nao x
// nao, row-major). The _sym kernels serve loops that visit only l <= k and
// stand in for the quartet (i j|l k) as well when k != l.
//   vjk_dj_rs_sym: out[r][s] += sum_{p, q} b D[q][p]; when k != l also
//                  out[s][r] += the same.
//   vjk_dk_rq_sym: k == l: out[r][q] += sum_{p, s} b D[s][p];
//                  k != l: out[r][q] += b D[s][p] and out[s][q] += b D[r][p].
//   vjk_dj_rs:     out[r][s] += sum_{p, q} b D[q][p].
//   vjk_dk_rq:     out[r][q] += sum_{p, s} b D[s][p].
//   vjk_dk_rp:     out[r][p] += sum_{q, s} b D[s][q].
// (vjk_dj_pq and vjk_dk_pr_sym of the gradient terms are in vjk_grad.h.)
void vjk_dj_rs_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out);
void vjk_dk_rq_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out);
void vjk_dj_rs(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out);
void vjk_dk_rq(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out);
void vjk_dk_rp(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out);
