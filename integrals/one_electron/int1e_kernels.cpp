/*
 * Evaluates each primitive integral as a product of three one-dimensional tables, one per axis. A
 * kernel derives the pair geometry, takes its tables from the scratch range, fills them by
 * recurrence, then multiplies one entry per axis for each component pair. Derivatives are formed
 * inside the tables from entries one power lower and one higher, so differentiating kernels build
 * larger tables than the shells alone need.
 */
#include "integrals/one_electron/int1e_kernels.h"

#include <cmath>
#include <numbers>

#include "integrals/two_electron/cart2sph.h"
#include "io/error.h"

namespace {

struct pair_geometry {
    double p, K0;  // K0 = (pi/p)^(3/2) exp(-mu |AB|^2)
    // pa = P - A with P = (alpha A + beta B) / p, and ab = A - B. On one axis, alpha = 1, beta =
    // 3, A = 0, B = 4 give P = 3, pa = 3, ab = -4.
    double pa[3], ab[3];
};

pair_geometry geometry(const double* A, const double* B, double alpha, double beta)
{
    pair_geometry g;
    g.p = alpha + beta;
    double mu = alpha * beta / g.p, rr = 0;
    for (int d = 0; d < 3; ++d) {
        g.ab[d] = A[d] - B[d];
        g.pa[d] = (alpha * A[d] + beta * B[d]) / g.p - A[d];
        rr += g.ab[d] * g.ab[d];
    }
    g.K0 = std::pow(std::numbers::pi / g.p, 1.5) * std::exp(-mu * rr);
    return g;
}

double* take(double*& cursor, double* end, std::int64_t n)
{
    if (end - cursor < n) fatal_error("int1e: out of work memory");
    double* p = cursor;
    cursor += n;
    return p;
}

// The three tables I_d[t][u], t <= tmax, u <= umax (row length umax + 1);
// the z table carries the prefactor K.
void overlap_tables(const pair_geometry& g, double K, int tmax, int umax, double* I[3])
{
    int w = umax + 1;
    for (int d = 0; d < 3; ++d) {
        double* t = I[d];
        t[0] = d == 2 ? K : 1.0;
        // With tmax = 0 the table has only row 0, so row 1 must not be touched.
        if (tmax >= 1) t[w] = g.pa[d] * t[0];
        for (int n = 1; n < tmax; ++n)
            t[(n + 1) * w] = g.pa[d] * t[n * w] + n / (2 * g.p) * t[(n - 1) * w];
        // Moves powers from bra to ket by x - B = (x - A) + (A - B). Each step loses one row:
        // column u is valid only for t <= tmax - u, and must be complete before column u + 1 is
        // started.
        for (int u = 0; u < umax; ++u)
            for (int n = 0; n <= tmax - u - 1; ++n)
                t[n * w + u + 1] = t[(n + 1) * w + u] + g.ab[d] * t[n * w + u];
    }
}

int ncart(int l) { return (l + 1) * (l + 2) / 2; }

void powers(int l, int i, int pw[3])
{
    pw[1] = cart_order[i][0];
    pw[2] = cart_order[i][1];
    pw[0] = l - pw[1] - pw[2];
}

// Calls f(k, table positions per axis) for every pair of Cartesian
// components, k = x * ncart_j + y; position of axis d is a_d * w + b_d.
template <class F>
void for_each_component_pair(int li, int lj, int w, F f)
{
    int ni = ncart(li), nj = ncart(lj);
    for (int x = 0; x < ni; ++x) {
        int a[3];
        powers(li, x, a);
        for (int y = 0; y < nj; ++y) {
            int b[3];
            powers(lj, y, b);
            // w must be the row length the tables were built with; derived tables share it, so one
            // position serves them too.
            int pos[3] = {a[0] * w + b[0], a[1] * w + b[1], a[2] * w + b[2]};
            f(x * nj + y, pos);
        }
    }
}

}  // namespace

void int1e_overlap_kernel(int li, int lj, const double* A, const double* B, std::int64_t stride,
                          double* out, double alpha, double beta, double* scratch,
                          double* scratch_end)
{
    pair_geometry g = geometry(A, B, alpha, beta);
    int tmax = li + lj, umax = lj, w = umax + 1;
    std::int64_t n = static_cast<std::int64_t>(tmax + 1) * w;
    double* cur = scratch;
    double* I[3];
    for (double*& t : I) t = take(cur, scratch_end, n);
    overlap_tables(g, g.K0, tmax, umax, I);
    for_each_component_pair(li, lj, w, [&](int k, const int* pos) {
        out[k] = I[0][pos[0]] * I[1][pos[1]] * I[2][pos[2]];
    });
}

void int1e_overlap_grad_kernel(int li, int lj, const double* A, const double* B,
                               std::int64_t stride, double* out, double alpha, double beta,
                               double* scratch, double* scratch_end)
{
    pair_geometry g = geometry(A, B, alpha, beta);
    int tmax = li + lj + 1, umax = lj, w = umax + 1;
    std::int64_t n = static_cast<std::int64_t>(tmax + 1) * w;
    double* cur = scratch;
    double *I[3], *D[3];
    for (double*& t : I) t = take(cur, scratch_end, n);
    for (double*& t : D) t = take(cur, scratch_end, n);
    overlap_tables(g, g.K0, tmax, umax, I);
    // Derivative by the electron coordinate, not by the centre A, which would flip the sign. At t
    // = 0 the guard also keeps the index inside the table; at t = li row li + 1 is read, hence the
    // extra 1 in tmax.
    for (int d = 0; d < 3; ++d)
        for (int t = 0; t <= li; ++t)
            for (int u = 0; u <= lj; ++u)
                D[d][t * w + u] = (t > 0 ? t * I[d][(t - 1) * w + u] : 0.0) -
                                  2 * alpha * I[d][(t + 1) * w + u];
    for_each_component_pair(li, lj, w, [&](int k, const int* pos) {
        double v[3], dv[3];
        for (int d = 0; d < 3; ++d) {
            v[d] = I[d][pos[d]];
            dv[d] = D[d][pos[d]];
        }
        out[k] = dv[0] * v[1] * v[2];
        out[stride + k] = v[0] * dv[1] * v[2];
        out[2 * stride + k] = v[0] * v[1] * dv[2];
    });
}

void int1e_kinetic_kernel(int li, int lj, const double* A, const double* B, std::int64_t stride,
                          double* out, double alpha, double beta, double* scratch,
                          double* scratch_end)
{
    pair_geometry g = geometry(A, B, alpha, beta);
    int tmax = li + lj + 2, umax = lj + 2, w = umax + 1;
    std::int64_t n = static_cast<std::int64_t>(tmax + 1) * w;
    double* cur = scratch;
    double *I[3], *G[3], *E[3];
    for (double*& t : I) t = take(cur, scratch_end, n);
    for (double*& t : G) t = take(cur, scratch_end, n);
    for (double*& t : E) t = take(cur, scratch_end, n);
    // The 1/2 of the operator enters through the z table: each product below has exactly one z
    // factor, and G and E are linear in I.
    overlap_tables(g, 0.5 * g.K0, tmax, umax, I);
    // G = d/dB on the ket power, E = G applied twice.
    for (int d = 0; d < 3; ++d) {
        for (int t = 0; t <= li; ++t)
            for (int u = 0; u <= lj + 1; ++u)
                G[d][t * w + u] = (u > 0 ? u * I[d][t * w + u - 1] : 0.0) -
                                  2 * beta * I[d][t * w + u + 1];
        for (int t = 0; t <= li; ++t)
            for (int u = 0; u <= lj; ++u)
                E[d][t * w + u] = (u > 0 ? u * G[d][t * w + u - 1] : 0.0) -
                                  2 * beta * G[d][t * w + u + 1];
    }
    for_each_component_pair(li, lj, w, [&](int k, const int* pos) {
        double v[3], e[3];
        for (int d = 0; d < 3; ++d) {
            v[d] = I[d][pos[d]];
            e[d] = E[d][pos[d]];
        }
        out[k] = -(e[0] * v[1] * v[2] + v[0] * e[1] * v[2] + v[0] * v[1] * e[2]);
    });
}
