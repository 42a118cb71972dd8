/*
 * Forwards dense linear algebra to the Fortran BLAS and LAPACK routines, one call at a time under
 * a process-wide mutex, and computes one matrix product and three vector loops itself with AVX2
 * and FMA. The higher-level solvers query LAPACK for workspace, allocate it, call the locked
 * wrappers and turn a nonzero info into a fatal error. The serial product checks its arguments,
 * applies beta to C, then either adds columns of A directly or packs both operands into panels for
 * a register kernel. It takes no lock and keeps its scratch in the caller's work area, which is
 * what lets several threads run it together.
 */
#include "linalg/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include <cblas.h>

#include "io/error.h"

// Fortran entry points of OpenBLAS (BLAS and its bundled LAPACK). Character
// arguments carry their hidden lengths at the end, as gfortran passes them.
extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t, std::size_t);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t);
// There are no character arguments here, so no hidden lengths follow info.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv,
            double* b, const int* ldb, int* info);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n,
             double* a, const int* lda, double* b, const int* ldb, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, std::size_t, std::size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info, std::size_t);
void dgesdd_(const char* jobz, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt,
             const int* ldvt, double* work, const int* lwork, int* iwork,
             int* info, std::size_t);
}

namespace {

// This mutex is not recursive. The thin wrappers take it, so a function built from them, such as
// la_syevd or la_pinv, must not hold it when it calls them or it would deadlock. Code that calls a
// Fortran routine directly has to take it itself, as la_posdef_rcond does.
std::mutex blas_lock;

}  // namespace

void la_set_threads(int n) { openblas_set_num_threads(n); }

bool la_blas_buffer_ready()
{
    // A product large enough for the blocked path, which takes the buffer
    // (the smallest products may bypass it). Its matrices are allocated
    // first, so that nothing takes address space between the probe below
    // and the BLAS's own mapping.
    const int n = 128;
    // Each matrix takes 16384 doubles, or 128 KiB; a serves as both operands of the product.
    std::vector<double> a(std::size_t(n) * n, 0.0), c(std::size_t(n) * n);
    // OpenBLAS maps the buffer with these flags; when that fails it asks
    // malloc for it, which maps 1 MiB more when its own mapping fails, and
    // retries for ever when that fails too. The probe maps as much as that
    // last mapping and 64 KB more, writable and counted against strict
    // overcommit as the BLAS's mapping is, so that the BLAS's first mapping
    // succeeds whenever the probe did.
    const std::size_t bytes = la_blas_buffer_bytes + (std::size_t(1) << 20) + (std::size_t(64) << 10);
    // With a 128 MiB buffer the probe asks for 135331840 bytes. No page of it is touched, so it
    // tests the limits without using that much physical memory.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    // The probe has to be released before the product runs, or it would occupy the very room that
    // the BLAS is about to ask for.
    munmap(p, bytes);
    // The product is run only for its side effect of making the BLAS take its buffer; c is
    // discarded. On the failure path above, the BLAS is not entered at all.
    la_gemm('N', 'N', n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, c.data(), n);
    return true;
}

// Fortran takes scalars by reference, so the wrappers pass the addresses of their own by-value
// parameters, which live until the call returns. The trailing 1 is the hidden length of trans.
void la_gemv(char trans, int m, int n, double alpha, const double* A, int lda,
             const double* x, int incx, double beta, double* y, int incy)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    dgemv_(&trans, &m, &n, &alpha, A, &lda, x, &incx, &beta, y, &incy, 1);
}

void la_gemm(char transa, char transb, int m, int n, int k, double alpha,
             const double* A, int lda, const double* B, int ldb, double beta,
             double* C, int ldc)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    dgemm_(&transa, &transb, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C,
           &ldc, 1, 1);
}

// On return A holds the LU factors and B the solution. A positive info means an exactly zero
// pivot, in which case B holds no solution, so callers have to test the result.
int la_gesv(int n, int nrhs, double* A, int lda, int* ipiv, double* B, int ldb)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    int info = 0;
    dgesv_(&n, &nrhs, A, &lda, ipiv, B, &ldb, &info);
    return info;
}

// Passing -1 for lwork or liwork makes this a size query: LAPACK writes the wanted sizes to
// work[0] and iwork[0] and computes nothing. la_syevd uses it both ways.
int la_dsyevd(char jobz, char uplo, int n, double* A, int lda, double* w,
              double* work, int lwork, int* iwork, int liwork)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    int info = 0;
    dsyevd_(&jobz, &uplo, &n, A, &lda, w, work, &lwork, iwork, &liwork, &info,
            1, 1);
    return info;
}

// LAPACK overwrites B with its Cholesky factor, so a caller that still needs B must pass a copy,
// as la_sygvd does.
int la_dsygvd(int itype, char jobz, char uplo, int n, double* A, int lda,
              double* B, int ldb, double* w, double* work, int lwork,
              int* iwork, int liwork)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    int info = 0;
    dsygvd_(&itype, &jobz, &uplo, &n, A, &lda, B, &ldb, w, work, &lwork, iwork,
            &liwork, &info, 1, 1);
    return info;
}

// iwork must hold 8 * min(m, n) ints, and the contents of A are lost. With lwork -1 only the
// wanted size is returned, in work[0].
int la_dgesdd(char jobz, int m, int n, double* A, int lda, double* s,
              double* U, int ldu, double* VT, int ldvt, double* work,
              int lwork, int* iwork)
{
    const std::lock_guard<std::mutex> lock(blas_lock);
    int info = 0;
    dgesdd_(&jobz, &m, &n, A, &lda, s, U, &ldu, VT, &ldvt, work, &lwork, iwork,
            &info, 1);
    return info;
}

namespace {

// Blocking of the serial product: packed A panels of MC x KC doubles (1 MiB)
// and packed B panels of KC x NC doubles (27 MiB); an 8 x 6 register block.
constexpr int MR = 8;
constexpr int NR = 6;
constexpr int MC = 512;
constexpr int KC = 256;
constexpr int NC = 13824;
// Whole panels must fit the block sizes exactly; otherwise the zero padding of a full block would
// run past its buffer.
static_assert(MC % MR == 0 && NC % NR == 0);
// The sum is (512 + 13824) * 256 * 8 = 29360128 bytes, exactly 28 MiB. Changing a block size means
// changing the public constant too.
static_assert(std::size_t(MC + NC) * KC * sizeof(double) == la_gemm_serial_work_bytes);

// acc(8 x 6) = sum over p of a[p*8 + i] * b[p*6 + j]; returned column-major
// with leading dimension 8.
inline void micro_kernel(int kc, const double* a, const double* b, double* out)
{
    // Twelve accumulators, two registers for the A column and one for the broadcast B value make
    // 15 of the 16 AVX registers, so the sums can stay in registers throughout the loop. A larger
    // block would spill to memory.
    __m256d c[NR][2];
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j)
        c[j][0] = c[j][1] = _mm256_setzero_pd();
    // Each step reads a full 8 values from a and 6 from b whatever the real edge size, which is
    // why the packed panels are padded. Loads are unaligned because nothing requires an aligned
    // work area.
    for (int p = 0; p < kc; ++p) {
        const __m256d a0 = _mm256_loadu_pd(a);
        const __m256d a1 = _mm256_loadu_pd(a + 4);
#pragma GCC unroll 6
        for (int j = 0; j < NR; ++j) {
            const __m256d bj = _mm256_broadcast_sd(b + j);
            c[j][0] = _mm256_fmadd_pd(a0, bj, c[j][0]);
            c[j][1] = _mm256_fmadd_pd(a1, bj, c[j][1]);
        }
        a += MR;
        b += NR;
    }
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
        // The block overwrites out instead of adding to it; the caller does the adding into C.
        _mm256_storeu_pd(out + j * MR, c[j][0]);
        _mm256_storeu_pd(out + j * MR + 4, c[j][1]);
    }
}

// Packs scale * M(r0 .. r0+count, p0 .. p0+kc) into panels of W rows,
// p-major inside each panel, zero-padded to whole panels. M(r, p) is
// X[r + p*ld] when r_contiguous, else X[p + r*ld]; reads follow the storage
// order so that the source is streamed, not strided. op(A) packs with r = i
// and op(B) with r = j (its transpose).
template <int W>
void pack_panels(bool r_contiguous, const double* X, int ld, int r0, int p0, int count,
                 int kc, double scale, double* dst)
{
    // Rounds count up to whole panels: with W = 8 and count = 10, rpad is 16, and the second panel
    // gets 2 real rows and 6 rows of zeros.
    const int rpad = (count + W - 1) / W * W;
    if (r_contiguous) {
        for (int p = 0; p < kc; ++p) {
            // The offset is computed in long because p * ld can exceed 32 bits for large matrices.
            const double* x = X + r0 + long(p0 + p) * ld;
            for (int rb = 0; rb < rpad; rb += W) {
                // A panel takes W * kc doubles and rb is a multiple of W, so the panel that starts
                // at row rb begins at rb * kc. The driver finds panels by the same formula, so the
                // two must change together.
                double* d = dst + std::size_t(rb) * kc + std::size_t(p) * W;
                const int w = std::min(W, count - rb);
                for (int r = 0; r < w; ++r)
                    d[r] = scale * x[rb + r];
                for (int r = w; r < W; ++r)
                    d[r] = 0.0;
            }
        }
        return;
    }
    // Here a source line holds one r for consecutive p, so each line fills a single lane of its
    // panel, writing with stride W.
    for (int rb = 0; rb < rpad; rb += W) {
        double* d = dst + std::size_t(rb) * kc;
        const int w = std::min(W, count - rb);
        for (int r = 0; r < w; ++r) {
            const double* x = X + p0 + long(r0 + rb + r) * ld;
            for (int p = 0; p < kc; ++p)
                d[std::size_t(p) * W + r] = scale * x[p];
        }
        for (int r = w; r < W; ++r)
            for (int p = 0; p < kc; ++p)
                d[std::size_t(p) * W + r] = 0.0;
    }
}

// Products with few columns and A as stored (the common shape of integral
// contractions, often a single column): C(:, j) += sum_p alpha op(B)(p, j)
// A(:, p), four columns of A at a time, without packing.
void gemm_narrow(bool tb, int m, int n, int k, double alpha, const double* A,
                 int lda, const double* B, int ldb, double* C, int ldc)
{
    // Only adds to C, so the caller must have applied beta already.
    for (int j = 0; j < n; ++j) {
        double* c = C + long(j) * ldc;
        // Folds alpha into the coefficient, so the inner loops need no separate scaling.
        auto bval = [&](int p) { return alpha * (tb ? B[j + long(p) * ldb] : B[p + long(j) * ldb]); };
        int p = 0;
        // Taking four columns at once loads and stores each piece of C once instead of four times.
        // With k = 6, columns 0 to 3 go in one pass and columns 4 and 5 fall to the single-column
        // loop below.
        for (; p + 4 <= k; p += 4) {
            const double* a0 = A + long(p) * lda;
            const double* a1 = a0 + lda;
            const double* a2 = a1 + lda;
            const double* a3 = a2 + lda;
            const double b0 = bval(p), b1 = bval(p + 1), b2 = bval(p + 2), b3 = bval(p + 3);
            const __m256d v0 = _mm256_set1_pd(b0), v1 = _mm256_set1_pd(b1);
            const __m256d v2 = _mm256_set1_pd(b2), v3 = _mm256_set1_pd(b3);
            int i = 0;
            for (; i + 4 <= m; i += 4) {
                __m256d acc = _mm256_loadu_pd(c + i);
                acc = _mm256_fmadd_pd(v0, _mm256_loadu_pd(a0 + i), acc);
                acc = _mm256_fmadd_pd(v1, _mm256_loadu_pd(a1 + i), acc);
                acc = _mm256_fmadd_pd(v2, _mm256_loadu_pd(a2 + i), acc);
                acc = _mm256_fmadd_pd(v3, _mm256_loadu_pd(a3 + i), acc);
                _mm256_storeu_pd(c + i, acc);
            }
            for (; i < m; ++i)
                c[i] += b0 * a0[i] + b1 * a1[i] + b2 * a2[i] + b3 * a3[i];
        }
        for (; p < k; ++p) {
            const double* a0 = A + long(p) * lda;
            const double b0 = bval(p);
            for (int i = 0; i < m; ++i)
                c[i] += b0 * a0[i];
        }
    }
}

// Conjugation has no effect on real data, so 'R' is accepted as another form of 'N' and 'C' as
// another form of 'T'.
bool trans_flag_valid(char t)
{
    switch (t) {
    case 'N': case 'n': case 'T': case 't': case 'R': case 'r': case 'C': case 'c':
        return true;
    default:
        return false;
    }
}

// Assumes a valid flag: anything outside the four letters, including 'R', counts as not
// transposed.
bool trans_flag_is_t(char t)
{
    return t == 'T' || t == 't' || t == 'C' || t == 'c';
}

}  // namespace

void la_gemm_serial(char transa, char transb, int m, int n, int k, double alpha,
                    const double* A, int lda, const double* B, int ldb,
                    double beta, double* C, int ldc, double* work)
{
    // These are derived before the flags are validated, which is harmless because a bad flag is
    // reported first in the chain below. Each info value is the argument's position in the Fortran
    // dgemm list, and the first failure wins.
    const bool ta = trans_flag_is_t(transa), tb = trans_flag_is_t(transb);
    int info = 0;
    if (!trans_flag_valid(transa))
        info = 1;
    else if (!trans_flag_valid(transb))
        info = 2;
    else if (m < 0)
        info = 3;
    else if (n < 0)
        info = 4;
    else if (k < 0)
        info = 5;
    else if (lda < (ta ? k : m))
        info = 8;
    else if (ldb < (tb ? n : k))
        info = 10;
    else if (ldc < m)
        info = 13;
    if (info)
        fatal_error("dgemm info %d", info);
    // Stands after the checks, so bad arguments are reported even for an empty product.
    if (m == 0 || n == 0)
        return;

    // Zero beta stores zeros instead of multiplying, because C may be uninitialised and 0 * NaN
    // would stay NaN. Work goes column by column so that the gap between m and ldc is left alone.
    if (beta == 0.0) {
        for (int j = 0; j < n; ++j)
            std::memset(C + long(j) * ldc, 0, sizeof(double) * std::size_t(m));
    } else if (beta != 1.0) {
        for (int j = 0; j < n; ++j) {
            double* c = C + long(j) * ldc;
            for (int i = 0; i < m; ++i)
                c[i] *= beta;
        }
    }
    // Must follow the beta step: with nothing to add, the result is still beta * C.
    if (k == 0 || alpha == 0.0)
        return;

    // Fewer than 6 columns would not fill even one B panel, so packing would not pay. This path
    // leaves work untouched; la_gemm_serial_work_reach repeats the same condition and must be kept
    // in step with it.
    if (!ta && n < NR) {
        gemm_narrow(tb, m, n, k, alpha, A, lda, B, ldb, C, ldc);
        return;
    }

    double* apack = work;
    // The B area starts at a fixed 131072 doubles, however small the A block is.
    double* bpack = work + std::size_t(MC) * KC;
    alignas(32) double block[MR * NR];
    // Each pc pass adds its share of the sum over k, which is why beta was applied beforehand: k =
    // 600 gives passes of 256, 256 and 88. C is written while later blocks of A and B are still to
    // be read, so it must not overlap them.
    for (int jc = 0; jc < n; jc += NC) {
        const int nc = std::min(NC, n - jc);
        for (int pc = 0; pc < k; pc += KC) {
            const int kc = std::min(KC, k - pc);
            // Packed once for each (jc, pc) pair and reused by all the A blocks under it. Its
            // scale is 1.0 because alpha goes into A; applying it in both places would square it.
            pack_panels<NR>(tb, B, ldb, jc, pc, nc, kc, 1.0, bpack);
            for (int ic = 0; ic < m; ic += MC) {
                const int mc = std::min(MC, m - ic);
                // A's contiguity test is the reverse of B's: rows of op(A) are contiguous when A
                // is stored as is, while columns of op(B) are contiguous along r when B is
                // transposed.
                pack_panels<MR>(!ta, A, lda, ic, pc, mc, kc, alpha, apack);
                for (int jr = 0; jr < nc; jr += NR) {
                    const int nr = std::min(NR, nc - jr);
                    const double* bp = bpack + std::size_t(jr) * kc;
                    for (int ir = 0; ir < mc; ir += MR) {
                        const int mr = std::min(MR, mc - ir);
                        // The kernel fills a full 8 x 6 block, and only the mr x nr part is added
                        // to C, so edges never write outside the matrix. With m = 20 and n = 10,
                        // the last corner uses 4 rows and 4 columns of the block.
                        micro_kernel(kc, apack + std::size_t(ir) * kc, bp, block);
                        double* c = C + (ic + ir) + long(jc + jr) * ldc;
                        for (int j = 0; j < nr; ++j)
                            for (int i = 0; i < mr; ++i)
                                c[i + long(j) * ldc] += block[i + j * MR];
                    }
                }
            }
        }
    }
}

// Alpha is not an argument, so the result is an upper bound: a zero alpha writes nothing to work.
std::size_t la_gemm_serial_work_reach(char transa, int m, int n, int k)
{
    if (m <= 0 || n <= 0 || k <= 0 || (!trans_flag_is_t(transa) && n < NR))
        return 0;
    // The packed B panels start behind the whole A buffer; the A panels of
    // one block never reach past it.
    const std::size_t kc = std::size_t(std::min(KC, k));
    // Counts the padded columns, since the padding is written too. For untransposed A with n = 10
    // and k = 300, nc is 12 and kc is 256, giving 131072 + 3072 = 134144 doubles.
    const std::size_t nc = std::size_t((std::min(NC, n) + NR - 1) / NR * NR);
    return std::size_t(MC) * KC + nc * kc;
}

// Only the lower triangle of A, in column-major terms, is read; the eigenvectors then overwrite
// the whole matrix.
void la_syevd(int n, double* A, double* w)
{
    double wq = 0.0;
    int iwq = 0;
    // The size query takes and releases the lock separately from the real call, so the allocations
    // between them happen unlocked.
    int info = la_dsyevd('V', 'L', n, A, n, w, &wq, -1, &iwq, -1);
    if (info != 0)
        fatal_error("syevd %d", info);
    const int lwork = static_cast<int>(wq), liwork = iwq;
    double* work = static_cast<double*>(checked_malloc(sizeof(double) * std::max(1, lwork)));
    int* iwork = static_cast<int*>(checked_malloc(sizeof(int) * std::max(1, liwork)));
    info = la_dsyevd('V', 'L', n, A, n, w, work, lwork, iwork, liwork);
    std::free(work);
    std::free(iwork);
    if (info != 0)
        fatal_error("syevd %d", info);
}

void la_sygvd(int n, double* A, const double* B, double* w)
{
    // Widening before multiplying matters: n = 50000 gives 2.5e9 elements, too many for an int.
    const std::size_t nn = std::size_t(n) * std::size_t(n);
    double* b = static_cast<double*>(checked_malloc(sizeof(double) * std::max<std::size_t>(1, nn)));
    std::memcpy(b, B, sizeof(double) * nn);
    double wq = 0.0;
    int iwq = 0;
    // Type 1 selects the form A x = lambda B x. The work copy b is passed so that the Cholesky
    // factor lands there and not in the caller's B.
    int info = la_dsygvd(1, 'V', 'L', n, A, n, b, n, w, &wq, -1, &iwq, -1);
    if (info != 0) {
        std::free(b);
        fatal_error("sygvd %d", info);
    }
    const int lwork = static_cast<int>(wq), liwork = iwq;
    double* work = static_cast<double*>(checked_malloc(sizeof(double) * std::max(1, lwork)));
    int* iwork = static_cast<int*>(checked_malloc(sizeof(int) * std::max(1, liwork)));
    info = la_dsygvd(1, 'V', 'L', n, A, n, b, n, w, work, lwork, iwork, liwork);
    std::free(b);
    std::free(work);
    std::free(iwork);
    // A value above n means that B was not positive definite; a value from 1 to n means that the
    // eigenvalue step failed.
    if (info != 0)
        fatal_error("sygvd %d", info);
}

// The norm below reads both triangles of A while the factorisation reads only one, so the matrix
// must be stored in full.
double la_posdef_rcond(int n, const double* A)
{
    if (n <= 0)
        return 1.0;
    const std::size_t nn = std::size_t(n) * std::size_t(n);
    // The 1-norm is the largest absolute column sum; columns (2, -1) and (-1, 3) give 3 and 4, so
    // anorm is 4.
    double anorm = 0.0;
    for (int j = 0; j < n; ++j) {
        double col = 0.0;
        for (int i = 0; i < n; ++i)
            col += std::fabs(A[std::size_t(j) * n + i]);
        anorm = std::max(anorm, col);
    }
    double* f = static_cast<double*>(checked_malloc(sizeof(double) * nn));
    std::memcpy(f, A, sizeof(double) * nn);
    const char uplo = 'L';
    int info = 0;
    // Taken directly because both routines below are called without a wrapper. It is held until
    // return, across the factorisation and the estimate.
    const std::lock_guard<std::mutex> lock(blas_lock);
    dpotrf_(&uplo, &n, f, &n, &info, 1);
    // Starts at zero so that a failed factorisation falls through to that result.
    double rcond = 0.0;
    if (info == 0) {
        double* work = static_cast<double*>(checked_malloc(sizeof(double) * 3 * std::size_t(n)));
        int* iwork = static_cast<int*>(checked_malloc(sizeof(int) * std::size_t(n)));
        // Needs the factor in f together with the norm of the original matrix, which f no longer
        // holds.
        dpocon_(&uplo, &n, f, &n, &anorm, &rcond, work, iwork, &info, 1);
        std::free(work);
        std::free(iwork);
        if (info != 0)
            rcond = 0.0;
    }
    std::free(f);
    return rcond;
}

// Factors A as U S V^T and rebuilds it as V S+ U^T, where S+ holds the inverted singular values
// that were kept. It uses la_gemm, so it too belongs outside parallel regions.
void la_pinv(int n, double* A, double threshold)
{
    const std::size_t nn = std::max<std::size_t>(1, std::size_t(n) * std::size_t(n));
    double* s = static_cast<double*>(checked_malloc(sizeof(double) * std::max(1, n)));
    // Zeroed because only the diagonal is filled in later, while the product reads the full
    // matrix.
    double* D = static_cast<double*>(checked_calloc(nn, sizeof(double)));
    double* U = static_cast<double*>(checked_malloc(sizeof(double) * nn));
    double* VT = static_cast<double*>(checked_malloc(sizeof(double) * nn));
    double* T = static_cast<double*>(checked_malloc(sizeof(double) * nn));
    int* iwork = static_cast<int*>(checked_malloc(sizeof(int) * std::max(1, 8 * n)));

    double wq = 0.0;
    int info = la_dgesdd('A', n, n, A, n, s, U, n, VT, n, &wq, -1, iwork);
    if (info != 0)
        fatal_error("gesdd %d", info);
    const int lwork = static_cast<int>(wq);
    double* work = static_cast<double*>(checked_malloc(sizeof(double) * std::max(1, lwork)));
    info = la_dgesdd('A', n, n, A, n, s, U, n, VT, n, work, lwork, iwork);
    if (info != 0)
        fatal_error("gesdd %d", info);

    // A NaN singular value fails the comparison and is dropped.
    for (int i = 0; i < n; ++i)
        D[i + std::size_t(i) * n] = (std::fabs(s[i]) > threshold) ? 1.0 / s[i] : 0.0;
    // Forms V * D, with VT transposed back to V. With a threshold of 1e-6, singular values 2 and
    // 1e-9 give diagonal entries 0.5 and 0, so the second direction vanishes instead of being
    // scaled by 1e9.
    la_gemm('T', 'N', n, n, n, 1.0, VT, n, D, n, 0.0, T, n);
    // The decomposition destroyed A, and zero beta makes the product ignore what is left there.
    la_gemm('N', 'T', n, n, n, 1.0, T, n, U, n, 0.0, A, n);

    std::free(s);
    std::free(D);
    std::free(U);
    std::free(VT);
    std::free(T);
    std::free(work);
    std::free(iwork);
}

// Four independent sums let multiply-adds overlap instead of each waiting for the last. For n =
// 35, two passes cover 32 elements and the scalar loop the other 3. The order of additions differs
// from a plain loop, so the last bits may differ too.
double la_dot(std::int64_t n, const double* x, const double* y)
{
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 8), _mm256_loadu_pd(y + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(x + i + 12), _mm256_loadu_pd(y + i + 12), s3);
    }
    // The aligned store below requires this 32-byte alignment.
    alignas(32) double part[4];
    _mm256_store_pd(part, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    double sum = (part[0] + part[1]) + (part[2] + part[3]);
    for (; i < n; ++i)
        sum += x[i] * y[i];
    return sum;
}

// Multiplies even when alpha is zero, so NaN and infinite elements become NaN, not zero.
void la_scal(std::int64_t n, double* x, double alpha)
{
    const __m256d a = _mm256_set1_pd(alpha);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_pd(x + i, _mm256_mul_pd(a, _mm256_loadu_pd(x + i)));
        _mm256_storeu_pd(x + i + 4, _mm256_mul_pd(a, _mm256_loadu_pd(x + i + 4)));
    }
    for (; i < n; ++i)
        x[i] *= alpha;
}

// Each group of four is read from both arrays before it is stored, so x and y may be the same
// array. Arrays that overlap at an offset can give results that differ from an element-by-element
// loop.
void la_axpy(std::int64_t n, const double* x, double* y, double alpha)
{
    const __m256d a = _mm256_set1_pd(alpha);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int b = 0; b < 16; b += 4) {
            const __m256d v = _mm256_fmadd_pd(a, _mm256_loadu_pd(x + i + b), _mm256_loadu_pd(y + i + b));
            _mm256_storeu_pd(y + i + b, v);
        }
    }
    for (; i < n; ++i)
        y[i] += alpha * x[i];
}
