// Direct J/K build: every build recomputes the shell quartets that survive
// screening and contracts each one at once into Coulomb and exchange
// contributions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>
#include <cstdlib>
#include <cstring>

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

constexpr double screen_threshold = 1e-13;  // the threshold of eri_screen

// A ket shell pair k >= l with its Schwarz bound and its pair index
// k (k + 1) / 2 + l.
struct ket_pair {
    double q;
    int k, l;
    std::int64_t index;
};

// Every ket pair, largest Schwarz bound first (a NaN bound counts as
// infinite: eri_screen keeps its quartets).
std::vector<ket_pair> kets_by_bound(int nshell, const double* Q)
{
    std::vector<ket_pair> kets;
    kets.reserve(std::size_t(nshell) * (nshell + 1) / 2);
    for (int k = 0; k < nshell; ++k)
        for (int l = 0; l <= k; ++l)
            kets.push_back({Q[std::int64_t(k) * nshell + l], k, l,
                            std::int64_t(k) * (k + 1) / 2 + l});
    auto key = [](double q) { return std::isnan(q) ? std::numeric_limits<double>::infinity() : q; };
    std::stable_sort(kets.begin(), kets.end(), [&](const ket_pair& a, const ket_pair& b) {
        return key(a.q) > key(b.q);
    });
    return kets;
}

// The work of every bra pair's quartets as the loop over its kets visits
// them: primitive products times spherical functions of the pair, times the
// same summed over the kets it computes before the bound ends the loop,
// those with a pair index up to its own (eri_screen's density test is left
// out). The kets are taken in bound order into a Fenwick tree over their
// pair index, and each bra reads it when its own kets are in.
std::vector<double> bra_costs(int nshell, const int* shells, const double* Q,
                              const std::vector<ket_pair>& kets, double cap,
                              const std::vector<std::int64_t>& pairs)
{
    const int* nprim = shells + SHELL_NPRIM * nshell;
    const int* nsph = shells + SHELL_NSPH * nshell;
    auto work = [&](int a, int b) { return double(nprim[a]) * nprim[b] * nsph[a] * nsph[b]; };
    auto key = [](double q) { return std::isnan(q) ? std::numeric_limits<double>::infinity() : q; };
    // A ket is computed while its bound times the bra's reaches this.
    const double cut = std::max(screen_threshold, screen_threshold * (1.0 - 1e-10) / cap);
    std::vector<std::pair<std::size_t, std::size_t>> bras;  // ket count, position in pairs
    bras.reserve(pairs.size());
    for (std::size_t b = 0; b < pairs.size(); ++b) {
        const double qij = key(Q[pairs[b]]);
        const auto end = std::partition_point(kets.begin(), kets.end(), [&](const ket_pair& k) {
            return !(key(k.q) * qij < cut);
        });
        bras.push_back({std::size_t(end - kets.begin()), b});
    }
    std::sort(bras.begin(), bras.end());
    std::vector<double> tree(kets.size() + 1, 0.0), cost(pairs.size(), 0.0);
    std::size_t added = 0;
    for (const auto& [count, b] : bras) {
        for (; added < count; ++added)
            for (std::size_t x = std::size_t(kets[added].index) + 1; x < tree.size(); x += x & -x)
                tree[x] += work(kets[added].k, kets[added].l);
        const int i = int(pairs[b] / nshell), j = int(pairs[b] % nshell);
        double sum = 0.0;
        for (std::size_t x = std::size_t(i) * (i + 1) / 2 + j + 1; x > 0; x -= x & -x)
            sum += tree[x];
        cost[b] = work(i, j) * sum;
    }
    return cost;
}

// The largest density maximum of all shell pairs; a NaN counts as infinite
// (it keeps quartets).
double density_maximum(int nshell, const double* Dm)
{
    double m = 0.0;
    for (std::int64_t x = 0; x < std::int64_t(nshell) * nshell; ++x) {
        if (std::isnan(Dm[x])) return std::numeric_limits<double>::infinity();
        m = std::max(m, Dm[x]);
    }
    return m;
}

struct direct_shared {
    int natm, nshell, nset, nspin;
    const int* shells;
    const int* ao_loc;
    const double* coords;
    const double* values;
    double omega;
    bool do_k, do_lr;
    const double* Q;
    const double* Dm;     // null: Schwarz bound alone
    const ket_pair* kets;  // every ket pair, largest bound first
    std::int64_t nkets;
    double dm_all;  // with Dm: the largest of its maxima
    const double* Dj;     // nset x nao x nao, pair-folded
    const double* Dk_sr;  // nset x nspin x nao x nao
    const double* Dk_lr;
    const double* DkT;  // with one density set and exchange: Dk_sr of the first spin, transposed
    double* acc;  // nset x nspin x nao x nao, shared
    std::int64_t work_size;
    int rank, count;
    const std::int64_t* pairs;       // the node's bra pairs ij, i >= j, largest first
    const std::size_t* group_first;  // the groups' first pairs, and the count behind
    ordered_group_sum* sum;          // adds the groups' J + K into acc in group order
};

// Calls f(p, q, r, s, b) for every element b of a quartet block.
template <class F>
inline void each_element(const int quartet[4], const int* ao_loc, const double* block, F f)
{
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q)
            for (int r = r0; r < r1; ++r)
                for (int s = s0; s < s1; ++s)
                    f(p, q, r, s, *b++);
}

// Exchange of a quartet with i != j and i != k, the most common case: the
// targets K[p][r], K[q][r] and K[r][q] stay fixed along s and are summed in
// registers, the other three are added element by element. With with_j (and
// k != l, so that p > q and r > s throughout) the Coulomb part is formed in
// the same pass, in the order of vjk_contract_j: J[p][q] += sum over r, s of
// b Dj[r][s] and J[r][s] += b Dj[p][q].
//
// The two targets that run down a column of D and K, D[s][p] and K[s][q],
// are read and written through Dc[p * c_row + s * c_col] and Kc[q * c_row +
// s * c_col]: D and K themselves with c_row 1 and c_col n, or a transposed
// copy of D and a transposed accumulator with c_row n and c_col 1, which
// keeps the inner loop on rows of the matrices.
template <bool with_j>
void exchange_distinct(std::int64_t n, const int quartet[4], const int* ao_loc,
                       const double* block, const double* D, double* K, const double* Dc,
                       double* Kc, std::int64_t c_row, std::int64_t c_col, const double* Dj,
                       double* J)
{
    const bool same_kl = quartet[2] == quartet[3];
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q) {
            const double* Dp = D + p * n;
            const double* Dq = D + q * n;
            const double* Dcp = Dc + p * c_row;
            double* Kcq = Kc + q * c_row;
            double jpq = 0.0;
            const double dpq = with_j ? Dj[p * n + q] : 0.0;
            for (int r = r0; r < r1; ++r) {
                double kpr = 0.0, kqr = 0.0, krq = 0.0;
                if (with_j || !same_kl) {
                    const double dqr = Dq[r], dpr = Dp[r], drp = D[r * n + p];
                    double* Kp = K + p * n;
                    double* Kq = K + q * n;
                    for (int s = s0; s < s1; ++s, ++b) {
                        const double v = *b;
                        kpr += v * Dq[s];
                        kqr += v * Dp[s];
                        krq += v * Dcp[s * c_col];
                        Kp[s] += v * dqr;
                        Kq[s] += v * dpr;
                        Kcq[s * c_col] += v * drp;
                        if constexpr (with_j) {
                            jpq += v * Dj[r * n + s];
                            J[r * n + s] += v * dpq;
                        }
                    }
                } else {
                    for (int s = s0; s < s1; ++s, ++b) {
                        const double v = *b;
                        kpr += v * Dq[s];
                        kqr += v * Dp[s];
                        krq += v * Dcp[s * c_col];
                    }
                }
                K[p * n + r] += kpr;
                K[q * n + r] += kqr;
                K[r * n + q] += krq;
            }
            if constexpr (with_j)
                J[p * n + q] += jpq;
        }
}

void vjk_direct_jk_omp(const direct_shared& sh)
{
    const int nshell = sh.nshell;
    const int* ao_loc = sh.ao_loc;
    const std::int64_t nao = ao_loc[nshell];
    const std::int64_t n2 = nao * nao;
    const int nmat = sh.nset * sh.nspin;
    // Only the lower triangles of J and K count, and the merge adds them, so
    // with one set and one spin they share one buffer: a smaller footprint
    // in the caches for the threads' scattered updates.
    const bool shared_jk = sh.nset == 1 && sh.nspin == 1;
    const double_buffer work_buffer(sh.work_size, false),
        J_buffer(shared_jk ? 0 : sh.nset * n2, false);
    double* work = work_buffer.get();
    double* work_end = work + sh.work_size;
    // The transposed part of the first spin's exchange from the fused pass,
    // folded into K at the end of a group.
    const double_buffer KT_buffer(sh.DkT ? n2 : 0, false);
    double* KT = KT_buffer.get();

    // The groups of pairs, taken as the thread comes free, each summed into
    // a K of its own that is added into acc in group order: zeroed in the
    // lower triangles, which alone are added; what piles up above them from
    // earlier groups is never read.
    sh.sum->run([&](int group, double* K) {
        double* J = shared_jk ? K : J_buffer.get();
        if (!shared_jk)
            std::fill(J, J + sh.nset * n2, 0.0);
        if (sh.DkT)
            std::fill(KT, KT + n2, 0.0);
        const std::int64_t* end = sh.pairs + sh.group_first[group + 1];
        for (const std::int64_t* t = sh.pairs + sh.group_first[group]; t != end; ++t) {
            const std::int64_t ij = *t;
            const int i = int(ij / nshell), j = int(ij % nshell);
            // The kets run in decreasing order of their bound, so that the loop
            // ends at the first one whose quartet with this bra is below what
            // eri_screen keeps: every later one is too. With density maxima a
            // quartet is kept only when its bound times one of its six maxima
            // reaches the threshold (the Coulomb pairs counted four times), so
            // cap, four times the largest maximum, bounds them all; the margin
            // covers the rounding of the test's own arithmetic. eri_screen
            // decides every quartet visited.
            const double qij = sh.Q[std::int64_t(i) * nshell + j];
            const std::int64_t bra_index = std::int64_t(i) * (i + 1) / 2 + j;
            double cap = std::numeric_limits<double>::infinity();
            if (sh.Dm)
                cap = 4.0 * sh.dm_all;
            for (std::int64_t kt = 0; kt < sh.nkets; ++kt) {
                const ket_pair& ket = sh.kets[kt];
                const double g = ket.q * qij;
                if (g < screen_threshold || g * cap < screen_threshold * (1.0 - 1e-10))
                    break;
                if (ket.index > bra_index)
                    continue;
                const int k = ket.k, l = ket.l;
                const int quartet[4] = {i, j, k, l};
                if (eri_screen(nshell, sh.Q, sh.Dm, quartet))
                    continue;
                std::int64_t np = 1, ns = 1;
                for (int x = 0; x < 4; ++x) {
                    np *= sh.shells[SHELL_NPRIM * nshell + quartet[x]];
                    ns *= sh.shells[SHELL_NSPH * nshell + quartet[x]];
                }
                double* block = work;
                double* scratch = work + np * ns;
                eri_quartet(ERI_KIND_PLAIN, quartet, sh.natm, nshell, sh.shells, sh.coords, 0.0,
                            sh.values, block, scratch, work_end);
                // One density set with exchange, and a quartet of the common
                // shell case: Coulomb and the first spin's exchange in one pass.
                const bool fused = sh.DkT && i != j && i != k && k != l;
                if (fused)
                    exchange_distinct<true>(nao, quartet, ao_loc, block, sh.Dk_sr, K, sh.DkT, KT,
                                            nao, 1, sh.Dj, J);
                else
                    for (int set = 0; set < sh.nset; ++set)
                        vjk_contract_j(int(nao), quartet, ao_loc, block, sh.Dj + set * n2,
                                       J + set * n2);
                if (sh.do_k)
                    for (int m = fused ? 1 : 0; m < nmat; ++m)
                        vjk_contract_k(int(nao), quartet, ao_loc, block, sh.Dk_sr + m * n2,
                                       K + m * n2);
                if (sh.do_lr) {
                    eri_quartet(ERI_KIND_PLAIN, quartet, sh.natm, nshell, sh.shells, sh.coords,
                                sh.omega, sh.values, block, scratch, work_end);
                    for (int m = 0; m < nmat; ++m)
                        vjk_contract_k(int(nao), quartet, ao_loc, block, sh.Dk_lr + m * n2,
                                       K + m * n2);
                }
            }
        }

        if (sh.DkT)
            for (std::int64_t q = 0; q < nao; ++q)
                for (std::int64_t x = 0; x < nao; ++x)
                    K[x * nao + q] += KT[q * nao + x];
        // K[o][s] += J[o]: the group's whole partial.
        if (!shared_jk)
            vjk_fold_j(sh.nset, sh.nspin, n2, J, K);
    });
}

}  // namespace

void vjk_contract_j(int nao, const int quartet[4], const int* ao_loc, const double* block,
                    const double* Dj, double* J)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int nk = r1 - r0, nl = s1 - s0, nj = q1 - q0;
    const bool mirror = !(quartet[0] == quartet[2] && quartet[1] == quartet[3]);
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1 && q <= p; ++q) {
            const double* b = block + std::int64_t((p - p0) * nj + (q - q0)) * nk * nl;
            const double dpq = Dj[p * n + q];
            double v = 0.0;
            for (int r = r0; r < r1; ++r) {
                const double* br = b + (r - r0) * nl;
                const int smax = s1 < r + 1 ? s1 : r + 1;
                double* Jr = J + r * n;
                const double* Djr = Dj + r * n;
                for (int s = s0; s < smax; ++s)
                    v += br[s - s0] * Djr[s];
                if (mirror)
                    for (int s = s0; s < smax; ++s)
                        Jr[s] += br[s - s0] * dpq;
            }
            J[p * n + q] += v;
        }
}

void vjk_contract_k(int nao, const int quartet[4], const int* ao_loc, const double* block,
                    const double* D, double* K)
{
    const std::int64_t n = nao;
    const int i = quartet[0], j = quartet[1], k = quartet[2], l = quartet[3];
    const bool same_ij = i == j, same_ik = i == k, same_jl = j == l, same_kl = k == l;
    auto add = [&](int x, int y, double v) { K[x * n + y] += v; };
    auto d = [&](int x, int y) { return D[x * n + y]; };
    if (same_ij) {
        if (same_ik && !same_jl)
            each_element(quartet, ao_loc, block, [&](int p, int q, int r, int s, double b) {
                add(p, r, b * d(q, s));
                add(r, p, b * d(s, q));
                add(p, s, b * d(q, r));
            });
        else
            each_element(quartet, ao_loc, block, [&](int p, int q, int r, int s, double b) {
                add(p, r, b * d(q, s));
                if (!same_kl)
                    add(p, s, b * d(q, r));
            });
    } else if (same_ik && !same_jl && !same_kl) {
        each_element(quartet, ao_loc, block, [&](int p, int q, int r, int s, double b) {
            add(p, r, b * d(q, s));
            add(r, p, b * d(s, q));
            add(q, r, b * d(p, s));
            add(p, s, b * d(q, r));
            add(q, s, b * d(p, r));
            add(r, q, b * d(s, p));
            add(s, q, b * d(r, p));
        });
    } else if (same_ik && !same_jl) {
        each_element(quartet, ao_loc, block, [&](int p, int q, int r, int s, double b) {
            add(p, r, b * d(q, s));
            add(r, p, b * d(s, q));
            add(q, r, b * d(p, s));
            add(r, q, b * d(s, p));
        });
    } else if (same_ik) {
        // (i, j) = (k, l), i != j
        each_element(quartet, ao_loc, block, [&](int p, int q, int r, int s, double b) {
            add(p, r, b * d(q, s));
            add(q, r, b * d(p, s));
            if (!same_kl) {
                add(p, s, b * d(q, r));
                add(q, s, b * d(p, r));
            }
        });
    } else {
        exchange_distinct<false>(n, quartet, ao_loc, block, D, K, D, K, 1, n, nullptr, nullptr);
    }
}

void vjk_direct_jk(int natm, int nshell, int nset, int nspin, const int* shells,
                   const int* ao_loc, const double* coords, const double* values,
                   const double* densities, const xc_exchange_params& xp, const double* Q,
                   double* result)
{
    const std::int64_t nao = ao_loc[nshell];
    const std::int64_t n2 = nao * nao;
    const int nmat = nset * nspin;
    const std::size_t N = std::size_t(nmat * n2);
    const double_buffer acc_buffer(N, true), Dj_buffer(nset * n2, true), Dk_sr_buffer(N, false),
        Dk_lr_buffer(N, false);
    // Several sets are screened with the largest density maxima of all: a
    // quartet is left out only where no set needs it.
    const double_buffer Dm_buffer(std::int64_t(nshell) * nshell, false);
    double* acc = acc_buffer.get();
    double* Dm = Dm_buffer.get();
    shell_pair_dm_max(nmat, nshell, ao_loc, densities, Dm);
    double* Dj = Dj_buffer.get();
    double* Dk_sr = Dk_sr_buffer.get();
    double* Dk_lr = Dk_lr_buffer.get();
    for (int set = 0; set < nset; ++set) {
        double* dj = Dj + set * n2;
        for (int sp = 0; sp < nspin; ++sp) {
            const double* D = densities + (set * nspin + sp) * n2;
            for (std::int64_t p = 0; p < nao; ++p) {
                for (std::int64_t q = 0; q < nao; ++q)
                    if (p != q)
                        dj[p * nao + q] += D[p * nao + q] + D[q * nao + p];
                dj[p * nao + p] += D[p * nao + p];
            }
        }
    }
    const double w_sr = -0.5 * nspin * xp.exx_sr;
    const double w_lr = -0.5 * nspin * (xp.exx_lr - xp.exx_sr);
    for (std::size_t x = 0; x < N; ++x) {
        Dk_sr[x] = w_sr * densities[x];
        Dk_lr[x] = w_lr * densities[x];
    }

    const bool transposed = nset == 1 && std::fabs(xp.exx_sr) > 1e-12;
    const double_buffer DkT_buffer(transposed ? n2 : 0, false);
    double* DkT = transposed ? DkT_buffer.get() : nullptr;
    if (transposed)
        for (std::int64_t p = 0; p < nao; ++p)
            for (std::int64_t q = 0; q < nao; ++q)
                DkT[q * nao + p] = Dk_sr[p * nao + q];

    const std::vector<ket_pair> kets = kets_by_bound(nshell, Q);
    const double dm_all = Dm ? density_maximum(nshell, Dm) : 0.0;

    // Contiguous groups of the pairs (locality of the kets' rows of D and
    // K), smaller towards the end by the work of their quartets.
    const std::vector<std::int64_t> pairs =
        node_lower_pairs_descending(nshell, node_rank(), node_count());
    const std::vector<std::size_t> group_first = guided_group_bounds(
        bra_costs(nshell, shells, Q, kets,
                  Dm ? 4.0 * dm_all : std::numeric_limits<double>::infinity(), pairs),
        omp_get_max_threads());
    // Only the lower triangles count (the upper ones are copied from them
    // at the end): the groups' partials are added there alone.
    group_ranges lower;
    lower.reserve(std::size_t(nmat * nao));
    for (std::int64_t m = 0; m < nmat; ++m)
        for (std::int64_t p = 0; p < nao; ++p) {
            const std::size_t row = std::size_t(m * n2 + p * nao);
            lower.emplace_back(row, row + std::size_t(p) + 1);
        }
    ordered_group_sum sum(acc, N, int(group_first.size()) - 1, &lower);
    direct_shared sh{natm,
                     nshell,
                     nset,
                     nspin,
                     shells,
                     ao_loc,
                     coords,
                     values,
                     xp.omega,
                     std::fabs(xp.exx_sr) > 1e-12,
                     eri_omega_attenuated(xp.omega),
                     Q,
                     Dm,
                     kets.data(),
                     std::int64_t(kets.size()),
                     dm_all,
                     Dj,
                     Dk_sr,
                     Dk_lr,
                     DkT,
                     acc,
                     vjk_work_size(1, nshell, shells),
                     node_rank(),
                     node_count(),
                     pairs.data(),
                     group_first.data(),
                     &sum};
#pragma omp parallel
    vjk_direct_jk_omp(sh);

    for (int m = 0; m < nmat; ++m) {
        double* a = acc + m * n2;
        for (std::int64_t p = 0; p < nao; ++p)
            for (std::int64_t q = 0; q < p; ++q)
                a[q * nao + p] = a[p * nao + q];
    }
    node_sum(acc, long(N));
    for (std::size_t x = 0; x < N; ++x)
        result[x] += acc[x];
}

std::uint64_t vjk_direct_thread_bytes(int nset, int nspin, int nao, const xc_exchange_params& xp,
                                      int threads)
{
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    const std::uint64_t sets = std::uint64_t(nset > 0 ? nset : 0);
    const bool shared_jk = nset == 1 && nspin == 1;
    const bool transposed = nset == 1 && std::fabs(xp.exx_sr) > 1e-12;
    // J (unless K holds it), the transposed exchange of one set, and the
    // groups' J + K of every set and spin.
    return double_buffer_bytes(shared_jk ? 0 : sets * n2) +
           double_buffer_bytes(transposed ? n2 : 0) +
           ordered_group_buffers(threads) * double_buffer_bytes(sets * std::uint64_t(nspin) * n2);
}
