// In-core tensor: the fill of this node's rows and their contraction with
// density matrices.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <immintrin.h>
#include <omp.h>

#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/error.h"
#include "io/node.h"
#include "io/thread_memory.h"
#include "io/thread_sum.h"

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
    int nshell;
    const int* ao_loc;
    const int* shell_of;
    const std::int64_t* kbase;
    const std::int64_t* run_begin;
    const column_run* runs;
};

// f(k, runs, nrun) for every column shell k <= i that the rows of shell pair
// (i, j) keep a block of: runs are the column runs of the blocks (ij|kl)
// kept, from list kbase[i] + j (i + 1) + k; without block screening the one
// run from 0 to the end of shell k.
template <class F>
inline void for_kept_column_shells(const row_lists& sh, int i, int j, F&& f)
{
    const std::int64_t x0 = sh.kbase[i] + std::int64_t(j) * (i + 1);
    for (int k = 0; k <= i; ++k) {
        if (!sh.run_begin) {
            const column_run whole{0, sh.ao_loc[k + 1]};
            f(k, &whole, 1);
            continue;
        }
        const std::int64_t b = sh.run_begin[x0 + k];
        const int nrun = int(sh.run_begin[x0 + k + 1] - b);
        if (nrun > 0)
            f(k, sh.runs + b, nrun);
    }
}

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
    const std::int64_t* rows;        // the stored rows pq of the map, longest first
    const std::size_t* group_first;  // the groups' first rows, and the count behind
    ordered_group_sum* sum;          // adds the groups' triangles into packed in order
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
    for_kept_column_shells(sh, sh.shell_of[p], sh.shell_of[q], [&](int k, const column_run* runs,
                                                                  int nrun) {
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
    });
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

// The kept blocks of every row shell pair, as column runs per k, into
// sh.blocks: a work-shared loop of the enclosing parallel region.
void fill_block_lists(const contract_shared& sh)
{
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
        // One list for the whole team: its size does not follow -P.
        const allocation_threads shared(1);
        bl.runs.resize(std::size_t(bl.run_begin.back()));
    }
#pragma omp for schedule(dynamic, 1)
    for (int i = sh.nshell - 1; i >= 0; --i)
        for (int j = 0; j <= i; ++j)
            fill_block_runs(sh, i, j, bl.mask.data() + bl.mask_start[i] + std::int64_t(j) * tri(i + 1),
                            bl.run_begin.data() + kbase[i] + std::int64_t(j) * (i + 1),
                            bl.runs.data());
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

    if (sh.blocks)
        fill_block_lists(sh);
    const row_lists rl{sh.nshell, sh.ao_loc, sh.shell_of, sh.kbase,
                       sh.blocks ? sh.blocks->run_begin.data() : nullptr,
                       sh.blocks ? sh.blocks->runs.data() : nullptr};

    // Every row of the map is this node's: no node stride here. The rows,
    // longest first, fall into contiguous groups, which the threads take as
    // they come free; each group is summed into a triangle of its own and
    // the groups are added in group order, so that the result does not
    // depend on which thread took which group: the same bits on every run.
    sh.sum->run([&](int group, double* mine) {
        if (sh.do_j)
            std::fill(J, J + ntri, 0.0);
        if (do_k)
            std::fill(M, M + nspin * n2, 0.0);
        if (sh.do_j || do_k)
            for (std::size_t t = sh.group_first[group]; t < sh.group_first[group + 1]; ++t) {
                const std::int64_t g = sh.rows[t];
                const std::int64_t off = sh.map[g];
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
        // K[a][c] (a >= c) is the sum of M[a][c] and M[c][a].
        for (int sp = 0; sp < nspin; ++sp) {
            double* dst = mine + sp * ntri;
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
                    da[c] = x;
                }
            }
        }
    });
}

// Several density sets in one pass over the tensor. The densities are laid
// out with the sets innermost (lanes), so that every stored integral x =
// (pq|rs) updates all sets of a pass with one short vector operation each:
// the contraction is a product of the tensor with the matrix of density
// sets, the tensor streamed once per pass of up to eight sets instead of
// once per set. J lanes are the sets, K lanes the (set, spin) pairs; the
// lane counts WJ and WK are 4 or 8, fixed at compile time so that the
// reductions and the operands shared by a column block stay in registers.
// Unused lanes hold zero densities.
template <int W>
inline void lanes_axpy(double x, const double* __restrict a, double* __restrict y)
{
#pragma omp simd
    for (int m = 0; m < W; ++m)
        y[m] += x * a[m];
}

template <int W>
inline void lanes_add(const double* __restrict a, double* __restrict y)
{
#pragma omp simd
    for (int m = 0; m < W; ++m)
        y[m] += a[m];
}

struct sets_shared {
    int nao;
    const row_lists* rl;
    const double* tensor;
    const std::int64_t* map;
    const double* DJ;  // ntri x WJ: packed, pair-folded J densities times wJ
    const double* DK;  // nao x nao x WK: wK D, element [b][d] at (b nao + d) WK
    double* packed_j;  // ntri x WJ, shared
    double* packed_k;  // ntri x WK, shared: K[a][c] for a >= c
    double** lanes_j;  // every thread's J lanes
    double** lanes_k;  // every thread's K lanes
};

// The operands of one row pq and the thread's accumulators.
struct sets_row {
    int p, q, nao;
    const double* x;  // the stored row
    const double* DJ;
    const double* DK;
    double* J;  // ntri x WJ
    double* K;  // ntri x WK; nao x nao x WK for symmetric densities
};

template <int WK>
inline const double* dk(const sets_row& o, int b, int d)
{
    return o.DK + (std::int64_t(b) * o.nao + d) * WK;
}

// The K lanes of element (a, c). For general densities K is the packed
// lower triangle, a >= c. For symmetric densities K is symmetric and is
// accumulated in a full square M, where a term of K[a][c] may land at
// M[a][c] or at M[c][a] (the merge adds the two): every row of K then takes
// its updates as one contiguous row.
template <int WK, bool SYM>
inline double* kacc(const sets_row& o, int a, int c)
{
    return o.K + (SYM ? std::int64_t(a) * o.nao + c : tri(a) + c) * WK;
}

// Any element rs <= pq: J (with vj the J[pq] reduction), and K from every
// distinct index tuple (a b|c d) among the integral's eight equivalents with
// a >= c.
template <int WJ, int WK, bool DJ, bool DK, bool SYM>
void sets_element_general(const sets_row& o, int r, int s, double x, double* vj)
{
    const int p = o.p, q = o.q;
    if constexpr (DJ) {
        const double* dpq = o.DJ + (tri(p) + q) * WJ;
        if (r == p && s == q) {
            lanes_axpy<WJ>(x, dpq, vj);
        } else {
            lanes_axpy<WJ>(x, dpq, o.J + (tri(r) + s) * WJ);
            lanes_axpy<WJ>(x, o.DJ + (tri(r) + s) * WJ, vj);
        }
    }
    if constexpr (DK) {
        const int t[8][4] = {{p, q, r, s}, {q, p, r, s}, {p, q, s, r}, {q, p, s, r},
                             {r, s, p, q}, {s, r, p, q}, {r, s, q, p}, {s, r, q, p}};
        for (int a = 0; a < 8; ++a) {
            if (t[a][0] < t[a][2])
                continue;
            bool seen = false;
            for (int b = 0; b < a && !seen; ++b)
                seen = t[b][0] == t[a][0] && t[b][1] == t[a][1] && t[b][2] == t[a][2] &&
                       t[b][3] == t[a][3];
            if (!seen)
                lanes_axpy<WK>(x, dk<WK>(o, t[a][1], t[a][3]), kacc<WK, SYM>(o, t[a][0], t[a][2]));
        }
    }
}

// Row pq (p > q) over the column block r (r < p, r != q): the elements s < r
// have eight distinct equivalents, four of them with a >= c:
//   K[p][r] += x D[q][s]  (reduced in t1),   K[p][s] += x D[q][r],
//   K[q][r] += x D[p][s] for q > r, else K[r][q] += x D[s][p]  (t2),
//   K[q][s] += x D[p][r] for q > s, else K[s][q] += x D[r][p];
// at s = q the last line is both terms, on K[q][q]. The element s = r has
// four: the t1 and t2 terms alone. For symmetric densities D[s][p] = D[p][s]
// and D[r][p] = D[p][r], and every term of K[.][q] lands on row q of M.
template <int WJ, int WK, bool DJ, bool DK, bool SYM>
void sets_block(const sets_row& o, int r, const column_run* runs, int nrun, double* vj_out)
{
    const int p = o.p, q = o.q, nao = o.nao;
    const double* xr = o.x + tri(r);
    double* Jr = o.J + tri(r) * WJ;
    const double* DJr = o.DJ + tri(r) * WJ;
    double dpq[WJ], vj[WJ], cqr[WK], cpr[WK], crp[WK], t1[WK], t2[WK];
    for (int m = 0; m < WJ; ++m) {
        dpq[m] = DJ ? o.DJ[(tri(p) + q) * WJ + m] : 0.0;
        vj[m] = 0.0;
    }
    for (int m = 0; m < WK; ++m) {
        cqr[m] = DK ? dk<WK>(o, q, r)[m] : 0.0;
        cpr[m] = DK ? dk<WK>(o, p, r)[m] : 0.0;
        crp[m] = DK ? dk<WK>(o, r, p)[m] : 0.0;
        t1[m] = t2[m] = 0.0;
    }
    const double* Dq = o.DK + std::int64_t(q) * nao * WK;  // D[q][s] at s WK
    const double* Dp = o.DK + std::int64_t(p) * nao * WK;  // D[p][s]
    const double* DTp = o.DK + std::int64_t(p) * WK;       // D[s][p] at s nao WK
    double* Kp = kacc<WK, SYM>(o, p, 0);
    double* Kq = kacc<WK, SYM>(o, q, 0);  // K[q][s], s < q; every s when SYM
    double* KTq = o.K + std::int64_t(q) * WK;  // K[s][q] at tri(s) WK, s > q
    for (int n = 0; n < nrun; ++n) {
        const int lo = runs[n].s0, hi = runs[n].s1 < r + 1 ? runs[n].s1 : r + 1;
        for (int s = lo; s < hi; ++s) {
            const double x = xr[s];
            if constexpr (DJ) {
                lanes_axpy<WJ>(x, dpq, Jr + std::int64_t(s) * WJ);
                lanes_axpy<WJ>(x, DJr + std::int64_t(s) * WJ, vj);
            }
            if constexpr (DK && SYM) {
                lanes_axpy<WK>(x, Dq + std::int64_t(s) * WK, t1);
                lanes_axpy<WK>(x, Dp + std::int64_t(s) * WK, t2);
                if (s == r)
                    continue;
                lanes_axpy<WK>(x, cqr, Kp + std::int64_t(s) * WK);
                lanes_axpy<WK>(x, cpr, Kq + std::int64_t(s) * WK);
                if (s == q)
                    lanes_axpy<WK>(x, cpr, Kq + std::int64_t(s) * WK);
            } else if constexpr (DK) {
                lanes_axpy<WK>(x, Dq + std::int64_t(s) * WK, t1);
                lanes_axpy<WK>(x, q > r ? Dp + std::int64_t(s) * WK : DTp + std::int64_t(s) * nao * WK,
                               t2);
                if (s == r)
                    continue;
                lanes_axpy<WK>(x, cqr, Kp + std::int64_t(s) * WK);
                if (q > s)
                    lanes_axpy<WK>(x, cpr, Kq + std::int64_t(s) * WK);
                else
                    lanes_axpy<WK>(x, crp, KTq + tri(s) * WK);
                if (s == q)
                    lanes_axpy<WK>(x, cpr, KTq + tri(s) * WK);
            }
        }
    }
    if constexpr (DJ)
        lanes_add<WJ>(vj, vj_out);
    if constexpr (DK) {
        lanes_add<WK>(t1, kacc<WK, SYM>(o, p, r));
        lanes_add<WK>(t2, q > r || SYM ? kacc<WK, SYM>(o, q, r) : kacc<WK, SYM>(o, r, q));
    }
}

// The stored rows pq of shell pair (i, j) over the kept column runs, the
// column shell k outermost: the runs are those of the pair, and the J rows r
// of shell k (WJ lanes each) stay in cache while every row of the pair
// passes over them, instead of the whole J triangle being streamed once per
// row. The blocks r < p, r != q of a row p > q take the common path, every
// other element the general one. vj holds WJ lanes per row of the pair.
template <int WJ, int WK, bool DJ, bool DK, bool SYM>
void sets_pair_contract(sets_row o, const row_lists& sh, const double* tensor,
                        const std::int64_t* map, int i, int j, double* vj)
{
    const int nao = o.nao;
    const int p0 = sh.ao_loc[i], p1 = sh.ao_loc[i + 1], q0 = sh.ao_loc[j], q1 = sh.ao_loc[j + 1];
    const int nq = q1 - q0;
    for (int e = 0; e < (p1 - p0) * nq * WJ; ++e)
        vj[e] = 0.0;
    for_kept_column_shells(sh, i, j, [&](int k, const column_run* runs, int nrun) {
        for (int p = p0; p < p1; ++p) {
            const int r0 = sh.ao_loc[k], r1 = sh.ao_loc[k + 1] < p + 1 ? sh.ao_loc[k + 1] : p + 1;
            for (int q = q0; q < q1 && q <= p; ++q) {
                o.p = p;
                o.q = q;
                o.x = tensor + map[std::int64_t(p) * nao + q];
                double* v = vj + ((p - p0) * nq + (q - q0)) * WJ;
                for (int r = r0; r < r1; ++r) {
                    if (p != q && r != q && r != p) {
                        sets_block<WJ, WK, DJ, DK, SYM>(o, r, runs, nrun, v);
                        continue;
                    }
                    const int smax = r < p ? r : q;  // s <= r, and s <= q on r = p
                    const double* xr = o.x + tri(r);
                    for (int n = 0; n < nrun; ++n) {
                        const int hi = runs[n].s1 < smax + 1 ? runs[n].s1 : smax + 1;
                        for (int s = runs[n].s0; s < hi; ++s)
                            sets_element_general<WJ, WK, DJ, DK, SYM>(o, r, s, xr[s], v);
                    }
                }
            }
        }
    });
    if constexpr (DJ)
        for (int p = p0; p < p1; ++p)
            for (int q = q0; q < q1 && q <= p; ++q)
                lanes_add<WJ>(vj + ((p - p0) * nq + (q - q0)) * WJ, o.J + (tri(p) + q) * WJ);
}

// out[e] = the sum over the nthread tables of element e, e < n; called by
// every thread of the region, each summing its share of the elements.
inline void sum_thread_lanes(double* const* tables, int nthread, std::int64_t n, double* out)
{
#pragma omp for schedule(static)
    for (std::int64_t e = 0; e < n; ++e) {
        double x = 0.0;
        for (int t = 0; t < nthread; ++t)
            x += tables[t][e];
        out[e] = x;
    }
}

// Every thread contracts whole shell pairs into its own J and K lanes, whose
// addresses it leaves in the shared tables; after the loop the threads sum
// the tables element-wise into the shared result, each over its own share
// of the elements, so that the merge runs in parallel rather than one thread
// at a time. For symmetric densities the merge also folds each thread's
// square M into the lower triangle: K[a][c] = M[a][c] + M[c][a] for a > c.
template <int WJ, int WK, bool DJ, bool DK, bool SYM>
void vjk_incore_sets_omp(const sets_shared& sh)
{
    const int nao = sh.nao;
    const row_lists& rl = *sh.rl;
    const int nshell = rl.nshell;
    const std::int64_t ntri = tri(nao), n2 = std::int64_t(nao) * nao;
    const double_buffer J_buffer(DJ ? ntri * WJ : 0, true),
        K_buffer(DK ? (SYM ? n2 : ntri) * WK : 0, true);
    int maxn = 0;
    for (int x = 0; x < nshell; ++x)
        maxn = rl.ao_loc[x + 1] - rl.ao_loc[x] > maxn ? rl.ao_loc[x + 1] - rl.ao_loc[x] : maxn;
    const double_buffer vj_buffer(std::int64_t(maxn) * maxn * WJ, false);
    sets_row o;
    o.nao = nao;
    o.DJ = sh.DJ;
    o.DK = sh.DK;
    o.J = J_buffer.get();
    o.K = K_buffer.get();
    const int tid = omp_get_thread_num(), nthread = omp_get_num_threads();
    sh.lanes_j[tid] = o.J;
    sh.lanes_k[tid] = o.K;
    const node_pairs_descending pairs{std::int64_t(nshell) * nshell, 0, 1};
    const std::int64_t npairs = pairs.size();
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t t = 0; t < npairs; ++t) {
        const std::int64_t ij = pairs[t];
        const int i = int(ij / nshell), j = int(ij % nshell);
        if (i < j || sh.map[std::int64_t(rl.ao_loc[i]) * nao + rl.ao_loc[j]] < 0)
            continue;
        sets_pair_contract<WJ, WK, DJ, DK, SYM>(o, rl, sh.tensor, sh.map, i, j, vj_buffer.get());
    }
    // The loop's closing barrier has every thread's lanes complete.
    if constexpr (DJ)
        sum_thread_lanes(sh.lanes_j, nthread, ntri * WJ, sh.packed_j);
    if constexpr (DK && SYM) {
#pragma omp for schedule(static, 8)
        for (int a = 0; a < nao; ++a)
            for (int c = 0; c <= a; ++c) {
                double x[WK] = {};
                for (int t = 0; t < nthread; ++t) {
                    lanes_add<WK>(sh.lanes_k[t] + (std::int64_t(a) * nao + c) * WK, x);
                    if (c < a)
                        lanes_add<WK>(sh.lanes_k[t] + (std::int64_t(c) * nao + a) * WK, x);
                }
                for (int m = 0; m < WK; ++m)
                    sh.packed_k[(tri(a) + c) * WK + m] = x[m];
            }
    } else if constexpr (DK) {
        sum_thread_lanes(sh.lanes_k, nthread, ntri * WK, sh.packed_k);
    }
}

using sets_fn = void (*)(const sets_shared&);

template <int WJ, int WK, bool SYM>
sets_fn pick_sets_kernel(bool do_j, bool do_k)
{
    if (do_j)
        return do_k ? vjk_incore_sets_omp<WJ, WK, true, true, SYM>
                    : vjk_incore_sets_omp<WJ, WK, true, false, SYM>;
    return vjk_incore_sets_omp<WJ, WK, false, true, SYM>;
}

template <int WJ, int WK>
sets_fn pick_sets_kernel(bool do_j, bool do_k, bool sym)
{
    return sym ? pick_sets_kernel<WJ, WK, true>(do_j, do_k)
               : pick_sets_kernel<WJ, WK, false>(do_j, do_k);
}

// Lane counts of a pass of nch sets with nspin spins: 8 K lanes where the
// sets fill more than four, else 4.
sets_fn pick_sets_kernel(int nch, int nspin, bool do_j, bool do_k, bool sym, int& wj, int& wk)
{
    wj = nch > 4 ? 8 : 4;
    wk = nch * nspin > 4 ? 8 : 4;
    if (wj == 8)
        return pick_sets_kernel<8, 8>(do_j, do_k, sym);
    return wk == 8 ? pick_sets_kernel<4, 8>(do_j, do_k, sym)
                   : pick_sets_kernel<4, 4>(do_j, do_k, sym);
}

// Whether every one of the n nao x nao matrices equals its transpose
// exactly, as the densities of SCF and response builds do.
bool all_symmetric(std::int64_t n, int nao, const double* D)
{
    for (std::int64_t m = 0; m < n; ++m, D += std::int64_t(nao) * nao)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q < p; ++q)
                if (D[std::int64_t(p) * nao + q] != D[std::int64_t(q) * nao + p])
                    return false;
    return true;
}

// vjk_incore_contract_screened for several sets: passes of up to eight K
// lanes over the tensor, each contracting its sets at once.
void incore_contract_sets(int nset, int nspin, int nao, const double* tensor,
                          const std::int64_t* map, const double* densities, double wJ, double wK,
                          double* result, bool do_j, bool do_k, const row_lists& rl)
{
    const std::int64_t ntri = tri(nao), n2 = std::int64_t(nao) * nao;
    const int per_pass = 8 / nspin;
    constexpr int wmax = 8;
    const double_buffer DJ_buffer(do_j ? ntri * wmax : 0, false),
        DK_buffer(do_k ? n2 * wmax : 0, false), pj_buffer(do_j ? ntri * wmax : 0, false),
        pk_buffer(do_k ? ntri * wmax : 0, false);
    double* DJ = DJ_buffer.get();
    double* DK = DK_buffer.get();
    double* packed_j = pj_buffer.get();
    double* packed_k = pk_buffer.get();
    const auto nthread = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<double*> lanes_j, lanes_k;
    {
        // A lane pointer a thread.
        const allocation_threads lanes(static_cast<int>(nthread));
        lanes_j.resize(nthread);
        lanes_k.resize(nthread);
    }
    const bool sym = do_k && all_symmetric(std::int64_t(nset) * nspin, nao, densities);
    for (int set0 = 0; set0 < nset; set0 += per_pass) {
        const int nch = nset - set0 < per_pass ? nset - set0 : per_pass;
        int wj = 0, wk = 0;
        const sets_fn kernel = pick_sets_kernel(nch, nspin, do_j, do_k, sym, wj, wk);
        const double* D0 = densities + std::int64_t(set0) * nspin * n2;
        double* R0 = result + std::int64_t(set0) * nspin * n2;
        const sets_shared sh{nao, &rl, tensor, map, DJ, DK, packed_j, packed_k,
                             lanes_j.data(), lanes_k.data()};
#pragma omp parallel
        {
            // Lane-major densities; the lanes beyond this pass's sets are zero.
            if (do_j) {
#pragma omp for schedule(static)
                for (int p = 0; p < nao; ++p)
                    for (int q = 0; q <= p; ++q)
                        for (int m = 0; m < wj; ++m) {
                            double d = 0.0;
                            for (int sp = 0; sp < (m < nch ? nspin : 0); ++sp) {
                                const double* D = D0 + (std::int64_t(m) * nspin + sp) * n2;
                                d += q < p ? D[p * nao + q] + D[q * nao + p] : D[p * nao + p];
                            }
                            DJ[(tri(p) + q) * wj + m] = wJ * d;
                        }
            }
            if (do_k) {
#pragma omp for schedule(static)
                for (std::int64_t e = 0; e < n2; ++e)
                    for (int m = 0; m < wk; ++m)
                        DK[e * wk + m] = m < nch * nspin ? wK * D0[m * n2 + e] : 0.0;
            }
            kernel(sh);
        }
        if (do_j)
            node_sum(packed_j, long(ntri * wj));
        if (do_k)
            node_sum(packed_k, long(ntri * wk));
#pragma omp parallel for schedule(static)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q)
                for (int m = 0; m < nch * nspin; ++m) {
                    double v = 0.0;
                    if (do_j)
                        v += packed_j[(tri(p) + q) * wj + m / nspin];
                    if (do_k)
                        v += packed_k[(tri(p) + q) * wk + m];
                    double* r = R0 + std::int64_t(m) * n2;
                    r[std::int64_t(p) * nao + q] += v;
                    if (q < p)
                        r[std::int64_t(q) * nao + p] += v;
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

    if (nset > 1 && (do_j || (do_k && (nspin == 1 || nspin == 2)))) {
        if (screened) {
            // The blocks that some set needs: the largest maxima of all sets.
            shell_pair_dm_max(nset * nspin, nshell, ao_loc, densities, Dm);
            bl.run_begin.assign(std::size_t(bl.kbase[nshell]) + 1, 0);
            contract_shared lists{};
            lists.nshell = nshell;
            lists.ao_loc = ao_loc;
            lists.Q = Q;
            lists.Dm = Dm;
            lists.blocks = &bl;
#pragma omp parallel
            fill_block_lists(lists);
        }
        const row_lists rl{nshell, ao_loc, shell_of.data(), bl.kbase.data(),
                           screened ? bl.run_begin.data() : nullptr,
                           screened ? bl.runs.data() : nullptr};
        incore_contract_sets(nset, nspin, nao, tensor, map, densities, wJ, wK, result, do_j,
                             do_k && (nspin == 1 || nspin == 2), rl);
        return;
    }
    // The stored rows alone, longest first, in groups by their length.
    std::vector<std::int64_t> rows;
    std::vector<double> row_cost;
    for (std::int64_t g = n2 - 1; g >= 0; --g)
        if (map[g] >= 0) {
            rows.push_back(g);
            row_cost.push_back(double(tri(g / nao) + g % nao + 1));
        }
    const std::vector<std::size_t> group_first =
        guided_group_bounds(row_cost, omp_get_max_threads());
    for (int set = 0; set < nset; ++set) {
        const double* D = densities + std::int64_t(set) * nspin * n2;
        double* R = result + std::int64_t(set) * nspin * n2;
        std::memset(packed, 0, sizeof(double) * std::size_t(nspin * ntri));
        ordered_group_sum sum(packed, std::size_t(nspin * ntri), int(group_first.size()) - 1);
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
                                 packed,
                                 rows.data(),
                                 group_first.data(),
                                 &sum};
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

std::uint64_t vjk_incore_thread_bytes(int nset, int nspin, int nshell, const int* ao_loc,
                                      double wJ, double wK, int threads)
{
    const std::uint64_t nao = nshell > 0 ? std::uint64_t(ao_loc[nshell]) : 0;
    const std::uint64_t ntri = nao * (nao + 1) / 2, n2 = nao * nao;
    const bool do_j = std::fabs(wJ) > 1e-12;
    const bool do_k = std::fabs(wK) > 1e-12 && (nspin == 1 || nspin == 2);
    if (nset > 1 && (do_j || do_k)) {
        // incore_contract_sets: the lanes of the widest pass (the first),
        // K as a full square (symmetric densities), and the row sums of the
        // largest shell pair.
        const int nch = std::min(nset, 8 / nspin);
        const std::uint64_t wj = nch > 4 ? 8 : 4, wk = nch * nspin > 4 ? 8 : 4;
        std::uint64_t maxn = 0;
        for (int s = 0; s < nshell; ++s)
            maxn = std::max(maxn, std::uint64_t(ao_loc[s + 1] - ao_loc[s]));
        return double_buffer_bytes(do_j ? ntri * wj : 0) + double_buffer_bytes(do_k ? n2 * wk : 0) +
               double_buffer_bytes(maxn * maxn * wj);
    }
    // vjk_incore_contract_omp: J, the exchange square of every spin, and the
    // groups' triangles.
    return double_buffer_bytes(do_j ? ntri : 0) +
           double_buffer_bytes(do_k ? nspin * n2 : 0) +
           ordered_group_buffers(threads) * double_buffer_bytes(std::uint64_t(nspin) * ntri);
}
