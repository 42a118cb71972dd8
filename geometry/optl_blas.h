// Level-1 vector operations of the L-BFGS-B core (unit strides), in the
// argument order the core's formulas use.
#pragma once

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
