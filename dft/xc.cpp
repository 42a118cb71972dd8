#include "dft/xc.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dft/functional.h"
#include "dft/gto_eval.h"
#include "dft/vv10.h"
#include "io/error.h"
#include "io/node.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

// Row of component c, function mu in an [component][function][point] array.
inline const double* row(const double* a, int c, int nao, int mu, int np)
{
    return a + (static_cast<std::size_t>(c) * nao + mu) * np;
}

// Second-derivative component of d_a d_b in an order-2 ao_block.
constexpr int second_index[3][3] = {{4, 5, 6}, {5, 7, 8}, {6, 8, 9}};

// Frees a checked allocation at the end of its scope.
struct buffer {
    void* p;
    explicit buffer(std::size_t bytes) : p(checked_malloc(bytes ? bytes : 1)) {}
    ~buffer() { std::free(p); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    double* d() const { return static_cast<double*>(p); }
    int32_t* i() const { return static_cast<int32_t*>(p); }
};

// sum_p a[p] b[p]
inline double dot(int np, const double* a, const double* b)
{
    double s = 0.0;
#pragma omp simd reduction(+ : s)
    for (int p = 0; p < np; ++p)
        s += a[p] * b[p];
    return s;
}

// F_mu(p) = sum_nu D[mu][nu] phi_nu(p) for every kept mu, from component c.
void contract_rows(int nao, int np, int nkept, const int32_t* kept, const double* Ds,
                   const double* ao, int c, double* F)
{
    for (int i = 0; i < nkept; ++i) {
        double* Fi = F + static_cast<std::size_t>(i) * np;
        std::fill(Fi, Fi + np, 0.0);
        const double* Drow = Ds + static_cast<std::size_t>(kept[i]) * nao;
        for (int j = 0; j < nkept; ++j) {
            const double d = Drow[kept[j]];
            if (d == 0.0)
                continue;
            const double* phi = row(ao, c, nao, kept[j], np);
#pragma omp simd
            for (int p = 0; p < np; ++p)
                Fi[p] += d * phi[p];
        }
    }
}

}  // namespace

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

void xc_block_density(int family, int nspin, int nao, int np, int nkept, const int32_t* kept,
                      const double* D, const double* ao, double* rho)
{
    const xc_dims dims = xc_family_dims(family, nspin);
    std::fill(rho, rho + static_cast<std::size_t>(dims.density) * nspin * np, 0.0);
    if (nkept == 0)
        return;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    auto rho_row = [&](int k, int s) { return rho + (static_cast<std::size_t>(k) * nspin + s) * np; };
    // Scratch for F_mu (and mgga's three gradient contractions), kept per
    // thread so that blocks do not allocate.
    thread_local std::vector<double> scratch;
    scratch.resize(static_cast<std::size_t>(nkept) * np * (family == XCIFAMILY_MGGA ? 4 : 1));
    double* F = scratch.data();
    for (int s = 0; s < nspin; ++s) {
        const double* Ds = D + s * nao2;
        if (family == XCIFAMILY_LDA) {
            // Each unordered pair once, with D_mu,nu + D_nu,mu.
            double* r0 = rho_row(0, s);
            double* t = F;
            for (int i = 0; i < nkept; ++i) {
                const int mu = kept[i];
                const double* phim = row(ao, 0, nao, mu, np);
                const double dmm = Ds[static_cast<std::size_t>(mu) * nao + mu];
#pragma omp simd
                for (int p = 0; p < np; ++p)
                    t[p] = dmm * phim[p];
                for (int j = 0; j < i; ++j) {
                    const int nu = kept[j];
                    const double d = Ds[static_cast<std::size_t>(mu) * nao + nu] +
                                     Ds[static_cast<std::size_t>(nu) * nao + mu];
                    if (d == 0.0)
                        continue;
                    const double* phin = row(ao, 0, nao, nu, np);
#pragma omp simd
                    for (int p = 0; p < np; ++p)
                        t[p] += d * phin[p];
                }
#pragma omp simd
                for (int p = 0; p < np; ++p)
                    r0[p] += phim[p] * t[p];
            }
            continue;
        }
        contract_rows(nao, np, nkept, kept, Ds, ao, 0, F);
        for (int i = 0; i < nkept; ++i) {
            const int mu = kept[i];
            const double* Fi = F + static_cast<std::size_t>(i) * np;
            const double* phi = row(ao, 0, nao, mu, np);
            double* r0 = rho_row(0, s);
#pragma omp simd
            for (int p = 0; p < np; ++p)
                r0[p] += phi[p] * Fi[p];
            for (int a = 0; a < 3; ++a) {
                const double* da = row(ao, 1 + a, nao, mu, np);
                double* ra = rho_row(1 + a, s);
#pragma omp simd
                for (int p = 0; p < np; ++p)
                    ra[p] += 2.0 * da[p] * Fi[p];
            }
        }
        if (family != XCIFAMILY_MGGA)
            continue;
        // Laplacian and tau: N = sum D_mu,nu grad phi_mu . grad phi_nu.
        double* G = F + static_cast<std::size_t>(nkept) * np;
        double* lap = rho_row(4, s);
        double* tau = rho_row(5, s);
        for (int a = 0; a < 3; ++a)
            contract_rows(nao, np, nkept, kept, Ds, ao, 1 + a,
                          G + static_cast<std::size_t>(a) * nkept * np);
        for (int i = 0; i < nkept; ++i) {
            const int mu = kept[i];
            const double* Fi = F + static_cast<std::size_t>(i) * np;
            const double* xx = row(ao, 4, nao, mu, np);
            const double* yy = row(ao, 7, nao, mu, np);
            const double* zz = row(ao, 9, nao, mu, np);
#pragma omp simd
            for (int p = 0; p < np; ++p)
                lap[p] += 2.0 * (xx[p] + yy[p] + zz[p]) * Fi[p];
            for (int a = 0; a < 3; ++a) {
                const double* Ga = G + (static_cast<std::size_t>(a) * nkept + i) * np;
                const double* da = row(ao, 1 + a, nao, mu, np);
#pragma omp simd
                for (int p = 0; p < np; ++p) {
                    lap[p] += 2.0 * da[p] * Ga[p];
                    tau[p] += 0.5 * da[p] * Ga[p];
                }
            }
        }
    }
}

double xc_eval_block(int method, int nspin, int np, const double* rho, const double* w,
                     double* vxc, double* fxc, double* work, double* work_end)
{
    int ids[2];
    method_xc_ids(method, ids);
    const int family = method_family(method);
    const xc_dims dims = xc_family_dims(family, nspin);
    const std::size_t n = static_cast<std::size_t>(np);

    std::size_t need = 0;
    if (family == XCIFAMILY_LDA)
        need = 5 + 2 * nspin;
    else if (family == XCIFAMILY_GGA)
        need = nspin == 1 ? 5 : 12;
    else
        need = nspin == 1 ? 7 : 20;
    if (work_end < work || static_cast<std::size_t>(work_end - work) < need * n)
        fatal_error("eval: out of work memory");

    double* eps = work;
    std::fill(eps, eps + n, 0.0);
    std::fill(vxc, vxc + dims.potential * nspin * n, 0.0);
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
        for (int s = 0; s < nspin; ++s) {
            const double* rs = comp(rho, 0, s);
            for (std::size_t p = 0; p < n; ++p)
                r[p * nspin + s] = rs[p];
        }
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
    double e = 0.0;
    for (int s = 0; s < nspin; ++s) {
        const double* rs = comp(rho, 0, s);
        for (std::size_t p = 0; p < n; ++p)
            e += rs[p] * w[p] * eps[p];
    }
    return e;
}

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

void xc_block_contract_pairs(int nspin, int nao, int np, int nkept, const int32_t* kept,
                             const double* ao, const double* wao, double* acc)
{
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    for (int s = 0; s < nspin; ++s) {
        double* A = acc + s * nao2;
        const double* ws = wao + static_cast<std::size_t>(s) * nkept * np;
        for (int i = 0; i < nkept; ++i) {
            const int mu = kept[i];
            const double* fm = row(ao, 0, nao, mu, np);
            const double* wm = ws + static_cast<std::size_t>(i) * np;
            for (int j = 0; j <= i; ++j) {
                const int nu = kept[j];
                const double* fn = row(ao, 0, nao, nu, np);
                const double* wn = ws + static_cast<std::size_t>(j) * np;
                double x = 0.0;
#pragma omp simd reduction(+ : x)
                for (int p = 0; p < np; ++p)
                    x += fm[p] * wn[p] + wm[p] * fn[p];
                A[static_cast<std::size_t>(mu) * nao + nu] += x;
                if (nu != mu)
                    A[static_cast<std::size_t>(nu) * nao + mu] += x;
            }
        }
    }
}

void xc_block_contract(int deriv, int family, int nspin, int nao, int np, int nkept,
                       const int32_t* kept, const double* ao, const double* wao,
                       const double* vxc, double* acc)
{
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const bool mgga = family == XCIFAMILY_MGGA;
    const int ndims1 = family == XCIFAMILY_LDA ? 1 : (mgga ? 5 : 4);
    auto vrow = [&](int k, int s) { return vxc + (static_cast<std::size_t>(k) * nspin + s) * np; };

    if (deriv == DERIV_ENERGY) {
        if (family == XCIFAMILY_LDA || family == XCIFAMILY_GGA) {
            xc_block_contract_pairs(nspin, nao, np, nkept, kept, ao, wao, acc);
            return;
        }
        if (!mgga)
            return;
        for (int s = 0; s < nspin; ++s) {
            double* A = acc + s * nao2;
            const double* ws = wao + static_cast<std::size_t>(s) * nkept * np;
            const double* vt = vrow(4, s);
            for (int i = 0; i < nkept; ++i) {
                const int mu = kept[i];
                const double* fm = row(ao, 0, nao, mu, np);
                const double* wm = ws + static_cast<std::size_t>(i) * np;
                const double* xm = row(ao, 1, nao, mu, np);
                const double* ym = row(ao, 2, nao, mu, np);
                const double* zm = row(ao, 3, nao, mu, np);
                for (int j = 0; j <= i; ++j) {
                    const int nu = kept[j];
                    const double* fn = row(ao, 0, nao, nu, np);
                    const double* wn = ws + static_cast<std::size_t>(j) * np;
                    const double* xn = row(ao, 1, nao, nu, np);
                    const double* yn = row(ao, 2, nao, nu, np);
                    const double* zn = row(ao, 3, nao, nu, np);
                    double x = 0.0;
#pragma omp simd reduction(+ : x)
                    for (int p = 0; p < np; ++p)
                        x += fm[p] * wn[p] + wm[p] * fn[p] +
                             vt[p] * (xm[p] * xn[p] + ym[p] * yn[p] + zm[p] * zn[p]);
                    A[static_cast<std::size_t>(mu) * nao + nu] += x;
                    if (nu != mu)
                        A[static_cast<std::size_t>(nu) * nao + mu] += x;
                }
            }
        }
        return;
    }

    if (deriv == DERIV_FIRST) {
        if (family != XCIFAMILY_LDA && family != XCIFAMILY_GGA && !mgga)
            return;
        buffer tbuf(sizeof(double) * static_cast<std::size_t>(np) * (family == XCIFAMILY_LDA ? 1 : 4 + 9));
        double* U = tbuf.d();       // per nu: wao_nu + vxc0 phi_nu (gga)
        double* B = U + np;         // per mu and c: sum_k d_c d_k phi_mu vxc[k]
        double* T = B + 3 * np;     // per mu, c, k: d_c d_k phi_mu vxc[4] (mgga)
        (void)ndims1;
        for (int s = 0; s < nspin; ++s) {
            const double* ws = wao + static_cast<std::size_t>(s) * nkept * np;
            if (family == XCIFAMILY_LDA) {
                for (int i = 0; i < nkept; ++i) {
                    const int mu = kept[i];
                    for (int c = 0; c < 3; ++c) {
                        const double* dm = row(ao, 1 + c, nao, mu, np);
                        double* A = acc + (static_cast<std::size_t>(c) * nspin + s) * nao2 +
                                    static_cast<std::size_t>(mu) * nao;
                        for (int j = 0; j < nkept; ++j)
                            A[kept[j]] -= 2.0 * dot(np, dm, ws + static_cast<std::size_t>(j) * np);
                    }
                }
                continue;
            }
            const double* v0 = vrow(0, s);
            const double* vt = mgga ? vrow(4, s) : nullptr;
            for (int i = 0; i < nkept; ++i) {
                const int mu = kept[i];
                for (int c = 0; c < 3; ++c) {
                    double* Bc = B + static_cast<std::size_t>(c) * np;
                    const double* h0 = row(ao, second_index[c][0], nao, mu, np);
                    const double* h1 = row(ao, second_index[c][1], nao, mu, np);
                    const double* h2 = row(ao, second_index[c][2], nao, mu, np);
                    const double *g1 = vrow(1, s), *g2 = vrow(2, s), *g3 = vrow(3, s);
#pragma omp simd
                    for (int p = 0; p < np; ++p)
                        Bc[p] = h0[p] * g1[p] + h1[p] * g2[p] + h2[p] * g3[p];
                    if (mgga)
                        for (int k = 0; k < 3; ++k) {
                            const double* h = row(ao, second_index[c][k], nao, mu, np);
                            double* Tck = T + static_cast<std::size_t>(3 * c + k) * np;
#pragma omp simd
                            for (int p = 0; p < np; ++p)
                                Tck[p] = h[p] * vt[p];
                        }
                }
                for (int j = 0; j < nkept; ++j) {
                    const int nu = kept[j];
                    const double* fn = row(ao, 0, nao, nu, np);
                    const double* wn = ws + static_cast<std::size_t>(j) * np;
#pragma omp simd
                    for (int p = 0; p < np; ++p)
                        U[p] = wn[p] + v0[p] * fn[p];
                    for (int c = 0; c < 3; ++c) {
                        const double* dm = row(ao, 1 + c, nao, mu, np);
                        const double* Bc = B + static_cast<std::size_t>(c) * np;
                        double x = 0.0;
#pragma omp simd reduction(+ : x)
                        for (int p = 0; p < np; ++p)
                            x += dm[p] * U[p] + Bc[p] * fn[p];
                        if (mgga) {
                            const double* xn = row(ao, 1, nao, nu, np);
                            const double* yn = row(ao, 2, nao, nu, np);
                            const double* zn = row(ao, 3, nao, nu, np);
                            const double* T0 = T + static_cast<std::size_t>(3 * c) * np;
                            const double* T1 = T0 + np;
                            const double* T2 = T1 + np;
#pragma omp simd reduction(+ : x)
                            for (int p = 0; p < np; ++p)
                                x += T0[p] * xn[p] + T1[p] * yn[p] + T2[p] * zn[p];
                        }
                        acc[(static_cast<std::size_t>(c) * nspin + s) * nao2 +
                            static_cast<std::size_t>(mu) * nao + nu] -= x;
                    }
                }
            }
        }
        return;
    }

    if (deriv == DERIV_SECOND) {
        if (family != XCIFAMILY_LDA) {
            if (family == XCIFAMILY_GGA || mgga)
                fatal_error("internal error: not implemented deriv");
            return;
        }
        for (int s = 0; s < nspin; ++s) {
            const double* ws = wao + static_cast<std::size_t>(s) * nkept * np;
            for (int i = 0; i < nkept; ++i) {
                const int mu = kept[i];
                for (int a = 0; a < 3; ++a)
                    for (int b = a; b < 3; ++b) {
                        const double* h = row(ao, second_index[a][b], nao, mu, np);
                        double* A1 = acc + (static_cast<std::size_t>(3 * a + b) * nspin + s) * nao2 +
                                     static_cast<std::size_t>(mu) * nao;
                        double* A2 = acc + (static_cast<std::size_t>(3 * b + a) * nspin + s) * nao2 +
                                     static_cast<std::size_t>(mu) * nao;
                        for (int j = 0; j < nkept; ++j) {
                            const double x = 2.0 * dot(np, h, ws + static_cast<std::size_t>(j) * np);
                            A1[kept[j]] += x;
                            if (a != b)
                                A2[kept[j]] += x;
                        }
                    }
            }
        }
    }
}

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
    if (order > 2)
        fatal_error("internal error: not implemented derivative");
    const int rank = node_rank(), nodes = node_count();
    const xc_dims dims = xc_family_dims(family, nspin);
    const bool vv10 = method_has_vv10(method);
    if (family == XCIFAMILY_LDA && vv10)
        fatal_error("unexpected lda vv10");

    const int bs = std::min(XC_BLOCK, ngrid);
    const int nblocks = (ngrid + bs - 1) / bs;
    const int aocomps = ao_component_start[order + 1];
    const double* px = pts;
    const double* py = pts + ngrid;
    const double* pz = pts + 2 * static_cast<std::size_t>(ngrid);
    const double* pw = pts + 3 * static_cast<std::size_t>(ngrid);

    double* rho_full = nullptr;
    double* e_nl = nullptr;
    double* v_nl = nullptr;
    if (vv10) {
        double coefs[4];
        method_vv10_coefs(method, coefs);
        const std::size_t nfull = static_cast<std::size_t>(dims.density) * nspin * ngrid;
        rho_full = static_cast<double*>(checked_calloc(nfull, sizeof(double)));
        vv10_prepass(family, order, natm, nspin, ngrid, bs, shells, ao_loc, atom_shell_loc,
                     coords, D, values, pts, rho_full);
        node_sum(rho_full, static_cast<long>(nfull));
        e_nl = static_cast<double*>(checked_malloc(sizeof(double) * ngrid));
        v_nl = static_cast<double*>(checked_malloc(sizeof(double) * 4 * ngrid));
        vv10_kernel(nspin, ngrid, rho_full, pts, coefs, e_nl, v_nl);
    }

    const std::size_t nout = static_cast<std::size_t>(ncomp) * nspin * nao * nao;
    double* shared = static_cast<double*>(checked_calloc(nout, sizeof(double)));
    double E = 0.0;

#pragma omp parallel
    {
        buffer kept_buf(sizeof(int32_t) * nao);
        buffer ao_buf(sizeof(double) * aocomps * static_cast<std::size_t>(nao) * bs);
        buffer rho_buf(sizeof(double) * dims.density * nspin * bs);
        buffer vxc_buf(sizeof(double) * dims.potential * nspin * bs);
        buffer wao_buf(sizeof(double) * static_cast<std::size_t>(nao) * bs * nspin);
        double* acc = static_cast<double*>(checked_calloc(nout, sizeof(double)));
        buffer work_buf(sizeof(double) * 20 * bs);
        int32_t* kept = kept_buf.i();
        double* ao = ao_buf.d();
        double* rho = rho_buf.d();
        double* vxc = vxc_buf.d();
        double* wao = wao_buf.d();
        double* work = work_buf.d();
        double* work_end = work + 20 * bs;
        double e_thread = 0.0;

#pragma omp for schedule(dynamic, 1)
        for (int b = rank; b < nblocks; b += nodes) {
            const int first = b * bs;
            const int np = std::min(ngrid - first, bs);
            gto_eval(order, natm, np, shells, ao_loc, atom_shell_loc, coords, values, px + first,
                     py + first, pz + first, ao, work, work_end);
            const int nkept = xc_screen_block(nao, np, aocomps, ao, kept);
            if (vv10) {
                for (int k = 0; k < dims.density * nspin; ++k)
                    std::memcpy(rho + static_cast<std::size_t>(k) * np,
                                rho_full + static_cast<std::size_t>(k) * ngrid + first,
                                sizeof(double) * np);
            } else {
                xc_block_density(family, nspin, nao, np, nkept, kept, D, ao, rho);
            }
            e_thread += xc_eval_block(method, nspin, np, rho, pw + first, vxc, nullptr, work,
                                      work_end);
            if (vv10) {
                for (int p = 0; p < np; ++p)
                    e_thread += e_nl[first + p];
                for (int k = 0; k < 4; ++k)
                    for (int s = 0; s < nspin; ++s) {
                        double* v = vxc + (static_cast<std::size_t>(k) * nspin + s) * np;
                        const double* nl = v_nl + static_cast<std::size_t>(k) * ngrid + first;
                        for (int p = 0; p < np; ++p)
                            v[p] += nl[p];
                    }
            }
            xc_weight_ao(family, nspin, nao, np, nkept, kept, ao, vxc, wao);
            xc_block_contract(deriv, family, nspin, nao, np, nkept, kept, ao, wao, vxc, acc);
        }

#pragma omp critical
        {
            for (std::size_t k = 0; k < nout; ++k)
                shared[k] += acc[k];
        }
        std::free(acc);
#pragma omp atomic
        E += e_thread;
    }

    node_sum(&E, 1);
    node_sum(shared, static_cast<long>(nout));
    for (std::size_t k = 0; k < nout; ++k)
        out[k] += shared[k];
    std::free(shared);
    std::free(rho_full);
    std::free(e_nl);
    std::free(v_nl);
    return E;
}
