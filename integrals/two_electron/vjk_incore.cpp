// In-core tensor: the fill of this node's rows and their contraction with
// density matrices.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk.h"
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
    int nspin, nao;
    const double* tensor;
    const std::int64_t* map;
    const double* Dp;   // packed, pair-folded J density times wJ
    const double* Dk;   // nspin x nao x nao, wK D
    const double* DkT;  // the same, each block transposed
    bool do_j, do_k;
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

// Adds the exchange contributions of row pq (all stored (pq|rs), rs <= pq)
// to the packed K of one spin: every distinct index tuple (a b|c d) among
// the eight equivalents of (pq|rs) with a >= c adds (pq|rs) D[b][d] to
// K[ac]. D is the scaled exchange density, DT its transpose.
void spread_k_row(int p, int q, int nao, const double* row, const double* D, const double* DT,
                  double* K)
{
    const double* Dq = D + std::int64_t(q) * nao;   // D[q][.]
    const double* Dp = D + std::int64_t(p) * nao;   // D[p][.]
    const double* DTq = DT + std::int64_t(q) * nao; // D[.][q]
    const double* DTp = DT + std::int64_t(p) * nao; // D[.][p]
    double* Kp = K + tri(p);
    double* Kq = K + tri(q);
    const bool pq_differ = p != q;
    for (int r = 0; r <= p; ++r) {
        const int smax = r < p ? r : q;
        const double* x = row + tri(r);
        double* Kr = K + tri(r);
        // (pq|rs): K[p][r] += x[s] D[q][s], over all s.
        double t1 = 0.0;
        for (int s = 0; s <= smax; ++s)
            t1 += x[s] * Dq[s];
        Kp[r] += t1;
        // (pq|sr), s != r: K[p][s] += x[s] D[q][r].
        {
            const int send = smax < r ? smax : r - 1;
            const double d = Dq[r];
            for (int s = 0; s <= send; ++s)
                Kp[s] += x[s] * d;
        }
        // The bra-ket partners (rs|pq), (rs|qp), (sr|qp) exist except for
        // the diagonal integral rs = pq; on r = p the last s is that one.
        const bool has_diag = r == p;
        const int sswap = has_diag ? q - 1 : smax;
        if (has_diag) {
            // (ps|pq): K[p][p] += x[s] D[s][q], s != q.
            double t = 0.0;
            for (int s = 0; s <= sswap; ++s)
                t += x[s] * DTq[s];
            Kp[p] += t;
        }
        if (!pq_differ)
            continue;
        // (qp|rs), q >= r: K[q][r] += x[s] D[p][s].
        if (q >= r) {
            double t = 0.0;
            for (int s = 0; s <= smax; ++s)
                t += x[s] * Dp[s];
            Kq[r] += t;
        }
        // (qp|sr), s != r, q >= s: K[q][s] += x[s] D[p][r].
        {
            int send = smax < r ? smax : r - 1;
            if (send > q)
                send = q;
            const double d = Dp[r];
            for (int s = 0; s <= send; ++s)
                Kq[s] += x[s] * d;
        }
        // (rs|qp), r >= q: K[r][q] += x[s] D[s][p].
        if (r >= q) {
            double t = 0.0;
            for (int s = 0; s <= sswap; ++s)
                t += x[s] * DTp[s];
            Kr[q] += t;
        }
        // (sr|qp), s != r, s >= q: K[s][q] += x[s] D[r][p].
        {
            int send = sswap < r ? sswap : r - 1;
            const double d = DTp[r];
            for (int s = q; s <= send; ++s)
                K[tri(s) + q] += x[s] * d;
        }
    }
}

void vjk_incore_contract_omp(const contract_shared& sh)
{
    const int nao = sh.nao;
    const std::int64_t ntri = tri(nao);
    const std::int64_t n2 = std::int64_t(nao) * nao;
    auto* J = static_cast<double*>(checked_calloc(std::size_t(ntri) + 1, sizeof(double)));
    auto* K = static_cast<double*>(
        checked_calloc(std::size_t(sh.nspin * ntri) + 1, sizeof(double)));
    const bool do_k = sh.do_k && (sh.nspin == 1 || sh.nspin == 2);

    // Every row of the map is this node's: no node stride here.
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t g = 0; g < n2; ++g) {
        const std::int64_t off = sh.map[g];
        if (off < 0)
            continue;
        const int p = int(g / nao), q = int(g % nao);
        const std::int64_t pq = tri(p) + q;
        const double* row = sh.tensor + off;
        if (sh.do_j) {
            const double d = sh.Dp[pq];
            double v = 0.0;
            for (std::int64_t rs = 0; rs < pq; ++rs) {
                J[rs] += d * row[rs];
                v += row[rs] * sh.Dp[rs];
            }
            J[pq] += d * row[pq] + v;
        }
        if (do_k)
            for (int sp = 0; sp < sh.nspin; ++sp)
                spread_k_row(p, q, nao, row, sh.Dk + sp * n2, sh.DkT + sp * n2, K + sp * ntri);
    }

#pragma omp critical
    for (int sp = 0; sp < sh.nspin; ++sp) {
        double* dst = sh.packed + sp * ntri;
        const double* k = K + sp * ntri;
        for (std::int64_t x = 0; x < ntri; ++x)
            dst[x] += J[x] + k[x];
    }
    std::free(J);
    std::free(K);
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
    const std::int64_t ntri = tri(nao);
    const std::int64_t n2 = std::int64_t(nao) * nao;
    auto* Dp = static_cast<double*>(checked_malloc((std::size_t(ntri) + 1) * sizeof(double)));
    auto* Dk = static_cast<double*>(checked_malloc((std::size_t(nspin * n2) + 1) * sizeof(double)));
    auto* DkT = static_cast<double*>(checked_malloc((std::size_t(nspin * n2) + 1) * sizeof(double)));
    auto* packed =
        static_cast<double*>(checked_malloc((std::size_t(nspin * ntri) + 1) * sizeof(double)));
    const bool do_j = std::fabs(wJ) > 1e-12;
    const bool do_k = std::fabs(wK) > 1e-12;

    for (int set = 0; set < nset; ++set) {
        const double* D = densities + std::int64_t(set) * nspin * n2;
        double* R = result + std::int64_t(set) * nspin * n2;
        std::memset(packed, 0, sizeof(double) * std::size_t(nspin * ntri));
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
        contract_shared sh{nspin, nao, tensor, map, Dp, Dk, DkT, do_j, do_k, packed};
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
    std::free(Dp);
    std::free(Dk);
    std::free(DkT);
    std::free(packed);
}
