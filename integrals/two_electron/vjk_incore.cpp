// In-core tensor: the fill of this node's rows and their contraction with
// density matrices.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

struct contract_shared {
    int nspin, nao, nshell;
    const int* ao_loc;       // null: no block screening
    const int* shell_of;     // shell of every function
    const double* Q;         // Schwarz bounds; null: no block screening
    const double* Dm;        // shell-pair maxima of the set's densities
    const double* tensor;
    const std::int64_t* map;
    const double* Dp;   // packed, pair-folded J density times wJ
    const double* Dk;   // nspin x nao x nao, wK D
    const double* DkT;  // the same, each block transposed
    bool do_j, do_k;
    unsigned char* mask;             // kept column blocks of every row shell pair
    const std::int64_t* mask_start;  // start of shell i's rows in mask
    double* packed;  // nspin packed lower triangles, shared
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

#pragma omp for schedule(dynamic, 1)
    for (std::int64_t ij = sh.rank; ij < npair; ij += sh.count) {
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

// Column runs [s0, s1) of one block of rows r.
struct column_run {
    int s0, s1;
};

// Run s in [a, b) of a column block r < p: J[rs] += d x and v += x Dp[rs];
// per spin K[p][r] += x D[q][s] (reduced into t1), K[p][s] += x cp, row q of
// M += x cq and the reduction of x E[s] (into t23).
template <int NS, bool DJ, bool DK, bool PQ>
inline void fused_run(int a, int b, const double* x, double d, double* Jr, const double* DJr,
                      double& v, const double* const Dq[2], const double* const E[2],
                      double* const Mp[2], double* const Mq[2], const double cp[2],
                      const double cq[2], double t1[2], double t23[2])
{
    double vv = 0.0, a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0;
    const double *Dq0 = Dq[0], *Dq1 = Dq[1], *E0 = E[0], *E1 = E[1];
    double *Mp0 = Mp[0], *Mp1 = Mp[1], *Mq0 = Mq[0], *Mq1 = Mq[1];
    const double cp0 = cp[0], cp1 = cp[1], cq0 = cq[0], cq1 = cq[1];
#pragma omp simd reduction(+ : vv, a0, a1, b0, b1)
    for (int s = a; s < b; ++s) {
        const double xs = x[s];
        if constexpr (DJ) {
            Jr[s] += d * xs;
            vv += xs * DJr[s];
        }
        if constexpr (DK) {
            a0 += xs * Dq0[s];
            Mp0[s] += xs * cp0;
            if constexpr (PQ) {
                Mq0[s] += xs * cq0;
                b0 += xs * E0[s];
            }
            if constexpr (NS == 2) {
                a1 += xs * Dq1[s];
                Mp1[s] += xs * cp1;
                if constexpr (PQ) {
                    Mq1[s] += xs * cq1;
                    b1 += xs * E1[s];
                }
            }
        }
    }
    v += vv;
    t1[0] += a0;
    t1[1] += a1;
    t23[0] += b0;
    t23[1] += b1;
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

// The column block r < p over the runs (already ending at s <= r).
template <int NS, bool DJ, bool DK, bool PQ>
void row_block(const row_job& jb, int r, const column_run* runs, int nrun, double& v)
{
    const int p = jb.p, q = jb.q, nao = jb.nao;
    const double* x = jb.row + tri(r);
    double* Jr = jb.J + tri(r);
    const double* DJr = jb.DJ + tri(r);
    const double* Dq[2];
    const double* E[2];
    double* Mp[2];
    double* Mq[2];
    double cp[2] = {0.0, 0.0}, cq_lo[2] = {0.0, 0.0}, cq_q[2] = {0.0, 0.0},
           cq_hi[2] = {0.0, 0.0}, t1[2] = {0.0, 0.0}, t23[2] = {0.0, 0.0};
    const double zero[2] = {0.0, 0.0};
    for (int sp = 0; sp < 2; ++sp) {
        const spin_rows& s = jb.sp[sp < NS ? sp : 0];
        Dq[sp] = s.Dq;
        E[sp] = r <= q ? s.Dp : s.DTp;
        Mp[sp] = s.M + std::int64_t(p) * nao;
        Mq[sp] = s.M + std::int64_t(q) * nao;
        if (sp < NS) {
            cp[sp] = s.Dq[r];
            cq_lo[sp] = s.Dp[r];        // K[q][s] += x D[p][r], s <= q
            cq_hi[sp] = s.DTp[r];       // K[s][q] += x D[r][p], s >= q, kept at M[q][s]
            cq_q[sp] = s.Dp[r] + s.DTp[r];
        }
    }
    for (int n = 0; n < nrun; ++n) {
        const int lo = runs[n].s0, hi = runs[n].s1;
        const int e = hi < r ? hi : r;  // s < r
        if (PQ && q < e) {
            if (lo < q)
                fused_run<NS, DJ, DK, PQ>(lo, q, x, jb.d, Jr, DJr, v, Dq, E, Mp, Mq, cp, cq_lo,
                                          t1, t23);
            const int b = lo > q ? lo : q + 1;
            if (lo <= q)
                fused_run<NS, DJ, DK, PQ>(q, q + 1, x, jb.d, Jr, DJr, v, Dq, E, Mp, Mq, cp, cq_q,
                                          t1, t23);
            fused_run<NS, DJ, DK, PQ>(b, e, x, jb.d, Jr, DJr, v, Dq, E, Mp, Mq, cp, cq_hi, t1,
                                      t23);
        } else {
            fused_run<NS, DJ, DK, PQ>(lo, e, x, jb.d, Jr, DJr, v, Dq, E, Mp, Mq, cp, cq_lo, t1,
                                      t23);
        }
        if (hi > r)  // s = r: no K[p][s] or row-q update
            fused_run<NS, DJ, DK, PQ>(r, r + 1, x, jb.d, Jr, DJr, v, Dq, E, Mp, Mq, zero, zero,
                                      t1, t23);
    }
    if constexpr (DK)
        for (int sp = 0; sp < NS; ++sp) {
            const spin_rows& s = jb.sp[sp];
            s.M[std::int64_t(p) * nao + r] += t1[sp];  // K[p][r]
            if constexpr (PQ) {
                if (r < q) {
                    s.M[std::int64_t(q) * nao + r] += t23[sp];  // K[q][r]
                } else if (r > q) {
                    s.M[std::int64_t(r) * nao + q] += t23[sp];  // K[r][q]
                } else {
                    // r = q: K[q][r] and K[r][q] are the same element.
                    double t = t23[sp];
                    for (int n = 0; n < nrun; ++n)
                        t += run_dot(runs[n].s0, runs[n].s1, x, s.DTp);
                    s.M[std::int64_t(q) * nao + q] += t;
                }
            }
        }
}

// The last column block r = p (runs ending at s <= q); the diagonal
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
            const int lo = runs[n].s0, hi = runs[n].s1;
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
                const int lo = runs[n].s0, hi = runs[n].s1;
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
void contract_row(const row_job& jb, const contract_shared& sh, column_run* runs)
{
    const int p = jb.p, q = jb.q;
    double v = 0.0;
    const int i = sh.shell_of[p], j = sh.shell_of[q];
    const unsigned char* mask =
        sh.mask ? sh.mask + sh.mask_start[i] + std::int64_t(j) * tri(i + 1) : nullptr;
    for (int k = 0; k <= i; ++k) {
        // Column runs of the blocks (ij|kl) kept for this k.
        int nrun = 0;
        if (!mask) {
            runs[nrun++] = {0, sh.ao_loc[k + 1]};
        } else {
            const unsigned char* mk = mask + tri(k);
            for (int l = 0; l <= k; ++l) {
                if (!mk[l])
                    continue;
                const int s0 = sh.ao_loc[l], s1 = sh.ao_loc[l + 1];
                if (nrun > 0 && runs[nrun - 1].s1 == s0)
                    runs[nrun - 1].s1 = s1;
                else
                    runs[nrun++] = {s0, s1};
            }
            if (nrun == 0)
                continue;
        }
        const int r0 = sh.ao_loc[k], r1 = sh.ao_loc[k + 1];
        const int rend = r1 < p ? r1 : p;
        for (int r = r0; r < rend; ++r) {
            // The runs up to s = r, the last one cut there for this r.
            int n = 0;
            while (n < nrun && runs[n].s1 <= r + 1)
                ++n;
            if (n < nrun && runs[n].s0 <= r) {
                const column_run keep = runs[n];
                runs[n].s1 = r + 1;
                row_block<NS, DJ, DK, PQ>(jb, r, runs, n + 1, v);
                runs[n] = keep;
            } else {
                row_block<NS, DJ, DK, PQ>(jb, r, runs, n, v);
            }
        }
        if (r1 > p) {
            int n = 0;
            while (n < nrun && runs[n].s1 <= q + 1)
                ++n;
            if (n < nrun && runs[n].s0 <= q) {
                runs[n].s1 = q + 1;
                ++n;
            }
            row_diagonal_block<NS, DJ, DK, PQ>(jb, runs, n, v);
        }
    }
    if constexpr (DJ)
        jb.J[tri(p) + q] += v;
}

using row_fn = void (*)(const row_job&, const contract_shared&, column_run*);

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
// quartet {i, j, k, l} (same bound as the direct build).
void fill_block_mask(const contract_shared& sh, int i, int j, unsigned char* mask)
{
    const int nshell = sh.nshell;
    for (int k = 0; k <= i; ++k)
        for (int l = 0; l <= k; ++l) {
            const int quartet[4] = {i, j, k, l};
            mask[tri(k) + l] = eri_screen(nshell, sh.Q, sh.Dm, quartet) ? 0 : 1;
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
    std::vector<column_run> runs(std::size_t(sh.nshell) + 1);
    double* J = J_buffer.get();
    double* M = M_buffer.get();

    if (sh.mask) {
#pragma omp for schedule(dynamic, 1)
        for (int i = sh.nshell - 1; i >= 0; --i)
            for (int j = 0; j <= i; ++j)
                fill_block_mask(sh, i, j, sh.mask + sh.mask_start[i] + std::int64_t(j) * tri(i + 1));
    }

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
            pick_row_kernel(nspin, sh.do_j, do_k, jb.p != jb.q)(jb, sh, runs.data());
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
    // Block masks: shell i has i + 1 row pairs of tri(i + 1) column blocks.
    std::vector<std::int64_t> mask_start(std::size_t(nshell) + 1, 0);
    for (int i = 0; i < nshell; ++i)
        mask_start[i + 1] = mask_start[i] + std::int64_t(i + 1) * tri(i + 1);
    std::vector<unsigned char> mask(screened ? std::size_t(mask_start[nshell]) : 0);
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
        if (screened)
            shell_pair_dm_max(nspin, nshell, ao_loc, D, Dm);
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
                                 tensor,
                                 map,
                                 Dp,
                                 Dk,
                                 DkT,
                                 do_j,
                                 do_k,
                                 screened ? mask.data() : nullptr,
                                 mask_start.data(),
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
