/*
 * Adds the kernel and basis-derivative parts of the LDA Hessian to one matrix set per atom.
 * xc_kernel walks the grid blocks; in each it rebuilds the basis values, density, weighted
 * potential and weighted kernel, then follows one of two paths. With response densities given,
 * each one is pushed through the kernel and contracted over the kept pairs. Otherwise the
 * potential term is gathered in T without regard to atoms, while the kernel term is formed atom by
 * atom from that atom's share of the density derivative. Threads fill private copies of the
 * output, T is spread over the atoms after the block loop, and the copies are then merged and
 * summed over the nodes.
 */
#include "dft/xc_kernel.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "dft/functional.h"
#include "dft/gto_eval.h"
#include "dft/xc.h"
#include "dft/xc_rows.h"
#include "io/error.h"
#include "io/node.h"
#include "settings/enums.h"
#include "settings/methods.h"

using namespace xc_rows;

namespace {

// True for lda; gga and mgga end the run, other values do nothing.
bool lda_only(int family)
{
    if (family == XCIFAMILY_GGA || family == XCIFAMILY_MGGA)
        fatal_error("internal error: not implemented");
    return family == XCIFAMILY_LDA;
}

// u[p] = sum_t f_ts x_t[p]: the weighted kernel applied to the spin rows x
// ([spin][np]). fxc holds one row (nspin 1) or the four rows [t][s].
void apply_kernel(int nspin, int np, const double* fxc, const double* x, int s, double* u)
{
    // With one spin block there is a single kernel row and s plays no part.
    if (nspin == 1) {
#pragma omp simd
        for (int p = 0; p < np; ++p)
            u[p] = fxc[p] * x[p];
        return;
    }
    // The rows are ordered [t][s], so a fixed s picks rows s and 2 + s. For s = 1 these are rows 1
    // (ab) and 3 (bb), multiplied by the alpha and beta rows of x. Since x is only read, a caller
    // can loop over s with the same x, but u must not overlap it.
    const double* fa = fxc + static_cast<std::size_t>(0 * 2 + s) * np;
    const double* fb = fxc + static_cast<std::size_t>(1 * 2 + s) * np;
    const double* xb = x + np;
#pragma omp simd
    for (int p = 0; p < np; ++p)
        u[p] = fa[p] * x[p] + fb[p] * xb[p];
}

// rows[i] = u * src[i] for the n rows src (each np long), into dst.
void weight_rows(int n, int np, const double* u, const double* const* src, double* dst,
                 const double** rows)
{
    for (int i = 0; i < n; ++i) {
        double* d = dst + static_cast<std::size_t>(i) * np;
        const double* s = src[i];
#pragma omp simd
        for (int p = 0; p < np; ++p)
            d[p] = u[p] * s[p];
        rows[i] = d;
    }
}

// acc[kept j][kept i] += P[i][j].
void scatter_transposed(int nao, int n, const int32_t* kept, const double* P, double* acc)
{
    // The sums in P are indexed by position among the kept functions, so kept maps both indices
    // back to the full nao x nao matrix. With kept = {2, 5}, P[0][1] lands in acc[5][2].
    for (int i = 0; i < n; ++i) {
        const double* Pi = P + static_cast<std::size_t>(i) * n;
        for (int j = 0; j < n; ++j)
            acc[static_cast<std::size_t>(kept[j]) * nao + kept[i]] += Pi[j];
    }
}

// acc += c sum_p phi_mu u phi_nu for the kept pairs (mu, nu), a symmetric
// matrix formed from its lower triangle. P (n x n), W (n np) and wrows (n)
// are the caller's scratch.
void add_weighted_pairs(int nao, int n, int np, const int32_t* kept, const double* const* phi,
                        const double* u, double c, double* P, double* W, const double** wrows,
                        double* acc)
{
    // The weight u goes on one factor only, so a plain product of phi rows with weighted rows
    // gives the three-factor sum. Swapping mu and nu leaves that sum unchanged, which is why the
    // lower triangle is enough.
    weight_rows(n, np, u, phi, W, wrows);
    // P is reused from call to call and still holds the previous spin's or component's sums, so it
    // has to start from zero here.
    std::fill(P, P + static_cast<std::size_t>(n) * n, 0.0);
    dot_rows_lower(n, np, phi, wrows, P, n);
    scatter_lower(nao, n, kept, P, c, acc);
}

// One atom's kernel term on a block of n kept functions: P (n x n), the
// weighted rows W (n np), u (np) and the row pointers of phi (filled), of
// the weighted rows and of one derivative component, all in this thread's
// scratch.
struct atom_term {
    double *P, *W, *u;
    const double **phi, **weighted, **deriv;
};
// Sizes this thread's scratch for n kept functions and hands out pointers into it. The pointers
// last only until the scratch is next resized or refilled, and xc_kernel_lda_weight uses the same
// arrays, so a result must not be kept across calls to the other block functions.
atom_term atom_term_scratch(int nao, int np, int n, const int32_t* kept, const double* ao)
{
    block_scratch& sc = scratch();
    const std::size_t rows = static_cast<std::size_t>(n) * np;
    // All resizing comes before the first data() call, because growing an array may move its
    // storage.
    sc.a.resize(static_cast<std::size_t>(n) * n);
    // b holds the n weighted rows followed by one extra row of np values for u, so W and u never
    // overlap.
    sc.b.resize(rows + np);
    sc.r0.resize(n);
    sc.r1.resize(n);
    sc.r2.resize(n);
    const atom_term t{sc.a.data(), sc.b.data(), sc.b.data() + rows, sc.r0.data(), sc.r1.data(),
                      sc.r2.data()};
    kept_rows(ao, 0, nao, np, n, kept, t.phi);
    return t;
}

}  // namespace

// Only the six pairs with j <= i are computed. Exchanging i and j in sum_p v d_j phi_mu d_i phi_nu
// is the same as exchanging mu and nu, so the other three matrices are transposes of computed
// ones.
void xc_kernel_lda_weight(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                          const double* ao, const double* vxc, double* T)
{
    if (!lda_only(family) || nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const std::size_t rows = static_cast<std::size_t>(n) * np;
    block_scratch& sc = scratch();
    sc.a.resize(nn);
    // The weighted rows of all three directions are kept side by side, so each is formed once per
    // spin and then reused for every i that pairs with it.
    sc.b.resize(3 * rows);
    sc.r0.resize(n);
    sc.r1.resize(n);
    double* P = sc.a.data();
    const double** weighted = sc.r0.data();
    const double** deriv = sc.r1.data();
    for (int s = 0; s < nspin; ++s) {
        const double* v = vxc + static_cast<std::size_t>(s) * np;
        // v d_j phi for j = x, y, z; the rows of direction j start at b + j rows.
        for (int j = 0; j < 3; ++j) {
            // deriv is only a table of row pointers and is refilled for each direction; the
            // pointers left in weighted are likewise overwritten on each pass and are rebuilt from
            // b in the pair loop below.
            kept_rows(ao, 1 + j, nao, np, n, kept, deriv);
            weight_rows(n, np, v, deriv, sc.b.data() + j * rows, weighted);
        }
        for (int i = 0; i < 3; ++i) {
            kept_rows(ao, 1 + i, nao, np, n, kept, deriv);
            for (int j = 0; j <= i; ++j) {
                // P[mu][nu] = sum_p v d_j phi_mu d_i phi_nu.
                for (int k = 0; k < n; ++k)
                    weighted[k] = sc.b.data() + j * rows + static_cast<std::size_t>(k) * np;
                std::fill(P, P + nn, 0.0);
                dot_rows(n, n, np, weighted, deriv, P, n);
                scatter(nao, n, kept, P, 1.0, false,
                        T + (static_cast<std::size_t>(3 * i + j) * nspin + s) * nao2);
                // For i = 1, j = 0 the direct scatter fills component 3 (yx) and this one fills
                // component 1 (xy). A diagonal pair is already complete after the direct scatter,
                // and a second one would count it twice.
                if (i != j)
                    scatter_transposed(
                        nao, n, kept, P, T + (static_cast<std::size_t>(3 * j + i) * nspin + s) * nao2);
            }
        }
    }
}

// The result covers all kept pairs, not just functions on the atom: its motion changes the density
// at the block's points, and the kernel turns that into a potential felt by every pair. The factor
// -1/2 cancels the 2 already contained in rho_a.
void xc_kernel_lda_atom_d1(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a)
{
    if (!lda_only(family) || nkept == 0)
        return;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const atom_term t = atom_term_scratch(nao, np, nkept, kept, ao);
    for (int c = 0; c < 3; ++c) {
        const double* x = rho_a + static_cast<std::size_t>(1 + c) * nspin * np;
        for (int s = 0; s < nspin; ++s) {
            // -1/2 sum_p phi_mu phi_nu u, u = sum_t f_ts x_t.
            apply_kernel(nspin, np, fxc, x, s, t.u);
            add_weighted_pairs(nao, nkept, np, kept, t.phi, t.u, -0.5, t.P, t.W, t.weighted,
                               out_a + (static_cast<std::size_t>(c) * nspin + s) * nao2);
        }
    }
}

// Here the 2 contained in rho_a is wanted, so the scatter factor is 1. The derivative sits on the
// bra alone, which makes the matrices unsymmetric, so full products are formed instead of lower
// triangles.
void xc_kernel_lda_atom_d2(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a)
{
    if (!lda_only(family) || nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const atom_term t = atom_term_scratch(nao, np, n, kept, ao);
    for (int i = 0; i < 3; ++i) {
        const double* x = rho_a + static_cast<std::size_t>(1 + i) * nspin * np;
        for (int s = 0; s < nspin; ++s) {
            apply_kernel(nspin, np, fxc, x, s, t.u);
            // The weighted rows depend on i and s but not on j, so one set serves all three bra
            // directions.
            weight_rows(n, np, t.u, t.phi, t.W, t.weighted);
            for (int j = 0; j < 3; ++j) {
                // P[mu][nu] = sum_p d_j phi_mu u phi_nu.
                kept_rows(ao, 1 + j, nao, np, n, kept, t.deriv);
                std::fill(t.P, t.P + nn, 0.0);
                dot_rows(n, n, np, t.deriv, t.weighted, t.P, n);
                scatter(nao, n, kept, t.P, 1.0, false,
                        out_a + (static_cast<std::size_t>(3 * i + j) * nspin + s) * nao2);
            }
        }
    }
}

void xc_kernel(int deriv, int method, int natm, int nspin, int ngrid, const int32_t* shells,
               const int32_t* ao_loc, const int32_t* atom_shell_loc, const double* coords,
               const double* D, const double* values, const double* pts, const double* resp,
               double* out)
{
    // This return comes before the argument checks, so an empty grid never ends the run, whatever
    // the other arguments are.
    if (ngrid <= 0)
        return;
    if (deriv == DERIV_ENERGY)
        fatal_error("internal error: invalid deriv=0");
    if (deriv == DERIV_SECOND && resp)
        fatal_error("internal error: invalid parameters");
    // Both offset tables carry one entry past their last item, and that entry is the total:
    // atom_shell_loc[natm] is the shell count and ao_loc[nshell] the function count.
    const int nshell = atom_shell_loc[natm];
    const int nao = ao_loc[nshell];
    const int family = method_family(method);
    const int ncomp = deriv_components(deriv);
    const int order = xc_deriv_order(family, deriv);
    if (family != XCIFAMILY_LDA)
        fatal_error("internal error: not implemented");
    const int rank = node_rank(), nodes = node_count();
    const xc_dims dims = xc_family_dims(XCIFAMILY_LDA, nspin);
    if (method_has_vv10(method))
        fatal_error("unexpected lda vv10");

    const grid_blocks g(ngrid, pts);
    const int bs = g.bs;
    const int aocomps = ao_component_start[order + 1];
    const bool response = resp != nullptr;

    // One atom's set of matrices (ncomp x nspin x nao^2) and the whole output.
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t spin_set = static_cast<std::size_t>(nspin) * nao2;
    const std::size_t atom_set = static_cast<std::size_t>(ncomp) * spin_set;
    // The size grows with atoms times nao squared. For 10 atoms, 100 functions, one spin block and
    // DERIV_FIRST it is 10 * 3 * 1 * 10000 = 300000 doubles, and every thread allocates the same
    // amount again for priv.
    const std::size_t nout = static_cast<std::size_t>(natm) * atom_set;
    double* shared = static_cast<double*>(checked_calloc(nout, sizeof(double)));

#pragma omp parallel
    {
        block_buffers buf(nao, bs, aocomps, 6 * nspin, dims.potential * nspin,
                          dims.kernel * nspin, nspin);
        // Modes 1 and 2: the kept block of D and F_t[k] = sum_j D_t[kept k]
        // [kept j] phi_j. Mode 3: the pair sums P and the weighted rows.
        buffer mat_buf(sizeof(double) * nao2);
        // F has its own buffer because it must survive the per-atom calls, which overwrite the
        // thread's scratch. Mode 3 uses it for the weighted rows of one spin at a time, so a
        // single set is enough there.
        buffer f_buf(sizeof(double) * (response ? 1 : nspin) * static_cast<std::size_t>(nao) * bs);
        buffer rows_buf(sizeof(const double*) * 2 * static_cast<std::size_t>(nao));
        double* priv = static_cast<double*>(checked_calloc(nout, sizeof(double)));
        // T needs no atom index because which atom a row or column belongs to is settled after the
        // block loop. Mode 3 has no such term and leaves it null, which the free at the end
        // accepts.
        double* T =
            response ? nullptr : static_cast<double*>(checked_calloc(atom_set, sizeof(double)));
        int32_t* kept = buf.kept;
        double* ao = buf.ao;
        double* rho = buf.rho;
        double* vxc = buf.vxc;
        double* fxc = buf.fxc;
        double* wao = buf.wao;
        double* F = f_buf.d();
        double* Dk = mat_buf.d();
        const double** phi = static_cast<const double**>(rows_buf.p);
        const double** wrows = phi + nao;
        reserve_scratch(nao, bs);

#pragma omp for schedule(dynamic, 1)
        // Blocks are dealt out to the nodes in turn: with 2 nodes, rank 1 takes blocks 1, 3, 5 and
        // so on. Within a node they are handed out one by one, since the work per block varies
        // with the number of kept functions.
        for (int b = rank; b < g.count; b += nodes) {
            const int np = g.size(b);
            const int nkept = block_basis(order, aocomps, natm, shells, ao_loc, atom_shell_loc,
                                          coords, values, g, b, buf);
            // The functionals must be evaluated now, while rho still holds the ground-state
            // density; both paths below reuse rho for other quantities. Only vxc and fxc are
            // carried on, and the returned energy is dropped.
            xc_block_density(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, D, ao, rho);
            xc_eval_block(method, nspin, np, rho, g.w + g.first(b), vxc, fxc, buf.work,
                          buf.work_end);
            if (nkept == 0)
                continue;

            const int n = nkept;
            kept_rows(ao, 0, nao, np, n, kept, phi);
            if (response) {
                // The potential that each response density induces through
                // the kernel: rho holds rho1, vxc the kernel applied to it.
                for (int a = 0; a < natm; ++a)
                    for (int c = 0; c < 3; ++c) {
                        // Mode 3 runs with DERIV_FIRST, so there are three components per atom and
                        // resp and the output share this offset. Atom 1, c = 2 starts at set 5.
                        const std::size_t set = static_cast<std::size_t>(a * 3 + c) * spin_set;
                        xc_block_density(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, resp + set,
                                         ao, rho);
                        for (int s = 0; s < nspin; ++s) {
                            // The ground-state potential is not needed in this mode, so the first
                            // row of vxc serves as u and is overwritten for each spin.
                            apply_kernel(nspin, np, fxc, rho, s, vxc);
                            add_weighted_pairs(nao, n, np, kept, phi, vxc, 1.0, Dk, F, wrows,
                                               priv + set + s * nao2);
                        }
                    }
                continue;
            }

            // Basis-derivative term, gathered over all blocks in T.
            if (deriv == DERIV_FIRST) {
                xc_weight_ao(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, ao, vxc, wao);
                xc_block_contract(DERIV_FIRST, XCIFAMILY_LDA, nspin, nao, np, nkept, kept, ao,
                                  wao, vxc, T);
            } else {
                xc_kernel_lda_weight(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, ao, vxc, T);
            }

            // Kernel term, atom by atom: zeta_t,a,c = sum_{k in a} d_c phi_k F_t[k].
            for (int t = 0; t < nspin; ++t) {
                // D is packed down to the kept functions so that the product with phi runs over n
                // x n elements rather than nao x nao.
                const double* Dt = D + t * nao2;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        Dk[static_cast<std::size_t>(i) * n + j] =
                            Dt[static_cast<std::size_t>(kept[i]) * nao + kept[j]];
                contract_rows(n, np, Dk, phi, F + static_cast<std::size_t>(t) * n * np);
            }
            // kept is ascending and each atom owns a contiguous range of functions, so one sweep
            // splits it among the atoms. With kept = {0, 3, 7} and atoms owning 0-4 and 5-9, atom
            // 0 gets positions 0 and 1 and atom 1 gets position 2.
            int k0 = 0;
            for (int a = 0; a < natm; ++a) {
                const int hi = ao_loc[atom_shell_loc[a + 1]];
                int k1 = k0;
                while (k1 < n && kept[k1] < hi)
                    ++k1;
                if (k1 == k0)
                    continue;  // no kept function on the atom: zeta is zero
                // rho now becomes the atom's rho_a buffer, whose component 0 is to be zero; until
                // here it held the block density or the previous atom's values.
                std::fill(rho, rho + static_cast<std::size_t>(nspin) * np, 0.0);
                for (int c = 0; c < 3; ++c)
                    for (int t = 0; t < nspin; ++t) {
                        double* z = rho + (static_cast<std::size_t>(1 + c) * nspin + t) * np;
                        std::fill(z, z + np, 0.0);
                        // Only the atom's own functions move with it, hence the range k0 to k1.
                        // The 2 stands for the two equal halves of the density derivative: d = 0.3
                        // and F = 0.5 add 0.3 to z, and xc_kernel_lda_atom_d1 then scales this to
                        // -0.15.
                        for (int k = k0; k < k1; ++k) {
                            const double* d = row(ao, 1 + c, nao, kept[k], np);
                            const double* Fk = F + (static_cast<std::size_t>(t) * n + k) * np;
#pragma omp simd
                            for (int p = 0; p < np; ++p)
                                z[p] += 2.0 * d[p] * Fk[p];
                        }
                    }
                double* out_a = priv + a * atom_set;
                if (deriv == DERIV_FIRST)
                    xc_kernel_lda_atom_d1(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, fxc, rho, ao,
                                          out_a);
                else
                    xc_kernel_lda_atom_d2(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, fxc, rho, ao,
                                          out_a);
                // The next atom starts where this one stopped. The early continue above may skip
                // this step because k0 and k1 are equal there.
                k0 = k1;
            }
        }

        // Spread T over the atoms: DERIV_FIRST onto the rows of each atom,
        // DERIV_SECOND onto its columns.
        if (!response)
            for (int a = 0; a < natm; ++a) {
                // The atoms' function ranges do not overlap, so each row or column of T goes to
                // one atom. Each thread can spread its own partial T, since the copies are added
                // up afterwards.
                const int lo = ao_loc[atom_shell_loc[a]], hi = ao_loc[atom_shell_loc[a + 1]];
                double* out_a = priv + a * atom_set;
                for (std::size_t m = 0; m < static_cast<std::size_t>(ncomp) * nspin; ++m) {
                    const double* Tm = T + m * nao2;
                    double* Om = out_a + m * nao2;
                    if (deriv == DERIV_FIRST) {
                        // In DERIV_FIRST the bra carries the derivative, so the atom takes whole
                        // rows, which are contiguous: with nao = 10 and functions 5 to 9 the loop
                        // covers elements 50 to 99.
                        for (std::size_t k = static_cast<std::size_t>(lo) * nao;
                             k < static_cast<std::size_t>(hi) * nao; ++k)
                            Om[k] += Tm[k];
                    } else {
                        // In DERIV_SECOND the term belongs to the atom that owns nu, the ket
                        // function, so a strip of columns is copied from every row.
                        for (int mu = 0; mu < nao; ++mu)
                            for (int nu = lo; nu < hi; ++nu)
                                Om[static_cast<std::size_t>(mu) * nao + nu] +=
                                    Tm[static_cast<std::size_t>(mu) * nao + nu];
                    }
                }
            }

        // priv must already include the share from T at this point, as it is freed right after the
        // merge.
        merge_private(shared, priv, nout);
        std::free(priv);
        std::free(T);
    }

    // shared covers only this node's blocks, so it is combined over the nodes before it reaches
    // out. This runs outside the parallel region, once per node.
    add_node_sum(shared, nout, out);
    std::free(shared);
}

// Mirrors the allocations at the top of the parallel region in xc_kernel, so a buffer added or
// resized there has to be changed here too. For 10 atoms, 100 functions, one spin block,
// DERIV_FIRST without response and full blocks, priv and T alone take 330000 doubles.
std::uint64_t xc_kernel_thread_bytes(int deriv, int natm, int nspin, int nao, int ngrid,
                                     bool response)
{
    if (ngrid <= 0)
        return 0;
    const xc_dims dims = xc_family_dims(XCIFAMILY_LDA, nspin);
    const int bs = std::min(XC_BLOCK, ngrid);
    const int aocomps = ao_component_start[xc_deriv_order(XCIFAMILY_LDA, deriv) + 1];
    // The products are formed in 64 bits because nao squared times atoms and components can exceed
    // the range of int.
    const std::uint64_t nao2 = std::uint64_t(nao) * std::uint64_t(nao);
    const std::uint64_t atom_set = std::uint64_t(deriv_components(deriv)) * nspin * nao2;
    // The block buffers, the kept block of D, F, the row tables, the
    // private copy of the whole output and T.
    return block_buffers_bytes(nao, bs, aocomps, 6 * nspin, dims.potential * nspin,
                               dims.kernel * nspin, nspin) +
           sizeof(double) * (nao2 + std::uint64_t(response ? 1 : nspin) * nao * bs) +
           2 * std::uint64_t(nao) * sizeof(const double*) +
           sizeof(double) * (std::uint64_t(natm) * atom_set + (response ? 0 : atom_set));
}

// The block functions in this file ask for at most nao squared doubles in a and three sets of
// weighted rows in b, which these sizes cover. A function that needs more scratch must raise them.
std::uint64_t xc_kernel_scratch_bytes(int nao, int ngrid)
{
    if (ngrid <= 0)
        return 0;
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    const std::uint64_t rows = std::uint64_t(nao) * std::uint64_t(std::min(XC_BLOCK, ngrid));
    return block_scratch_bytes(n2 + 4 * rows, n2 + 13 * rows, nao);
}
