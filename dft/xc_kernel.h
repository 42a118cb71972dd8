// Exchange-correlation terms of the analytic LDA Hessian beyond the
// derivative matrices of xc_fock: the terms built from the second
// functional derivative (the kernel f_st = d^2(rho eps)/d rho_s d rho_t)
// and the per-atom basis-function derivative terms.
//
// The grid is processed in the blocks of xc_fock (gto_eval, screening,
// xc_block_density, xc_eval_block); only the lda family is supported.
//
// Layouts (last index fastest), nao basis functions, atom a owning the
// functions ao_loc[atom_shell_loc[a]] ... ao_loc[atom_shell_loc[a+1]] - 1:
//   out, resp  [atom][component][spin][mu][nu], natm*ncomp*nspin*nao*nao
//              doubles (64-bit sizes), ncomp 3 (x, y, z) for DERIV_FIRST,
//              9 (xx, xy, xz, yx, yy, yz, zx, zy, zz) for DERIV_SECOND;
//   D          the ground-state density, [spin][mu][nu] (nspin 1 total,
//              nspin 2 alpha then beta);
//   kernel     fxc of xc_eval_block, w f: nspin 1 one value per point,
//              nspin 2 [s][t][point] in the order aa, ab, ba, bb.
// With zeta_t,a,c = sum_{k in a} d_c phi_k sum_nu D_t,k,nu phi_nu (minus half
// the derivative of rho_t when atom a moves along c), V1 the lda DERIV_FIRST
// matrix of xc_fock and all sums over the grid points p:
//
//   DERIV_FIRST, resp null (mode 1):
//     out[a][c][s] += [mu in a] V1_c,s[mu][nu]
//                     - sum_p phi_mu phi_nu sum_t f_ts zeta_t,a,c
//     The first-order xc potential of moving atom a along c is this matrix
//     plus its transpose (the symmetric kernel term enters half in each).
//   DERIV_SECOND, resp null (mode 2):
//     out[a][(i,j)][s] += [nu in a] sum_p w v_s d_j phi_mu d_i phi_nu
//                         + 2 sum_p (sum_t f_ts zeta_t,a,i) d_j phi_mu phi_nu
//     With the lda DERIV_SECOND matrices V2 of xc_fock, the derivative of
//     V1_j along the position of atom a along i (density fixed) is
//     [mu in a] V2_(i,j) + out[a][(i,j)].
//   DERIV_FIRST, resp given (mode 3):
//     out[a][c][s] += sum_p phi_mu phi_nu sum_t f_ts rho1_t, rho1 the lda
//     density of the nspin matrices resp[a][c] (need not be symmetric; they
//     enter as R + R^T).
//
// Results are added; out is not cleared. With ngrid 0 nothing is validated
// and out is unchanged. Called from outside any parallel region; all
// threads take part. Ends the run with "internal error: invalid deriv=0"
// (DERIV_ENERGY), "internal error: invalid parameters" (DERIV_SECOND with
// resp), "internal error: not implemented" (gga, mgga) and "unexpected lda
// vv10".
#pragma once

#include <cstdint>

void xc_kernel(int deriv, int method, int natm, int nspin, int ngrid, const int32_t* shells,
               const int32_t* ao_loc, const int32_t* atom_shell_loc, const double* coords,
               const double* D, const double* values, const double* pts, const double* resp,
               double* out);

// Bytes that one thread of xc_kernel(deriv, ..., resp) holds during the call
// (response: resp given), and the bytes of the block functions' scratch that
// a thread keeps from then on.
std::uint64_t xc_kernel_thread_bytes(int deriv, int natm, int nspin, int nao, int ngrid,
                                     bool response);
std::uint64_t xc_kernel_scratch_bytes(int nao, int ngrid);

// Block operations (family lda; gga and mgga end the run with "internal
// error: not implemented", any other family does nothing). ao is the
// block's ao_block of nao functions and np points, kept its nkept kept
// functions; vxc and fxc come from xc_eval_block; the atom density buffer
// rho_a is [4][nspin][np] with component 0 zero and components 1-3 holding
// 2 zeta_t,a,x, 2 zeta_t,a,y, 2 zeta_t,a,z.

// T[(i,j)][s][mu][nu] += sum_p v_s d_j phi_mu d_i phi_nu for all nine (i, j)
// and every ordered pair of kept functions (T of 9 nspin nao^2).
void xc_kernel_lda_weight(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                          const double* ao, const double* vxc, double* T);
// out_a[c][s][mu][nu] -= 1/2 sum_p phi_mu phi_nu sum_t f_ts rho_a[1+c][t]
// (out_a of 3 nspin nao^2).
void xc_kernel_lda_atom_d1(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a);
// out_a[(i,j)][s][mu][nu] += sum_p (sum_t f_ts rho_a[1+i][t]) d_j phi_mu phi_nu
// (out_a of 9 nspin nao^2).
void xc_kernel_lda_atom_d2(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a);
