// Lebedev-Laikov angular quadratures: the 33 spheres of the lebedevgrid
// enumeration (the one-point sphere and the published rules of 6 to 5810
// points), unit vectors with weights that sum to 1, in the published
// generator's order, orbit after orbit.
#pragma once

// Built from dft/lebedev_orbits.txt by tools/lebedev_points.py at build time.
// Sphere i (lebedevgrid index i) occupies lebedev_spheres[offset[i]] up to
// offset[i + 1] as four arrays x[n], y[n], z[n], w[n].
extern const int lebedev_sphere_offset[34];
extern const double lebedev_spheres[];

// Copies the n points and weights of one lebedevgrid value into four caller
// arrays of at least n doubles. A value that is no sphere ends the run with
// "invalid lebedevgrid".
void lebedev_grid_copy(int sphere, double* x, double* y, double* z, double* w);
