// Velocity Verlet dynamics (job nve) and Maxwell-Boltzmann initial
// velocities (job vel). Atomic units throughout: bohr, bohr per atomic time
// unit, electron masses, hartree. Arrays of 3N doubles are all x, then all
// y, then all z, so the mass of coordinate k is m[k mod N].
#pragma once

// Boltzmann constant in hartree per kelvin.
inline constexpr double boltzmann_hartree = 3.166811563e-6;

// K = sum_k 0.5 m[k mod N] v[k]^2, summed in order of k.
double kinetic_energy(int n, const double* masses, const double* vel);

// Draws velocities for the temperature (kelvin) atom by atom, x, y, z, then
// removes the centre-of-mass motion and the rigid rotation about the centre
// of mass. Every velocity is overwritten; the coordinates are only read.
void vel_sample(int n, const double* masses, const double* coords, double* vel,
                double temperature);
