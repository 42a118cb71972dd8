// basis_load of a 1,000-atom organic molecule in def2-TZVP: one library
// decompression and one look-up per distinct element.
#include <benchmark/benchmark.h>

#include <vector>

#include "basis/basis.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

static void BM_basis_load_1000_atoms_def2tzvp(benchmark::State& state)
{
    const int pattern[] = {6, 1, 1, 8, 1, 7, 1, 6, 1, 1};  // C H H O H N H C H H
    std::vector<int> element, basis;
    for (int i = 0; i < 1000; ++i) {
        element.push_back(ELEMENT_BASE - 1 + pattern[i % 10]);
        basis.push_back(basis_parse("def2-TZVP"));
    }
    int nao = 0;
    for (auto _ : state) {
        basis_set* b = basis_load(1000, element.data(), basis.data());
        nao = b->ao_loc[b->atom_shell_loc[1000]];
        basis_free(b);
    }
    state.counters["nao"] = nao;
}
BENCHMARK(BM_basis_load_1000_atoms_def2tzvp)->Unit(benchmark::kMillisecond);

static void BM_library_decompress(benchmark::State& state)
{
    const std::size_t n = zstd_content_size(basis_library_zst, basis_library_zst_size);
    std::vector<char> text(n + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            zstd_decompress_checked(text.data(), n, basis_library_zst, basis_library_zst_size));
}
BENCHMARK(BM_library_decompress)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
