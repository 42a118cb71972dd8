// Level-1 vector operations of the L-BFGS-B core (unit strides).
#pragma once

#include <cblas.h>
#include <cstring>

inline double optl_dot(int n, const double* x, const double* y)
{
    return n > 0 ? cblas_ddot(n, x, 1, y, 1) : 0.0;
}

// y += alpha x
inline void optl_axpy(int n, double alpha, const double* x, double* y)
{
    if (n > 0)
        cblas_daxpy(n, alpha, x, 1, y, 1);
}

inline void optl_scal(int n, double alpha, double* x)
{
    if (n > 0)
        cblas_dscal(n, alpha, x, 1);
}

inline void optl_copy(int n, const double* x, double* y)
{
    if (n > 0)
        std::memmove(y, x, sizeof(double) * static_cast<std::size_t>(n));
}
