// Dense linear algebra: thin wrappers over BLAS and LAPACK (OpenBLAS) with
// arguments by value, 32-bit dimensions and one-character flags, plus a
// single-threaded matrix product for use inside parallel regions and three
// vector loops.
//
// Matrices are column-major in the BLAS sense: element (i, j) of a matrix
// with leading dimension ld stands at index i + j * ld.
#pragma once

#include <cstddef>
#include <cstdint>

// Least work area, in bytes, that la_gemm_serial needs: 1 MiB of packed A
// panels followed by 27 MiB of packed B panels. Callers reserve 32 MiB.
inline constexpr std::size_t la_gemm_serial_work_bytes = std::size_t(28) << 20;

// OpenBLAS maps one work buffer of this many bytes when it first needs one,
// keeps it for the rest of the run, and retries for ever when it cannot map
// it.
inline constexpr std::size_t la_blas_buffer_bytes = std::size_t(128) << 20;

// Sets the BLAS thread count. The BLAS is single-threaded (the engine's
// OpenMP team is the run's only pool of threads), so this only forwards the
// count.
void la_set_threads(int n);

// Whether the limits leave room for the BLAS work buffer; when they do, the
// BLAS maps it now, so that no later call can wait for ever on it. The room
// is probed, just before the BLAS maps the buffer, with a writable mapping
// that is never touched and is a little larger than the largest mapping the
// BLAS's allocation may ask for, so that the address-space limit, the
// data-size limit and strict overcommit all count it.
bool la_blas_buffer_ready();

// Every operation below that reaches BLAS or LAPACK (all but la_gemm_serial
// and the vector loops) holds one process-wide lock while it runs: the BLAS
// build keeps no locks of its own, and a call from inside a parallel region
// must not run beside another.

// y := alpha * op(A) * x + beta * y, A m x n.
void la_gemv(char trans, int m, int n, double alpha, const double* A, int lda,
             const double* x, int incx, double beta, double* y, int incy);

// C := alpha * op(A) * op(B) + beta * C, C m x n; uses the BLAS thread pool,
// so call it only outside parallel regions.
void la_gemm(char transa, char transb, int m, int n, int k, double alpha,
             const double* A, int lda, const double* B, int ldb, double beta,
             double* C, int ldc);

// The same product in the calling thread only. All scratch comes from work
// (at least la_gemm_serial_work_bytes); nothing is allocated and no state is
// kept, so any number of threads may call it at once with their own areas.
// Bad arguments print "error: dgemm info %d" and end the process (status 1).
void la_gemm_serial(char transa, char transb, int m, int n, int k, double alpha,
                    const double* A, int lda, const double* B, int ldb,
                    double beta, double* C, int ldc, double* work);
// How far into work, in doubles, la_gemm_serial writes for these shapes: its
// packing buffers are filled only as far as the matrices reach, so a small
// product leaves most of the area untouched.
std::size_t la_gemm_serial_work_reach(char transa, int m, int n, int k);

// Solves A X = B by LU; returns LAPACK's info without judging it.
int la_gesv(int n, int nrhs, double* A, int lda, int* ipiv, double* B, int ldb);

// Plain LAPACK calls; info is returned.
int la_dsyevd(char jobz, char uplo, int n, double* A, int lda, double* w,
              double* work, int lwork, int* iwork, int liwork);
int la_dsygvd(int itype, char jobz, char uplo, int n, double* A, int lda,
              double* B, int ldb, double* w, double* work, int lwork,
              int* iwork, int liwork);
int la_dgesdd(char jobz, int m, int n, double* A, int lda, double* s,
              double* U, int ldu, double* VT, int ldvt, double* work,
              int lwork, int* iwork);

// Symmetric eigen-decomposition of the n x n matrix A in place: eigenvector
// k at A[k*n .. k*n+n), eigenvalues ascending in w. Fatal "syevd %d".
void la_syevd(int n, double* A, double* w);

// A x = lambda B x with B positive definite; eigenvectors as in la_syevd,
// normalised so that X^T B X = I. B is left unchanged. Fatal "sygvd %d".
void la_sygvd(int n, double* A, const double* B, double* w);

// Reciprocal condition number (1-norm, LAPACK's estimate) of the symmetric
// positive definite n x n matrix A, from its Cholesky factor; 0 when the
// factorisation fails (A not numerically positive definite). A is left
// unchanged.
double la_posdef_rcond(int n, const double* A);

// Replaces A (n x n) by its pseudo-inverse, dropping singular values not
// strictly above threshold (absolute). Fatal "gesdd %d".
void la_pinv(int n, double* A, double threshold);

// Unit-stride vector loops; n >= 0.
double la_dot(std::int64_t n, const double* x, const double* y);
void la_scal(std::int64_t n, double* x, double alpha);
void la_axpy(std::int64_t n, const double* x, double* y, double alpha);
