// The compact limited-memory BFGS matrix B = theta I - W M W' of the
// L-BFGS-B core, W = [Y, theta S]: the circular store of correction pairs,
// the middle matrix in factored form and its product with a vector, and the
// two small dense kernels (Cholesky factorisation, triangular solve).
#include "geometry/optl_core.h"

#include <cmath>

#include "geometry/optl_internal.h"

int optl_cholesky(double* a_, int lda, int k)
{
    optl_cm a{a_, lda};
    for (int j = 1; j <= k; ++j) {
        double s = 0.0;
        for (int i = 1; i < j; ++i) {
            double t = a(i, j) - optl_dot(i - 1, a.col(i), a.col(j));
            t /= a(i, i);
            a(i, j) = t;
            s += t * t;
        }
        s = a(j, j) - s;
        if (s <= 0.0)
            return j;
        a(j, j) = std::sqrt(s);
    }
    return 0;
}

int optl_triangular_solve(const double* t_, int ldt, int k, double* b, int job)
{
    optl_ccm t{t_, ldt};
    for (int i = 1; i <= k; ++i)
        if (t(i, i) == 0.0)
            return i;
    if (k <= 0)
        return 0;
    if (job == 1) {
        // t b = b by back substitution.
        b[k - 1] /= t(k, k);
        for (int j = k - 1; j >= 1; --j) {
            optl_axpy(j, -b[j], t.col(j + 1), b);
            b[j - 1] /= t(j, j);
        }
    } else {
        // t' b = b by forward substitution.
        b[0] /= t(1, 1);
        for (int j = 2; j <= k; ++j) {
            b[j - 1] -= optl_dot(j - 1, t.col(j), b);
            b[j - 1] /= t(j, j);
        }
    }
    return 0;
}

void optl_update_pairs(int n, int m, double* S_, double* Y_, double* SY_, double* SS_,
                       const double* s, const double* y, int32_t& newest, int updates,
                       int32_t& npairs, int32_t& oldest, double& theta, double yy, double sy,
                       double step, double dtd)
{
    optl_cm S{S_, n}, Y{Y_, n}, SY{SY_, m}, SS{SS_, m};

    if (updates <= m) {
        npairs = updates;
        newest = (oldest + updates - 2) % m + 1;
    } else {
        newest = newest % m + 1;
        oldest = oldest % m + 1;
    }

    optl_copy(n, s, S.col(newest));
    optl_copy(n, y, Y.col(newest));
    theta = yy / sy;

    if (updates > m) {
        // The oldest pair was overwritten: move the old products one
        // position up and left.
        for (int j = 1; j <= npairs - 1; ++j) {
            optl_copy(j, &SS(2, j + 1), &SS(1, j));
            optl_copy(npairs - j, &SY(j + 1, j + 1), &SY(j, j));
        }
    }

    int pos = oldest;
    for (int j = 1; j <= npairs - 1; ++j) {
        SY(npairs, j) = optl_dot(n, s, Y.col(pos));
        SS(j, npairs) = optl_dot(n, S.col(pos), s);
        pos = pos % m + 1;
    }
    SS(npairs, npairs) = step == 1.0 ? dtd : step * step * dtd;
    SY(npairs, npairs) = sy;
}

int optl_form_middle_factor(int m, double* FT_, const double* SY_, const double* SS_, int npairs,
                            double theta)
{
    optl_cm T{FT_, m};
    optl_ccm SY{SY_, m}, SS{SS_, m};
    for (int j = 1; j <= npairs; ++j)
        T(1, j) = theta * SS(1, j);
    for (int i = 2; i <= npairs; ++i) {
        for (int j = i; j <= npairs; ++j) {
            double sum = 0.0;
            for (int k = 1; k <= i - 1; ++k)
                sum += SY(i, k) * SY(j, k) / SY(k, k);
            T(i, j) = sum + theta * SS(i, j);
        }
    }
    return optl_cholesky(FT_, m, npairs) != 0 ? -3 : 0;
}

int optl_middle_product(int m, const double* SY_, const double* FT, int npairs, const double* v,
                        double* p)
{
    if (npairs == 0)
        return 0;
    optl_ccm SY{SY_, m};
    const int c = npairs;

    // [ D^1/2 0 ; -L D^-1/2 J ] [p1; p2] = [v1; v2]
    p[c] = v[c];
    for (int i = 2; i <= c; ++i) {
        double sum = 0.0;
        for (int k = 1; k <= i - 1; ++k)
            sum += SY(i, k) * v[k - 1] / SY(k, k);
        p[c + i - 1] = v[c + i - 1] + sum;
    }
    int status = optl_triangular_solve(FT, m, c, p + c, 11);
    if (status != 0)
        return status;
    for (int i = 1; i <= c; ++i)
        p[i - 1] = v[i - 1] / std::sqrt(SY(i, i));

    // [ -D^1/2 D^-1/2 L' ; 0 J' ] [p1; p2] = [p1; p2]
    status = optl_triangular_solve(FT, m, c, p + c, 1);
    if (status != 0)
        return status;
    for (int i = 1; i <= c; ++i)
        p[i - 1] = -p[i - 1] / std::sqrt(SY(i, i));
    for (int i = 1; i <= c; ++i) {
        double sum = 0.0;
        for (int k = i + 1; k <= c; ++k)
            sum += SY(k, i) * p[c + k - 1] / SY(i, i);
        p[i - 1] += sum;
    }
    return 0;
}
