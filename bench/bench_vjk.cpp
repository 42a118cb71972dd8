// J/K builds of benzene (12 atoms) on 8 threads: the in-core fill (vjk_start
// in in-core mode, Schwarz bounds included), one in-core build and one
// direct build, Hartree-Fock exchange, restricted, in cc-pVDZ and
// def2-TZVP; and the J/K gradient terms (vjk_grad, derivative Schwarz bounds
// included) in cc-pVDZ. The density is symmetric with random elements in
// [-0.1, 0.1].
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "basis/basis.h"
#include "bench/benzene.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_grad.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

benzene& molecule(int which)
{
    static benzene dz("cc-pvdz"), tz("def2-tzvp");
    return which == 0 ? dz : tz;
}

const xc_exchange_params hf{0.0, 0.0, 1.0};
constexpr int in_core_mb = 1 << 20;

void set_counters(benchmark::State& state, const benzene& m, const vjk* v)
{
    state.counters["nao"] = m.nao;
    if (v->tensor)
        state.counters["tensor_MiB"] = double(v->tensor_length) * 8.0 / (1 << 20);
}

void BM_vjk_incore_fill(benchmark::State& state)
{
    omp_set_num_threads(8);
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(in_core_mb, 12, m.b, hf);
    for (auto _ : state) {
        vjk_start(v, m.element.data(), m.coords.data());
        vjk_stop(v);
    }
    set_counters(state, m, v);
    vjk_free(v);
}

void BM_vjk_build(benchmark::State& state, int memory)
{
    omp_set_num_threads(8);
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(memory, 12, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    std::vector<double> result(m.density.size(), 0.0);
    for (auto _ : state)
        vjk_build(v, 1, 1, m.nao, m.density.data(), result.data());
    set_counters(state, m, v);
    vjk_stop(v);
    vjk_free(v);
}

void BM_vjk_incore_build(benchmark::State& state) { BM_vjk_build(state, in_core_mb); }
void BM_vjk_direct_build(benchmark::State& state) { BM_vjk_build(state, 0); }

void BM_vjk_grad(benchmark::State& state)
{
    omp_set_num_threads(8);
    benzene& m = molecule(int(state.range(0)));
    std::vector<double> result(3 * m.density.size(), 0.0);
    for (auto _ : state)
        vjk_grad(12, m.b->atom_shell_loc[12], 1, m.element.data(), m.b->shells, m.b->ao_loc,
                 m.coords.data(), m.b->values, m.density.data(), hf, result.data());
    state.counters["nao"] = m.nao;
}

}  // namespace

// Argument 0: cc-pVDZ, 1: def2-TZVP.
BENCHMARK(BM_vjk_incore_fill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vjk_incore_build)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vjk_direct_build)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vjk_grad)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
