// Exchange-correlation integration on 8 threads: one Kohn-Sham matrix build
// (DERIV_ENERGY) and one gradient-matrix build (DERIV_FIRST) for benzene in
// cc-pVDZ on grid level 2, for an LDA, GGAs and a meta-GGA, restricted.
// Multiplied by the SCF cycle count they give the exchange-correlation share
// of a single point or gradient run (bench/scf_vs_psi4.py --method).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/xc.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

struct benzene_xc {
  std::vector<int> elements;
  std::vector<double> coords, pts, D;
  basis_set* b = nullptr;
  int ngrid = 0, nao = 0;

  benzene_xc() {
    const double bohr = 0.529177210903;
    coords.assign(36, 0.0);
    for (int k = 0; k < 12; ++k) {
      const double r = (k < 6 ? 1.39 : 2.48) / bohr, a = M_PI / 3 * (k % 6);
      elements.push_back(element_parse(k < 6 ? "C" : "H"));
      coords[k] = r * std::cos(a);
      coords[12 + k] = r * std::sin(a);
    }
    const std::vector<int> basis(12, basis_parse("cc-pVDZ"));
    b = basis_load(12, elements.data(), basis.data());
    nao = b->ao_loc[b->atom_shell_loc[12]];
    std::vector<int32_t> nrad(12), leb, buf(300);
    for (int a = 0; a < 12; ++a) {
      nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + 2, element_z(elements[a]), buf.data(), 300);
      leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
    }
    grid_spec* spec = grid_spec_new(12, nrad.data(), leb.data());
    ngrid = grid_npoints(spec);
    pts.resize(4 * (std::size_t)ngrid);
    grid_build(spec, 12, elements.data(), coords.data(), pts.data());
    grid_spec_free(spec);
    // A positive density from 21 random orbitals.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    D.assign((std::size_t)nao * nao, 0.0);
    for (int i = 0; i < 21; ++i) {
      std::vector<double> c(nao);
      for (double& x : c) x = u(gen);
      for (int m = 0; m < nao; ++m)
        for (int n = 0; n < nao; ++n) D[(std::size_t)m * nao + n] += 2.0 * c[m] * c[n];
    }
  }
  ~benzene_xc() { basis_free(b); }
};

const benzene_xc& fixture() {
  static const benzene_xc f;
  return f;
}

const char* const kMethods[] = {"slater,vwn", "pbe", "b3lyp", "tpss"};

void run(benchmark::State& state, int deriv) {
  const benzene_xc& f = fixture();
  const int method = method_parse(kMethods[state.range(0)]);
  state.SetLabel(kMethods[state.range(0)]);
  omp_set_num_threads(8);
  std::vector<double> out((std::size_t)deriv_components(deriv) * f.nao * f.nao);
  for (auto _ : state) {
    const double e = xc_fock(deriv, method, 12, 1, f.ngrid, f.b->shells, f.b->ao_loc,
                             f.b->atom_shell_loc, f.coords.data(), f.D.data(), f.b->values,
                             f.pts.data(), out.data());
    benchmark::DoNotOptimize(e);
  }
  state.counters["points"] = f.ngrid;
}

void BM_XcEnergy(benchmark::State& state) { run(state, DERIV_ENERGY); }
void BM_XcFirstDerivative(benchmark::State& state) { run(state, DERIV_FIRST); }

}  // namespace

BENCHMARK(BM_XcEnergy)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XcFirstDerivative)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
