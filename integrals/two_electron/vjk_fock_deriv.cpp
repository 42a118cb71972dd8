// First-order Coulomb and exchange terms of one atom for the analytic
// Hessian, from the first-derivative integrals (nabla p q|r s) whose first
// shell belongs to the atom.
#include "integrals/two_electron/vjk_hess.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "basis/basis.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk_grad.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/node.h"
#include "io/thread_memory.h"

namespace {

// Builds four matrices for one atom whose shells carry the derivative: two Coulomb ones over three
// directions, and two exchange ones over three directions and nspin spins. The driver scales the
// densities once, packs pointers and flags into one struct that the threads only read, and starts
// a parallel body in which each thread contracts its quartets into private buffers. These are
// added to the shared outputs in a critical section, and the sum over nodes follows once the
// parallel region has ended. Shell pairs are dealt to the nodes by stride, so the nodes must agree
// on the shell range.
struct fock_deriv_shared {
    int natm, nshell, nspin;
    int first, end;  // the atom's shells
    const int* shells;
    const int* ao_loc;
    const double* coords;
    const double* values;
    double omega;
    // Independent switches: do_k gates the exchange from the full-range integrals, do_lr a second
    // evaluation at omega. With exx_sr zero and an attenuated omega, only the second one fills
    // out3 and out4.
    bool do_k, do_lr;
    const double* QQ;     // Q, then Q' behind it
    const double* Dj1;    // -(Dt + Dt^T) off the diagonal, -Dt on it
    const double* Dj2;    // -Dt
    const double* Dk_sr;  // nspin blocks of -exx_sr D(spin)
    const double* Dk_lr;  // nspin blocks of -(exx_lr - exx_sr) D(spin)
    // out1 and out2 hold 3 nao^2 doubles, out3 and out4 3 nspin nao^2; threads touch them only
    // inside the critical section.
    double *out1, *out2, *out3, *out4;
    std::int64_t work_size;
    int rank, count;
};

void add_into(double* dst, const double* src, std::int64_t n)
{
    for (std::int64_t x = 0; x < n; ++x)
        dst[x] += src[x];
}

// Must be entered by the whole team of a parallel region, since the omp for inside splits the
// pairs among the threads that reach it.
void vjk_fock_deriv_omp(const fock_deriv_shared& sh)
{
    const int nshell = sh.nshell;
    const int* ao_loc = sh.ao_loc;
    const int nao = ao_loc[nshell];
    // Widened before multiplying: from nao = 46341 on, nao^2 no longer fits a 32-bit int.
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const int nspin = sh.nspin;
    // The contraction kernels only add, so the T buffers have to start at zero; the work area is
    // rewritten for each quartet before it is read.
    const double_buffer work_buffer(sh.work_size, false), T1_buffer(3 * n2, true),
        T2_buffer(3 * n2, true), T3_buffer(3 * nspin * n2, true), T4_buffer(3 * nspin * n2, true);
    double* work = work_buffer.get();
    double* work_end = work + sh.work_size;
    double* T1 = T1_buffer.get();
    double* T2 = T2_buffer.get();
    double* T3 = T3_buffer.get();
    double* T4 = T4_buffer.get();

    const std::int64_t npair = std::int64_t(sh.end - sh.first) * nshell;
#pragma omp for schedule(dynamic, 1) nowait
    // Each node takes every count-th pair. With first = 4 and nshell = 10, n = 17 gives i = 4 + 1
    // = 5 and j = 7.
    for (std::int64_t n = sh.rank; n < npair; n += sh.count) {
        const int i = sh.first + int(n / nshell), j = int(n % nshell);
        // k and l carry no derivative, so l <= k covers both orders of the ket. The bra has no
        // such symmetry, which is why j runs over every shell.
        for (int k = 0; k < nshell; ++k)
            for (int l = 0; l <= k; ++l) {
                const int quartet[4] = {i, j, k, l};
                // No density maxima are passed here, unlike in the gradient. A quartet dropped at
                // this point also skips the attenuated evaluation below.
                if (eri_screen_nabla1(nshell, sh.QQ, nullptr, quartet))
                    continue;
                double* block = work;
                // nf is the length of one component block, so direction c starts at block + c *
                // nf.
                const std::int64_t nf = vjk_nabla1_quartet(quartet, sh.natm, nshell, sh.shells,
                                                           ao_loc, sh.coords, 0.0, sh.values,
                                                           work, work_end);
                for (int c = 0; c < 3; ++c) {
                    const double* b = block + c * nf;
                    // This sum runs over p and q, where j is unrestricted, and takes the plain
                    // density; the next one runs over r and s <= r and needs the folded one.
                    // Swapping Dj1 and Dj2 would miscount the off-diagonal terms.
                    vjk_dj_rs_sym(nao, quartet, ao_loc, b, sh.Dj2, T1 + c * n2);
                    vjk_dj_pq(nao, quartet, ao_loc, b, sh.Dj1, T2 + c * n2);
                    if (sh.do_k)
                        for (int s = 0; s < nspin; ++s) {
                            const std::int64_t o = (c * nspin + s) * n2;
                            vjk_dk_rq_sym(nao, quartet, ao_loc, b, sh.Dk_sr + s * n2, T3 + o);
                            vjk_dk_pr_sym(nao, quartet, ao_loc, b, sh.Dk_sr + s * n2, T4 + o);
                        }
                }
                if (sh.do_lr) {
                    // Overwrites the full-range block in work, so every contraction of that block
                    // has to be finished by now. The sizes are unchanged and nf stays valid.
                    vjk_nabla1_quartet(quartet, sh.natm, nshell, sh.shells, ao_loc, sh.coords,
                                       sh.omega, sh.values, work, work_end);
                    for (int s = 0; s < nspin; ++s)
                        for (int c = 0; c < 3; ++c) {
                            const double* b = block + c * nf;
                            const std::int64_t o = (c * nspin + s) * n2;
                            vjk_dk_rq_sym(nao, quartet, ao_loc, b, sh.Dk_lr + s * n2, T3 + o);
                            vjk_dk_pr_sym(nao, quartet, ao_loc, b, sh.Dk_lr + s * n2, T4 + o);
                        }
                }
            }
    }

#pragma omp critical
    {
        // The loop ends with nowait, so a thread merges as soon as it runs out of pairs. The order
        // of merging varies, and with it the last bits of the sums.
        add_into(sh.out1, T1, 3 * n2);
        add_into(sh.out2, T2, 3 * n2);
        add_into(sh.out3, T3, 3 * nspin * n2);
        add_into(sh.out4, T4, 3 * nspin * n2);
    }
}

}  // namespace

// Overwrites the four outputs, whereas vjk_grad adds to its own. QQ is supplied by the caller, two
// nshell x nshell blocks in a row.
void vjk_fock_deriv(int natm, int nshell, int nspin, const int* shell_range, const double* QQ,
                    const int* shells, const int* ao_loc, const double* coords,
                    const double* values, const double* densities,
                    const xc_exchange_params& xp, double* out1, double* out2, double* out3,
                    double* out4)
{
    const std::int64_t work_size = vjk_work_size(3, nshell, shells);
    const int nao = nshell > 0 ? ao_loc[nshell] : 0;
    const std::int64_t n2 = std::int64_t(nao) * nao;
    // Cleared before the shell range is looked at, so an atom without shells yields zeros.
    std::memset(out1, 0, sizeof(double) * std::size_t(3 * n2));
    std::memset(out2, 0, sizeof(double) * std::size_t(3 * n2));
    std::memset(out3, 0, sizeof(double) * std::size_t(3 * nspin * n2));
    std::memset(out4, 0, sizeof(double) * std::size_t(3 * nspin * n2));

    const double_buffer Dj1_buffer(n2, true), Dj2_buffer(n2, true),
        Dk_sr_buffer(nspin * n2, false), Dk_lr_buffer(nspin * n2, false);
    double* Dj1 = Dj1_buffer.get();
    double* Dj2 = Dj2_buffer.get();
    // The factor -1 turns the derivative by the electron coordinate into one by the shell's
    // centre.
    vjk_coulomb_density(nspin, nao, densities, -1.0, true, Dj1);
    vjk_coulomb_density(nspin, nao, densities, -1.0, false, Dj2);
    double* Dk_sr = Dk_sr_buffer.get();
    double* Dk_lr = Dk_lr_buffer.get();
    for (std::int64_t x = 0; x < nspin * n2; ++x) {
        // For exx_sr = 0.2 and exx_lr = 0.5 the weights are -0.2 on the full-range integrals and
        // -0.3 on the attenuated ones.
        Dk_sr[x] = -xp.exx_sr * densities[x];
        Dk_lr[x] = -(xp.exx_lr - xp.exx_sr) * densities[x];
    }

    // Filled by position: the order must follow the fields, and swapping neighbours of one type,
    // such as Dj1 and Dj2, would still compile.
    const fock_deriv_shared sh{natm,
                               nshell,
                               nspin,
                               shell_range[0],
                               shell_range[1],
                               shells,
                               ao_loc,
                               coords,
                               values,
                               xp.omega,
                               std::fabs(xp.exx_sr) > 1e-12,
                               eri_omega_attenuated(xp.omega),
                               QQ,
                               Dj1,
                               Dj2,
                               Dk_sr,
                               Dk_lr,
                               out1,
                               out2,
                               out3,
                               out4,
                               work_size,
                               node_rank(),
                               node_count()};
    if (nshell > 0 && shell_range[1] > shell_range[0]) {
#pragma omp parallel
        vjk_fock_deriv_omp(sh);
    }

    // Outside the condition above, so a node with nothing to compute still takes part in the sums.
    node_sum(out1, long(3 * n2));
    node_sum(out2, long(3 * n2));
    node_sum(out3, long(3 * nspin * n2));
    node_sum(out4, long(3 * nspin * n2));
}

// Mirrors T1 to T4 of the parallel body and leaves out the work area; a change to those buffers
// has to be repeated here. For nao = 100 and nspin = 2 they hold 2 * 30000 + 2 * 60000 = 180000
// doubles.
std::uint64_t vjk_fock_deriv_thread_bytes(int nspin, int nao)
{
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    return 2 * double_buffer_bytes(3 * n2) + 2 * double_buffer_bytes(3 * std::uint64_t(nspin) * n2);
}
