// Coulomb and exchange contractions of the second-derivative
// electron-repulsion integrals for the analytic Hessian, and the contraction
// kernels they share with the first-order Fock terms.
//
// The three builders run one parallel body: each thread evaluates its
// quartets through its own integral-library context, reorders the nine
// component blocks into the engine's last-index-fastest layout and hands
// each component to the builder's contraction step (a small table entry).
#include "integrals/two_electron/vjk_hess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "integrals/one_electron/eri_deriv.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/screen.h"
#include "integrals/two_electron/vjk_grad.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/node.h"
#include "io/thread_memory.h"

namespace {

// Contracts nine-component second-derivative integrals with densities into Coulomb and exchange
// matrices, and supplies kernels that the first-order terms use as well. Three thin entry points
// choose the integral kind, the shell limits and a contraction function, then call one driver. The
// driver prepares densities and per-row screening data, clears the outputs, runs the parallel body
// and sums over nodes. In that body each quartet is screened, evaluated, reordered and handed to
// the contraction function component by component, all into thread-private buffers that are merged
// at the end. The kernels rely on the reordered layout, with the last index running fastest.
struct hess_shared;

// Contracts component c of one reordered quartet block into the thread's
// buffers T[0..2] (shaped like the builder's outputs).
using hess_contract_fn = void (*)(const hess_shared& sh, const int quartet[4], int c,
                                  const double* block, double* const T[3]);

// One instance serves the whole team and is only read; what changes is the memory behind out, and
// that only in the critical section.
struct hess_shared {
    // Has to match contract, because the kernels chosen there depend on which indices carry the
    // derivatives.
    int kind;
    int natm, nshell, nspin;
    const int* shells;
    const int* ao_loc;
    const int* element;
    const double* coords;
    const double* values;
    const double* QQ;  // Q, then Q' behind it
    // Folded means D[r][s] + D[s][r] off the diagonal, which makes up for the pairs l > k that the
    // loop leaves out.
    const double* Dj;  // folded (ipip1, ipvip1) or plain (ip1ip2) spin-summed density
    const double* Dk;  // nspin blocks of exx_sr D(spin)
    bool do_k;
    int first, end;  // shells of the first index
    int jend, kend;  // the second and third index run over shells below these
    // Needed when the third index carries a derivative: (r s) and (s r) are then different
    // integrals, and neither can stand in for the other.
    bool all_l;      // l over every shell, not only l <= k
    const int* row_max_l;  // per k the l of the loop with the largest Q[k][l]
    int nout;        // 2 or 3 outputs: out[0] 9 nao^2, the others 9 nspin nao^2
    double* out[3];
    hess_contract_fn contract;
    std::int64_t work_size;
    int rank, count;
};

// Both derivatives sit on p, so Coulomb lands on [p][q] and exchange on [p][r]. The kernel's _sym
// form adds the [p][s] share of the unvisited quartet with k and l swapped.
void contract_ipip1(const hess_shared& sh, const int quartet[4], int c, const double* b,
                    double* const T[3])
{
    const int nao = sh.ao_loc[sh.nshell];
    const std::int64_t n2 = std::int64_t(nao) * nao;
    vjk_dj_pq(nao, quartet, sh.ao_loc, b, sh.Dj, T[0] + c * n2);
    if (sh.do_k)
        for (int s = 0; s < sh.nspin; ++s)
            vjk_dk_pr_sym(nao, quartet, sh.ao_loc, b, sh.Dk + s * n2,
                          T[1] + (c * sh.nspin + s) * n2);
}

// Same Coulomb step as for ipip1, but the exchange pairs r with q and sums the density over s and
// p.
void contract_ipvip1(const hess_shared& sh, const int quartet[4], int c, const double* b,
                     double* const T[3])
{
    const int nao = sh.ao_loc[sh.nshell];
    const std::int64_t n2 = std::int64_t(nao) * nao;
    vjk_dj_pq(nao, quartet, sh.ao_loc, b, sh.Dj, T[0] + c * n2);
    if (sh.do_k)
        for (int s = 0; s < sh.nspin; ++s)
            vjk_dk_rq_sym(nao, quartet, sh.ao_loc, b, sh.Dk + s * n2,
                          T[1] + (c * sh.nspin + s) * n2);
}

// With l over every shell each ket order is visited by itself, so the kernels without _sym are the
// right ones; the _sym forms would count pairs twice.
void contract_ip1ip2(const hess_shared& sh, const int quartet[4], int c, const double* b,
                     double* const T[3])
{
    const int nao = sh.ao_loc[sh.nshell];
    const std::int64_t n2 = std::int64_t(nao) * nao;
    vjk_dj_rs(nao, quartet, sh.ao_loc, b, sh.Dj, T[0] + c * n2);
    if (sh.do_k)
        for (int s = 0; s < sh.nspin; ++s) {
            // Component-major blocks: for nspin = 2, c = 4 and s = 1 the matrix starts at block 9.
            const std::int64_t o = (c * sh.nspin + s) * n2;
            vjk_dk_rq(nao, quartet, sh.ao_loc, b, sh.Dk + s * n2, T[1] + o);
            vjk_dk_rp(nao, quartet, sh.ao_loc, b, sh.Dk + s * n2, T[2] + o);
        }
}

// Output 0 is Coulomb, built from the spin-summed density, and so has no spin blocks; the others
// hold one per spin. Allocation, clearing, merging and node sum all take their size from here.
std::int64_t output_size(const hess_shared& sh, int o, std::int64_t n2)
{
    return o == 0 ? 9 * n2 : 9 * sh.nspin * n2;
}

// The parallel body of vjk_hess_ipip1, vjk_hess_ipvip1 and vjk_hess_ip1ip2.
void vjk_hess_omp(const hess_shared& sh)
{
    const int nshell = sh.nshell;
    const int* ao_loc = sh.ao_loc;
    const int nao = ao_loc[nshell];
    const std::int64_t n2 = std::int64_t(nao) * nao;
    // Each thread creates a context for itself and frees it after merging, so evaluations never
    // share one.
    eri_deriv_context* context = eri_deriv_context_new(sh.kind, sh.natm, nshell, sh.element,
                                                       sh.coords, sh.shells, sh.values);
    // With two outputs T2 is asked for with length 0; the contraction functions of those builders
    // do not touch T[2].
    const double_buffer work_buffer(sh.work_size, false), T0(output_size(sh, 0, n2), true),
        T1(output_size(sh, 1, n2), true), T2(sh.nout > 2 ? output_size(sh, 2, n2) : 0, true);
    double* work = work_buffer.get();
    double* const T[3] = {T0.get(), T1.get(), T2.get()};

    // One task per (i, j, k): a builder for one atom has few (i, j) pairs.
    const std::int64_t ntask = std::int64_t(sh.end - sh.first) * sh.jend * sh.kend;
#pragma omp for schedule(dynamic, 1) nowait
    // With first = 2, jend = 10 and kend = 4, n = 57 splits into ij = 14 and k = 1, then i = 2 + 1
    // = 3 and j = 4.
    for (std::int64_t n = sh.rank; n < ntask; n += sh.count) {
        const std::int64_t ij = n / sh.kend;
        const int i = sh.first + int(ij / sh.jend), j = int(ij % sh.jend), k = int(n % sh.kend);
        // The row's largest Q[k][l] decides for every l of the row.
        const int row_max[4] = {i, j, k, sh.row_max_l[k]};
        // Saves the whole l loop when even the best ket fails. Rows that pass are still tested
        // quartet by quartet below.
        if (eri_screen_q(nshell, sh.QQ, row_max))
            continue;
        const int lend = sh.all_l ? nshell : k + 1;
        for (int l = 0; l < lend; ++l) {
            const int quartet[4] = {i, j, k, l};
            if (eri_screen_q(nshell, sh.QQ, quartet))
                continue;
            int dims[4];
            std::int64_t B = 1;
            for (int x = 0; x < 4; ++x) {
                // Functions per shell, from neighbouring ao_loc entries, which is why ao_loc needs
                // nshell + 1 of them.
                dims[x] = ao_loc[quartet[x] + 1] - ao_loc[quartet[x]];
                B *= dims[x];
            }
            eri_deriv_context_eval(context, quartet, work);
            // The raw components fill the first 9 B doubles of work and the reordered ones the
            // next 9 B, so the area must hold 18 B. For dims 3, 1, 6, 1, B is 18 and the reordered
            // data starts at 162.
            double* block = work + 9 * B;
            eri_block_transpose9(dims, work, block);
            for (int c = 0; c < 9; ++c)
                sh.contract(sh, quartet, c, block + c * B, T);
        }
    }

#pragma omp critical
    // Runs one thread at a time, since all threads add to the same outputs.
    for (int o = 0; o < sh.nout; ++o) {
        const std::int64_t m = output_size(sh, o, n2);
        for (std::int64_t x = 0; x < m; ++x)
            sh.out[o][x] += T[o][x];
    }
    eri_deriv_context_free(context);
}

// The common driver: zeroes the outputs, prepares the densities (Dj the
// spin-summed density, folded when the loop visits l <= k only; Dk exx_sr
// D(spin)), runs the parallel body over the shell pairs with first shell in
// [first, end) and sums the outputs over nodes.
void vjk_hess_run(int kind, int natm, int nshell, int nspin, const int* shells,
                  const int* ao_loc, const int* element, const double* coords,
                  const double* values, const double* QQ, const double* densities, double exx_sr,
                  int first, int end, int jend, int kend, bool all_l, int nout,
                  double* const out[3], hess_contract_fn contract)
{
    const int nao = nshell > 0 ? ao_loc[nshell] : 0;
    const std::int64_t n2 = std::int64_t(nao) * nao;
    const double_buffer Dj(n2, true), Dk(nspin * n2, false);
    // The weight is +1, where the first-order terms use -1: the signs of the two nabla operators
    // cancel. Folding follows all_l, so the density always fits the ket loop.
    vjk_coulomb_density(nspin, nao, densities, 1.0, !all_l, Dj.get());
    for (std::int64_t x = 0; x < nspin * n2; ++x)
        Dk.get()[x] = exx_sr * densities[x];
    // Starts every row at l = 0, which the search below then only has to beat.
    std::vector<int> row_max_l(std::max(nshell, 0), 0);
    for (int k = 0; k < nshell; ++k) {
        const double* Qk = QQ + std::int64_t(k) * nshell;
        const int lend = all_l ? nshell : k + 1;
        for (int l = 1; l < lend; ++l)
            if (std::isnan(Qk[l]) || Qk[l] > Qk[row_max_l[k]]) {
                row_max_l[k] = l;
                if (std::isnan(Qk[l]))
                    break;
            }
    }
    // Positional again: first, end, jend and kend are four ints in a row that the compiler cannot
    // tell apart.
    const hess_shared sh{kind,
                         natm,
                         nshell,
                         nspin,
                         shells,
                         ao_loc,
                         element,
                         coords,
                         values,
                         QQ,
                         Dj.get(),
                         Dk.get(),
                         std::fabs(exx_sr) > 1e-12 && nspin >= 1,
                         first,
                         end,
                         jend,
                         kend,
                         all_l,
                         row_max_l.data(),
                         nout,
                         {out[0], out[1], out[2]},
                         contract,
                         vjk_work_size(9, nshell, shells),
                         node_rank(),
                         node_count()};
    // Precedes the range test, so an empty range returns zeros, and the node sums below are
    // reached in either case.
    for (int o = 0; o < nout; ++o)
        std::memset(out[o], 0, sizeof(double) * std::size_t(output_size(sh, o, n2)));
    if (nshell > 0 && end > first && jend > 0 && kend > 0) {
#pragma omp parallel
        vjk_hess_omp(sh);
    }
    for (int o = 0; o < nout; ++o)
        node_sum(out[o], long(output_size(sh, o, n2)));
}

}  // namespace

// Turns first-index-fastest blocks into last-index-fastest ones. For dims 2, 3, 1, 2 element (0,
// 2, 0, 1) moves from 0 + 2 * 2 + 6 * 1 = 10 to (2 * 1 + 0) * 2 + 1 = 5. src and dst must not
// overlap, and an empty shell leaves dst untouched.
void eri_block_transpose9(const int dims[4], const double* src, double* dst)
{
    const std::int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2], d3 = dims[3];
    if (d0 < 1 || d1 < 1 || d2 < 1 || d3 < 1)
        return;
    const std::int64_t B = d0 * d1 * d2 * d3;
    for (int comp = 0; comp < 9; ++comp) {
        const double* s = src + comp * B;
        double* t = dst + comp * B;
        for (std::int64_t a = 0; a < d0; ++a)
            for (std::int64_t b = 0; b < d1; ++b)
                for (std::int64_t c = 0; c < d2; ++c) {
                    const double* sc = s + a + d0 * (b + d1 * c);
                    double* tc = t + ((a * d1 + b) * d2 + c) * d3;
                    // Writes run contiguously while reads jump by d0 * d1 * d2, the stride of the
                    // last index in src.
                    for (std::int64_t d = 0; d < d3; ++d)
                        tc[d] = sc[d0 * d1 * d2 * d];
                }
    }
}

// Coulomb sum over the bra: out[r][s] += sum_pq b(p, q, r, s) D[q][p], with D taken unfolded
// because all shells q are visited.
void vjk_dj_rs_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int nr = r1 - r0, ns = s1 - s0;
    const std::int64_t nrs = std::int64_t(nr) * ns;
    const bool pair_ls = quartet[2] != quartet[3];
    for (int r = r0; r < r1; ++r)
        for (int s = s0; s < s1; ++s) {
            // Fixes (r, s) and steps through (p, q) in strides of nr * ns. With nr = 3 and ns = 2,
            // the second r and second s read offsets 3, 9, 15 and so on.
            const double* b = block + (r - r0) * ns + (s - s0);
            double v = 0.0;
            for (int p = p0; p < p1; ++p)
                for (int q = q0; q < q1; ++q) {
                    v += *b * D[q * n + p];
                    b += nrs;
                }
            out[r * n + s] += v;
            // The mirrored element belongs to the quartet with k and l swapped. For k == l the r
            // and s loops already reach both orders, and mirroring would double them.
            if (pair_ls)
                out[s * n + r] += v;
        }
}

// Exchange with r and q left open: out[r][q] += sum_s b(p, q, r, s) D[s][p]. D is read as [s][p],
// which matters if it is not symmetric.
void vjk_dk_rq_sym(int nao, const int quartet[4], const int* ao_loc, const double* block,
                   const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int ns = s1 - s0;
    const bool pair_ls = quartet[2] != quartet[3];
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q)
            for (int r = r0; r < r1; ++r) {
                double v = 0.0;
                for (int s = s0; s < s1; ++s)
                    v += b[s - s0] * D[s * n + p];
                out[r * n + q] += v;
                if (pair_ls) {
                    // For k != l, r and s trade places: the swapped quartet contributes to
                    // out[s][q] with D[r][p], constant over the s loop.
                    const double drp = D[r * n + p];
                    for (int s = s0; s < s1; ++s)
                        out[s * n + q] += b[s - s0] * drp;
                }
                b += ns;
            }
}

// Same sum as vjk_dj_rs_sym without the mirrored write, for loops that visit all l. It walks the
// block once in storage order, spreading each (p, q) slice over out with one density factor.
void vjk_dj_rs(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int ns = s1 - s0;
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q) {
            const double d = D[q * n + p];
            for (int r = r0; r < r1; ++r) {
                double* o = out + r * n;
                for (int s = s0; s < s1; ++s)
                    o[s] += b[s - s0] * d;
                b += ns;
            }
        }
}

// The direct part of vjk_dk_rq_sym alone; the swapped ket arrives as a quartet of its own.
void vjk_dk_rq(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int ns = s1 - s0;
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q)
            for (int r = r0; r < r1; ++r) {
                double v = 0.0;
                for (int s = s0; s < s1; ++s)
                    v += b[s - s0] * D[s * n + p];
                out[r * n + q] += v;
                b += ns;
            }
}

// Differs from vjk_dk_rq in which bra index is summed: q goes into the density D[s][q], and p
// stays open as the column of out[r][p].
void vjk_dk_rp(int nao, const int quartet[4], const int* ao_loc, const double* block,
               const double* D, double* out)
{
    const std::int64_t n = nao;
    const auto [p0, p1, q0, q1, r0, r1, s0, s1] = quartet_function_ranges(quartet, ao_loc);
    const int ns = s1 - s0;
    const double* b = block;
    for (int p = p0; p < p1; ++p)
        for (int q = q0; q < q1; ++q)
            for (int r = r0; r < r1; ++r) {
                double v = 0.0;
                for (int s = s0; s < s1; ++s)
                    v += b[s - s0] * D[s * n + q];
                out[r * n + p] += v;
                b += ns;
            }
}

// Covers all atoms in one call, with both derivatives on the first shell, and computes its own
// bounds; the other two builders take QQ from the caller.
void vjk_hess_ipip1(int natm, int nshell, int nspin, const int* shells, const int* ao_loc,
                    const int* element, const double* coords, const double* values,
                    const double* densities, const xc_exchange_params& xp, double* out1,
                    double* out2)
{
    const std::int64_t nsh2 = std::int64_t(nshell) * nshell;
    const double_buffer QQ(2 * nsh2, false);
    if (nshell > 0) {
        schwarz_q(natm, nshell, element, coords, shells, ao_loc, values, QQ.get());
        // The second block has to start exactly nsh2 behind the first, as the screening receives a
        // single pointer to both.
        schwarz_q_ipip1ipip2(natm, nshell, element, coords, shells, ao_loc, values,
                             QQ.get() + nsh2);
    }
    double* const out[3] = {out1, out2, nullptr};
    vjk_hess_run(ERI_KIND_IPIP1, natm, nshell, nspin, shells, ao_loc, element, coords, values,
                 QQ.get(), densities, xp.exx_sr, 0, nshell, nshell, nshell, false, 2, out,
                 contract_ipip1);
}

// The second derivative acts on q, so partner_end limits the second index: only shells j below it
// are visited. It is clamped to 0..nshell, and 0 or less gives zero outputs.
void vjk_hess_ipvip1(int natm, int nshell, int nspin, const int* shells, const int* shell_range,
                     int partner_end, const double* QQ, const int* ao_loc, const int* element,
                     const double* coords, const double* values, const double* densities,
                     const xc_exchange_params& xp, double* out1, double* out2)
{
    double* const out[3] = {out1, out2, nullptr};
    vjk_hess_run(ERI_KIND_IPVIP1, natm, nshell, nspin, shells, ao_loc, element, coords, values,
                 QQ, densities, xp.exx_sr, shell_range[0], shell_range[1],
                 std::clamp(partner_end, 0, nshell), nshell, false, 2, out, contract_ipvip1);
}

// Here the second derivative acts on r, so partner_end limits the third index instead, while the
// second runs over every shell.
void vjk_hess_ip1ip2(int natm, int nshell, int nspin, const int* shells, const int* shell_range,
                     int partner_end, const double* QQ, const int* ao_loc, const int* element,
                     const double* coords, const double* values, const double* densities,
                     const xc_exchange_params& xp, double* out1, double* out2, double* out3)
{
    double* const out[3] = {out1, out2, out3};
    vjk_hess_run(ERI_KIND_IP1IP2, natm, nshell, nspin, shells, ao_loc, element, coords, values,
                 QQ, densities, xp.exx_sr, shell_range[0], shell_range[1], nshell,
                 std::clamp(partner_end, 0, nshell), true, 3, out, contract_ip1ip2);
}

// Leaves out the work area and the integral context. For nao = 100 and nspin = 1 the buffers hold
// 90000 + 2 * 90000 = 270000 doubles; for builders with two outputs this is an upper bound.
std::uint64_t vjk_hess_thread_bytes(int nspin, int nao)
{
    // Three outputs, the most a builder has (vjk_hess_ip1ip2).
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    return double_buffer_bytes(9 * n2) + 2 * double_buffer_bytes(9 * std::uint64_t(nspin) * n2);
}
