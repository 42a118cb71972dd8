// J/K builds of benzene (12 atoms) on 1 and 8 threads: the in-core fill (vjk_start
// in in-core mode, Schwarz bounds included), one in-core build (beside the
// time of one pass over the tensor at the measured read bandwidth), one
// in-core build of a small density change and one direct build, Hartree-Fock exchange, restricted, in cc-pVDZ and
// def2-TZVP; and the J/K gradient terms (vjk_grad, derivative Schwarz bounds
// included) in cc-pVDZ. The density is symmetric with random elements in
// [-0.1, 0.1].
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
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
    omp_set_num_threads(int(state.range(1)));
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(in_core_mb, 12, m.b, hf);
    for (auto _ : state) {
        vjk_start(v, m.element.data(), m.coords.data());
        vjk_stop(v);
    }
    set_counters(state, m, v);
    vjk_free(v);
}

// Streaming read bandwidth of 8 threads over a buffer of n doubles (the
// tensor's size), in bytes per second: the best of three passes.
double read_bandwidth(std::int64_t n)
{
    std::vector<double> buffer(std::size_t(n), 1.0);
    double best = 0.0, sink = 0.0;
    for (int pass = 0; pass < 4; ++pass) {
        const double t0 = omp_get_wtime();
        double sum = 0.0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
        for (std::int64_t x = 0; x < n; ++x)
            sum += buffer[std::size_t(x)];
        const double t = omp_get_wtime() - t0;
        sink += sum;
        if (pass > 0 && 8.0 * double(n) / t > best)  // the first pass faults the pages in
            best = 8.0 * double(n) / t;
    }
    benchmark::DoNotOptimize(sink);
    return best;
}

// density_scale < 1 stands for the small density change of a late SCF
// cycle, whose quartet blocks the in-core contraction mostly skips.
void BM_vjk_build(benchmark::State& state, int memory, double density_scale = 1.0)
{
    omp_set_num_threads(int(state.range(1)));
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(memory, 12, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    std::vector<double> result(m.density.size(), 0.0), density(m.density);
    for (double& x : density)
        x *= density_scale;
    for (auto _ : state)
        vjk_build(v, 1, 1, m.nao, density.data(), result.data());
    set_counters(state, m, v);
    if (v->tensor && density_scale == 1.0 && state.range(1) == 8) {
        // One pass over the tensor at the machine's read bandwidth.
        const double bw = read_bandwidth(v->tensor_length);
        state.counters["read_GBps"] = bw * 1e-9;
        state.counters["bound_ms"] = 8.0 * double(v->tensor_length) / bw * 1e3;
    }
    vjk_stop(v);
    vjk_free(v);
}

void BM_vjk_incore_build(benchmark::State& state) { BM_vjk_build(state, in_core_mb); }
void BM_vjk_incore_delta_build(benchmark::State& state)
{
    BM_vjk_build(state, in_core_mb, 1e-8);
}
void BM_vjk_direct_build(benchmark::State& state) { BM_vjk_build(state, 0); }

void BM_vjk_grad(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(1)));
    benzene& m = molecule(int(state.range(0)));
    std::vector<double> result(3 * m.density.size(), 0.0);
    for (auto _ : state)
        vjk_grad(12, m.b->atom_shell_loc[12], 1, m.element.data(), m.b->shells, m.b->ao_loc,
                 m.coords.data(), m.b->values, m.density.data(), hf, result.data());
    state.counters["nao"] = m.nao;
}

}  // namespace

// Arguments: the basis (0: cc-pVDZ, 1: def2-TZVP), then the thread count;
// 1 and 8 threads give the parallel efficiency.
void basis_and_threads(benchmark::internal::Benchmark* b, bool tz)
{
    for (int basis = 0; basis <= (tz ? 1 : 0); ++basis)
        for (int threads : {1, 8})
            b->Args({basis, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void both_bases(benchmark::internal::Benchmark* b) { basis_and_threads(b, true); }
void dz_only(benchmark::internal::Benchmark* b) { basis_and_threads(b, false); }

BENCHMARK(BM_vjk_incore_fill)->Apply(both_bases);
BENCHMARK(BM_vjk_incore_build)->Apply(both_bases);
BENCHMARK(BM_vjk_incore_delta_build)->Apply(both_bases);
BENCHMARK(BM_vjk_direct_build)->Apply(both_bases);
BENCHMARK(BM_vjk_grad)->Apply(dz_only);

BENCHMARK_MAIN();
