/*
 * Sums atomic kinetic energy and draws random thermal velocities. The sampler fills the velocity
 * array with scaled normal numbers, subtracts the mean drift, then subtracts the rigid rotation
 * measured from what is left. Nothing is rescaled afterwards, so the kinetic energy of a draw is
 * not forced to match the temperature.
 */
#include "geometry/dynamics.h"

#include <cmath>

#include "geometry/inertia.h"
#include "geometry/rng.h"
#include "linalg/linalg.h"

double kinetic_energy(int n, const double* masses, const double* vel)
{
    double k = 0.0;
    for (int i = 0; i < 3 * n; i++)
        k += (0.5 * masses[i % n]) * vel[i] * vel[i];
    return k;
}

void vel_sample(int n, const double* masses, const double* coords, double* vel,
                double temperature)
{
    double kt = boltzmann_hartree * temperature;
    double* vx = vel;
    double* vy = vel + n;
    double* vz = vel + 2 * n;
    for (int i = 0; i < n; i++) {
        // Variance kt / m gives each component a mean kinetic energy of kt / 2 before the removals
        // below; masses must be positive.
        double sigma = std::sqrt(kt / masses[i]);
        vx[i] = rng_normal() * sigma;
        vy[i] = rng_normal() * sigma;
        vz[i] = rng_normal() * sigma;
    }

    // Centre-of-mass motion.
    double centre[3], momentum[3];
    centre_of_mass(n, masses, coords, centre);
    // Passing velocities in place of coordinates yields their mass-weighted mean, so momentum
    // holds a velocity and can be subtracted directly.
    centre_of_mass(n, masses, vel, momentum);
    for (int i = 0; i < n; i++) {
        vx[i] -= momentum[0];
        vy[i] -= momentum[1];
        vz[i] -= momentum[2];
    }

    // Rigid rotation: omega = I+ L, with the pseudo-inverse dropping the
    // vanishing moments of linear molecules and single atoms.
    double tensor[9];
    inertia_tensor(n, masses, coords, centre, tensor);
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * n;
    double l[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < n; i++) {
        double dx = x[i] - centre[0], dy = y[i] - centre[1], dz = z[i] - centre[2];
        l[0] += masses[i] * (dy * vz[i] - dz * vy[i]);
        l[1] += masses[i] * (dz * vx[i] - dx * vz[i]);
        l[2] += masses[i] * (dx * vy[i] - dy * vx[i]);
    }
    la_pinv(3, tensor, 1e-6);
    double w[3];
    for (int r = 0; r < 3; r++)
        w[r] = tensor[3 * r] * l[0] + tensor[3 * r + 1] * l[1] + tensor[3 * r + 2] * l[2];
    // Subtracts omega x d for each atom; with d taken from the centre of mass this puts no net
    // linear momentum back.
    for (int i = 0; i < n; i++) {
        double dx = x[i] - centre[0], dy = y[i] - centre[1], dz = z[i] - centre[2];
        vx[i] -= w[1] * dz - w[2] * dy;
        vy[i] -= w[2] * dx - w[0] * dz;
        vz[i] -= w[0] * dy - w[1] * dx;
    }
}
