// Helpers shared by the L-BFGS-B core's files: level-1 vector operations
// (unit strides) in the argument order of the core's formulas, and 1-based
// column-major matrix views that keep the ported index formulas readable.
#pragma once

#include <cstddef>
#include <cstring>

#include "linalg/linalg.h"

inline double optl_dot(int n, const double* x, const double* y)
{
    return n > 0 ? la_dot(n, x, y) : 0.0;
}

// y += alpha x
inline void optl_axpy(int n, double alpha, const double* x, double* y)
{
    if (n > 0)
        la_axpy(n, x, y, alpha);
}

inline void optl_scal(int n, double alpha, double* x)
{
    if (n > 0)
        la_scal(n, x, alpha);
}

inline void optl_copy(int n, const double* x, double* y)
{
    if (n > 0)
        std::memmove(y, x, sizeof(double) * static_cast<std::size_t>(n));
}

// 1-based column-major view of a matrix with leading dimension ld.
struct optl_cm {
    double* a;
    std::ptrdiff_t ld;
    double& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return a[(i - 1) + (j - 1) * ld]; }
    double* col(std::ptrdiff_t j) const { return a + (j - 1) * ld; }
};
struct optl_ccm {
    const double* a;
    std::ptrdiff_t ld;
    double operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return a[(i - 1) + (j - 1) * ld]; }
    const double* col(std::ptrdiff_t j) const { return a + (j - 1) * ld; }
};
