// J/K builds of benzene (12 atoms) on 1 and 8 threads: the in-core fill (vjk_start
// in in-core mode, Schwarz bounds included), one in-core build (beside the
// time of one pass over the tensor at the measured read bandwidth), one
// in-core build of a small density change and one direct build, Hartree-Fock exchange, restricted, in cc-pVDZ and
// def2-TZVP; and the J/K gradient terms (vjk_grad, derivative Schwarz bounds
// included) in cc-pVDZ; and the 36 response densities of a Hessian, in-core,
// as one build of 36 sets and as 36 builds of one. The density is symmetric
// with random elements in [-0.1, 0.1]. BM_vjk_direct_scaling sets the parallel efficiency of the
// direct build beside what the host itself gives: the same one-thread
// build run as N independent copies at once; BM_vjk_incore_sets_scaling
// does the same for the in-core build of the 36 response densities.
#include <algorithm>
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

// The 3N = 36 response densities of benzene's Hessian (the symmetric
// density with each set scaled differently), in-core: range(2) 1 builds
// them as 36 sets of one call, 0 as 36 calls of one set each, the cost of
// contracting them one pass per set.
void BM_vjk_incore_build_sets(benchmark::State& state)
{
    constexpr int nset = 36;
    omp_set_num_threads(int(state.range(1)));
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(in_core_mb, 12, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    const std::size_t n2 = m.density.size();
    std::vector<double> density(nset * n2), result(nset * n2, 0.0);
    for (int set = 0; set < nset; ++set)
        for (std::size_t e = 0; e < n2; ++e)
            density[set * n2 + e] = m.density[e] * (1.0 - 0.02 * set);
    for (auto _ : state) {
        if (state.range(2) == 1)
            vjk_build(v, nset, 1, m.nao, density.data(), result.data());
        else
            for (int set = 0; set < nset; ++set)
                vjk_build(v, 1, 1, m.nao, density.data() + set * n2, result.data() + set * n2);
    }
    set_counters(state, m, v);
    vjk_stop(v);
    vjk_free(v);
}

// Best of two wall times of f().
template <class F>
double best_time(F f)
{
    double best = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        const double t0 = omp_get_wtime();
        f();
        const double t = omp_get_wtime() - t0;
        if (pass == 0 || t < best)
            best = t;
    }
    return best;
}

// The direct build on N threads against the machine's ceiling at N: t1 is
// one build on one thread, tN one build on N threads, and t_copies the wall
// time of N one-thread builds run at once, one per thread, each into its
// own result (the host's shared caches, memory and neighbours slow each copy
// down as they slow the threads of one build). Counters: copies_rate =
// N t1 / t_copies (how many single builds the host completes in the time of
// one, at N at once), ceiling = t1 / t_copies (the best efficiency the host
// allows), efficiency = t1 / (N tN) and of_ceiling = efficiency / ceiling.
// The benchmark's own time is that of the N-thread build.
void BM_vjk_direct_scaling(benchmark::State& state)
{
    const int n = int(state.range(1));
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(0, 12, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    const int nshell = m.b->atom_shell_loc[12];
    const std::size_t size = m.density.size();
    // One direct build on the calling thread alone (nested regions run on
    // one thread), into result.
    auto one_copy = [&](double* result) {
        vjk_direct_jk(12, nshell, 1, 1, m.b->shells, m.b->ao_loc, m.coords.data(), m.b->values,
                      m.density.data(), hf, v->Q, result);
    };
    std::vector<double> results(size * std::size_t(n), 0.0);
    const int levels = omp_get_max_active_levels();
    omp_set_max_active_levels(1);
    double t1 = 0.0, tn = 0.0, tc = 0.0;
    for (auto _ : state) {
        omp_set_num_threads(1);
        t1 = best_time([&] { one_copy(results.data()); });
        tc = best_time([&] {
#pragma omp parallel num_threads(n)
            one_copy(results.data() + size * std::size_t(omp_get_thread_num()));
        });
        omp_set_num_threads(n);
        tn = best_time([&] { vjk_build(v, 1, 1, m.nao, m.density.data(), results.data()); });
        state.SetIterationTime(tn);
    }
    omp_set_max_active_levels(levels);
    state.counters["t1_s"] = t1;
    state.counters["tN_s"] = tn;
    state.counters["copies_s"] = tc;
    state.counters["copies_rate"] = n * t1 / tc;
    state.counters["ceiling"] = t1 / tc;
    state.counters["efficiency"] = t1 / (n * tn);
    state.counters["of_ceiling"] = t1 / (n * tn) / (t1 / tc);
    vjk_stop(v);
    vjk_free(v);
}

// The response's build of 36 sets (as BM_vjk_incore_build_sets) on N
// threads against the machine's ceiling, with the counters of
// BM_vjk_direct_scaling. The host's speed drifts between runs by more than
// the effect measured, so the three timings alternate over seven rounds and
// the counters are medians of the rounds' ratios.
void BM_vjk_incore_sets_scaling(benchmark::State& state)
{
    constexpr int nset = 36, rounds = 7;
    const int n = int(state.range(1));
    benzene& m = molecule(int(state.range(0)));
    vjk* v = vjk_new(in_core_mb, 12, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    const int nshell = m.b->atom_shell_loc[12];
    const std::size_t n2 = m.density.size(), size = nset * n2;
    std::vector<double> density(size);
    for (int set = 0; set < nset; ++set)
        for (std::size_t e = 0; e < n2; ++e)
            density[set * n2 + e] = m.density[e] * (1.0 - 0.02 * set);
    // One build of the sets on the calling thread alone (nested regions run
    // on one thread), into result.
    auto one_copy = [&](double* result) {
        vjk_incore_contract_screened(nset, 1, m.nao, v->tensor, v->pair_map, density.data(), 1.0,
                                     -0.5, result, nshell, m.b->ao_loc, v->Q);
    };
    auto timed = [](auto f) {
        const double t0 = omp_get_wtime();
        f();
        return omp_get_wtime() - t0;
    };
    auto median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    std::vector<double> results(size * std::size_t(n), 0.0);
    const int levels = omp_get_max_active_levels();
    omp_set_max_active_levels(1);
    std::vector<double> t1(rounds), tn(rounds), ceiling(rounds), efficiency(rounds);
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            omp_set_num_threads(1);
            t1[r] = timed([&] { one_copy(results.data()); });
            const double tc = timed([&] {
#pragma omp parallel num_threads(n)
                one_copy(results.data() + size * std::size_t(omp_get_thread_num()));
            });
            omp_set_num_threads(n);
            tn[r] = timed([&] { vjk_build(v, nset, 1, m.nao, density.data(), results.data()); });
            ceiling[r] = t1[r] / tc;
            efficiency[r] = t1[r] / (n * tn[r]);
        }
        state.SetIterationTime(median(tn));
    }
    omp_set_max_active_levels(levels);
    std::vector<double> of_ceiling(rounds);
    for (int r = 0; r < rounds; ++r)
        of_ceiling[r] = efficiency[r] / ceiling[r];
    state.counters["t1_s"] = median(t1);
    state.counters["tN_s"] = median(tn);
    state.counters["ceiling"] = median(ceiling);
    state.counters["efficiency"] = median(efficiency);
    state.counters["of_ceiling"] = median(of_ceiling);
    vjk_stop(v);
    vjk_free(v);
}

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
BENCHMARK(BM_vjk_incore_build_sets)
    ->ArgsProduct({{0}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_vjk_grad)->Apply(dz_only);
BENCHMARK(BM_vjk_incore_sets_scaling)
    ->Args({0, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Arguments: the basis, then N; one iteration (each holds six builds).
BENCHMARK(BM_vjk_direct_scaling)
    ->Args({1, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
