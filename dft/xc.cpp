/*
 * Integrates exchange-correlation energies and matrices over blocks of grid points. For each
 * block, xc_fock evaluates the basis functions, forms the density, turns it into an energy and a
 * weighted potential, multiplies the potential into the functions and contracts the result into
 * matrices. The steps depend on shared conventions: tables run [component][spin][point], function
 * lists hold the kept indices, and factors of one half are split between the potential, the
 * weighted functions and the contraction. Thread scratch is reused from block to block, and the
 * two byte counters at the end have to follow the allocations made here.
 */
#include "dft/xc.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <omp.h>
#include <vector>

#include "dft/functional.h"
#include "dft/gto_eval.h"
#include "dft/vv10.h"
#include "dft/xc_rows.h"
#include "io/error.h"
#include "io/node.h"
#include "io/thread_memory.h"
#include "io/thread_sum.h"
#include "settings/enums.h"
#include "settings/methods.h"

using namespace xc_rows;

// Lists the functions that matter in a block: one stays if the magnitude of any component,
// derivatives included, exceeds 1e-11 at any point. A function with a small value but a large
// gradient is therefore kept. The indices come out ascending, and kept needs room for nao entries.
int xc_screen_block(int nao, int np, int aocomps, const double* ao, int32_t* kept)
{
    int n = 0;
    for (int mu = 0; mu < nao; ++mu) {
        bool keep = false;
        for (int c = 0; c < aocomps && !keep; ++c) {
            const double* r = row(ao, c, nao, mu, np);
            for (int p = 0; p < np; ++p)
                if (std::fabs(r[p]) > 1e-11) {
                    keep = true;
                    break;
                }
        }
        if (keep)
            kept[n++] = mu;
    }
    return n;
}

// Builds F = D phi over the kept functions and multiplies it with values and derivatives to get
// the density rows. The rows are cleared first, so a block without kept functions returns zeros.
// Outside lda the formulas rely on a symmetric D, because the two terms of each product rule are
// taken as equal.
void xc_block_density(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                      const double* D, const double* ao, double* rho)
{
    const xc_dims dims = xc_family_dims(family, nspin);
    std::fill(rho, rho + static_cast<std::size_t>(dims.density) * nspin * np, 0.0);
    if (nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const std::size_t rows = static_cast<std::size_t>(n) * np;
    const bool mgga = family == XCIFAMILY_MGGA;
    auto rho_row = [&](int k, int s) { return rho + (static_cast<std::size_t>(k) * nspin + s) * np; };
    block_scratch& sc = scratch();
    sc.a.resize(static_cast<std::size_t>(n) * n + rows * (mgga ? 4 : 1));
    // Pointers are taken only after the resize, which may move the storage. The compact D comes
    // first, then F, then for mgga three tables like F. With n = 10 and np = 100 that is 100 + 4 *
    // 1000 = 4100 doubles for mgga.
    double* Dk = sc.a.data();
    double* F = Dk + static_cast<std::size_t>(n) * n;
    sc.r0.resize(n);
    kept_rows(ao, 0, nao, np, n, kept, sc.r0.data());
    for (int s = 0; s < nspin; ++s) {
        const double* Ds = D + s * nao2;
        // The kept block of D, read row by row.
        for (int i = 0; i < n; ++i) {
            const double* Di = Ds + static_cast<std::size_t>(kept[i]) * nao;
            double* Dki = Dk + static_cast<std::size_t>(i) * n;
            for (int j = 0; j < n; ++j)
                Dki[j] = Di[kept[j]];
        }
        if (family == XCIFAMILY_LDA) {
            // The pair sum: L_mu,nu = D_mu,nu + D_nu,mu below the diagonal,
            // D_mu,mu on it, and F_mu = sum_{nu <= mu} L_mu,nu phi_nu.
            for (int i = 0; i < n; ++i) {
                double* Dki = Dk + static_cast<std::size_t>(i) * n;
                // Folding in place works because this loop writes below the diagonal and reads
                // above it. D = (1 2; 2 3) becomes (1 0; 4 3), which gives a*a + 4ab + 3b*b for
                // function values a and b.
                for (int j = 0; j < i; ++j)
                    Dki[j] += Dk[static_cast<std::size_t>(j) * n + i];
            }
            // The upper triangle can be cleared only now, since the fold above still had to read
            // it.
            for (int i = 0; i < n; ++i)
                std::fill(Dk + static_cast<std::size_t>(i) * n + i + 1,
                          Dk + static_cast<std::size_t>(i + 1) * n, 0.0);
            contract_rows(n, np, Dk, sc.r0.data(), F, true);
        } else {
            // F_mu = sum_nu D_mu,nu phi_nu.
            contract_rows(n, np, Dk, sc.r0.data(), F);
        }
        // rho = sum_mu phi_mu F_mu.
        double* r0 = rho_row(0, s);
        for (int i = 0; i < n; ++i) {
            const double* Fi = F + static_cast<std::size_t>(i) * np;
            const double* phi = sc.r0[i];
#pragma omp simd
            for (int p = 0; p < np; ++p)
                r0[p] += phi[p] * Fi[p];
        }
        if (family == XCIFAMILY_LDA)
            continue;
        // The gradient of phi_mu D phi_nu has two equal terms for a symmetric D, hence the factor
        // 2 on one of them. F is reused, so only the derivative rows of the functions are new.
        for (int a = 0; a < 3; ++a) {
            double* ra = rho_row(1 + a, s);
            for (int i = 0; i < n; ++i) {
                const double* Fi = F + static_cast<std::size_t>(i) * np;
                const double* da = row(ao, 1 + a, nao, kept[i], np);
#pragma omp simd
                for (int p = 0; p < np; ++p)
                    ra[p] += 2.0 * da[p] * Fi[p];
            }
        }
        if (!mgga)
            continue;
        // Laplacian and tau: N = sum D_mu,nu grad phi_mu . grad phi_nu.
        double* lap = rho_row(4, s);
        double* tau = rho_row(5, s);
        // The Laplacian of the density is 2 sum (lap phi) F + 2 sum D grad phi . grad phi. This
        // loop adds the first part from the xx, yy and zz rows, so ao must hold second
        // derivatives; the loop over a below adds the second part.
        for (int i = 0; i < n; ++i) {
            const double* Fi = F + static_cast<std::size_t>(i) * np;
            const double* xx = row(ao, 4, nao, kept[i], np);
            const double* yy = row(ao, 7, nao, kept[i], np);
            const double* zz = row(ao, 9, nao, kept[i], np);
#pragma omp simd
            for (int p = 0; p < np; ++p)
                lap[p] += 2.0 * (xx[p] + yy[p] + zz[p]) * Fi[p];
        }
        sc.r1.resize(n);
        for (int a = 0; a < 3; ++a) {
            kept_rows(ao, 1 + a, nao, np, n, kept, sc.r1.data());
            double* G = F + rows * (1 + a);
            // Dk still holds the plain block of D here, because only lda folds it. The same
            // product grad phi D grad phi feeds both rows: twice into the Laplacian and half into
            // tau.
            contract_rows(n, np, Dk, sc.r1.data(), G);
            for (int i = 0; i < n; ++i) {
                const double* Gi = G + static_cast<std::size_t>(i) * np;
                const double* da = sc.r1[i];
#pragma omp simd
                for (int p = 0; p < np; ++p) {
                    lap[p] += 2.0 * da[p] * Gi[p];
                    tau[p] += 0.5 * da[p] * Gi[p];
                }
            }
        }
    }
}

// Evaluates up to two functionals and returns the sum of w rho eps over the block. vxc, and fxc if
// it is not null, are overwritten with grid weights included. For gga and mgga, row 0 of vxc holds
// half the density derivative, while for lda it holds the full one; xc_weight_ao makes up the
// difference. A work area that is too small ends the run.
double xc_eval_block(int method, int nspin, int np, const double* rho, const double* w,
                     double* vxc, double* fxc, double* work, double* work_end)
{
    int ids[2];
    method_xc_ids(method, ids);
    const int family = method_family(method);
    const xc_dims dims = xc_family_dims(family, nspin);
    const std::size_t n = static_cast<std::size_t>(np);

    // Counts rows of np doubles to be carved out of work. For two-spin gga these are eps 1, zk 1,
    // density 2, sigma 3, vrho 2 and vsigma 3, together 12. A new row below needs a larger count
    // here.
    std::size_t need = 0;
    if (family == XCIFAMILY_LDA)
        need = 5 + 2 * nspin;
    else if (family == XCIFAMILY_GGA)
        need = nspin == 1 ? 5 : 12;
    else
        need = nspin == 1 ? 7 : 20;
    // The order of the pointers is tested first, since a negative difference cast to an unsigned
    // type would pass as a huge size.
    if (work_end < work || static_cast<std::size_t>(work_end - work) < need * n)
        fatal_error("eval: out of work memory");

    double* eps = work;
    std::fill(eps, eps + n, 0.0);
    std::fill(vxc, vxc + dims.potential * nspin * n, 0.0);
    // A null fxc means that no kernel is wanted. Second derivatives of the functional are
    // available for lda alone, so a kernel request for another family ends the run.
    if (fxc) {
        std::fill(fxc, fxc + dims.kernel * nspin * n, 0.0);
        if (family != XCIFAMILY_LDA)
            fatal_error("not implemented");
    }
    auto comp = [&](const double* a, int k, int s) { return a + (static_cast<std::size_t>(k) * nspin + s) * n; };
    auto vcomp = [&](int k, int s) { return vxc + (static_cast<std::size_t>(k) * nspin + s) * n; };

    if (family == XCIFAMILY_LDA) {
        double* r = eps + n;
        double* zk = r + nspin * n;
        double* vrho = zk + n;
        double* v2 = vrho + nspin * n;
        // The evaluators take the spins of a point side by side, whereas rho stores one spin after
        // the other. Point p of spin s moves to r[p * nspin + s].
        for (int s = 0; s < nspin; ++s) {
            const double* rs = comp(rho, 0, s);
            for (std::size_t p = 0; p < n; ++p)
                r[p * nspin + s] = rs[p];
        }
        // A negative id marks an empty slot. The evaluators write into scratch and the results are
        // added up, which is why eps, vxc and fxc were cleared beforehand.
        for (int f = 0; f < 2; ++f) {
            if (ids[f] < 0)
                continue;
            if (fxc)
                xc_eval_lda2(ids[f], nspin, np, r, zk, vrho, v2);
            else
                xc_eval_lda(ids[f], nspin, np, r, zk, vrho);
            for (std::size_t p = 0; p < n; ++p) {
                eps[p] += zk[p];
                for (int s = 0; s < nspin; ++s)
                    vcomp(0, s)[p] += vrho[p * nspin + s];
            }
            if (!fxc)
                continue;
            if (nspin == 1) {
                for (std::size_t p = 0; p < n; ++p)
                    fxc[p] += v2[p];
            } else {
                // The evaluator returns three values per point, for the spin pairs aa, ab and bb.
                // The kernel table has four rows, so the symmetric ab value is stored twice.
                for (std::size_t p = 0; p < n; ++p) {
                    fxc[p] += v2[3 * p];
                    fxc[n + p] += v2[3 * p + 1];
                    fxc[2 * n + p] += v2[3 * p + 1];
                    fxc[3 * n + p] += v2[3 * p + 2];
                }
            }
        }
    } else {
        const bool mgga = family == XCIFAMILY_MGGA;
        double* zk = eps + n;
        const double *r, *lapl = nullptr, *tau = nullptr;
        double *sigma, *vrho, *vsigma, *vlapl = nullptr, *vtau = nullptr;
        if (nspin == 1) {
            sigma = zk + n;
            vrho = sigma + n;
            vsigma = vrho + n;
            if (mgga) {
                vlapl = vsigma + n;
                vtau = vlapl + n;
                lapl = comp(rho, 4, 0);
                tau = comp(rho, 5, 0);
            }
            // With one spin, the density, Laplacian and tau rows already have the evaluator's
            // layout and are read in place. Only sigma has to be formed.
            r = rho;
            const double *gx = comp(rho, 1, 0), *gy = comp(rho, 2, 0), *gz = comp(rho, 3, 0);
            for (std::size_t p = 0; p < n; ++p)
                sigma[p] = gx[p] * gx[p] + gy[p] * gy[p] + gz[p] * gz[p];
        } else {
            double* r2 = zk + n;
            sigma = r2 + 2 * n;
            double* next = sigma + 3 * n;
            double *l2 = nullptr, *t2 = nullptr;
            if (mgga) {
                l2 = next;
                t2 = l2 + 2 * n;
                next = t2 + 2 * n;
            }
            vrho = next;
            vsigma = vrho + 2 * n;
            if (mgga) {
                vlapl = vsigma + 3 * n;
                vtau = vlapl + 2 * n;
            }
            for (std::size_t p = 0; p < n; ++p) {
                double g[2][3];
                for (int s = 0; s < 2; ++s) {
                    r2[2 * p + s] = comp(rho, 0, s)[p];
                    for (int a = 0; a < 3; ++a)
                        g[s][a] = comp(rho, 1 + a, s)[p];
                    if (mgga) {
                        l2[2 * p + s] = comp(rho, 4, s)[p];
                        t2[2 * p + s] = comp(rho, 5, s)[p];
                    }
                }
                // The order is aa, ab, bb. Spin gradients (1, 0, 0) and (2, 0, 0) give 1, 2 and 4.
                sigma[3 * p] = g[0][0] * g[0][0] + g[0][1] * g[0][1] + g[0][2] * g[0][2];
                sigma[3 * p + 1] = g[0][0] * g[1][0] + g[0][1] * g[1][1] + g[0][2] * g[1][2];
                sigma[3 * p + 2] = g[1][0] * g[1][0] + g[1][1] * g[1][1] + g[1][2] * g[1][2];
            }
            r = r2;
            lapl = l2;
            tau = t2;
        }
        for (int f = 0; f < 2; ++f) {
            if (ids[f] < 0)
                continue;
            if (mgga)
                xc_eval_mgga(ids[f], nspin, np, r, sigma, lapl, tau, zk, vrho, vsigma, vlapl,
                             vtau);
            else
                xc_eval_gga(ids[f], nspin, np, r, sigma, zk, vrho, vsigma);
            for (std::size_t p = 0; p < n; ++p) {
                eps[p] += zk[p];
                if (nspin == 1) {
                    // Half of vrho is stored because the contraction adds the transpose, which
                    // restores the whole. The gradient part goes in undivided: the matrix and its
                    // transpose supply the two different terms of grad(phi_mu phi_nu).
                    vcomp(0, 0)[p] += 0.5 * vrho[p];
                    for (int a = 0; a < 3; ++a)
                        vcomp(1 + a, 0)[p] += 2.0 * vsigma[p] * comp(rho, 1 + a, 0)[p];
                    if (mgga)
                        vcomp(4, 0)[p] += 0.5 * vtau[p];
                } else {
                    const double saa = vsigma[3 * p], sab = vsigma[3 * p + 1],
                                 sbb = vsigma[3 * p + 2];
                    for (int s = 0; s < 2; ++s)
                        vcomp(0, s)[p] += 0.5 * vrho[2 * p + s];
                    // The derivative of the energy by one spin's gradient is 2 vsigma_ss grad
                    // rho_s plus vsigma_ab times the gradient of the other spin. The mixed term
                    // has no factor 2, because sigma_ab contains each gradient once.
                    for (int a = 0; a < 3; ++a) {
                        const double ga = comp(rho, 1 + a, 0)[p], gb = comp(rho, 1 + a, 1)[p];
                        vcomp(1 + a, 0)[p] += 2.0 * saa * ga + sab * gb;
                        vcomp(1 + a, 1)[p] += 2.0 * sbb * gb + sab * ga;
                    }
                    if (mgga)
                        for (int s = 0; s < 2; ++s)
                            vcomp(4, s)[p] += 0.5 * vtau[2 * p + s];
                }
            }
        }
    }

    // Weights go in once, after both functionals are summed, so the contractions can be plain sums
    // over points. Whatever is added to vxc after this call must already carry its weights, as
    // v_nl does.
    for (int k = 0; k < dims.potential * nspin; ++k) {
        double* v = vxc + k * n;
        for (std::size_t p = 0; p < n; ++p)
            v[p] *= w[p];
    }
    if (fxc)
        for (int k = 0; k < dims.kernel * nspin; ++k) {
            double* v = fxc + k * n;
            for (std::size_t p = 0; p < n; ++p)
                v[p] *= w[p];
        }
    // eps is an energy per particle and is still unweighted, so it multiplies the density of each
    // spin and w. Spin densities 0.3 and 0.2 with w = 2 and eps = -0.5 give -0.5.
    double e = 0.0;
    for (int s = 0; s < nspin; ++s) {
        const double* rs = comp(rho, 0, s);
        for (std::size_t p = 0; p < n; ++p)
            e += rs[p] * w[p] * eps[p];
    }
    return e;
}

// Forms one row per spin and kept function: the potential rows 0 to 3 times the value and the
// gradient of the function. Output rows are numbered by position in kept, while ao is addressed by
// the full index mu. A fifth potential row, for tau, is left to xc_block_contract.
void xc_weight_ao_grad(int nspin, int nao, int np, int nkept, const int32_t* kept,
                       const double* ao, const double* vxc, double* wao)
{
    for (int s = 0; s < nspin; ++s) {
        const double* v0 = vxc + static_cast<std::size_t>(0 * nspin + s) * np;
        const double* v1 = vxc + static_cast<std::size_t>(1 * nspin + s) * np;
        const double* v2 = vxc + static_cast<std::size_t>(2 * nspin + s) * np;
        const double* v3 = vxc + static_cast<std::size_t>(3 * nspin + s) * np;
        for (int i = 0; i < nkept; ++i) {
            const int mu = kept[i];
            const double* f = row(ao, 0, nao, mu, np);
            const double* fx = row(ao, 1, nao, mu, np);
            const double* fy = row(ao, 2, nao, mu, np);
            const double* fz = row(ao, 3, nao, mu, np);
            double* o = wao + (static_cast<std::size_t>(s) * nkept + i) * np;
#pragma omp simd
            for (int p = 0; p < np; ++p)
                o[p] = v0[p] * f[p] + v1[p] * fx[p] + v2[p] * fy[p] + v3[p] * fz[p];
        }
    }
}

void xc_weight_ao(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                  const double* ao, const double* vxc, double* wao)
{
    if (family != XCIFAMILY_LDA) {
        xc_weight_ao_grad(nspin, nao, np, nkept, kept, ao, vxc, wao);
        return;
    }
    // For lda, vxc holds the full derivative, so the half that the added transpose requires is
    // applied here. The gga potential has it built in.
    for (int s = 0; s < nspin; ++s) {
        const double* v0 = vxc + static_cast<std::size_t>(s) * np;
        for (int i = 0; i < nkept; ++i) {
            const double* f = row(ao, 0, nao, kept[i], np);
            double* o = wao + (static_cast<std::size_t>(s) * nkept + i) * np;
#pragma omp simd
            for (int p = 0; p < np; ++p)
                o[p] = 0.5 * f[p] * v0[p];
        }
    }
}

// Adds P + P^T to the matrix of each spin, where P is the product of function rows and weighted
// rows. This gives the full potential matrix only because wao carries half of the local term. acc
// is added to, not overwritten, so blocks can follow one another.
void xc_block_contract_pairs(int nspin, int nao, int np, int nkept, const int32_t* kept,
                             const double* ao, const double* wao, double* acc)
{
    if (nkept == 0)
        return;
    const int n = nkept;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    block_scratch& sc = scratch();
    sc.b.resize(static_cast<std::size_t>(n) * n);
    sc.r0.resize(n);
    sc.r1.resize(n);
    kept_rows(ao, 0, nao, np, n, kept, sc.r0.data());
    for (int s = 0; s < nspin; ++s) {
        // P[mu][nu] = sum_p phi_mu wao_nu; the pair gets P[mu][nu] + P[nu][mu].
        std::fill(sc.b.begin(), sc.b.end(), 0.0);
        // P must be zero at this point, since dot_rows adds to it. With kept = {2, 5}, P[0][1]
        // belongs to the pair (2, 5) of the full matrix, and its transpose to (5, 2).
        wao_rows(wao, s, n, np, sc.r1.data());
        dot_rows(n, n, np, sc.r0.data(), sc.r1.data(), sc.b.data(), n);
        scatter(nao, n, kept, sc.b.data(), 1.0, true, acc + s * nao2);
    }
}

// Adds one block to the matrices for the energy, the first or the second derivative, laid out
// [component][spin][nao][nao]. The derivative matrices are not symmetrised: the derivative acts on
// the row function only. Second derivatives exist for lda alone, and a request for gga or mgga
// ends the run even if the block keeps no function.
void xc_block_contract(int deriv, int family, int nspin, int nao, int np, int nkept,
                       const int32_t* kept, const double* ao, const double* wao,
                       const double* vxc, double* acc)
{
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const bool lda = family == XCIFAMILY_LDA, mgga = family == XCIFAMILY_MGGA;
    const bool gga = family == XCIFAMILY_GGA;
    auto vrow = [&](int k, int s) { return vxc + (static_cast<std::size_t>(k) * nspin + s) * np; };
    if (deriv == DERIV_SECOND && (gga || mgga))
        fatal_error("internal error: not implemented deriv");
    if (!(lda || gga || mgga) || nkept == 0)
        return;
    // lda and gga energies need only P, so they leave before the large row tables are allocated.
    // xc_fock_scratch_bytes counts on this same condition.
    if (deriv == DERIV_ENERGY && !mgga) {
        xc_block_contract_pairs(nspin, nao, np, nkept, kept, ao, wao, acc);
        return;
    }
    if (deriv != DERIV_ENERGY && deriv != DERIV_FIRST && deriv != DERIV_SECOND)
        return;

    const int n = nkept;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const std::size_t rows = static_cast<std::size_t>(n) * np;
    block_scratch& sc = scratch();
    // P (n x n), then rows: U (1), B (3), T (9).
    sc.b.resize(nn + rows * 13);
    // Pointers follow the resize, which may move the storage. The 13 tables of n * np values are
    // U, three of B and nine of T; n = 10 and np = 100 make 100 + 13000 doubles.
    double* P = sc.b.data();
    double* U = P + nn;
    double* B = U + rows;
    double* T = B + 3 * rows;
    sc.r0.resize(n);
    sc.r1.resize(n);
    sc.r2.resize(n);
    sc.r3.resize(n);
    const double** phi = sc.r0.data();
    const double** other = sc.r1.data();
    const double** left = sc.r2.data();
    const double** right = sc.r3.data();
    kept_rows(ao, 0, nao, np, n, kept, phi);
    auto set_rows = [&](const double* base, const double** out) {
        for (int i = 0; i < n; ++i)
            out[i] = base + static_cast<std::size_t>(i) * np;
    };

    for (int s = 0; s < nspin; ++s) {
        double* As = acc + s * nao2;
        wao_rows(wao, s, n, np, other);
        if (deriv == DERIV_ENERGY) {
            // mgga: P + P^T + (Q + Q^T)/2 with Q[mu][nu] = sum_p vtau grad phi_mu . grad phi_nu.
            std::fill(P, P + nn, 0.0);
            dot_rows(n, n, np, phi, other, P, n);
            scatter(nao, n, kept, P, 1.0, true, As);
            // P is reused for the tau part, which needs a different factor, so it is cleared after
            // the first scatter. The three directions then accumulate in it.
            std::fill(P, P + nn, 0.0);
            const double* vt = vrow(4, s);
            for (int a = 0; a < 3; ++a) {
                kept_rows(ao, 1 + a, nao, np, n, kept, right);
                for (int i = 0; i < n; ++i) {
                    double* Ti = T + static_cast<std::size_t>(i) * np;
#pragma omp simd
                    for (int p = 0; p < np; ++p)
                        Ti[p] = vt[p] * right[i][p];
                }
                set_rows(T, left);
                dot_rows(n, n, np, left, right, P, n);
            }
            // Q is symmetric already, so half of Q + Q^T is Q itself. The factor one half in the
            // definition of tau is contained in the stored potential row.
            scatter(nao, n, kept, P, 0.5, true, As);
            continue;
        }
        if (deriv == DERIV_SECOND) {
            // lda: += 2 sum_p d_a d_b phi_mu wao_nu, the same for (a, b) and (b, a).
            for (int a = 0; a < 3; ++a)
                for (int b = a; b < 3; ++b) {
                    std::fill(P, P + nn, 0.0);
                    // Only six of the nine products are computed, as the order of differentiation
                    // does not matter. For a = 0 and b = 2 the result goes to components 2 and 6.
                    // The factor 2 cancels the half in the lda wao.
                    kept_rows(ao, second_index[a][b], nao, np, n, kept, left);
                    dot_rows(n, n, np, left, other, P, n);
                    scatter(nao, n, kept, P, 2.0, false,
                            acc + (static_cast<std::size_t>(3 * a + b) * nspin + s) * nao2);
                    if (a != b)
                        scatter(nao, n, kept, P, 2.0, false,
                                acc + (static_cast<std::size_t>(3 * b + a) * nspin + s) * nao2);
                }
            continue;
        }
        // DERIV_FIRST.
        if (lda) {
            // The factor 2 again cancels the half in wao. The sign is negative because moving the
            // centre of a function changes it opposite to moving the point.
            for (int c = 0; c < 3; ++c) {
                std::fill(P, P + nn, 0.0);
                kept_rows(ao, 1 + c, nao, np, n, kept, left);
                dot_rows(n, n, np, left, other, P, n);
                scatter(nao, n, kept, P, -2.0, false,
                        acc + (static_cast<std::size_t>(c) * nspin + s) * nao2);
            }
            continue;
        }
        // gga and mgga: -sum_p [d_c phi_mu U_nu + B_c,mu phi_nu (+ sum_k T_ck,mu d_k phi_nu)]
        // with U = wao + vxc0 phi, B_c = sum_k d_c d_k phi vxc[k], T_ck = d_c d_k phi vxc[4].
        const double* v0 = vrow(0, s);
        const double *g1 = vrow(1, s), *g2 = vrow(2, s), *g3 = vrow(3, s);
        const double* vt = mgga ? vrow(4, s) : nullptr;
        // wao contains half of the local term, which was enough while a transpose was added. No
        // transpose follows here, so v0 phi is added once more to make U the complete potential
        // applied to phi_nu.
        for (int i = 0; i < n; ++i) {
            const double* wi = other[i];
            const double* fi = phi[i];
            double* Ui = U + static_cast<std::size_t>(i) * np;
#pragma omp simd
            for (int p = 0; p < np; ++p)
                Ui[p] = wi[p] + v0[p] * fi[p];
            for (int c = 0; c < 3; ++c) {
                const double* h0 = row(ao, second_index[c][0], nao, kept[i], np);
                const double* h1 = row(ao, second_index[c][1], nao, kept[i], np);
                const double* h2 = row(ao, second_index[c][2], nao, kept[i], np);
                double* Bi = B + c * rows + static_cast<std::size_t>(i) * np;
#pragma omp simd
                for (int p = 0; p < np; ++p)
                    Bi[p] = h0[p] * g1[p] + h1[p] * g2[p] + h2[p] * g3[p];
                if (mgga)
                    for (int k = 0; k < 3; ++k) {
                        const double* h = row(ao, second_index[c][k], nao, kept[i], np);
                        double* Ti = T + (3 * c + k) * rows + static_cast<std::size_t>(i) * np;
#pragma omp simd
                        for (int p = 0; p < np; ++p)
                            Ti[p] = h[p] * vt[p];
                    }
            }
        }
        // All terms of one direction gather in the same P before a single scatter with the minus
        // sign. Clearing P between the products would lose the earlier terms.
        for (int c = 0; c < 3; ++c) {
            std::fill(P, P + nn, 0.0);
            kept_rows(ao, 1 + c, nao, np, n, kept, left);
            set_rows(U, right);
            dot_rows(n, n, np, left, right, P, n);
            set_rows(B + c * rows, left);
            dot_rows(n, n, np, left, phi, P, n);
            if (mgga)
                for (int k = 0; k < 3; ++k) {
                    set_rows(T + (3 * c + k) * rows, left);
                    kept_rows(ao, 1 + k, nao, np, n, kept, right);
                    dot_rows(n, n, np, left, right, P, n);
                }
            scatter(nao, n, kept, P, -1.0, false,
                    acc + (static_cast<std::size_t>(c) * nspin + s) * nao2);
        }
    }
}

// The ranges of a group's partial in xc_fock: each matrix's rows, in
// runs of no more than this many columns each.
constexpr std::size_t xc_column_runs = 16;

// Runs the whole integration and returns the energy summed over all nodes, with the matrices
// handed to out. For VV10 functionals, a pass over the full grid precedes the block loop. Every
// node has to make the call, even one that gets no block, because the node sums need all of them.
// An empty grid returns 0 and leaves out untouched.
double xc_fock(int deriv, int method, int natm, int nspin, int ngrid, const int32_t* shells,
               const int32_t* ao_loc, const int32_t* atom_shell_loc, const double* coords,
               const double* D, const double* values, const double* pts, double* out)
{
    if (ngrid <= 0)
        return 0.0;
    const int nshell = atom_shell_loc[natm];
    const int nao = ao_loc[nshell];
    const int family = method_family(method);
    const int ncomp = deriv_components(deriv);
    const int order = xc_deriv_order(family, deriv);
    // The orders 0, 1 and 2 need 1, 4 and 10 function components. The contractions index second
    // derivatives at most, so a higher order ends the run.
    if (order > 2)
        fatal_error("internal error: not implemented derivative");
    const int rank = node_rank(), nodes = node_count();
    const xc_dims dims = xc_family_dims(family, nspin);
    const bool vv10 = method_has_vv10(method);
    if (family == XCIFAMILY_LDA && vv10)
        fatal_error("unexpected lda vv10");

    const grid_blocks g(ngrid, pts);
    const int bs = g.bs;
    const int aocomps = ao_component_start[order + 1];

    // These stay null without VV10, and freeing a null pointer at the end does nothing.
    double* rho_full = nullptr;
    double* e_nl = nullptr;
    double* v_nl = nullptr;
    if (vv10) {
        double coefs[4];
        method_vv10_coefs(method, coefs);
        const std::size_t nfull = static_cast<std::size_t>(dims.density) * nspin * ngrid;
        rho_full = static_cast<double*>(checked_calloc(nfull, sizeof(double)));
        vv10_prepass(family, order, natm, nspin, ngrid, shells, ao_loc, atom_shell_loc,
                     coords, D, values, pts, rho_full);
        // Each node has filled only its own blocks. The kernel couples every point with the whole
        // grid, so the densities must be complete before it starts.
        node_sum(rho_full, static_cast<long>(nfull));
        e_nl = static_cast<double*>(checked_malloc(sizeof(double) * ngrid));
        v_nl = static_cast<double*>(checked_malloc(sizeof(double) * 4 * ngrid));
        vv10_kernel(nspin, ngrid, rho_full, pts, coefs, e_nl, v_nl);
    }

    const std::size_t nout = static_cast<std::size_t>(ncomp) * nspin * nao * nao;
    // The matrices and, behind them, the energy.
    double* shared = static_cast<double*>(checked_calloc(nout + 1, sizeof(double)));

    // The node's blocks m = 0, 1, ... (block rank + m nodes) fall into
    // contiguous groups (neighbouring blocks keep the same functions), each
    // summed in block order into a buffer of its own and added into shared
    // in group order: the same bits on every run with the same thread
    // count, whichever thread took which group.
    const int nblock = g.count > rank ? (g.count - rank + nodes - 1) / nodes : 0;
    // With 10 blocks and 4 nodes, rank 1 has (10 - 1 + 3) / 4 = 3 blocks: 1, 5 and 9. Equal
    // weights of 1.0 split them by number. group_first holds one bound more than there are groups.
    const std::vector<std::size_t> group_first =
        guided_group_bounds(std::vector<double>(static_cast<std::size_t>(nblock), 1.0),
                            omp_get_max_threads());
    ordered_group_sum sum(shared, nout + 1, static_cast<int>(group_first.size()) - 1);

#pragma omp parallel
    {
        block_buffers buf(nao, bs, aocomps, dims.density * nspin, dims.potential * nspin, 0, nspin);
        int32_t* kept = buf.kept;
        double* ao = buf.ao;
        double* rho = buf.rho;
        double* vxc = buf.vxc;
        double* wao = buf.wao;

        // The functions that the group's blocks keep: its partial is their
        // rows and columns of each matrix, and the energy.
        std::vector<char> touched(static_cast<std::size_t>(nao));
        sum.run([&](int k, double* acc, group_ranges& written) {
            double e_group = 0.0;
            // The marks belong to the thread and outlive a group, so they are reset. Old marks
            // would only widen the ranges, but a missing mark would leave written entries out of
            // the sum.
            std::fill(touched.begin(), touched.end(), 0);
            written.reserve(static_cast<std::size_t>(ncomp) * nspin * nao * xc_column_runs + 1);
            const int end = static_cast<int>(group_first[k + 1]);
            for (int m = static_cast<int>(group_first[k]); m < end; ++m) {
                const int b = rank + m * nodes;
                const int first = g.first(b);
                const int np = g.size(b);
                const int nkept = block_basis(order, aocomps, natm, shells, ao_loc,
                                              atom_shell_loc, coords, values, g, b, buf);
                for (int i = 0; i < nkept; ++i)
                    touched[static_cast<std::size_t>(kept[i])] = 1;
                // The pre-pass has already computed this density, so it is copied instead of
                // formed again. Rows are ngrid long in rho_full and np long in the block.
                if (vv10) {
                    for (int c = 0; c < dims.density * nspin; ++c)
                        std::memcpy(rho + static_cast<std::size_t>(c) * np,
                                    rho_full + static_cast<std::size_t>(c) * ngrid + first,
                                    sizeof(double) * np);
                } else {
                    xc_block_density(family, nspin, nao, np, nkept, kept, D, ao, rho);
                }
                e_group += xc_eval_block(method, nspin, np, rho, g.w + first, vxc, nullptr,
                                         buf.work, buf.work_end);
                // The non-local terms come after xc_eval_block because both already include the
                // grid weights. v_nl has no spin index: it depends on the total density, so each
                // spin receives the same rows.
                if (vv10) {
                    for (int p = 0; p < np; ++p)
                        e_group += e_nl[first + p];
                    for (int c = 0; c < 4; ++c)
                        for (int s = 0; s < nspin; ++s) {
                            double* v = vxc + (static_cast<std::size_t>(c) * nspin + s) * np;
                            const double* nl = v_nl + static_cast<std::size_t>(c) * ngrid + first;
                            for (int p = 0; p < np; ++p)
                                v[p] += nl[p];
                        }
                }
                xc_weight_ao(family, nspin, nao, np, nkept, kept, ao, vxc, wao);
                xc_block_contract(deriv, family, nspin, nao, np, nkept, kept, ao, wao, vxc, acc);
            }
            // The energy travels in the slot behind the matrices and is thus added in the same
            // fixed group order.
            acc[nout] = e_group;
            // Columns a few apart are taken as one range, and no more than
            // xc_column_runs of them, each range being a step of the adds.
            const group_ranges rows = marked_runs(touched.data(), touched.size());
            group_ranges columns;
            // Doubling the bridge merges runs across ever wider gaps. The loop ends, because a
            // bridge wider than every gap leaves at most one run. The limit of 16 keeps written
            // within the space reserved above.
            for (std::size_t bridge = 32;; bridge *= 2) {
                columns = marked_runs(touched.data(), touched.size(), bridge);
                if (columns.size() <= xc_column_runs)
                    break;
            }
            const std::size_t n2 = static_cast<std::size_t>(nao) * nao;
            // The marks apply to every component and spin alike, so the same rows and columns are
            // entered for each matrix, shifted by its offset m * n2.
            for (std::size_t m = 0; m < static_cast<std::size_t>(ncomp) * nspin; ++m)
                append_matrix_ranges(written, m * n2, static_cast<std::size_t>(nao), rows,
                                     columns);
            written.emplace_back(nout, nout + 1);
        });
    }
    double E = shared[nout];

    // The energy is summed on its own and only the first nout entries go to out, so the caller's
    // array needs no extra slot.
    node_sum(&E, 1);
    add_node_sum(shared, nout, out);
    std::free(shared);
    std::free(rho_full);
    std::free(e_nl);
    std::free(v_nl);
    return E;
}

// Estimates the memory of the block loop's buffers and must be kept in step with xc_fock. The
// products are formed in 64 bits, since matrix sizes can exceed an int. For one matrix with nao =
// 100, a group buffer counts 10001 doubles and 100 * 16 + 1 = 1601 ranges.
std::uint64_t xc_fock_thread_bytes(int deriv, int method, int nspin, int nao, int ngrid,
                                   int threads)
{
    if (ngrid <= 0)
        return 0;
    const int family = method_family(method);
    const xc_dims dims = xc_family_dims(family, nspin);
    const int bs = std::min(XC_BLOCK, ngrid);
    const int aocomps = ao_component_start[xc_deriv_order(family, deriv) + 1];
    const std::uint64_t nout =
        std::uint64_t(deriv_components(deriv)) * nspin * std::uint64_t(nao) * std::uint64_t(nao);
    // The block buffers (the VV10 pre-pass takes fewer), the marks of the
    // functions a group keeps, and the groups' matrices with the energy
    // behind them and the ranges of them that a group writes.
    return block_buffers_bytes(nao, bs, aocomps, dims.density * nspin, dims.potential * nspin, 0,
                               nspin) +
           std::uint64_t(nao) +
           ordered_group_buffers(threads) *
               (double_buffer_bytes(nout + 1) +
                (std::uint64_t(deriv_components(deriv)) * nspin * std::uint64_t(nao) *
                     xc_column_runs +
                 1) * sizeof(std::pair<std::size_t, std::size_t>));
}

// Gives the per-thread scratch for the worst case, in which a block keeps all nao functions. The
// two sizes repeat the resizes of sc.a and sc.b, so a change there has to be made here too.
std::uint64_t xc_fock_scratch_bytes(int deriv, int method, int nao, int ngrid)
{
    if (ngrid <= 0)
        return 0;
    const bool mgga = method_family(method) == XCIFAMILY_MGGA;
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    const std::uint64_t rows = std::uint64_t(nao) * std::uint64_t(std::min(XC_BLOCK, ngrid));
    // xc_block_density, then xc_block_contract (its pairs form for the
    // energy of lda and gga).
    const std::uint64_t a = n2 + rows * (mgga ? 4 : 1);
    // With nao = 100 and 200 points per block, n2 is 10000 and rows 20000. An lda energy then
    // needs 10000 doubles here, while an mgga energy or any derivative is counted with 10000 +
    // 260000.
    const std::uint64_t b = deriv == DERIV_ENERGY && !mgga ? n2 : n2 + 13 * rows;
    return block_scratch_bytes(a, b, nao);
}
