// Exchange-correlation energy, Kohn-Sham matrices and their nuclear
// derivatives, integrated over the molecular grid in blocks of at most 64
// points.
//
// Each block goes through five steps: basis functions on the block
// (gto_eval) and screening of the negligible ones, the density
// (xc_block_density), the functionals through libxc (xc_eval_block), the
// potential-weighted basis values (xc_weight_ao) and the contraction into
// the output matrices (xc_block_contract). The kernel code of the Hessian
// and the VV10 pre-pass reuse the steps.
//
// Layouts (last index fastest): density matrices D [spin][mu][nu]; block
// density rho [component][spin][point] (component 0 rho, 1-3 its gradient,
// mgga 4 the Laplacian and 5 tau); block potential vxc [component][spin]
// [point], grid weight included (gga/mgga component 0 carries 1/2 w vrho,
// 1-3 w dE/d(grad rho), mgga 4 1/2 w vtau); wao [spin][kept function]
// [point]; output matrices [component][spin][mu][nu].
#pragma once

#include <cstdint>

// Block size of the grid loops and the doubles of each thread's work area.
constexpr int XC_BLOCK = 64;
constexpr int XC_WORK_DOUBLES = 20 * XC_BLOCK;

// Integrates the xc terms of method for the densities D (nspin blocks) over
// the ngrid points pts (x, y, z, w of ngrid each, for these coords). Returns
// the xc energy and adds into out (ncomp x nspin x nao x nao, ncomp =
// deriv_components(deriv)):
//   DERIV_ENERGY  the xc potential matrices (symmetric);
//   DERIV_FIRST   -<d mu/d r_c| v_xc |nu> and the gradient terms of gga and
//                 mgga, the derivative on the bra only;
//   DERIV_SECOND  (lda) <d_a d_b mu| v_xc |nu>.
// With ngrid 0 it returns 0 and touches nothing. Called from outside any
// parallel region; all threads take part.
double xc_fock(int deriv, int method, int natm, int nspin, int ngrid, const int32_t* shells,
               const int32_t* ao_loc, const int32_t* atom_shell_loc, const double* coords,
               const double* D, const double* values, const double* pts, double* out);

// Bytes that one thread of xc_fock(deriv, method, ...) holds during the call
// on a team of threads threads, and the bytes of the block functions'
// scratch that a thread keeps from then on (it only grows, and lasts while
// the thread does).
std::uint64_t xc_fock_thread_bytes(int deriv, int method, int nspin, int nao, int ngrid,
                                   int threads);
std::uint64_t xc_fock_scratch_bytes(int deriv, int method, int nao, int ngrid);

// Basis functions mu kept on a block: |ao[c][mu][p]| > 1e-11 for some
// component c < aocomps and point p. Writes them ascending into kept and
// returns their count.
int xc_screen_block(int nao, int np, int aocomps, const double* ao, int32_t* kept);

// The block density of family (all dims0 x nspin x np values of rho) from
// the kept functions of ao ([component][nao][np]).
void xc_block_density(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                      const double* D, const double* ao, double* rho);

// Evaluates the method's functionals on the block and writes the weighted
// potential vxc and, for lda when fxc is not null, the weighted kernel.
// work ... work_end holds at least 20 np doubles. Returns the block energy
// sum_s sum_p rho_s w eps.
double xc_eval_block(int method, int nspin, int np, const double* rho, const double* w,
                     double* vxc, double* fxc, double* work, double* work_end);

// Potential-weighted basis values of the kept functions.
void xc_weight_ao(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                  const double* ao, const double* vxc, double* wao);
// The gga and mgga case of xc_weight_ao.
void xc_weight_ao_grad(int nspin, int nao, int np, int nkept, const int32_t* kept,
                       const double* ao, const double* vxc, double* wao);

// Adds the block's contribution for deriv into acc ([component][spin][mu]
// [nu]). DERIV_ENERGY with lda or gga reads neither vxc nor the derivative
// components of ao (vxc may then be null).
void xc_block_contract(int deriv, int family, int nspin, int nao, int np, int nkept,
                       const int32_t* kept, const double* ao, const double* wao,
                       const double* vxc, double* acc);
// The lda and gga case of DERIV_ENERGY: x = sum_p (phi_mu wao_nu + wao_mu
// phi_nu) for each pair nu <= mu, added to [mu][nu] and [nu][mu].
void xc_block_contract_pairs(int nspin, int nao, int np, int nkept, const int32_t* kept,
                             const double* ao, const double* wao, double* acc);
