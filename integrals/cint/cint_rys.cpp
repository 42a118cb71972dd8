// TEMPORARY development root solver, replaced by the generated tables.
#include "integrals/cint/cint_engine.h"

#include <cmath>
#include <vector>

#include "io/error.h"

extern "C" void dstev_(const char* jobz, const int* n, double* d, double* e, double* z,
                       const int* ldz, double* work, int* info);

namespace {
struct gl {
    std::vector<double> t, w;
    gl(int M)
    {
        // Gauss-Legendre on [0, 1] by Newton iteration on P_M.
        t.resize(M); w.resize(M);
        for (int i = 0; i < M; ++i) {
            double x = std::cos(M_PI * (i + 0.75) / (M + 0.5));
            for (int it = 0; it < 100; ++it) {
                double p0 = 1, p1 = x;
                for (int k = 2; k <= M; ++k) { double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k; p0 = p1; p1 = p2; }
                double dp = M * (x * p1 - p0) / (x * x - 1);
                double dx = p1 / dp; x -= dx;
                if (std::fabs(dx) < 1e-16) break;
            }
            double p0 = 1, p1 = x;
            for (int k = 2; k <= M; ++k) { double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k; p0 = p1; p1 = p2; }
            double dp = M * (x * p1 - p0) / (x * x - 1);
            t[i] = 0.5 * (x + 1); w[i] = 1.0 / ((1 - x * x) * dp * dp);
        }
    }
};
}

void cint_rys_roots(int n, double x, double* out)
{
    static const gl g(400);
    int M = 400;
    std::vector<double> s(M), wt(M), p0(M, 0), p1(M, 1), a(n), b(n);
    for (int i = 0; i < M; ++i) { s[i] = g.t[i] * g.t[i]; wt[i] = g.w[i] * std::exp(-x * s[i]); }
    double nprev = 0, mu0 = 0;
    for (int k = 0; k < n; ++k) {
        double nn = 0, ss = 0;
        for (int i = 0; i < M; ++i) { nn += wt[i] * p1[i] * p1[i]; ss += wt[i] * s[i] * p1[i] * p1[i]; }
        if (k == 0) mu0 = nn;
        a[k] = ss / nn; b[k] = k == 0 ? 0 : nn / nprev;
        for (int i = 0; i < M; ++i) { double p2 = (s[i] - a[k]) * p1[i] - b[k] * p0[i]; p0[i] = p1[i]; p1[i] = p2; }
        nprev = nn;
    }
    std::vector<double> d(a), e(n), z(n * n), work(2 * n);
    for (int k = 1; k < n; ++k) e[k - 1] = std::sqrt(b[k]);
    int info, ld = n;
    dstev_("V", &n, d.data(), e.data(), z.data(), &ld, work.data(), &info);
    for (int i = 0; i < n; ++i) { out[2 * i] = d[i]; out[2 * i + 1] = mu0 * z[i * n] * z[i * n]; }
}
