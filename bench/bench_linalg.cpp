// Serial matrix product with a caller work area against OpenBLAS's dgemm on
// one thread, at contraction-like and square shapes.
#include <benchmark/benchmark.h>

#include <vector>

#include "linalg/linalg.h"

// Times one m by n product with inner size k, either through la_gemm_serial with a preallocated
// work area or through la_gemm held to one thread, on identical constant inputs.
static void run(benchmark::State& state, bool serial)
{
    const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
    std::vector<double> a(std::size_t(m) * k, 0.5), b(std::size_t(k) * n, 0.25), c(std::size_t(m) * n);
    // 32 MiB, or 4,194,304 doubles, allocated before timing starts.
    std::vector<double> work((std::size_t(32) << 20) / sizeof(double));
    la_set_threads(1);
    for (auto _ : state) {
        if (serial)
            la_gemm_serial('N', 'N', m, n, k, 1.0, a.data(), m, b.data(), k, 0.0, c.data(), m, work.data());
        else
            la_gemm('N', 'N', m, n, k, 1.0, a.data(), m, b.data(), k, 0.0, c.data(), m);
        benchmark::DoNotOptimize(c.data());
    }
    // One multiply and one add per inner step: the 25, 1, 81 shape counts 4050 operations an
    // iteration.
    state.counters["GFlops"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::kIs1000);
}

static void BM_gemm_serial(benchmark::State& s) { run(s, true); }
static void BM_dgemm_one_thread(benchmark::State& s) { run(s, false); }

// Each Args triple is m, n, k, the order run reads them.
#define SHAPES ->Args({25, 1, 81})->Args({25, 4, 81})->Args({9, 16, 81})->Args({121, 16, 625})->Args({225, 9, 2401})->Args({512, 512, 512})
BENCHMARK(BM_gemm_serial) SHAPES;
BENCHMARK(BM_dgemm_one_thread) SHAPES;
BENCHMARK_MAIN();
