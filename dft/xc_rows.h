// Small dense operations on the rows of a grid block, shared by the
// exchange-correlation energy, matrices and kernel: rows of np doubles taken
// from [component][function][point] arrays, products of row sets in AVX2
// registers, scatter of kept-function products into nao x nao matrices, and
// per-thread scratch that only grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <immintrin.h>

#include "io/error.h"

namespace xc_rows {

// Row of component c, function mu in an [component][function][point] array.
inline const double* row(const double* a, int c, int nao, int mu, int np)
{
    return a + (static_cast<std::size_t>(c) * nao + mu) * np;
}

// Second-derivative component of d_a d_b in an order-2 ao_block.
constexpr int second_index[3][3] = {{4, 5, 6}, {5, 7, 8}, {6, 8, 9}};

// Frees a checked allocation at the end of its scope.
struct buffer {
    void* p;
    explicit buffer(std::size_t bytes) : p(checked_malloc(bytes ? bytes : 1)) {}
    ~buffer() { std::free(p); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    double* d() const { return static_cast<double*>(p); }
    int32_t* i() const { return static_cast<int32_t*>(p); }
};

// Small dense products on the rows of a block, in registers (AVX2 and FMA).
// Rows are np doubles long; np a multiple of 4 (dot) or 8 (axpy) takes the
// vector path, any other np the plain loops.

inline double hsum(__m256d v)
{
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

template <int MR, int NR>
inline void dot_block(int np, const double* const* A, const double* const* B, double* P, int ldp)
{
    __m256d acc[MR][NR];
    #pragma GCC unroll 4
    for (int i = 0; i < MR; ++i)
        #pragma GCC unroll 4
        for (int j = 0; j < NR; ++j)
            acc[i][j] = _mm256_setzero_pd();
    for (int p = 0; p < np; p += 4) {
        __m256d b[NR];
        #pragma GCC unroll 4
        for (int j = 0; j < NR; ++j)
            b[j] = _mm256_loadu_pd(B[j] + p);
        #pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) {
            const __m256d a = _mm256_loadu_pd(A[i] + p);
            #pragma GCC unroll 4
            for (int j = 0; j < NR; ++j)
                acc[i][j] = _mm256_fmadd_pd(a, b[j], acc[i][j]);
        }
    }
    #pragma GCC unroll 4
    for (int i = 0; i < MR; ++i)
        #pragma GCC unroll 4
        for (int j = 0; j < NR; ++j)
            P[static_cast<std::size_t>(i) * ldp + j] += hsum(acc[i][j]);
}

// P[i][j] += sum_p A_i[p] B_j[p] for i < ni, j < nj (P row stride ldp).
inline void dot_rows(int ni, int nj, int np, const double* const* A, const double* const* B,
                     double* P, int ldp)
{
    if (np % 4 != 0) {
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j) {
                double s = 0.0;
                for (int p = 0; p < np; ++p)
                    s += A[i][p] * B[j][p];
                P[static_cast<std::size_t>(i) * ldp + j] += s;
            }
        return;
    }
    int i = 0;
    for (; i + 4 <= ni; i += 4) {
        double* Pi = P + static_cast<std::size_t>(i) * ldp;
        int j = 0;
        for (; j + 3 <= nj; j += 3)
            dot_block<4, 3>(np, A + i, B + j, Pi + j, ldp);
        for (; j < nj; ++j)
            dot_block<4, 1>(np, A + i, B + j, Pi + j, ldp);
    }
    for (; i < ni; ++i) {
        double* Pi = P + static_cast<std::size_t>(i) * ldp;
        int j = 0;
        for (; j + 3 <= nj; j += 3)
            dot_block<1, 3>(np, A + i, B + j, Pi + j, ldp);
        for (; j < nj; ++j)
            dot_block<1, 1>(np, A + i, B + j, Pi + j, ldp);
    }
}

template <int MR>
inline void axpy_block(int np, int nj, const double* Dk, int ld, const double* const* B, double* F)
{
    for (int p = 0; p < np; p += 8) {
        __m256d acc[MR][2];
        #pragma GCC unroll 4
        for (int i = 0; i < MR; ++i)
            acc[i][0] = acc[i][1] = _mm256_setzero_pd();
        for (int j = 0; j < nj; ++j) {
            const __m256d b0 = _mm256_loadu_pd(B[j] + p), b1 = _mm256_loadu_pd(B[j] + p + 4);
            #pragma GCC unroll 4
            for (int i = 0; i < MR; ++i) {
                const __m256d d = _mm256_broadcast_sd(Dk + static_cast<std::size_t>(i) * ld + j);
                acc[i][0] = _mm256_fmadd_pd(d, b0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_pd(d, b1, acc[i][1]);
            }
        }
        #pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) {
            _mm256_storeu_pd(F + static_cast<std::size_t>(i) * np + p, acc[i][0]);
            _mm256_storeu_pd(F + static_cast<std::size_t>(i) * np + p + 4, acc[i][1]);
        }
    }
}

// F_i = sum_j Dk[i][j] B_j (n x n matrix Dk, rows F_i of np doubles).
inline void contract_rows(int n, int np, const double* Dk, const double* const* B, double* F)
{
    if (np % 8 != 0) {
        for (int i = 0; i < n; ++i) {
            double* Fi = F + static_cast<std::size_t>(i) * np;
            std::fill(Fi, Fi + np, 0.0);
            for (int j = 0; j < n; ++j) {
                const double d = Dk[static_cast<std::size_t>(i) * n + j];
                for (int p = 0; p < np; ++p)
                    Fi[p] += d * B[j][p];
            }
        }
        return;
    }
    int i = 0;
    for (; i + 4 <= n; i += 4)
        axpy_block<4>(np, n, Dk + static_cast<std::size_t>(i) * n, n, B,
                      F + static_cast<std::size_t>(i) * np);
    for (; i < n; ++i)
        axpy_block<1>(np, n, Dk + static_cast<std::size_t>(i) * n, n, B,
                      F + static_cast<std::size_t>(i) * np);
}

// Row pointers of component c of the kept functions.
inline void kept_rows(const double* ao, int c, int nao, int np, int nkept, const int32_t* kept,
               const double** out)
{
    for (int i = 0; i < nkept; ++i)
        out[i] = row(ao, c, nao, kept[i], np);
}

// A buffer that only grows, through the checked allocator (so that running
// out of memory ends the run with its message).
template <typename T>
struct grow_buffer {
    T* p = nullptr;
    std::size_t n = 0, cap = 0;
    grow_buffer() = default;
    grow_buffer(const grow_buffer&) = delete;
    grow_buffer& operator=(const grow_buffer&) = delete;
    ~grow_buffer() { std::free(p); }
    void resize(std::size_t count)
    {
        if (count > cap) {
            p = static_cast<T*>(checked_realloc(p, sizeof(T) * count));
            cap = count;
        }
        n = count;
    }
    T* data() { return p; }
    T& operator[](std::size_t i) { return p[i]; }
    T* begin() { return p; }
    T* end() { return p + n; }
};

// Per-thread scratch of the block functions, so that blocks do not allocate.
struct block_scratch {
    grow_buffer<double> a, b;
    grow_buffer<const double*> r0, r1, r2, r3;
};


// Per-thread scratch of the block functions of the exchange-correlation
// code. Callers of a block function hold no pointer into it across another
// block function's call.
inline block_scratch& scratch()
{
    thread_local block_scratch s;
    return s;
}

// Grows this thread's scratch to what any block function needs for a block
// of at most nao kept functions and np points, so that a block loop that
// calls this first does not allocate.
inline void reserve_scratch(int nao, int np)
{
    block_scratch& sc = scratch();
    const std::size_t nn = static_cast<std::size_t>(nao) * nao;
    const std::size_t rows = static_cast<std::size_t>(nao) * np;
    sc.a.resize(nn + 4 * rows);
    sc.b.resize(nn + 13 * rows);
    sc.r0.resize(nao);
    sc.r1.resize(nao);
    sc.r2.resize(nao);
    sc.r3.resize(nao);
}

// acc[kept i][kept j] += sign * (P[i][j] + P[j][i] when sym, else P[i][j]).
inline void scatter(int nao, int n, const int32_t* kept, const double* P, double sign, bool sym,
             double* acc)
{
    for (int i = 0; i < n; ++i) {
        double* Ai = acc + static_cast<std::size_t>(kept[i]) * nao;
        const double* Pi = P + static_cast<std::size_t>(i) * n;
        if (sym)
            for (int j = 0; j < n; ++j)
                Ai[kept[j]] += sign * (Pi[j] + P[static_cast<std::size_t>(j) * n + i]);
        else
            for (int j = 0; j < n; ++j)
                Ai[kept[j]] += sign * Pi[j];
    }
}

// Row pointers of spin s of wao.
inline void wao_rows(const double* wao, int s, int n, int np, const double** out)
{
    for (int j = 0; j < n; ++j)
        out[j] = wao + (static_cast<std::size_t>(s) * n + j) * np;
}

}  // namespace xc_rows
