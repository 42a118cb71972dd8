// Exchange-correlation integration on 8 threads: one Kohn-Sham matrix build
// (DERIV_ENERGY) and one gradient-matrix build (DERIV_FIRST) for benzene in
// cc-pVDZ on grid level 2, for an LDA, GGAs and a meta-GGA, restricted.
// Multiplied by the SCF cycle count they give the exchange-correlation share
// of a single point or gradient run (bench/scf_vs_psi4.py --method).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "bench/benzene_xc.h"
#include "dft/xc.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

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
