// Coulomb and exchange terms of the nuclear gradient from the first-derivative
// electron-repulsion integrals (nabla p q|r s), recomputed quartet by quartet.
#include "integrals/two_electron/vjk_grad.h"
#include "integrals/two_electron/vjk_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <omp.h>

#include "basis/basis.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "io/error.h"
#include "io/node.h"
#include "io/thread_memory.h"
#include "io/thread_sum.h"

namespace {

struct grad_shared {
    int natm, nshell, nspin;
    const int* shells;
    const int* ao_loc;
    const double* coords;
    const double* values;
    double omega;
    bool do_k, do_lr;
    const double* QQ;     // Q, then Q' behind it
    const double* Dm;     // shell-pair density maxima over the spins
    const double* Dj;     // -(Dt + Dt^T) off the diagonal, -Dt on it
    const double* Dk_sr;  // nspin blocks
    const double* Dk_lr;
    double* acc;  // 3 x nspin blocks, shared
    std::int64_t work_size;
    const std::int64_t* pairs;       // this node's shell pairs ij, costliest first
    const std::size_t* group_first;  // the groups' first pairs, and the count behind
    ordered_group_sum* sum;          // adds the groups' J + K into acc in group order
};

// This node's shell-pair indices ij = rank, rank + count, ... below
// nshell^2, ordered by the work of their quartets (primitive pairs times
// functions of the pair, the same for every k and l), costliest first, so
// that the cheap pairs even out the threads at the end of the loop.
std::vector<std::int64_t> pairs_by_cost(int nshell, const int* shells, int rank, int count)
{
    const int* nprim = shells + SHELL_NPRIM * nshell;
    const int* nfunc = shells + SHELL_NFUNC * nshell;
    std::vector<std::int64_t> pairs;
    for (std::int64_t ij = rank; ij < std::int64_t(nshell) * nshell; ij += count)
        pairs.push_back(ij);
    auto cost = [&](std::int64_t ij) {
        const int i = int(ij / nshell), j = int(ij % nshell);
        return std::int64_t(nprim[i]) * nprim[j] * nfunc[i] * nfunc[j];
    };
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](std::int64_t a, std::int64_t b) { return cost(a) > cost(b); });
    return pairs;
}

// The work of every pair's quartets as the Schwarz bounds keep them:
// primitive products times spherical functions of the pair, times the same
// summed over the ket pairs kl (l <= k) whose bound with it reaches the
// screening threshold (the density maxima are left out).
std::vector<double> pair_costs(int nshell, const int* shells, const double* QQ,
                               const std::vector<std::int64_t>& pairs)
{
    constexpr double threshold = 1e-13;  // the threshold of eri_screen_nabla1
    const int* nprim = shells + SHELL_NPRIM * nshell;
    const int* nsph = shells + SHELL_NSPH * nshell;
    auto work = [&](int a, int b) { return double(nprim[a]) * nprim[b] * nsph[a] * nsph[b]; };
    // The kets by bound, largest first, and the work of the first m.
    std::vector<std::pair<double, double>> kets;
    for (int k = 0; k < nshell; ++k)
        for (int l = 0; l <= k; ++l)
            kets.push_back({QQ[std::int64_t(k) * nshell + l], work(k, l)});
    std::stable_sort(kets.begin(), kets.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<double> first(kets.size() + 1, 0.0);
    for (std::size_t m = 0; m < kets.size(); ++m)
        first[m + 1] = first[m] + kets[m].second;
    const double* Qp = QQ + std::int64_t(nshell) * nshell;
    std::vector<double> cost;
    cost.reserve(pairs.size());
    for (const std::int64_t ij : pairs) {
        const int i = int(ij / nshell), j = int(ij % nshell);
        const double qp = Qp[ij];
        const auto kept = std::partition_point(kets.begin(), kets.end(), [&](const auto& ket) {
            return !(qp * ket.first < threshold);
        });
        cost.push_back(work(i, j) * first[std::size_t(kept - kets.begin())]);
    }
    return cost;
}

void vjk_grad_omp(const grad_shared& sh)
{
    const int nshell = sh.nshell;
    const int* ao_loc = sh.ao_loc;
    const int nao = ao_loc[nshell];
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const int nspin = sh.nspin;
    const double_buffer work_buffer(sh.work_size, false), J_buffer(3 * n2, false);
    double* work = work_buffer.get();
    double* work_end = work + sh.work_size;
    double* J = J_buffer.get();

    // The threads take the groups of pairs as they come free, each group
    // summed into a zeroed K of its own, and the groups are added in group
    // order: the same bits on every run, whichever thread took which group.
    sh.sum->run([&](int group, double* K) {
        std::fill(J, J + 3 * n2, 0.0);
        const std::int64_t* end = sh.pairs + sh.group_first[group + 1];
        for (const std::int64_t* t = sh.pairs + sh.group_first[group]; t != end; ++t) {
            const std::int64_t ij = *t;
            const int i = int(ij / nshell), j = int(ij % nshell);
            for (int k = 0; k < nshell; ++k)
                for (int l = 0; l <= k; ++l) {
                    const int quartet[4] = {i, j, k, l};
                    if (eri_screen_nabla1(nshell, sh.QQ, sh.Dm, quartet))
                        continue;
                    double* block = work;
                    const std::int64_t nf =
                        vjk_nabla1_quartet(quartet, sh.natm, nshell, sh.shells, ao_loc, sh.coords,
                                           0.0, sh.values, work, work_end);
                    for (int c = 0; c < 3; ++c) {
                        const double* b = block + c * nf;
                        vjk_dj_pq(nao, quartet, ao_loc, b, sh.Dj, J + c * n2);
                        if (sh.do_k)
                            for (int s = 0; s < nspin; ++s)
                                vjk_dk_pr_sym(nao, quartet, ao_loc, b, sh.Dk_sr + s * n2,
                                              K + (c * nspin + s) * n2);
                    }
                    if (sh.do_lr) {
                        vjk_nabla1_quartet(quartet, sh.natm, nshell, sh.shells, ao_loc,
                                           sh.coords, sh.omega, sh.values, work, work_end);
                        for (int c = 0; c < 3; ++c)
                            for (int s = 0; s < nspin; ++s)
                                vjk_dk_pr_sym(nao, quartet, ao_loc, block + c * nf,
                                              sh.Dk_lr + s * n2, K + (c * nspin + s) * n2);
                    }
                }
        }
        vjk_fold_j(3, nspin, n2, J, K);
    });
}

}  // namespace

void vjk_dj_pq(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int nr = r1 - r0, ns = s1 - s0;
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q) {
            double v = 0.0;
            for (int r = r0; r < r1; ++r) {
                const double* br = b + (r - r0) * ns;
                const double* Dr = D + r * n;
                const int smax = s1 < r + 1 ? s1 : r + 1;
                for (int s = s0; s < smax; ++s)
                    v += br[s - s0] * Dr[s];
            }
            out[p * n + q] += v;
            b += nr * ns;
        }
}

void vjk_dk_pr_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int ns = s1 - s0;
    const bool pair_ls = quartet[2] != quartet[3];
    const double* b = block;
    for (int p = p0; p < p1; ++p) {
        double* op = out + p * n;
        for (int q = q0; q < q1; ++q) {
            const double* Dq = D + q * n;
            for (int r = r0; r < r1; ++r) {
                double v = 0.0;
                for (int s = s0; s < s1; ++s)
                    v += b[s - s0] * Dq[s];
                op[r] += v;
                if (pair_ls) {
                    const double dqr = Dq[r];
                    for (int s = s0; s < s1; ++s)
                        op[s] += b[s - s0] * dqr;
                }
                b += ns;
            }
        }
    }
}

void vjk_grad(int natm, int nshell, int nspin, const int* element, const int* shells,
              const int* ao_loc, const double* coords, const double* values,
              const double* densities, const xc_exchange_params& xp, double* out)
{
    const std::int64_t work_size = vjk_work_size(3, nshell, shells);
    const int nao = nshell > 0 ? ao_loc[nshell] : 0;
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const std::int64_t nsh2 = std::int64_t(nshell) * nshell;

    const double_buffer acc_buffer(3 * nspin * n2, true), QQ_buffer(2 * nsh2, false),
        Dm_buffer(nsh2, false), Dj_buffer(n2, true), Dk_sr_buffer(nspin * n2, false),
        Dk_lr_buffer(nspin * n2, false);
    double* acc = acc_buffer.get();
    double* QQ = QQ_buffer.get();
    double* Dm = Dm_buffer.get();
    if (nshell > 0) {
        schwarz_matrix_grad(natm, element, coords, nshell, shells, ao_loc, values, QQ);
        shell_pair_dm_max(nspin, nshell, ao_loc, densities, Dm);
    }

    double* Dj = Dj_buffer.get();
    vjk_coulomb_density(nspin, nao, densities, -1.0, true, Dj);
    double* Dk_sr = Dk_sr_buffer.get();
    double* Dk_lr = Dk_lr_buffer.get();
    const double w_sr = 0.5 * nspin * xp.exx_sr;
    const double w_lr = 0.5 * nspin * (xp.exx_lr - xp.exx_sr);
    for (std::int64_t x = 0; x < nspin * n2; ++x) {
        Dk_sr[x] = w_sr * densities[x];
        Dk_lr[x] = w_lr * densities[x];
    }

    const std::vector<std::int64_t> pairs = pairs_by_cost(nshell, shells, node_rank(), node_count());
    // Contiguous groups of the pairs, smaller towards the end by the work of
    // their quartets.
    const std::vector<std::size_t> group_first = guided_group_bounds(
        nshell > 0 ? pair_costs(nshell, shells, QQ, pairs) : std::vector<double>{},
        omp_get_max_threads());
    ordered_group_sum sum(acc, std::size_t(3 * nspin * n2), int(group_first.size()) - 1);
    const grad_shared sh{natm,
                         nshell,
                         nspin,
                         shells,
                         ao_loc,
                         coords,
                         values,
                         xp.omega,
                         std::fabs(xp.exx_sr) > 1e-12,
                         eri_omega_attenuated(xp.omega),
                         QQ,
                         Dm,
                         Dj,
                         Dk_sr,
                         Dk_lr,
                         acc,
                         work_size,
                         pairs.data(),
                         group_first.data(),
                         &sum};
    if (nshell > 0) {
#pragma omp parallel
        vjk_grad_omp(sh);
    }

    node_sum(acc, long(3 * nspin * n2));
    for (std::int64_t x = 0; x < 3 * nspin * n2; ++x)
        out[x] += acc[x];
}

std::uint64_t vjk_grad_thread_bytes(int nspin, int nao, int threads)
{
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    // J of three directions and the groups' J + K of every direction and spin.
    return double_buffer_bytes(3 * n2) +
           ordered_group_buffers(threads) * double_buffer_bytes(3 * std::uint64_t(nspin) * n2);
}
