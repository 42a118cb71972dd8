#include "geometry/align.h"

#include "geometry/inertia.h"
#include "io/error.h"
#include "linalg/linalg.h"

void align_principal_axes(int n, const double* masses, const double* in, double* out)
{
    if (n < 1)
        fatal_error("expect positive number of atoms");
    if (n == 1) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    double centre[3], axes[9], moments[3];
    centre_of_mass(n, masses, in, centre);
    inertia_tensor(n, masses, in, centre, axes);
    // Rows of the overwritten tensor are the unit axes, smallest moment first.
    la_syevd(3, axes, moments);
    for (int i = 0; i < n; i++) {
        double d[3] = {in[i] - centre[0], in[n + i] - centre[1], in[2 * n + i] - centre[2]};
        for (int r = 0; r < 3; r++)
            out[r * n + i] = axes[3 * r] * d[0] + axes[3 * r + 1] * d[1] + axes[3 * r + 2] * d[2];
    }
    // Two half turns fix the sign convention: atom 0 ends with x <= 0, y <= 0.
    if (out[0] > 0.0) {
        for (int i = 0; i < n; i++) {
            out[i] = -out[i];
            out[n + i] = -out[n + i];
        }
    }
    if (out[n] > 0.0) {
        for (int i = 0; i < n; i++) {
            out[n + i] = -out[n + i];
            out[2 * n + i] = -out[2 * n + i];
        }
    }
}
