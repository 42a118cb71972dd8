#include "hessian/krylov.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "integrals/two_electron/vjk_merge.h"
#include "linalg/linalg.h"

namespace {

constexpr std::uint64_t krylov_max_vectors = 50;

double norm2(std::int64_t n, const double* x) { return std::sqrt(la_dot(n, x, x)); }

}  // namespace

void krylov_default_operator(std::uint64_t n, const double* x, double* y, void* ctx)
{
    // Row-major M is the column-major M^T; its transpose applied is M x.
    const int dim = static_cast<int>(n);
    la_gemv('T', dim, dim, 1.0, static_cast<const double*>(ctx), dim, x, 1, 0.0, y, 1);
}

krylov_result krylov_solve(std::uint64_t n, krylov_operator op, void* ctx, const double* b,
                           double* x, double tol)
{
    if (n == 0)
        return {0, 0.0, true};
    if (!op)
        op = krylov_default_operator;
    const auto len = static_cast<std::int64_t>(n);
    const int dim = static_cast<int>(n);
    std::memset(x, 0, sizeof(double) * n);
    const double bnorm = norm2(len, b);
    if (bnorm == 0.0)
        return {0, 0.0, true};
    // A non-finite right-hand side has no solution to approach.
    if (!std::isfinite(bnorm))
        return {0, bnorm, false};
    const double target = tol * bnorm;

    // Orthonormal basis v_0 .. v_m (row j at V + j n); H holds the columns
    // of the (m + 1) x m Hessenberg matrix V^T (I + A) V after the Givens
    // rotations that make it triangular, column j at H + j (m + 1); g is the
    // rotated right-hand side |r| e_0, whose element k is the residual norm
    // of the best combination of the first k vectors.
    const std::uint64_t m = std::min(n, krylov_max_vectors);
    double_buffer vbuf(std::int64_t((m + 1) * n), false), rbuf(len, false), tbuf(len, false),
        hbuf(std::int64_t(m * (m + 1)), false), gbuf(std::int64_t(m + 1), false),
        csbuf(std::int64_t(2 * m), false), ybuf(std::int64_t(m + 1), false);
    double *V = vbuf.get(), *r = rbuf.get(), *t = tbuf.get(), *H = hbuf.get(), *g = gbuf.get(),
           *cs = csbuf.get(), *sn = cs + m, *y = ybuf.get();

    krylov_result res{0, 1.0, false};
    std::memcpy(r, b, sizeof(double) * n);
    double rnorm = bnorm;
    while (res.napply + 1 < krylov_max_apply) {
        // One cycle from the current residual; one application is kept back
        // for measuring the true residual after it.
        const std::uint64_t mc = std::min(m, krylov_max_apply - res.napply - 1);
        std::memcpy(V, r, sizeof(double) * n);
        la_scal(len, V, 1.0 / rnorm);
        std::memset(g, 0, sizeof(double) * (m + 1));
        g[0] = rnorm;
        std::uint64_t k = 0;
        for (std::uint64_t j = 0; j < mc; ++j) {
            const double* vj = V + j * n;
            double* z = V + (j + 1) * n;
            double* h = H + j * (m + 1);
            op(n, vj, z, ctx);
            ++res.napply;
            la_axpy(len, vj, z, 1.0);
            const double znorm = norm2(len, z);
            // A non-finite image (NaN or infinity from the operator) would
            // poison every later vector and every comparison: the solve
            // ends at once, x keeping the best solution found.
            if (!std::isfinite(znorm)) {
                res.residual = znorm;
                return res;
            }
            const int nj = static_cast<int>(j + 1);
            la_gemv('T', dim, nj, 1.0, V, dim, z, 1, 0.0, h, 1);
            la_gemv('N', dim, nj, -1.0, V, dim, h, 1, 1.0, z, 1);
            double hn = norm2(len, z);
            // Cancellation left the remainder inaccurate against the basis
            // (it lost more than a factor 1/sqrt(2)): orthogonalise it once
            // more, y serving as scratch.
            if (hn < std::sqrt(0.5) * znorm) {
                la_gemv('T', dim, nj, 1.0, V, dim, z, 1, 0.0, y, 1);
                la_gemv('N', dim, nj, -1.0, V, dim, y, 1, 1.0, z, 1);
                for (int i = 0; i < nj; ++i)
                    h[i] += y[i];
                hn = norm2(len, z);
            }
            h[j + 1] = hn;
            for (std::uint64_t i = 0; i < j; ++i) {
                const double hi = cs[i] * h[i] + sn[i] * h[i + 1];
                h[i + 1] = -sn[i] * h[i] + cs[i] * h[i + 1];
                h[i] = hi;
            }
            const double d = std::hypot(h[j], h[j + 1]);
            // (I + A) v_j lies, up to rounding, in the span of the images of
            // the earlier vectors and adds nothing to the least-squares
            // problem: the cycle ends without it.
            if (d <= 1e-14 * znorm)
                break;
            cs[j] = h[j] / d;
            sn[j] = h[j + 1] / d;
            h[j] = d;
            h[j + 1] = 0.0;
            g[j + 1] = -sn[j] * g[j];
            g[j] *= cs[j];
            k = j + 1;
            // Converged, or the space is invariant under A (the remainder is
            // rounding noise and the combination is exact).
            if (std::fabs(g[k]) <= target || hn <= 1e-14 * znorm)
                break;
            la_scal(len, z, 1.0 / hn);
        }

        // The candidate t = x + V y with y the solution of R y = g.
        for (std::uint64_t i = k; i-- > 0;) {
            double s = g[i];
            for (std::uint64_t j = i + 1; j < k; ++j)
                s -= H[i + j * (m + 1)] * y[j];
            y[i] = s / H[i + i * (m + 1)];
        }
        std::memcpy(t, x, sizeof(double) * n);
        if (k > 0)
            la_gemv('N', dim, static_cast<int>(k), 1.0, V, dim, y, 1, 1.0, t, 1);
        const double estimate = std::fabs(g[k]);
        if (estimate <= target) {
            std::memcpy(x, t, sizeof(double) * n);
            res.residual = estimate / bnorm;
            res.converged = true;
            return res;
        }

        // The true residual b - t - A t, the start of the next cycle.
        op(n, t, r, ctx);
        ++res.napply;
        for (std::uint64_t e = 0; e < n; ++e)
            r[e] = b[e] - t[e] - r[e];
        const double rt = norm2(len, r);
        // A whole cycle without progress: rounding has taken over, or the
        // system is singular along the remaining residual. x keeps the
        // best solution found. A non-finite residual fails the comparison
        // and ends the solve the same way.
        if (!(rt < rnorm)) {
            if (!std::isfinite(rt))
                res.residual = rt;
            return res;
        }
        std::memcpy(x, t, sizeof(double) * n);
        rnorm = rt;
        res.residual = rnorm / bnorm;
        if (rnorm <= target) {
            res.converged = true;
            return res;
        }
    }
    return res;
}
