/*
 * Copies one Lebedev sphere out of a shared table, which stores its n x values, then y, z and the
 * weights. The sphere number is checked before it indexes the offsets.
 */
#include "dft/lebedev.h"

#include <cstring>

#include "io/error.h"
#include "settings/enums.h"

void lebedev_grid_copy(int sphere, double* x, double* y, double* z, double* w) {
  const int index = sphere - LEBEDEVGRID_BASE;
  if (index < 0 || index >= LEBEDEVGRID_COUNT) fatal_error("invalid lebedevgrid");
  const int start = lebedev_sphere_offset[index];
  const std::size_t n = lebedev_points(sphere);
  const double* src = lebedev_spheres + start;
  std::memcpy(x, src, n * sizeof(double));
  std::memcpy(y, src + n, n * sizeof(double));
  std::memcpy(z, src + 2 * n, n * sizeof(double));
  std::memcpy(w, src + 3 * n, n * sizeof(double));
}
