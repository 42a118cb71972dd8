// Molecular grid construction and basis-function evaluation throughput on
// 8 threads for a 13-atom molecule (phenol) in cc-pVDZ, at grid levels 1 and 3.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/gto_eval.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"

namespace {

// Phenol, planar, bohr.
struct molecule {
  // Codes as element_parse returns them; level_grid passes each through element_z before asking
  // for shells, while grid_build and basis_load take the codes as they are.
  std::vector<int> elements;
  std::vector<double> coords;  // x[n], y[n], z[n]
};

molecule phenol() {
  const char* sym[13] = {"C", "C", "C", "C", "C", "C", "O", "H", "H", "H", "H", "H", "H"};
  const double ang[13][3] = {
      {1.390, 0.000, 0}, {0.695, 1.204, 0}, {-0.695, 1.204, 0}, {-1.390, 0.000, 0},
      {-0.695, -1.204, 0}, {0.695, -1.204, 0}, {2.750, 0.000, 0}, {3.063, 0.908, 0},
      {1.235, 2.139, 0}, {-1.235, 2.139, 0}, {-2.470, 0.000, 0}, {-1.235, -2.139, 0},
      {1.235, -2.139, 0}};
  molecule m;
  for (int a = 0; a < 13; ++a) m.elements.push_back(element_parse(sym[a]));
  m.coords.resize(39);
  // Turns the atom-by-atom table into one run per axis and angstrom into bohr. Oxygen is a = 6, so
  // its x of 2.750 lands at index 6 as about 5.197 and its y at index 19.
  for (int a = 0; a < 13; ++a)
    for (int k = 0; k < 3; ++k) m.coords[k * 13 + a] = ang[a][k] / 0.529177210903;
  return m;
}

// Joins the atoms' shell lists end to end in leb, with nrad holding the length of each atom's
// stretch. The caller owns the returned spec and must pass it to grid_spec_free.
grid_spec* level_grid(const molecule& m, int level) {
  const int n = (int)m.elements.size();
  std::vector<int32_t> nrad(n), leb;
  std::vector<int32_t> buf(300);
  for (int a = 0; a < n; ++a) {
    nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + level, element_z(m.elements[a]), buf.data(), 300);
    leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
  }
  return grid_spec_new(n, nrad.data(), leb.data());
}

void BM_GridBuild(benchmark::State& state) {
  const molecule m = phenol();
  const bool first = state.range(1) != 0;
  omp_set_num_threads(8);
  grid_spec* g = level_grid(m, (int)state.range(0));
  // Four doubles per point, allocated once: specs rebuilt in the loop have the same molecule and
  // level, hence the same point count.
  std::vector<double> pts(4 * (std::size_t)grid_npoints(g));
  for (auto _ : state) {
    // A fresh spec per iteration keeps grid_build from reusing anything an earlier build left in
    // it; freeing and remaking it stay outside the timed span.
    if (first) {
      state.PauseTiming();
      grid_spec_free(g);
      g = level_grid(m, (int)state.range(0));
      state.ResumeTiming();
    }
    grid_build(g, 13, m.elements.data(), m.coords.data(), pts.data());
    benchmark::DoNotOptimize(pts.data());
  }
  state.counters["points"] = grid_npoints(g);
  grid_spec_free(g);
}

void BM_GtoEval(benchmark::State& state) {
  const molecule m = phenol();
  omp_set_num_threads(8);
  grid_spec* g = level_grid(m, (int)state.range(0));
  const int order = (int)state.range(1);
  const int n = grid_npoints(g);
  std::vector<double> pts(4 * (std::size_t)n);
  grid_build(g, 13, m.elements.data(), m.coords.data(), pts.data());
  std::vector<int> basis(13, basis_parse("cc-pVDZ"));
  basis_set* b = basis_load(13, m.elements.data(), basis.data());
  const int nao = b->ao_loc[b->atom_shell_loc[13]];
  const int ncomp = ao_component_start[order + 1];
  // Rounds up so a partial last block counts: n = 130 gives 193 / 64 = 3 blocks, the last with np
  // = 2.
  const int nblocks = (n + 63) / 64;
  for (auto _ : state) {
#pragma omp parallel
    {
      // Declared inside the parallel region, so each thread has its own buffers and reuses them
      // for all the blocks it takes.
      std::vector<double> out((std::size_t)ncomp * nao * 64), work(7 * 64);
#pragma omp for schedule(dynamic, 1)
      for (int blk = 0; blk < nblocks; ++blk) {
        const int p0 = blk * 64, np = std::min(64, n - p0);
        // pts holds whole columns of length n, so a block starts at p0 in each of the first three.
        gto_eval(order, 13, np, b->shells, b->ao_loc, b->atom_shell_loc, m.coords.data(),
                 b->values, &pts[p0], &pts[n + p0], &pts[2 * (std::size_t)n + p0], out.data(),
                 work.data(), work.data() + work.size());
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  state.counters["points"] = n;
  state.counters["functions"] = nao;
  state.counters["pts*fns/s"] = benchmark::Counter((double)n * nao,
                                                   benchmark::Counter::kIsIterationInvariantRate);
  basis_free(b);
  grid_spec_free(g);
}

}  // namespace

// Arguments: grid level, then 1 = first build (unit grid included) or 0 =
// a later geometry.
BENCHMARK(BM_GridBuild)->Args({1, 1})->Args({1, 0})->Args({3, 1})->Args({3, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments: grid level, derivative order.
BENCHMARK(BM_GtoEval)->Args({1, 0})->Args({1, 1})->Args({1, 2})->Args({3, 0})->Args({3, 1})
    ->Args({3, 2})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
