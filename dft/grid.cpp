#include "dft/grid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dft/lebedev.h"
#include "io/error.h"
#include "io/node.h"
#include "settings/elements.h"
#include "settings/enums.h"

namespace {

// Atom-relative grid of every atom: radii times sphere points, radial times
// sphere weights. Computed once per grid specification.
void build_unit_grid(grid_spec* grid) {
  const int np = grid->npoints;
  double* u = static_cast<double*>(checked_malloc(sizeof(double) * 4 * (std::size_t)np));
  int maxrad = 0;
  for (int a = 0; a < grid->natoms; ++a) maxrad = std::max(maxrad, grid->nrad[a]);
  double* r = static_cast<double*>(checked_malloc(sizeof(double) * (maxrad + 1)));
  double* wr = static_cast<double*>(checked_malloc(sizeof(double) * (maxrad + 1)));
  double *ux = u, *uy = u + np, *uz = u + 2 * (std::size_t)np, *uw = u + 3 * (std::size_t)np;
  int p = 0, shell = 0;
  for (int a = 0; a < grid->natoms; ++a) {
    const int n = grid->nrad[a];
    if (n <= 0) continue;
    grid_radial_shells(n, r, wr);
    for (int j = 0; j < n; ++j, ++shell) {
      const int sphere = grid->lebedev[shell];
      const int count = lebedev_points(sphere);
      lebedev_grid_copy(sphere, ux + p, uy + p, uz + p, uw + p);
      for (int k = p; k < p + count; ++k) {
        ux[k] *= r[j];
        uy[k] *= r[j];
        uz[k] *= r[j];
        uw[k] *= wr[j];
      }
      p += count;
    }
  }
  std::free(r);
  std::free(wr);
  grid->unit_grid = u;
}

}  // namespace

void grid_weights_omp(const grid_spec* grid, const double* coords, const double* size_adjust,
                      const double* inv_distance, double* x, double* y, double* z, double* w,
                      int natoms, int npoints, int rank, int nranks) {
  double* cell = static_cast<double*>(checked_malloc(sizeof(double) * natoms));
  double* dist = static_cast<double*>(checked_malloc(sizeof(double) * natoms));
  const double* X = coords;
  const double* Y = coords + natoms;
  const double* Z = coords + 2 * natoms;
  const double* unit_w = grid->unit_grid + 3 * (std::size_t)npoints;
#pragma omp for schedule(dynamic, 1)
  for (int a = rank; a < natoms; a += nranks) {
    for (int p = grid->point_offset[a]; p < grid->point_offset[a + 1]; ++p) {
      for (int b = 0; b < natoms; ++b) {
        const double dx = x[p] - X[b], dy = y[p] - Y[b], dz = z[p] - Z[b];
        dist[b] = std::sqrt(dx * dx + dy * dy + dz * dz);
        cell[b] = 1.0;
      }
      for (int i = 0; i < natoms; ++i) {
        const double* aij = size_adjust + (std::size_t)i * natoms;
        const double* rij = inv_distance + (std::size_t)i * natoms;
        for (int j = i + 1; j < natoms; ++j) {
          const double mu = (dist[i] - dist[j]) * rij[j];
          const double nu = mu + aij[j] * (1 - mu * mu);
          const double f1 = nu * (3 - nu * nu) / 2;
          const double f2 = f1 * (3 - f1 * f1) / 2;
          const double g = f2 * (3 - f2 * f2);
          cell[i] *= 0.5 - 0.25 * g;
          cell[j] *= 0.5 + 0.25 * g;
        }
      }
      double total = 0;
      for (int b = 0; b < natoms; ++b) total += cell[b];
      w[p] = unit_w[p] * cell[a] / total;
    }
  }
  std::free(cell);
  std::free(dist);
}

void grid_build(grid_spec* grid, int natoms, const int* elements, const double* coords,
                double* points) {
  const int np = grid->npoints;
  if (np == 0) return;
  if (natoms != grid->natoms) fatal_error("internal error: grid atom count");
  for (int a = 0; a < natoms; ++a)
    if (elements[a] < ELEMENT_BASE || elements[a] >= ELEMENT_BASE + ELEMENT_COUNT)
      fatal_error("internal error: invalid enum");
  if (!grid->unit_grid) build_unit_grid(grid);

  double* x = points;
  double* y = points + np;
  double* z = points + 2 * (std::size_t)np;
  double* w = points + 3 * (std::size_t)np;
  std::memcpy(points, grid->unit_grid, sizeof(double) * 3 * (std::size_t)np);
  std::fill(w, w + np, 0.0);
  for (int a = 0; a < natoms; ++a)
    for (int p = grid->point_offset[a]; p < grid->point_offset[a + 1]; ++p) {
      x[p] += coords[a];
      y[p] += coords[natoms + a];
      z[p] += coords[2 * natoms + a];
    }

  const std::size_t nn = (std::size_t)natoms * natoms;
  double* size_adjust = static_cast<double*>(checked_malloc(sizeof(double) * nn));
  double* inv_distance = static_cast<double*>(checked_malloc(sizeof(double) * nn));
  for (int i = 0; i < natoms; ++i) {
    const double ri = grid_radii[element_z(elements[i]) - 1];
    for (int j = 0; j < natoms; ++j) {
      const double rj = grid_radii[element_z(elements[j]) - 1];
      const double u = 0.25 * (std::sqrt(rj / ri) - std::sqrt(ri / rj));
      size_adjust[(std::size_t)i * natoms + j] = u < -0.5 ? -0.5 : std::min(0.5, u);
    }
    inv_distance[(std::size_t)i * natoms + i] = 0.0;
    for (int j = i + 1; j < natoms; ++j) {
      const double dx = coords[i] - coords[j];
      const double dy = coords[natoms + i] - coords[natoms + j];
      const double dz = coords[2 * natoms + i] - coords[2 * natoms + j];
      const double inv = 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
      inv_distance[(std::size_t)i * natoms + j] = inv;
      inv_distance[(std::size_t)j * natoms + i] = inv;
    }
  }

  const int rank = node_rank(), nranks = node_count();
#pragma omp parallel
  grid_weights_omp(grid, coords, size_adjust, inv_distance, x, y, z, w, natoms, np, rank, nranks);

  node_sum(w, np);
  std::free(size_adjust);
  std::free(inv_distance);
}
