#include "hessian/krylov.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "integrals/two_electron/vjk_merge.h"
#include "io/error.h"
#include "linalg/linalg.h"

namespace {

constexpr std::uint64_t krylov_max_vectors = 50;
constexpr double krylov_tiny = 1e-15;

}  // namespace

void krylov_default_operator(std::uint64_t n, const double* x, double* y, void* ctx)
{
    // Row-major M is the column-major M^T; its transpose applied is M x.
    const int dim = static_cast<int>(n);
    la_gemv('T', dim, dim, 1.0, static_cast<const double*>(ctx), dim, x, 1, 0.0, y, 1);
}

void krylov_solve(std::uint64_t n, krylov_operator op, void* ctx, const double* b, double* x)
{
    if (n == 0)
        return;
    if (!op)
        op = krylov_default_operator;
    const auto len = static_cast<std::int64_t>(n);
    std::memcpy(x, b, sizeof(double) * n);
    const double beta = la_dot(len, x, x);
    if (beta < krylov_tiny) {
        std::memset(x, 0, sizeof(double) * n);
        return;
    }

    // Basis vectors (not normalised), their images and squared norms.
    const std::uint64_t m = std::min(n, krylov_max_vectors);
    double_buffer vbuf(std::int64_t(m * n), false), wbuf(std::int64_t(m * n), false),
        sbuf(std::int64_t(m), false);
    double *V = vbuf.get(), *W = wbuf.get(), *s = sbuf.get();
    std::memcpy(V, b, sizeof(double) * n);
    s[0] = beta;

    std::uint64_t k = 0;
    for (std::uint64_t i = 0;; ++i) {
        double* wi = W + i * n;
        op(n, V + i * n, wi, ctx);
        k = i + 1;
        // The next direction, orthogonalised once against the image as the
        // operator returned it; built in x, which holds nothing needed now.
        double* u = x;
        std::memcpy(u, wi, sizeof(double) * n);
        for (std::uint64_t j = 0; j <= i; ++j) {
            const double* vj = V + j * n;
            la_axpy(len, vj, u, -la_dot(len, vj, wi) / s[j]);
        }
        const double sigma = la_dot(len, u, u);
        if (sigma < krylov_tiny || k == m)
            break;
        std::memcpy(V + k * n, u, sizeof(double) * n);
        s[k] = sigma;
    }

    // Projected system V^T (I + A) V c = V^T b (column-major k x k); the
    // basis is orthogonal, so V^T V = diag(s) and V^T b = (s_0, 0, ...).
    double_buffer pbuf(std::int64_t(k * k), false), cbuf(std::int64_t(k), false);
    double *P = pbuf.get(), *c = cbuf.get();
    for (std::uint64_t r = 0; r < k; ++r)
        for (std::uint64_t j = 0; j < k; ++j)
            P[j + r * k] = la_dot(len, V + j * n, W + r * n) + (j == r ? s[r] : 0.0);
    std::memset(c, 0, sizeof(double) * k);
    c[0] = s[0];
    auto* ipiv = static_cast<int*>(checked_malloc(k * sizeof(int)));
    const int dim = static_cast<int>(k);
    const int info = la_gesv(dim, 1, P, dim, ipiv, c, dim);
    std::free(ipiv);
    if (info != 0)
        fatal_error("dgesv %d", info);

    std::memset(x, 0, sizeof(double) * n);
    for (std::uint64_t j = 0; j < k; ++j)
        la_axpy(len, V + j * n, x, c[j]);
}
