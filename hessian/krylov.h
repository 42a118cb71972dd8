// Solver for linear systems (I + A) x = b with A given as a callback: one
// Galerkin projection onto a Krylov subspace of at most 50 vectors, built by
// classical Gram-Schmidt without normalisation, no restart, no residual test.
#pragma once

#include <cstdint>

// y = A x for vectors of n doubles; must write every element of y. ctx is
// handed through unchanged from krylov_solve.
using krylov_operator = void (*)(std::uint64_t n, const double* x, double* y, void* ctx);

// Overwrites x with the solution of (I + A) x = b; b is read only. With op
// null, ctx is a dense row-major n x n matrix M standing for A. n 0 returns
// at once; b . b < 1e-15 gives x = 0 without calling the operator. A
// singular projected system ends the run with "dgesv %d".
void krylov_solve(std::uint64_t n, krylov_operator op, void* ctx, const double* b, double* x);

// y = M x for the dense row-major n x n matrix M at ctx.
void krylov_default_operator(std::uint64_t n, const double* x, double* y, void* ctx);
