/*
 * A single pass over the pairs i < j adds each pair's gradient and Hessian terms straight into the
 * caller's arrays, for both atoms at once, while the energy is summed locally and added at the
 * end.
 */
#include "scf/nuclear.h"

#include <cmath>
#include <cstddef>

#include "settings/elements.h"

void scf_nuclear_repulsion(int natm, const int* element, const double* coords, double* energy,
                           double* gradient, double* hessian)
{
    if (natm < 2)
        return;
    const std::size_t n = static_cast<std::size_t>(natm);
    const std::size_t n3 = 3 * n;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double zi = element_z(element[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double q = zi * element_z(element[j]);
            double d[3];
            for (std::size_t c = 0; c < 3; ++c)
                d[c] = coords[c * n + i] - coords[c * n + j];
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double r = std::sqrt(r2);
            if (energy)
                sum += q / r;
            if (!gradient && !hessian)
                continue;
            // Since dE/dd = -s d, charges 1 and 1 at x = 2 and 0 give s = 1/8 and gradients -0.25
            // on i, +0.25 on j.
            const double s = q / (r2 * r);
            if (gradient) {
                for (std::size_t c = 0; c < 3; ++c) {
                    gradient[c * n + i] -= s * d[c];
                    gradient[c * n + j] += s * d[c];
                }
            }
            if (hessian) {
                const double t = 3.0 * q / (r2 * r2 * r);
                for (std::size_t c = 0; c < 3; ++c)
                    for (std::size_t cc = 0; cc < 3; ++cc) {
                        // Second derivative of q / r in d; the same pair gives 0.375 - 0.125 =
                        // 0.25 along x and -0.125 across it.
                        const double v = t * d[c] * d[cc] - (c == cc ? s : 0.0);
                        const std::size_t ri = c * n + i, rj = c * n + j;
                        const std::size_t ci = cc * n + i, cj = cc * n + j;
                        // The energy depends only on the difference of positions, so same-atom
                        // blocks take +v and cross blocks -v; writing both cross blocks keeps the
                        // full matrix symmetric.
                        hessian[ri * n3 + ci] += v;
                        hessian[rj * n3 + cj] += v;
                        hessian[ri * n3 + cj] -= v;
                        hessian[rj * n3 + ci] -= v;
                    }
            }
        }
    }
    if (energy)
        *energy += sum;
}
