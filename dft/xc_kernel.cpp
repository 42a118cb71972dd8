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
    if (nspin == 1) {
#pragma omp simd
        for (int p = 0; p < np; ++p)
            u[p] = fxc[p] * x[p];
        return;
    }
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
    for (int i = 0; i < n; ++i) {
        const double* Pi = P + static_cast<std::size_t>(i) * n;
        for (int j = 0; j < n; ++j)
            acc[static_cast<std::size_t>(kept[j]) * nao + kept[i]] += Pi[j];
    }
}

}  // namespace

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
                if (i != j)
                    scatter_transposed(nao, n, kept, P,
                                       T + (static_cast<std::size_t>(3 * j + i) * nspin + s) * nao2);
            }
        }
    }
}

void xc_kernel_lda_atom_d1(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a)
{
    if (!lda_only(family) || nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    block_scratch& sc = scratch();
    sc.a.resize(nn);
    sc.b.resize(static_cast<std::size_t>(n) * np + np);
    sc.r0.resize(n);
    sc.r1.resize(n);
    double* P = sc.a.data();
    double* u = sc.b.data() + static_cast<std::size_t>(n) * np;
    const double** phi = sc.r0.data();
    const double** weighted = sc.r1.data();
    kept_rows(ao, 0, nao, np, n, kept, phi);
    for (int c = 0; c < 3; ++c) {
        const double* x = rho_a + static_cast<std::size_t>(1 + c) * nspin * np;
        for (int s = 0; s < nspin; ++s) {
            // P[mu][nu] = sum_p phi_mu phi_nu u, u = sum_t f_ts x_t.
            apply_kernel(nspin, np, fxc, x, s, u);
            weight_rows(n, np, u, phi, sc.b.data(), weighted);
            std::fill(P, P + nn, 0.0);
            dot_rows(n, n, np, phi, weighted, P, n);
            scatter(nao, n, kept, P, -0.5, false,
                    out_a + (static_cast<std::size_t>(c) * nspin + s) * nao2);
        }
    }
}

void xc_kernel_lda_atom_d2(int family, int nspin, int nao, int np, int nkept,
                           const int32_t* kept, const double* fxc, const double* rho_a,
                           const double* ao, double* out_a)
{
    if (!lda_only(family) || nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    block_scratch& sc = scratch();
    sc.a.resize(nn);
    sc.b.resize(static_cast<std::size_t>(n) * np + np);
    sc.r0.resize(n);
    sc.r1.resize(n);
    sc.r2.resize(n);
    double* P = sc.a.data();
    double* u = sc.b.data() + static_cast<std::size_t>(n) * np;
    const double** phi = sc.r0.data();
    const double** weighted = sc.r1.data();
    const double** deriv = sc.r2.data();
    kept_rows(ao, 0, nao, np, n, kept, phi);
    for (int i = 0; i < 3; ++i) {
        const double* x = rho_a + static_cast<std::size_t>(1 + i) * nspin * np;
        for (int s = 0; s < nspin; ++s) {
            apply_kernel(nspin, np, fxc, x, s, u);
            weight_rows(n, np, u, phi, sc.b.data(), weighted);
            for (int j = 0; j < 3; ++j) {
                // P[mu][nu] = sum_p d_j phi_mu u phi_nu.
                kept_rows(ao, 1 + j, nao, np, n, kept, deriv);
                std::fill(P, P + nn, 0.0);
                dot_rows(n, n, np, deriv, weighted, P, n);
                scatter(nao, n, kept, P, 1.0, false,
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
    if (ngrid <= 0)
        return;
    if (deriv == DERIV_ENERGY)
        fatal_error("internal error: invalid deriv=0");
    if (deriv == DERIV_SECOND && resp)
        fatal_error("internal error: invalid parameters");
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

    const int bs = std::min(XC_BLOCK, ngrid);
    const int nblocks = (ngrid + bs - 1) / bs;
    const int aocomps = ao_component_start[order + 1];
    const double* px = pts;
    const double* py = pts + ngrid;
    const double* pz = pts + 2 * static_cast<std::size_t>(ngrid);
    const double* pw = pts + 3 * static_cast<std::size_t>(ngrid);
    const bool response = resp != nullptr;

    // One atom's set of matrices (ncomp x nspin x nao^2) and the whole output.
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t spin_set = static_cast<std::size_t>(nspin) * nao2;
    const std::size_t atom_set = static_cast<std::size_t>(ncomp) * spin_set;
    const std::size_t nout = static_cast<std::size_t>(natm) * atom_set;
    double* shared = static_cast<double*>(checked_calloc(nout, sizeof(double)));

#pragma omp parallel
    {
        buffer kept_buf(sizeof(int32_t) * nao);
        buffer ao_buf(sizeof(double) * aocomps * static_cast<std::size_t>(nao) * bs);
        buffer rho_buf(sizeof(double) * 6 * nspin * bs);
        buffer vxc_buf(sizeof(double) * dims.potential * nspin * bs);
        buffer fxc_buf(sizeof(double) * dims.kernel * nspin * bs);
        buffer wao_buf(sizeof(double) * static_cast<std::size_t>(nao) * bs * nspin);
        buffer work_buf(sizeof(double) * XC_WORK_DOUBLES);
        // Ground-state density contracted with the kept functions, F_t[k] =
        // sum_j D_t[kept k][kept j] phi_j, and the gathered kept block of D.
        buffer f_buf(response ? 1 : sizeof(double) * nspin * static_cast<std::size_t>(nao) * bs);
        buffer dk_buf(response ? 1 : sizeof(double) * nao2);
        buffer rows_buf(sizeof(const double*) * nao);
        double* priv = static_cast<double*>(checked_calloc(nout, sizeof(double)));
        double* T = response ? nullptr : static_cast<double*>(checked_calloc(atom_set, sizeof(double)));
        int32_t* kept = kept_buf.i();
        double* ao = ao_buf.d();
        double* rho = rho_buf.d();
        double* vxc = vxc_buf.d();
        double* fxc = fxc_buf.d();
        double* wao = wao_buf.d();
        double* work = work_buf.d();
        double* work_end = work + XC_WORK_DOUBLES;
        double* F = f_buf.d();
        double* Dk = dk_buf.d();
        const double** phi = static_cast<const double**>(rows_buf.p);
        reserve_scratch(nao, bs);

#pragma omp for schedule(dynamic, 1)
        for (int b = rank; b < nblocks; b += nodes) {
            const int first = b * bs;
            const int np = std::min(ngrid - first, bs);
            gto_eval(order, natm, np, shells, ao_loc, atom_shell_loc, coords, values, px + first,
                     py + first, pz + first, ao, work, work_end);
            const int nkept = xc_screen_block(nao, np, aocomps, ao, kept);
            xc_block_density(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, D, ao, rho);
            xc_eval_block(method, nspin, np, rho, pw + first, vxc, fxc, work, work_end);
            if (nkept == 0)
                continue;

            if (response) {
                // The potential that each response density induces through
                // the kernel: rho holds rho1, vxc the kernel applied to it.
                for (int a = 0; a < natm; ++a)
                    for (int c = 0; c < 3; ++c) {
                        const std::size_t set = static_cast<std::size_t>(a * 3 + c) * spin_set;
                        xc_block_density(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, resp + set,
                                         ao, rho);
                        for (int s = 0; s < nspin; ++s)
                            apply_kernel(nspin, np, fxc, rho, s, vxc + static_cast<std::size_t>(s) * np);
                        xc_weight_ao(XCIFAMILY_LDA, nspin, nao, np, nkept, kept, ao, vxc, wao);
                        xc_block_contract(DERIV_ENERGY, XCIFAMILY_LDA, nspin, nao, np, nkept, kept,
                                          ao, wao, nullptr, priv + set);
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
            const int n = nkept;
            kept_rows(ao, 0, nao, np, n, kept, phi);
            for (int t = 0; t < nspin; ++t) {
                const double* Dt = D + t * nao2;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        Dk[static_cast<std::size_t>(i) * n + j] =
                            Dt[static_cast<std::size_t>(kept[i]) * nao + kept[j]];
                contract_rows(n, np, Dk, phi, F + static_cast<std::size_t>(t) * n * np);
            }
            int k0 = 0;
            for (int a = 0; a < natm; ++a) {
                const int hi = ao_loc[atom_shell_loc[a + 1]];
                int k1 = k0;
                while (k1 < n && kept[k1] < hi)
                    ++k1;
                if (k1 == k0)
                    continue;  // no kept function on the atom: zeta is zero
                std::fill(rho, rho + static_cast<std::size_t>(nspin) * np, 0.0);
                for (int c = 0; c < 3; ++c)
                    for (int t = 0; t < nspin; ++t) {
                        double* z = rho + (static_cast<std::size_t>(1 + c) * nspin + t) * np;
                        std::fill(z, z + np, 0.0);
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
                k0 = k1;
            }
        }

        // Spread T over the atoms: DERIV_FIRST onto the rows of each atom,
        // DERIV_SECOND onto its columns.
        if (!response)
            for (int a = 0; a < natm; ++a) {
                const int lo = ao_loc[atom_shell_loc[a]], hi = ao_loc[atom_shell_loc[a + 1]];
                double* out_a = priv + a * atom_set;
                for (std::size_t m = 0; m < static_cast<std::size_t>(ncomp) * nspin; ++m) {
                    const double* Tm = T + m * nao2;
                    double* Om = out_a + m * nao2;
                    if (deriv == DERIV_FIRST) {
                        for (std::size_t k = static_cast<std::size_t>(lo) * nao;
                             k < static_cast<std::size_t>(hi) * nao; ++k)
                            Om[k] += Tm[k];
                    } else {
                        for (int mu = 0; mu < nao; ++mu)
                            for (int nu = lo; nu < hi; ++nu)
                                Om[static_cast<std::size_t>(mu) * nao + nu] +=
                                    Tm[static_cast<std::size_t>(mu) * nao + nu];
                    }
                }
            }

#pragma omp critical
        {
            for (std::size_t k = 0; k < nout; ++k)
                shared[k] += priv[k];
        }
        std::free(priv);
        std::free(T);
    }

    node_sum(shared, static_cast<long>(nout));
    for (std::size_t k = 0; k < nout; ++k)
        out[k] += shared[k];
    std::free(shared);
}
