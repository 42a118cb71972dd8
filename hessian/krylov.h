// Solver for linear systems (I + A) x = b with A given as a callback:
// restarted minimal-residual cycles over an orthonormal Krylov basis of at
// most 50 vectors, run until the residual is small relative to b.
#pragma once

#include <cstdint>

// y = A x for vectors of n doubles; must write every element of y. ctx is
// handed through unchanged from krylov_solve.
using krylov_operator = void (*)(std::uint64_t n, const double* x, double* y, void* ctx);

// What a solve reached: operator applications made, the last relative
// residual |b - (I + A) x| / |b| (2-norms; 0 for b = 0), and whether it met
// the tolerance.
struct krylov_result {
    std::uint64_t napply;
    double residual;
    bool converged;
};

// At most this many operator applications per solve.
inline constexpr std::uint64_t krylov_max_apply = 500;

// Overwrites x with the solution of (I + A) x = b to a relative residual of
// at most tol; b is read only and the previous contents of x are never read.
// With op null, ctx is a dense row-major n x n matrix M standing for A. n 0
// returns at once; b = 0 gives x = 0 without calling the operator. Each
// cycle builds up to 50 orthonormal vectors (classical Gram-Schmidt, a
// second pass where the first lost too much) and takes the combination of
// least residual; a cycle that ends above tol measures the true residual
// with one operator application and the next cycle starts from it. A solve
// that stops improving or reaches krylov_max_apply returns unconverged: the
// caller judges the result. So does a solve whose right-hand side or
// operator result is not finite, at once, with that residual (NaN or
// infinity).
krylov_result krylov_solve(std::uint64_t n, krylov_operator op, void* ctx, const double* b,
                           double* x, double tol);

// y = M x for the dense row-major n x n matrix M at ctx.
void krylov_default_operator(std::uint64_t n, const double* x, double* y, void* ctx);
