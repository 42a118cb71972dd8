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
#include <sys/mman.h>

// Least work area, in bytes, that la_gemm_serial needs: 1 MiB of packed A
// panels followed by 27 MiB of packed B panels. Callers reserve 32 MiB.
inline constexpr std::size_t la_gemm_serial_work_bytes = std::size_t(28) << 20;

// OpenBLAS keeps one work buffer of this many bytes of address space per
// BLAS thread, and when it cannot map a buffer it retries for ever.
inline constexpr std::size_t la_blas_buffer_bytes = std::size_t(128) << 20;

// Whether the address space has room for count more BLAS buffers now: the
// room is mapped without access and released at once. Inline, so that the
// process entry can ask before any library starts.
inline bool la_blas_buffers_fit(int count)
{
    if (count <= 0)
        return true;
    // Each buffer also takes a page or two of alignment and bookkeeping.
    const std::size_t bytes = std::size_t(count) * (la_blas_buffer_bytes + (std::size_t(8) << 10));
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, bytes);
    return true;
}

// Sets the BLAS thread count. The buffers of threads that BLAS does not hold
// yet must fit in the address space, or the run ends with the allocation
// message (instead of OpenBLAS retrying for ever).
void la_set_threads(int n);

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
