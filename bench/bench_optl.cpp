// One optl iteration on 100,000 atoms (300,000 coordinates) with a cheap
// objective: the cost per iteration should be O(n m) with m = 8 pairs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "geometry/optl.h"

namespace {

// Extended Rosenbrock over pairs of coordinates: cheap, smooth, and slow
// enough to converge that the optimiser keeps iterating.
double rosenbrock(uint64_t n, const double* x, double* g, void*)
{
    double f = 0.0;
    for (uint64_t i = 0; i + 1 < n; i += 2) {
        const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
        g[i] = -400.0 * a * x[i] - 2.0 * b;
        g[i + 1] = 200.0 * a;
    }
    return f;
}

std::vector<double> start_point(uint64_t n)
{
    std::vector<double> x(n);
    for (uint64_t i = 0; i < n; ++i)
        x[i] = i % 2 ? 1.0 + 0.1 * std::sin(double(i)) : -1.2 + 0.1 * std::cos(double(i));
    return x;
}

void BM_optl_iteration(benchmark::State& state)
{
    const uint64_t atoms = uint64_t(state.range(0)), n = 3 * atoms;
    const std::vector<double> x0 = start_point(n);
    optl_object* opt = optl_new(n, rosenbrock, 16);
    optl_start(opt, x0.data(), n);
    uint64_t evaluations = 0;
    for (auto _ : state) {
        if (optl_next(opt)) {
            state.PauseTiming();
            optl_start(opt, x0.data(), n);
            state.ResumeTiming();
        }
        evaluations = uint64_t(opt->saved_ints[optl_si_evaluations]);
    }
    state.counters["evaluations_per_iteration"] =
        benchmark::Counter(double(evaluations) / double(opt->saved_ints[optl_si_iter]));
    state.SetItemsProcessed(int64_t(state.iterations()));
    optl_free(opt);
}

// The objective alone, to separate its cost from the optimiser's.
void BM_objective(benchmark::State& state)
{
    const uint64_t n = 3 * uint64_t(state.range(0));
    std::vector<double> x = start_point(n), g(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(rosenbrock(n, x.data(), g.data(), nullptr));
}

}  // namespace

BENCHMARK(BM_optl_iteration)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_objective)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
