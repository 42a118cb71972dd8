/*
 * Builds molecular points in two stages. The part that depends only on the shells is made once and
 * kept in the grid record; a later grid_build shifts a copy of it to the current nuclei and
 * computes the weights anew. Weights start at zero, each rank fills those of its own share of
 * atoms inside a parallel region, and a sum over the ranks completes the array. The per-point
 * kernel is a template over an arithmetic type, so blocks of four and leftover points share one
 * formula.
 */
#include "dft/grid.h"

#include <immintrin.h>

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
// sphere weights. Computed once per grid record.
void build_unit_grid(grid_spec* grid) {
  const int np = grid->npoints;
  double* u = static_cast<double*>(checked_malloc(sizeof(double) * 4 * (std::size_t)np));
  int maxrad = 0;
  for (int a = 0; a < grid->natoms; ++a) maxrad = std::max(maxrad, grid->nrad[a]);
  // The extra element keeps the request above zero bytes when no atom has shells.
  double* r = static_cast<double*>(checked_malloc(sizeof(double) * (maxrad + 1)));
  double* wr = static_cast<double*>(checked_malloc(sizeof(double) * (maxrad + 1)));
  double *ux = u, *uy = u + np, *uz = u + 2 * (std::size_t)np, *uw = u + 3 * (std::size_t)np;
  // Both counters run on across atoms: grid->lebedev holds one entry per shell, atom after atom,
  // so an atom without shells uses up no entry.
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
  // The record keeps this buffer, laid out as x, y, z and w blocks of np each; only the radial
  // scratch arrays are freed here.
  grid->unit_grid = u;
}

}  // namespace

namespace {

// Arithmetic for one point at a time and for four points in one register.
// Both perform the same IEEE operations in the same order (no fused
// multiply-adds), so a point's weight does not depend on which path took it.
// Halving is a multiplication by 0.5, which is exact.
struct one_point {
  using V = double;
  static constexpr int width = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set(double c) { return c; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V sqrt(V a) { return std::sqrt(a); }
};

struct four_points {
  using V = __m256d;
  static constexpr int width = 4;
  // Unaligned access is needed because a block starts at an atom's point offset, which need not be
  // a multiple of four.
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set(double c) { return _mm256_set1_pd(c); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
};

// Partition weights of the points p ... p + width - 1 of atom a. cell and
// dist hold width doubles per atom.
template <class O>
void cell_weights(std::size_t p, int a, int natoms, const double* x, const double* y,
                  const double* z, const double* coords, const double* size_adjust,
                  const double* inv_distance, const double* unit_w, double* cell, double* dist,
                  double* w) {
  using V = typename O::V;
  constexpr int k = O::width;
  const V px = O::load(x + p), py = O::load(y + p), pz = O::load(z + p);
  for (int b = 0; b < natoms; ++b) {
    const V dx = O::sub(px, O::set(coords[b]));
    const V dy = O::sub(py, O::set(coords[natoms + b]));
    const V dz = O::sub(pz, O::set(coords[2 * natoms + b]));
    O::store(dist + b * k, O::sqrt(O::add(O::add(O::mul(dx, dx), O::mul(dy, dy)), O::mul(dz, dz))));
    O::store(cell + b * k, O::set(1.0));
  }
  const V one = O::set(1.0), three = O::set(3.0);
  const V half = O::set(0.5), quarter = O::set(0.25);
  // Visits each pair once and multiplies both cells by complementary factors that add up to 1. Row
  // i is loaded after all earlier rows have put their factors into it, then held in ci until its
  // own row is done. With a single atom no pair exists, so the cell stays 1 and the unit weight
  // passes through.
  for (int i = 0; i < natoms; ++i) {
    const double* aij = size_adjust + (std::size_t)i * natoms;
    const double* rij = inv_distance + (std::size_t)i * natoms;
    const V di = O::load(dist + i * k);
    V ci = O::load(cell + i * k);
    for (int j = i + 1; j < natoms; ++j) {
      const V mu = O::mul(O::sub(di, O::load(dist + j * k)), O::set(rij[j]));
      // The shift keeps mu = -1 and mu = 1 fixed and moves only the boundary between them: with a
      // = -0.375, the midpoint mu = 0 becomes nu = -0.375, which favours atom i.
      const V nu = O::add(mu, O::mul(O::set(aij[j]), O::sub(one, O::mul(mu, mu))));
      const V f1 = O::mul(O::mul(nu, O::sub(three, O::mul(nu, nu))), half);
      const V f2 = O::mul(O::mul(f1, O::sub(three, O::mul(f1, f1))), half);
      // This last step leaves out the halving, so g spans -2 to 2 and a quarter of it spans -0.5
      // to 0.5. At nucleus i, nu = -1 gives f1 = f2 = -1 and g = -2: cell i is multiplied by 1 and
      // cell j by 0.
      const V g = O::mul(f2, O::sub(three, O::mul(f2, f2)));
      const V qg = O::mul(quarter, g);
      ci = O::mul(ci, O::sub(half, qg));
      O::store(cell + j * k, O::mul(O::load(cell + j * k), O::add(half, qg)));
    }
    O::store(cell + i * k, ci);
  }
  V total = O::set(0.0);
  for (int b = 0; b < natoms; ++b) total = O::add(total, O::load(cell + b * k));
  O::store(w + p, O::div(O::mul(O::load(unit_w + p), O::load(cell + a * k)), total));
}

}  // namespace

// The loop shares atoms among the threads of the caller's parallel region, and each thread
// allocates its own scratch. Atoms own disjoint point ranges, so writes to w never overlap. With 3
// ranks and 8 atoms, rank 1 takes atoms 1, 4 and 7.
void grid_weights_omp(const grid_spec* grid, const double* coords, const double* size_adjust,
                      const double* inv_distance, double* x, double* y, double* z, double* w,
                      int natoms, int npoints, int rank, int nranks) {
  // Four points at a time: four values per atom in each array.
  double* cell = static_cast<double*>(checked_malloc(sizeof(double) * 4 * natoms));
  double* dist = static_cast<double*>(checked_malloc(sizeof(double) * 4 * natoms));
  const double* unit_w = grid->unit_grid + 3 * (std::size_t)npoints;
#pragma omp for schedule(dynamic, 1)
  for (int a = rank; a < natoms; a += nranks) {
    std::size_t p = grid->point_offset[a];
    const std::size_t end = grid->point_offset[a + 1];
    // An atom with 14 points takes three blocks of four, then two single points; a block never
    // crosses into the next atom.
    for (; p + 4 <= end; p += 4)
      cell_weights<four_points>(p, a, natoms, x, y, z, coords, size_adjust, inv_distance, unit_w,
                                cell, dist, w);
    for (; p < end; ++p)
      cell_weights<one_point>(p, a, natoms, x, y, z, coords, size_adjust, inv_distance, unit_w,
                              cell, dist, w);
  }
  std::free(cell);
  std::free(dist);
}

void grid_build(grid_spec* grid, int natoms, const int* elements, const double* coords,
                double* points) {
  const int np = grid->npoints;
  if (np == 0) return;
  if (natoms != grid->natoms) fatal_error("internal error: grid atom count");
  // Checked before element_z of these values indexes grid_radii below.
  for (int a = 0; a < natoms; ++a)
    if (elements[a] < ELEMENT_BASE || elements[a] >= ELEMENT_BASE + ELEMENT_COUNT)
      fatal_error("internal error: invalid enum");
  if (!grid->unit_grid) build_unit_grid(grid);

  double* x = points;
  double* y = points + np;
  double* z = points + 2 * (std::size_t)np;
  double* w = points + 3 * (std::size_t)np;
  // Copies only the coordinates; the unit weights stay in unit_grid, where grid_weights_omp reads
  // them.
  std::memcpy(points, grid->unit_grid, sizeof(double) * 3 * (std::size_t)np);
  // Points of atoms that other ranks handle must hold zero, or the final node_sum would add
  // garbage.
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
      // Antisymmetric in i and j. For ri = 4 rj it gives 0.25 (0.5 - 2) = -0.375, enlarging the
      // cell of the bigger atom i. The limit of 0.5 either way keeps nu from decreasing as mu
      // grows between -1 and 1.
      const double u = 0.25 * (std::sqrt(rj / ri) - std::sqrt(ri / rj));
      size_adjust[(std::size_t)i * natoms + j] = u < -0.5 ? -0.5 : std::min(0.5, u);
    }
    inv_distance[(std::size_t)i * natoms + i] = 0.0;
    for (int j = i + 1; j < natoms; ++j) {
      const double dx = coords[i] - coords[j];
      const double dy = coords[natoms + i] - coords[natoms + j];
      const double dz = coords[2 * natoms + i] - coords[2 * natoms + j];
      // Needs nuclei at distinct positions, since a zero distance has no finite inverse.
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
