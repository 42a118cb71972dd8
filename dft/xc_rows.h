// The block machinery shared by the exchange-correlation energy, matrices,
// kernel and the VV10 pre-pass: rows of np doubles taken from [component]
// [function][point] arrays, products of row sets in AVX2 registers, scatter
// of kept-function products into nao x nao matrices, per-thread scratch that
// only grows, the grid's blocks, each thread's block buffers, the basis
// functions of a block with their screening, and the merge of the threads'
// private outputs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <immintrin.h>

#include "dft/gto_eval.h"
#include "dft/xc.h"
#include "io/error.h"
#include "io/node.h"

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

// F_i = sum_j Dk[i][j] B_j (n x n matrix Dk, rows F_i of np doubles); with
// lower only over j <= i, for a Dk whose strict upper triangle is zero.
inline void contract_rows(int n, int np, const double* Dk, const double* const* B, double* F,
                          bool lower = false)
{
    auto width = [&](int i, int rows) { return lower ? std::min(n, i + rows) : n; };
    if (np % 8 != 0) {
        for (int i = 0; i < n; ++i) {
            double* Fi = F + static_cast<std::size_t>(i) * np;
            std::fill(Fi, Fi + np, 0.0);
            for (int j = 0; j < width(i, 1); ++j) {
                const double d = Dk[static_cast<std::size_t>(i) * n + j];
                for (int p = 0; p < np; ++p)
                    Fi[p] += d * B[j][p];
            }
        }
        return;
    }
    int i = 0;
    for (; i + 4 <= n; i += 4)
        axpy_block<4>(np, width(i, 4), Dk + static_cast<std::size_t>(i) * n, n, B,
                      F + static_cast<std::size_t>(i) * np);
    for (; i < n; ++i)
        axpy_block<1>(np, width(i, 1), Dk + static_cast<std::size_t>(i) * n, n, B,
                      F + static_cast<std::size_t>(i) * np);
}

// The lower triangle of dot_rows for n rows each: P[i][j] += sum_p A_i[p]
// B_j[p] for j <= i; entries just above the diagonal may be written too.
inline void dot_rows_lower(int n, int np, const double* const* A, const double* const* B,
                           double* P, int ldp)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        dot_rows(4, i + 4, np, A + i, B, P + static_cast<std::size_t>(i) * ldp, ldp);
    for (; i < n; ++i)
        dot_rows(1, i + 1, np, A + i, B, P + static_cast<std::size_t>(i) * ldp, ldp);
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

// This thread's scratch of the block functions. Callers of a block function
// hold no pointer into it across another block function's call.
inline block_scratch& scratch()
{
    thread_local block_scratch s;
    return s;
}

// Bytes of a thread's scratch (which it keeps from block to block and from
// call to call) once a and b have grown to a_doubles and b_doubles, with
// the four row tables of nao functions.
inline std::uint64_t block_scratch_bytes(std::uint64_t a_doubles, std::uint64_t b_doubles, int nao)
{
    return (a_doubles + b_doubles) * sizeof(double) + 4 * std::uint64_t(nao) * sizeof(const double*);
}

// Bytes of one thread's block_buffers of the same arguments.
inline std::uint64_t block_buffers_bytes(int nao, int bs, int aocomps, int rho_rows, int vxc_rows,
                                         int fxc_rows, int nspin)
{
    const std::uint64_t n = std::uint64_t(nao), b = std::uint64_t(bs);
    return sizeof(int32_t) * n +
           sizeof(double) * (std::uint64_t(aocomps) * n * b + std::uint64_t(rho_rows) * b +
                             std::uint64_t(vxc_rows) * b + std::uint64_t(fxc_rows) * b +
                             n * b * std::uint64_t(nspin) + 20 * b);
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

// acc[kept i][kept j] and acc[kept j][kept i] += c P[i][j] for j < i, and
// acc[kept i][kept i] += c P[i][i]: a symmetric matrix from its lower
// triangle.
inline void scatter_lower(int nao, int n, const int32_t* kept, const double* P, double c,
                          double* acc)
{
    for (int i = 0; i < n; ++i) {
        const std::size_t ki = kept[i];
        double* Ai = acc + ki * nao;
        const double* Pi = P + static_cast<std::size_t>(i) * n;
        for (int j = 0; j < i; ++j) {
            const double x = c * Pi[j];
            Ai[kept[j]] += x;
            acc[static_cast<std::size_t>(kept[j]) * nao + ki] += x;
        }
        Ai[ki] += c * Pi[i];
    }
}

// Row pointers of spin s of wao.
inline void wao_rows(const double* wao, int s, int n, int np, const double** out)
{
    for (int j = 0; j < n; ++j)
        out[j] = wao + (static_cast<std::size_t>(s) * n + j) * np;
}

// The blocks of a grid of ngrid > 0 points: bs = min(64, ngrid) points
// each, the last one possibly shorter; x, y, z, w are the point arrays.
struct grid_blocks {
    int ngrid, bs, count;
    const double *x, *y, *z, *w;
    grid_blocks(int n, const double* pts)
        : ngrid(n), bs(std::min(XC_BLOCK, n)), count((n + bs - 1) / bs), x(pts), y(pts + n),
          z(pts + 2 * static_cast<std::size_t>(n)), w(pts + 3 * static_cast<std::size_t>(n))
    {
    }
    int first(int b) const { return b * bs; }
    int size(int b) const { return std::min(ngrid - b * bs, bs); }
};

// One thread's buffers of the block steps for nao functions and blocks of
// at most bs points: the kept list, the ao_block (aocomps components), the
// density, potential and kernel (rows of bs points each), wao (nspin x nao
// rows) and the work area of 20 bs doubles.
struct block_buffers {
    buffer kept_b, ao_b, rho_b, vxc_b, fxc_b, wao_b, work_b;
    int32_t* kept;
    double *ao, *rho, *vxc, *fxc, *wao, *work, *work_end;
    block_buffers(int nao, int bs, int aocomps, int rho_rows, int vxc_rows, int fxc_rows, int nspin)
        : kept_b(sizeof(int32_t) * nao),
          ao_b(sizeof(double) * aocomps * static_cast<std::size_t>(nao) * bs),
          rho_b(sizeof(double) * rho_rows * bs), vxc_b(sizeof(double) * vxc_rows * bs),
          fxc_b(sizeof(double) * fxc_rows * bs),
          wao_b(sizeof(double) * static_cast<std::size_t>(nao) * bs * nspin),
          work_b(sizeof(double) * 20 * bs), kept(kept_b.i()), ao(ao_b.d()), rho(rho_b.d()),
          vxc(vxc_b.d()), fxc(fxc_b.d()), wao(wao_b.d()), work(work_b.d()),
          work_end(work + 20 * bs)
    {
    }
};

// Basis functions of block b of g (gto_eval of the order, aocomps
// components) into buf.ao and their screening into buf.kept; returns the
// kept count.
inline int block_basis(int order, int aocomps, int natm, const int32_t* shells,
                       const int32_t* ao_loc, const int32_t* atom_shell_loc, const double* coords,
                       const double* values, const grid_blocks& g, int b, block_buffers& buf)
{
    const int first = g.first(b), np = g.size(b);
    gto_eval(order, natm, np, shells, ao_loc, atom_shell_loc, coords, values, g.x + first,
             g.y + first, g.z + first, buf.ao, buf.work, buf.work_end);
    return xc_screen_block(ao_loc[atom_shell_loc[natm]], np, aocomps, buf.ao, buf.kept);
}

// Adds a thread's private accumulator into the shared one, inside the one
// unnamed critical section.
inline void merge_private(double* shared, const double* priv, std::size_t n)
{
#pragma omp critical
    {
        for (std::size_t k = 0; k < n; ++k)
            shared[k] += priv[k];
    }
}

// After the parallel region: the shared accumulator summed over the nodes
// and added element by element into out.
inline void add_node_sum(double* shared, std::size_t n, double* out)
{
    node_sum(shared, static_cast<long>(n));
    for (std::size_t k = 0; k < n; ++k)
        out[k] += shared[k];
}

}  // namespace xc_rows
