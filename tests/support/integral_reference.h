// Reference pieces shared by the integral tests.
#pragma once

#include <cmath>
#include <vector>

#include "integrals/two_electron/cart2sph.h"

// Boys function F_m(x) = e^-x sum_i (2x)^i / ((2m+1)(2m+3)...(2m+2i+1)):
// positive terms only, so no cancellation at any x.
inline long double boys_series(int m, long double x)
{
    long double term = 1.0L / (2 * m + 1), sum = term;
    for (int i = 1; i < 4000; ++i) {
        term *= 2 * x / (2 * m + 2 * i + 1);
        sum += term;
        if (term < sum * 1e-22L)
            break;
    }
    return std::exp(-x) * sum;
}

// The rows of cart2sph_coeffs for shell l as a dense (2l+1) x ncart matrix.
inline std::vector<double> cart2sph_dense_rows(int l)
{
    const int nc = (l + 1) * (l + 2) / 2;
    std::vector<double> c((2 * l + 1) * nc, 0.0);
    const int32_t* ptr = cart2sph_coeffs.row_ptr + cart2sph_coeffs.row_block[l];
    for (int m = 0; m <= 2 * l; ++m)
        for (int k = ptr[m]; k < ptr[m + 1]; ++k)
            c[m * nc + cart2sph_coeffs.col[k]] = cart2sph_coeffs.val[k];
    return c;
}
