// In-core tensor: the fill of this node's rows and their contraction with
// density matrices.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/error.h"
#include "io/node.h"

namespace {

inline std::int64_t tri(std::int64_t p) { return p * (p + 1) / 2; }

struct fill_shared {
    int natm, nshell;
    const int* shells;
    const int* ao_loc;
    const double* coords;
    const double* values;
    double omega;
    const double* Q;
    double* tensor;
    const std::int64_t* map;
    std::int64_t work_size;
    int rank, count;
};

// Column runs [s0, s1) of one block of rows r.
struct column_run {
    int s0, s1;
};

// The kept column blocks of the rows of every shell pair (i, j): one mask
// byte per block (ij|kl), l <= k <= i, from mask_start[i] + j tri(i + 1);
// and per k the column runs of consecutive kept l, runs[run_begin[x]] to
// runs[run_begin[x + 1]] for x = kbase[i] + j (i + 1) + k.
struct block_lists {
    std::vector<std::int64_t> mask_start, kbase, run_begin;
    std::vector<unsigned char> mask;
    std::vector<column_run> runs;
};

// What a row needs of the blocks: run_begin null when every block is kept.
struct row_lists {
    const int* ao_loc;
    const int* shell_of;
    const std::int64_t* kbase;
    const std::int64_t* run_begin;
    const column_run* runs;
};

struct contract_shared {
    int nspin, nao, nshell;
    const int* ao_loc;       // null: no block screening
    const int* shell_of;     // shell of every function
    const double* Q;         // Schwarz bounds; null: no block screening
    const double* Dm;        // shell-pair maxima of the set's densities
    const std::int64_t* kbase;  // first k-list of shell i's row pairs
    const double* tensor;
    const std::int64_t* map;
    const double* Dp;   // packed, pair-folded J density times wJ
    const double* Dk;   // nspin x nao x nao, wK D
    const double* DkT;  // the same, each block transposed
    bool do_j, do_k;
    struct block_lists* blocks;  // kept column blocks; null: no block screening
    double* packed;              // nspin packed lower triangles, shared
};

// Number of doubles of the primitive blocks that eri_quartet keeps in front
// of its scratch: the products of primitive counts and spherical sizes.
std::int64_t quartet_front(int nshell, const int* shells, const int q[4])
{
    std::int64_t np = 1, ns = 1;
    for (int x = 0; x < 4; ++x) {
        np *= shells[SHELL_NPRIM * nshell + q[x]];
        ns *= shells[SHELL_NSPH * nshell + q[x]];
    }
    return np * ns;
}

void vjk_fill_incore_omp(const fill_shared& sh)
{
    const int nshell = sh.nshell;
    const int* ao_loc = sh.ao_loc;
    const std::int64_t nao = ao_loc[nshell];
    const std::int64_t npair = std::int64_t(nshell) * nshell;
    auto* work = static_cast<double*>(checked_malloc(std::size_t(sh.work_size) * sizeof(double)));
    double* work_end = work + sh.work_size;

    const node_pairs_descending pairs{npair, sh.rank, sh.count};
    const std::int64_t npairs = pairs.size();
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t t = 0; t < npairs; ++t) {
        const std::int64_t ij = pairs[t];
        const int i = int(ij / nshell), j = int(ij % nshell);
        if (i < j)
            continue;
        const int p0 = ao_loc[i], p1 = ao_loc[i + 1], q0 = ao_loc[j], q1 = ao_loc[j + 1];
        const int ni = p1 - p0, nj = q1 - q0;
        for (int k = 0; k <= i; ++k)
            for (int l = 0; l <= k; ++l) {
                const int quartet[4] = {i, j, k, l};
                const int r0 = ao_loc[k], r1 = ao_loc[k + 1], s0 = ao_loc[l], s1 = ao_loc[l + 1];
                const int nk = r1 - r0, nl = s1 - s0;
                double* block = work;
                if (eri_screen(nshell, sh.Q, nullptr, quartet)) {
                    std::memset(block, 0, sizeof(double) * std::size_t(ni) * nj * nk * nl);
                } else {
                    double* scratch = work + quartet_front(nshell, sh.shells, quartet);
                    eri_quartet(ERI_KIND_PLAIN, quartet, sh.natm, nshell, sh.shells, sh.coords,
                                sh.omega, sh.values, block, scratch, work_end);
                }
                for (int p = p0; p < p1; ++p)
                    for (int q = q0; q < q1 && q <= p; ++q) {
                        double* row = sh.tensor + sh.map[p * nao + q];
                        const double* b = block + std::int64_t((p - p0) * nj + (q - q0)) * nk * nl;
                        const int rmax = r1 < p + 1 ? r1 : p + 1;
                        for (int r = r0; r < rmax; ++r) {
                            int smax = r < p ? r : q;  // s <= r, and s <= q on r = p
                            if (smax >= s1)
                                smax = s1 - 1;
                            double* dst = row + tri(r);
                            const double* src = b + (r - r0) * nl;
                            for (int s = s0; s <= smax; ++s)
                                dst[s] = src[s - s0];
                        }
                    }
            }
    }
    std::free(work);
}

// One stored row pq (p >= q) is contracted in a single pass over the column
// runs whose shell quartets survive screening. Every stored integral
// x = (pq|rs) adds d x to J[rs] (d the packed J density of pq) and x Dp[rs]
// to J[pq]; and, for every distinct index tuple (a b|c d) among its eight
// equivalents with a >= c, x D[b][d] to K[a][c], both spins in the same
// pass. K is accumulated in a full nao x nao matrix M per spin in which
// K[a][c] (a >= c) may land at M[a][c] or at M[c][a]; the merge adds the two,
// so that every spread is a contiguous row update.
struct spin_rows {
    const double* Dq;   // D[q][.]
    const double* Dp;   // D[p][.]
    const double* DTq;  // D[.][q]
    const double* DTp;  // D[.][p]
    double* M;          // full accumulator of this spin
};

// Accumulators of one column block r: the J reduction v and, per spin, the
// K[p][r] reduction t1 and the row-q reduction t23; four lanes each, plus
// the scalar tails.
struct block_sums {
    __m256d v, t1[2], t23[2];
    double sv, st1[2], st23[2];
};

inline double lane_sum(__m256d x)
{
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// The operands of one column block r < p.
struct block_rows {
    const double* x;    // row + tri(r)
    double* Jr;         // J + tri(r)
    const double* DJr;  // packed J density + tri(r)
    double d;
    const double* Dq[2];
    const double* E[2];  // D[p][.] for r <= q, D[.][p] above
    double* Mp[2];
    double* Mq[2];
    double cp[2];
};

// s in [a, b), all s < r: J[rs] += d x and v += x Dp[rs]; per spin
// K[p][r] += x D[q][s] (t1), K[p][s] += x cp, row q of M += x cq and the
// reduction of x E[s] (t23).
template <int NS, bool DJ, bool DK, bool PQ>
__attribute__((always_inline)) inline void fused_span(const block_rows& o, int a, int b,
                                                      const double cq[2], block_sums& acc)
{
    int s = a;
    const __m256d d4 = _mm256_set1_pd(o.d);
    __m256d cp4[NS], cq4[NS];
    for (int sp = 0; sp < NS; ++sp) {
        cp4[sp] = _mm256_set1_pd(o.cp[sp]);
        cq4[sp] = _mm256_set1_pd(cq[sp]);
    }
    for (; s + 4 <= b; s += 4) {
        const __m256d x = _mm256_loadu_pd(o.x + s);
        if constexpr (DJ) {
            _mm256_storeu_pd(o.Jr + s, _mm256_fmadd_pd(d4, x, _mm256_loadu_pd(o.Jr + s)));
            acc.v = _mm256_fmadd_pd(x, _mm256_loadu_pd(o.DJr + s), acc.v);
        }
        if constexpr (DK)
            for (int sp = 0; sp < NS; ++sp) {
                acc.t1[sp] = _mm256_fmadd_pd(x, _mm256_loadu_pd(o.Dq[sp] + s), acc.t1[sp]);
                _mm256_storeu_pd(o.Mp[sp] + s,
                                 _mm256_fmadd_pd(x, cp4[sp], _mm256_loadu_pd(o.Mp[sp] + s)));
                if constexpr (PQ) {
                    _mm256_storeu_pd(o.Mq[sp] + s,
                                     _mm256_fmadd_pd(x, cq4[sp], _mm256_loadu_pd(o.Mq[sp] + s)));
                    acc.t23[sp] = _mm256_fmadd_pd(x, _mm256_loadu_pd(o.E[sp] + s), acc.t23[sp]);
                }
            }
    }
    for (; s < b; ++s) {
        const double x = o.x[s];
        if constexpr (DJ) {
            o.Jr[s] += o.d * x;
            acc.sv += x * o.DJr[s];
        }
        if constexpr (DK)
            for (int sp = 0; sp < NS; ++sp) {
                acc.st1[sp] += x * o.Dq[sp][s];
                o.Mp[sp][s] += x * o.cp[sp];
                if constexpr (PQ) {
                    o.Mq[sp][s] += x * cq[sp];
                    acc.st23[sp] += x * o.E[sp][s];
                }
            }
    }
}

// The element s = r of the block: no K[p][s] and no row-q update.
template <int NS, bool DJ, bool DK, bool PQ>
inline void diagonal_element(const block_rows& o, int r, block_sums& acc)
{
    const double x = o.x[r];
    if constexpr (DJ) {
        o.Jr[r] += o.d * x;
        acc.sv += x * o.DJr[r];
    }
    if constexpr (DK)
        for (int sp = 0; sp < NS; ++sp) {
            acc.st1[sp] += x * o.Dq[sp][r];
            if constexpr (PQ)
                acc.st23[sp] += x * o.E[sp][r];
        }
}

inline double run_dot(int a, int b, const double* x, const double* y)
{
    double t = 0.0;
#pragma omp simd reduction(+ : t)
    for (int s = a; s < b; ++s)
        t += x[s] * y[s];
    return t;
}

inline void run_axpy(int a, int b, const double* x, double c, double* y)
{
#pragma omp simd
    for (int s = a; s < b; ++s)
        y[s] += x[s] * c;
}

struct row_job {
    int p, q, nao;
    const double* row;
    double d;          // packed J density of pq
    const double* DJ;  // packed J density
    double* J;         // packed J accumulator
    spin_rows sp[2];
};

// The column block r < p over the runs that start at s <= r, each cut at
// s = r.
template <int NS, bool DJ, bool DK, bool PQ>
void row_block(const row_job& jb, int r, const column_run* runs, int nrun, double& v)
{
    const int p = jb.p, q = jb.q, nao = jb.nao;
    block_rows o;
    o.x = jb.row + tri(r);
    o.Jr = jb.J + tri(r);
    o.DJr = jb.DJ + tri(r);
    o.d = jb.d;
    double cq_lo[2] = {0.0, 0.0}, cq_hi[2] = {0.0, 0.0};
    for (int sp = 0; sp < 2; ++sp) {
        const spin_rows& s = jb.sp[sp < NS ? sp : 0];
        o.Dq[sp] = s.Dq;
        o.E[sp] = r <= q ? s.Dp : s.DTp;
        o.Mp[sp] = s.M + std::int64_t(p) * nao;
        o.Mq[sp] = s.M + std::int64_t(q) * nao;
        o.cp[sp] = sp < NS ? s.Dq[r] : 0.0;  // K[p][s] += x D[q][r]
        if (sp < NS) {
            cq_lo[sp] = s.Dp[r];   // K[q][s] += x D[p][r], s <= q
            cq_hi[sp] = s.DTp[r];  // K[s][q] += x D[r][p], s >= q, kept at M[q][s]
        }
    }
    block_sums acc;
    acc.v = _mm256_setzero_pd();
    for (int sp = 0; sp < 2; ++sp) {
        acc.t1[sp] = acc.t23[sp] = _mm256_setzero_pd();
        acc.st1[sp] = acc.st23[sp] = 0.0;
    }
    acc.sv = 0.0;
    for (int n = 0; n < nrun; ++n) {
        const int lo = runs[n].s0, hi = runs[n].s1 < r + 1 ? runs[n].s1 : r + 1;
        const int e = hi < r ? hi : r;  // s < r
        if (PQ && q < e && lo <= q) {
            // Row q of M takes D[p][r] up to s = q and D[r][p] from s = q on.
            fused_span<NS, DJ, DK, PQ>(o, lo, q + 1, cq_lo, acc);
            if constexpr (DK)
                for (int sp = 0; sp < NS; ++sp)
                    o.Mq[sp][q] += o.x[q] * cq_hi[sp];
            fused_span<NS, DJ, DK, PQ>(o, q + 1, e, cq_hi, acc);
        } else {
            fused_span<NS, DJ, DK, PQ>(o, lo, e, PQ && lo > q ? cq_hi : cq_lo, acc);
        }
        if (hi > r)
            diagonal_element<NS, DJ, DK, PQ>(o, r, acc);
    }
    if constexpr (DJ)
        v += lane_sum(acc.v) + acc.sv;
    if constexpr (DK)
        for (int sp = 0; sp < NS; ++sp) {
            const spin_rows& s = jb.sp[sp];
            const double t1 = lane_sum(acc.t1[sp]) + acc.st1[sp];
            const double t23 = lane_sum(acc.t23[sp]) + acc.st23[sp];
            s.M[std::int64_t(p) * nao + r] += t1;  // K[p][r]
            if constexpr (PQ) {
                if (r < q) {
                    s.M[std::int64_t(q) * nao + r] += t23;  // K[q][r]
                } else if (r > q) {
                    s.M[std::int64_t(r) * nao + q] += t23;  // K[r][q]
                } else {
                    // r = q: K[q][r] and K[r][q] are the same element.
                    double t = t23;
                    for (int n = 0; n < nrun; ++n)
                        t += run_dot(runs[n].s0, runs[n].s1 < r + 1 ? runs[n].s1 : r + 1, o.x,
                                     s.DTp);
                    s.M[std::int64_t(q) * nao + q] += t;
                }
            }
        }
}

// The last column block r = p over the runs that start at s <= q, each cut
// at s = q; the diagonal
// integral (pq|pq) serves its pair once. The caller adds v to J[pq].
template <int NS, bool DJ, bool DK, bool PQ>
void row_diagonal_block(const row_job& jb, const column_run* runs, int nrun, double& v)
{
    const int p = jb.p, q = jb.q, nao = jb.nao;
    const double* x = jb.row + tri(p);
    if constexpr (DJ) {
        double* Jp = jb.J + tri(p);
        const double* DJp = jb.DJ + tri(p);
        double diag = 0.0;
        for (int n = 0; n < nrun; ++n) {
            const int lo = runs[n].s0, hi = runs[n].s1 < q + 1 ? runs[n].s1 : q + 1;
            const int e = hi < q ? hi : q;
            run_axpy(lo, e, x, jb.d, Jp);
            v += run_dot(lo, e, x, DJp);
            if (hi > q)
                diag = x[q];
        }
        v += jb.d * diag;
    }
    if constexpr (DK)
        for (int sp = 0; sp < NS; ++sp) {
            const spin_rows& s = jb.sp[sp];
            double* Mp = s.M + std::int64_t(p) * nao;
            double* Mq = s.M + std::int64_t(q) * nao;
            const double cpp = s.Dq[p], cqp = s.Dp[p];
            double tpp = 0.0, tpq = 0.0;
            for (int n = 0; n < nrun; ++n) {
                const int lo = runs[n].s0, hi = runs[n].s1 < q + 1 ? runs[n].s1 : q + 1;
                const int below = hi < q ? hi : q;  // s < q
                tpp += run_dot(lo, hi, x, s.Dq);     // K[p][p] += x D[q][s], s <= q
                tpp += run_dot(lo, below, x, s.DTq); // K[p][p] += x D[s][q], s < q
                run_axpy(lo, hi < p ? hi : p, x, cpp, Mp);  // K[p][s] += x D[q][p], s < p
                if constexpr (PQ) {
                    run_axpy(lo, hi, x, cqp, Mq);       // K[q][s] += x D[p][p], s <= q
                    tpq += run_dot(lo, below, x, s.DTp);  // K[p][q] += x D[s][p], s < q
                }
            }
            Mp[p] += tpp;
            if constexpr (PQ)
                Mp[q] += tpq;
        }
}

template <int NS, bool DJ, bool DK, bool PQ>
void contract_row(const row_job& jb, const row_lists& sh)
{
    const int p = jb.p, q = jb.q;
    double v = 0.0;
    const int i = sh.shell_of[p], j = sh.shell_of[q];
    const std::int64_t k0 = sh.kbase[i] + std::int64_t(j) * (i + 1);
    for (int k = 0; k <= i; ++k) {
        // Column runs of the blocks (ij|kl) kept for this k.
        column_run whole{0, sh.ao_loc[k + 1]};
        const column_run* runs = &whole;
        int nrun = 1;
        if (sh.run_begin) {
            const std::int64_t b = sh.run_begin[k0 + k];
            runs = sh.runs + b;
            nrun = int(sh.run_begin[k0 + k + 1] - b);
            if (nrun == 0)
                continue;
        }
        const int r0 = sh.ao_loc[k], r1 = sh.ao_loc[k + 1];
        const int rend = r1 < p ? r1 : p;
        int n = 0;  // runs that start at s <= r
        for (int r = r0; r < rend; ++r) {
            while (n < nrun && runs[n].s0 <= r)
                ++n;
            if (n > 0)
                row_block<NS, DJ, DK, PQ>(jb, r, runs, n, v);
        }
        if (r1 > p) {
            int m = 0;
            while (m < nrun && runs[m].s0 <= q)
                ++m;
            row_diagonal_block<NS, DJ, DK, PQ>(jb, runs, m, v);
        }
    }
    if constexpr (DJ)
        jb.J[tri(p) + q] += v;
}

using row_fn = void (*)(const row_job&, const row_lists&);

template <int NS, bool DJ, bool DK>
constexpr row_fn row_kernel(bool pq_differ)
{
    return pq_differ ? contract_row<NS, DJ, DK, true> : contract_row<NS, DJ, DK, false>;
}

row_fn pick_row_kernel(int nspin, bool do_j, bool do_k, bool pq_differ)
{
    if (nspin == 2) {
        if (do_j)
            return do_k ? row_kernel<2, true, true>(pq_differ) : row_kernel<2, true, false>(pq_differ);
        return row_kernel<2, false, true>(pq_differ);
    }
    if (do_j)
        return do_k ? row_kernel<1, true, true>(pq_differ) : row_kernel<1, true, false>(pq_differ);
    return row_kernel<1, false, true>(pq_differ);
}

// Kept column blocks of the rows of shell pair (i, j): mask[tri(k) + l] for
// l <= k <= i is 1 unless eri_screen with the density maxima skips the
// quartet {i, j, k, l} (the direct build's bound); count[k] receives the
// number of column runs (kept blocks of consecutive l) for each k.
void fill_block_mask(const contract_shared& sh, int i, int j, unsigned char* mask,
                     std::int64_t* count)
{
    const int nshell = sh.nshell;
    for (int k = 0; k <= i; ++k) {
        int runs = 0;
        bool open = false;
        for (int l = 0; l <= k; ++l) {
            const int quartet[4] = {i, j, k, l};
            const bool keep = !eri_screen(nshell, sh.Q, sh.Dm, quartet);
            mask[tri(k) + l] = keep;
            runs += keep && !open;
            open = keep;
        }
        count[k] = runs;
    }
}

// The column runs of the rows of shell pair (i, j), for every k, from the
// mask, at the places that the counts gave.
void fill_block_runs(const contract_shared& sh, int i, int j, const unsigned char* mask,
                     const std::int64_t* begin, column_run* runs)
{
    for (int k = 0; k <= i; ++k) {
        column_run* out = runs + begin[k];
        int n = 0;
        for (int l = 0; l <= k; ++l) {
            if (!mask[tri(k) + l])
                continue;
            const int s0 = sh.ao_loc[l], s1 = sh.ao_loc[l + 1];
            if (n > 0 && out[n - 1].s1 == s0)
                out[n - 1].s1 = s1;
            else
                out[n++] = {s0, s1};
        }
    }
}

void vjk_incore_contract_omp(const contract_shared& sh)
{
    const int nao = sh.nao;
    const std::int64_t ntri = tri(nao);
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const bool do_k = sh.do_k && (sh.nspin == 1 || sh.nspin == 2);
    const int nspin = sh.nspin;
    const double_buffer J_buffer(sh.do_j ? ntri : 0, true),
        M_buffer(do_k ? nspin * n2 : 0, true);
    double* J = J_buffer.get();
    double* M = M_buffer.get();

    if (sh.blocks) {
        // The kept blocks of every row shell pair, as column runs per k.
        block_lists& bl = *sh.blocks;
        const std::int64_t* kbase = bl.kbase.data();
#pragma omp for schedule(dynamic, 1)
        for (int i = sh.nshell - 1; i >= 0; --i)
            for (int j = 0; j <= i; ++j)
                fill_block_mask(sh, i, j, bl.mask.data() + bl.mask_start[i] + std::int64_t(j) * tri(i + 1),
                                bl.run_begin.data() + kbase[i] + std::int64_t(j) * (i + 1) + 1);
#pragma omp single
        {
            for (std::size_t x = 1; x < bl.run_begin.size(); ++x)
                bl.run_begin[x] += bl.run_begin[x - 1];
            bl.runs.resize(std::size_t(bl.run_begin.back()));
        }
#pragma omp for schedule(dynamic, 1)
        for (int i = sh.nshell - 1; i >= 0; --i)
            for (int j = 0; j <= i; ++j)
                fill_block_runs(sh, i, j, bl.mask.data() + bl.mask_start[i] + std::int64_t(j) * tri(i + 1),
                                bl.run_begin.data() + kbase[i] + std::int64_t(j) * (i + 1),
                                bl.runs.data());
    }
    const row_lists rl{sh.ao_loc, sh.shell_of, sh.kbase,
                       sh.blocks ? sh.blocks->run_begin.data() : nullptr,
                       sh.blocks ? sh.blocks->runs.data() : nullptr};

    // Every row of the map is this node's: no node stride here. The longest
    // rows (largest pq) come first so that the short ones fill the end.
    if (sh.do_j || do_k) {
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t t = 0; t < n2; ++t) {
            const std::int64_t g = n2 - 1 - t;
            const std::int64_t off = sh.map[g];
            if (off < 0)
                continue;
            row_job jb;
            jb.p = int(g / nao);
            jb.q = int(g % nao);
            jb.nao = nao;
            jb.row = sh.tensor + off;
            jb.d = sh.do_j ? sh.Dp[tri(jb.p) + jb.q] : 0.0;
            jb.DJ = sh.Dp;
            jb.J = J;
            for (int sp = 0; sp < 2; ++sp) {
                const int s = sp < nspin ? sp : 0;
                const double* Dk = sh.Dk + s * n2;
                const double* DkT = sh.DkT + s * n2;
                jb.sp[sp] = {Dk + std::int64_t(jb.q) * nao, Dk + std::int64_t(jb.p) * nao,
                             DkT + std::int64_t(jb.q) * nao, DkT + std::int64_t(jb.p) * nao,
                             M + s * n2};
            }
            pick_row_kernel(nspin, sh.do_j, do_k, jb.p != jb.q)(jb, rl);
        }
    }

    // K[a][c] (a >= c) is the sum of M[a][c] and M[c][a].
#pragma omp critical
    for (int sp = 0; sp < nspin; ++sp) {
        double* dst = sh.packed + sp * ntri;
        const double* m = M + sp * n2;
        for (std::int64_t a = 0; a < nao; ++a) {
            double* da = dst + tri(a);
            const double* ja = J + tri(a);
            for (std::int64_t c = 0; c <= a; ++c) {
                double x = 0.0;
                if (sh.do_j)
                    x += ja[c];
                if (do_k)
                    x += c < a ? m[a * nao + c] + m[c * nao + a] : m[a * nao + a];
                da[c] += x;
            }
        }
    }
}

}  // namespace

std::int64_t vjk_pair_map(int nshell, const int* ao_loc, std::int64_t* map)
{
    const std::int64_t nao = nshell > 0 ? ao_loc[nshell] : 0;
    for (std::int64_t x = 0; x < nao * nao; ++x)
        map[x] = -1;
    const int rank = node_rank(), count = node_count();
    const std::int64_t npair = std::int64_t(nshell) * nshell;
    std::int64_t offset = 0;
    for (std::int64_t ij = rank; ij < npair; ij += count) {
        const int i = int(ij / nshell), j = int(ij % nshell);
        if (i < j)
            continue;
        for (int p = ao_loc[i]; p < ao_loc[i + 1]; ++p)
            for (int q = ao_loc[j]; q < ao_loc[j + 1] && q <= p; ++q) {
                map[p * nao + q] = offset;
                offset += tri(p) + q + 1;
            }
    }
    return offset;
}

void vjk_fill_incore(int natm, int nshell, const int* shells, const int* ao_loc,
                     const double* coords, const double* values, double omega, const double* Q,
                     double* tensor, const std::int64_t* map)
{
    fill_shared sh{natm,  nshell, shells, ao_loc, coords, values,       omega,
                   Q,     tensor, map,    vjk_work_size(1, nshell, shells),
                   node_rank(), node_count()};
    // Threads write disjoint rows: no lock; the loop's closing barrier
    // precedes the end of the region. No node sum: each node keeps its rows.
#pragma omp parallel
    vjk_fill_incore_omp(sh);
}

void vjk_incore_contract(int nset, int nspin, int nao, const double* tensor,
                         const std::int64_t* map, const double* densities, double wJ, double wK,
                         double* result)
{
    vjk_incore_contract_screened(nset, nspin, nao, tensor, map, densities, wJ, wK, result, 0,
                                 nullptr, nullptr);
}

void vjk_incore_contract_screened(int nset, int nspin, int nao, const double* tensor,
                                  const std::int64_t* map, const double* densities, double wJ,
                                  double wK, double* result, int nshell, const int* ao_loc,
                                  const double* Q)
{
    const std::int64_t ntri = tri(nao);
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const bool do_j = std::fabs(wJ) > 1e-12;
    const bool do_k = std::fabs(wK) > 1e-12;
    const bool screened = Q != nullptr && nshell > 0;
    // Without screening every function is a block of its own.
    std::vector<int> one_each;
    if (!screened) {
        nshell = nao;
        one_each.resize(std::size_t(nao) + 1);
        for (int p = 0; p <= nao; ++p)
            one_each[p] = p;
        ao_loc = one_each.data();
    }
    std::vector<int> shell_of(std::size_t(nao) + 1);
    for (int s = 0; s < nshell; ++s)
        for (int p = ao_loc[s]; p < ao_loc[s + 1]; ++p)
            shell_of[p] = s;
    // Shell i has i + 1 row pairs, each with tri(i + 1) column blocks and
    // i + 1 lists of column runs.
    block_lists bl;
    bl.kbase.assign(std::size_t(nshell) + 1, 0);
    for (int i = 0; i < nshell; ++i)
        bl.kbase[i + 1] = bl.kbase[i] + std::int64_t(i + 1) * (i + 1);
    if (screened) {
        bl.mask_start.assign(std::size_t(nshell) + 1, 0);
        for (int i = 0; i < nshell; ++i)
            bl.mask_start[i + 1] = bl.mask_start[i] + std::int64_t(i + 1) * tri(i + 1);
        bl.mask.resize(std::size_t(bl.mask_start[nshell]));
    }
    const double_buffer Dp_buffer(ntri, false), Dk_buffer(nspin * n2, false),
        DkT_buffer(nspin * n2, false), packed_buffer(nspin * ntri, false),
        Dm_buffer(screened ? std::int64_t(nshell) * nshell : 0, false);
    double* Dp = Dp_buffer.get();
    double* Dk = Dk_buffer.get();
    double* DkT = DkT_buffer.get();
    double* packed = packed_buffer.get();
    double* Dm = Dm_buffer.get();

    for (int set = 0; set < nset; ++set) {
        const double* D = densities + std::int64_t(set) * nspin * n2;
        double* R = result + std::int64_t(set) * nspin * n2;
        std::memset(packed, 0, sizeof(double) * std::size_t(nspin * ntri));
        if (screened) {
            shell_pair_dm_max(nspin, nshell, ao_loc, D, Dm);
            bl.run_begin.assign(std::size_t(bl.kbase[nshell]) + 1, 0);
        }
        if (do_j)
            for (int p = 0; p < nao; ++p) {
                for (int q = 0; q < p; ++q) {
                    double d = 0.0;
                    for (int sp = 0; sp < nspin; ++sp)
                        d += D[sp * n2 + p * nao + q] + D[sp * n2 + q * nao + p];
                    Dp[tri(p) + q] = wJ * d;
                }
                double d = 0.0;
                for (int sp = 0; sp < nspin; ++sp)
                    d += D[sp * n2 + p * nao + p];
                Dp[tri(p) + p] = wJ * d;
            }
        if (do_k)
            for (int sp = 0; sp < nspin; ++sp)
                for (int p = 0; p < nao; ++p)
                    for (int q = 0; q < nao; ++q) {
                        const double d = wK * D[sp * n2 + p * nao + q];
                        Dk[sp * n2 + p * nao + q] = d;
                        DkT[sp * n2 + q * nao + p] = d;
                    }
        const contract_shared sh{nspin,
                                 nao,
                                 nshell,
                                 ao_loc,
                                 shell_of.data(),
                                 screened ? Q : nullptr,
                                 screened ? Dm : nullptr,
                                 bl.kbase.data(),
                                 tensor,
                                 map,
                                 Dp,
                                 Dk,
                                 DkT,
                                 do_j,
                                 do_k,
                                 screened ? &bl : nullptr,
                                 packed};
#pragma omp parallel
        vjk_incore_contract_omp(sh);
        node_sum(packed, long(nspin * ntri));
        for (int sp = 0; sp < nspin; ++sp) {
            const double* pk = packed + sp * ntri;
            double* r = R + sp * n2;
            for (int p = 0; p < nao; ++p) {
                for (int q = 0; q < p; ++q) {
                    r[p * nao + q] += pk[tri(p) + q];
                    r[q * nao + p] += pk[tri(p) + q];
                }
                r[p * nao + p] += pk[tri(p) + p];
            }
        }
    }
}
