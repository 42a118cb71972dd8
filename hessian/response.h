// Coupled-perturbed Hartree-Fock / Kohn-Sham (LDA) response for all 3N
// nuclear displacements at once.
//
// Perturbation k = 3A + c (atom A, Cartesian c). The response vector, the
// right-hand side and C1_out are spin-major: within spin s, 3N blocks in
// perturbation order, each nao x nocc_s row-major ([orbital a][occupied i]
// for vectors, [basis function mu][i] for C1_out); spin 1 starts at
// 3N nao nocc_0. E1_out holds nocc_s x nocc_s blocks, spin 1 at 3N nocc_0^2.
// Per-perturbation AO matrices (F1, response densities, response Fock
// matrices) are perturbation-major with the spin inside: block (k, s) at
// (k nspin + s) nao^2. C is C[spin][ao][orbital], eps[spin][orbital].
#pragma once

#include <cstdint>

#include "dft/functional.h"

struct vjk;

struct hessian_response_ctx {
    std::int32_t method;
    std::int32_t natm;
    std::int32_t nspin;
    std::int32_t ngrid;
    vjk* jk;  // started
    const std::int32_t* element;
    const std::int32_t* shells;
    const std::int32_t* ao_loc;
    const std::int32_t* atom_shell_loc;
    const std::int32_t* nocc;
    const double* coords;
    const double* pts;
    const double* values;
    const double* eps;
    const double* C;
    const double* F1;
    const double* S1;
    const xc_exchange_params* xc_params;
    const double* inv_gap;  // nspin x nao x nao; owned by the solve
};

// Solves the response equations to a relative residual of 1e-9. F1:
// skeleton first-order Fock matrices (3N nspin blocks); S1: the three
// <nabla mu|nu> matrices over all functions. Fills C1_out (first-order
// occupied coefficients) and E1_out (first-order occupied Lagrangian); with
// no occupied orbital at all it returns without writing. "expect positive
// value" for natm or nspin <= 0; "response equations not converged: ..."
// when the solve cannot reach the tolerance.
void hessian_response_solve(int method, int natm, int nspin, int ngrid, vjk* jk,
                            const int* element, const int* shells, const int* ao_loc,
                            const int* atom_shell_loc, const int* nocc, const double* coords,
                            const double* pts, const double* values, const double* eps,
                            const double* C, const double* F1, const double* S1,
                            const xc_exchange_params& xc_params, double* C1_out, double* E1_out);
// Bytes that one thread of the orbital products of the solve and of
// hessian_response_apply holds (the J/K and kernel builds' own apart).
std::uint64_t hessian_response_thread_bytes(int nao);

// The Krylov operator: the response of x divided by the orbital-energy
// gaps on the virtual rows, zero on the occupied rows.
void hessian_response_operator(std::uint64_t n, const double* x, double* y, void* ctx);

// y = the Coulomb, exchange and LDA-kernel response Fock matrices of the
// trial rotations x, in the orbital representation (all rows).
// "size mismatch" when n is not the vector length, "expect positive value"
// for natm or nspin <= 0.
void hessian_response_apply(std::uint64_t n, const double* x, double* y, void* ctx);

// out[a][i] = sum_{mu,nu} C[mu][a] M[mu][nu] C[nu][i] for i < nocc
// (out nao x nocc); C and M nao x nao row-major.
void hessian_mo_transform(int nao, int nocc, const double* C, const double* M, double* out);
