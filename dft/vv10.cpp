/*
 * Evaluates the density block by block, then couples the grid points pairwise into a non-local
 * energy and potential. vv10_prepass leaves zeros for the blocks of other nodes, so rho_full has
 * to be summed over the nodes before vv10_kernel reads it. The kernel packs the points above a
 * density cut into short arrays and splits its outer loop over nodes and threads. It sums the
 * partial results over the nodes and spreads them back over the full grid by repeating the same
 * cut.
 */
#include "dft/vv10.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dft/functional.h"
#include "dft/gto_eval.h"
#include "dft/xc.h"
#include "dft/xc_rows.h"
#include "io/error.h"
#include "io/node.h"

namespace {

// A zero-filled array from the checked allocator, released at scope end.
template <typename T>
struct checked_array {
    T* p;
    // A count of zero is raised to one element, so no zero-length request reaches the allocator
    // when no point passes the density cut.
    explicit checked_array(std::size_t n) : p(static_cast<T*>(checked_calloc(n ? n : 1, sizeof(T)))) {}
    ~checked_array() { std::free(p); }
    checked_array(const checked_array&) = delete;
    checked_array& operator=(const checked_array&) = delete;
    T& operator[](std::size_t i) { return p[i]; }
    const T& operator[](std::size_t i) const { return p[i]; }
    T* data() { return p; }
};

}  // namespace

void vv10_prepass(int family, int order, int natm, int nspin, int ngrid,
                  const int32_t* shells, const int32_t* ao_loc, const int32_t* atom_shell_loc,
                  const double* coords, const double* D, const double* values, const double* pts,
                  double* rho_full)
{
    const int nao = ao_loc[atom_shell_loc[natm]];
    const xc_rows::grid_blocks g(ngrid, pts);
    const int aocomps = ao_component_start[order + 1];
    const int ncomp = xc_family_dims(family, nspin).density * nspin;
    const int rank = node_rank(), nodes = node_count();
#pragma omp parallel
    {
        xc_rows::block_buffers buf(nao, g.bs, aocomps, ncomp, 0, 0, 0);
#pragma omp for schedule(dynamic, 1)
        // With 3 nodes, rank 1 takes blocks 1, 4, 7 and so on. Threads need no lock, because each
        // block writes its own range of points in rho_full.
        for (int b = rank; b < g.count; b += nodes) {
            const int first = g.first(b);
            const int np = g.size(b);
            const int nkept = xc_rows::block_basis(order, aocomps, natm, shells, ao_loc,
                                                   atom_shell_loc, coords, values, g, b, buf);
            xc_block_density(family, nspin, nao, np, nkept, buf.kept, D, buf.ao, buf.rho);
            for (int k = 0; k < ncomp; ++k)
                std::memcpy(rho_full + static_cast<std::size_t>(k) * ngrid + first,
                            buf.rho + static_cast<std::size_t>(k) * np, sizeof(double) * np);
        }
    }
}

void vv10_kernel(int nspin, int ngrid, const double* rho_full, const double* pts,
                 const double coefs[4], double* e_nl, double* v_nl)
{
    const std::size_t ng = static_cast<std::size_t>(ngrid);
    // Total density and gradient.
    checked_array<double> tot(4 * ng);
    // Rows 0 to 3 are the density and its gradient, summed over spins, so the family must supply
    // gradient rows; xc_fock refuses lda for this reason.
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s < nspin; ++s) {
            const double* src = rho_full + (static_cast<std::size_t>(k) * nspin + s) * ng;
            for (std::size_t p = 0; p < ng; ++p)
                tot[k * ng + p] += src[p];
        }
    int n_in = 0;
    for (std::size_t p = 0; p < ng; ++p)
        if (tot[p] >= 1e-8)
            ++n_in;
    const std::size_t n = static_cast<std::size_t>(n_in);
    checked_array<double> x(n), y(n), z(n), rho(n), rhow(n), sigma(n);
    {
        std::size_t i = 0;
        for (std::size_t p = 0; p < ng; ++p) {
            // This must be the same test as in the count above, or i would run past the arrays.
            // Written as a negated comparison, it also drops a NaN density.
            if (!(tot[p] >= 1e-8))
                continue;
            x[i] = pts[p];
            y[i] = pts[ng + p];
            z[i] = pts[2 * ng + p];
            rho[i] = tot[p];
            rhow[i] = tot[p] * pts[3 * ng + p];
            const double gx = tot[ng + p], gy = tot[2 * ng + p], gz = tot[3 * ng + p];
            sigma[i] = gx * gx + gy * gy + gz * gz;
            ++i;
        }
    }
    checked_array<double> w0(n), kappa(n), w_rho(n), w_sigma(n), k_rho(n), F(n), U(n), W(n);
    std::fill(e_nl, e_nl + ng, 0.0);
    std::fill(v_nl, v_nl + 4 * ng, 0.0);
    const int rank = node_rank(), nodes = node_count();

    for (int pair = 0; pair < 2; ++pair) {
        const double b = coefs[2 * pair], C = coefs[2 * pair + 1];
        if (!(std::fabs(b) >= 1e-10 && std::fabs(C) >= 1e-10))
            continue;
        const double beta = std::pow(3.0 / (b * b), 0.75) / 32.0;
        const double kpre = b * 1.5 * M_PI * 0.572929612268586;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = rho[i], s = sigma[i];
            const double g2 = C * (s / (r * r)) * (s / (r * r));
            w0[i] = std::sqrt(g2 + 4.1887902047863905 * r);
            kappa[i] = kpre * std::pow(r, 1.0 / 6.0);
            // The three derivatives carry an extra factor rho, which the potential needs anyway:
            // kappa goes as rho^(1/6), so rho dkappa/drho = kappa / 6. Likewise w_rho is rho
            // dw0/drho and w_sigma is rho dw0/dsigma.
            k_rho[i] = kappa[i] / 6.0;
            w_rho[i] = (2.0943951023931953 * r - 2.0 * g2) / w0[i];
            w_sigma[i] = C * s / (r * r * r * w0[i]);
        }
        // Each node assigns just its own entries, and the rest must be zero for node_sum. Without
        // this reset the second pair would count the summed values of the first again.
        std::fill(F.data(), F.data() + n, 0.0);
        std::fill(U.data(), U.data() + n, 0.0);
        std::fill(W.data(), W.data() + n, 0.0);
        const double *X = x.data(), *Y = y.data(), *Z = z.data(), *RW = rhow.data(),
                     *W0 = w0.data(), *K = kappa.data();
#pragma omp parallel for schedule(dynamic, 1)
        for (int p = rank; p < n_in; p += nodes) {
            const double xp = X[p], yp = Y[p], zp = Z[p], wp = W0[p], kp = K[p];
            double f = 0.0, u = 0.0, ww = 0.0;
#pragma omp simd reduction(+ : f, u, ww)
            // The point pairs with itself too: R2 = 0 leaves g = gq = kappa, which the cuts on rho
            // and b keep away from zero.
            for (int q = 0; q < n_in; ++q) {
                const double dx = xp - X[q], dy = yp - Y[q], dz = zp - Z[q];
                const double R2 = dx * dx + dy * dy + dz * dz;
                const double g = wp * R2 + kp;
                const double gq = W0[q] * R2 + K[q];
                // One division: inv = 1/(g g' (g + g')), from which T and
                // 1/g + 1/(g + g') = (g' (g + g') + g g') inv follow.
                const double sum = g + gq;
                const double inv = 1.0 / (g * gq * sum);
                const double T = RW[q] * inv;
                // For g = 1 and gq = 2, sum is 3 and inv 1/6, so the factor is (6 + 2) / 6 = 4/3 =
                // 1/1 + 1/3.
                const double e = T * (gq * sum + g * gq) * inv;
                f += T;
                u += e;
                ww += e * R2;
            }
            F[p] = -1.5 * f;
            U[p] = u;
            W[p] = ww;
        }
        node_sum(F.data(), n_in);
        node_sum(U.data(), n_in);
        node_sum(W.data(), n_in);
        std::size_t i = 0;
        for (std::size_t p = 0; p < ng; ++p) {
            if (!(tot[p] >= 1e-8))
                continue;
            const double w = pts[3 * ng + p];
            e_nl[p] += w * rho[i] * (beta + 0.5 * F[i]);
            // U and W are the responses to kappa and w0, since g = w0 R2 + kappa. The half matches
            // the gga block potential, whose matrix is completed by adding the transpose.
            v_nl[p] += 0.5 * w * (beta + F[i] + 1.5 * (U[i] * k_rho[i] + W[i] * w_rho[i]));
            const double vs = 1.5 * W[i] * w_sigma[i];
            for (int a = 1; a <= 3; ++a)
                v_nl[a * ng + p] += w * 2.0 * vs * tot[a * ng + p];
            ++i;
        }
    }
}
