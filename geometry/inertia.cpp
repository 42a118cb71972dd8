/*
 * Reduces point masses to their mass-weighted mean position and then to the inertia tensor about a
 * given centre, each in one pass over the atoms. The tensor code takes the centre as given, so
 * principal moments need the centre of mass passed in.
 */
#include "geometry/inertia.h"

void centre_of_mass(int n, const double* masses, const double* coords, double centre[3])
{
    double total = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
    for (int i = 0; i < n; i++) {
        total += masses[i];
        sx += masses[i] * coords[i];
        sy += masses[i] * coords[n + i];
        sz += masses[i] * coords[2 * n + i];
    }
    centre[0] = sx / total;
    centre[1] = sy / total;
    centre[2] = sz / total;
}

void inertia_tensor(int n, const double* masses, const double* coords, const double centre[3],
                    double tensor[9])
{
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;
    for (int i = 0; i < n; i++) {
        double m = masses[i];
        double dx = coords[i] - centre[0];
        double dy = coords[n + i] - centre[1];
        double dz = coords[2 * n + i] - centre[2];
        xx += m * (dy * dy + dz * dz);
        yy += m * (dx * dx + dz * dz);
        zz += m * (dx * dx + dy * dy);
        // Products of inertia carry a minus sign; mass 2 at offset (1, 1, 0) adds -2 here.
        xy -= m * dx * dy;
        xz -= m * dx * dz;
        yz -= m * dy * dz;
    }
    tensor[0] = xx;
    tensor[1] = xy;
    tensor[2] = xz;
    tensor[3] = xy;
    tensor[4] = yy;
    tensor[5] = yz;
    tensor[6] = xz;
    tensor[7] = yz;
    tensor[8] = zz;
}
