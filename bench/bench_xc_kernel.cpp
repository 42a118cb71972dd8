// The LDA kernel terms of the analytic Hessian on 8 threads for benzene in
// cc-pVDZ on grid level 2: the first-order potentials of the moved atoms
// (once per Hessian), the second-order terms (once per Hessian) and the
// potentials of 3N response densities (once per response iteration),
// restricted and unrestricted.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

#include "bench/benzene_xc.h"
#include "dft/xc_kernel.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

// range(0): 1 moved atoms, 2 second-order terms, 3 response densities;
// range(1): nspin.
void BM_XcKernel(benchmark::State& state) {
  const benzene_xc& f = fixture();
  const int mode = static_cast<int>(state.range(0));
  const int nspin = static_cast<int>(state.range(1));
  const int deriv = mode == 2 ? DERIV_SECOND : DERIV_FIRST;
  const std::size_t nao2 = static_cast<std::size_t>(f.nao) * f.nao;
  const std::size_t n = 12 * deriv_components(deriv) * nspin * nao2;
  std::vector<double> D(nspin * nao2), out(n), resp;
  for (int s = 0; s < nspin; ++s)
    for (std::size_t k = 0; k < nao2; ++k) D[s * nao2 + k] = f.D[k] / nspin;
  if (mode == 3) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    resp.resize(n);
    for (double& x : resp) x = u(gen);
  }
  state.SetLabel(mode == 1 ? "moved atoms" : mode == 2 ? "second order" : "response");
  omp_set_num_threads(8);
  for (auto _ : state) {
    xc_kernel(deriv, method_parse("slater,vwn"), 12, nspin, f.ngrid, f.b->shells, f.b->ao_loc,
              f.b->atom_shell_loc, f.coords.data(), D.data(), f.b->values, f.pts.data(),
              mode == 3 ? resp.data() : nullptr, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["points"] = f.ngrid;
}

}  // namespace

BENCHMARK(BM_XcKernel)
    ->ArgsProduct({{1, 2, 3}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
