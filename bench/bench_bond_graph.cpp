// Bond graph construction on water boxes at liquid density: the time per
// atom should stay flat from 10k to 100k atoms (linear scaling).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/bond_graph.h"

namespace {

struct water_box {
    std::vector<int32_t> elements;
    std::vector<double> coords;
};

// Water molecules on a jittered cubic lattice of 3.1 angstrom (about
// 1 g/cm^3), sized to hold at least the requested number of atoms; the atom
// count is trimmed to exactly that number.
water_box make_box(int natoms)
{
    const double ang = 1.0 / 0.529177210903;
    int side = static_cast<int>(std::ceil(std::cbrt(natoms / 3.0)));
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<double> x, y, z;
    std::vector<int32_t> el;
    const int oxygen = 3563895 + 8, hydrogen = 3563895 + 1;
    for (int i = 0; i < side && static_cast<int>(el.size()) < natoms; i++)
        for (int j = 0; j < side && static_cast<int>(el.size()) < natoms; j++)
            for (int k = 0; k < side && static_cast<int>(el.size()) < natoms; k++) {
                double ox = 3.1 * i + jitter(gen), oy = 3.1 * j + jitter(gen),
                       oz = 3.1 * k + jitter(gen);
                const double atom[3][3] = {
                    {ox, oy, oz}, {ox + 0.96, oy, oz}, {ox - 0.24, oy + 0.93, oz}};
                for (int a = 0; a < 3 && static_cast<int>(el.size()) < natoms; a++) {
                    el.push_back(a == 0 ? oxygen : hydrogen);
                    x.push_back(atom[a][0] * ang);
                    y.push_back(atom[a][1] * ang);
                    z.push_back(atom[a][2] * ang);
                }
            }
    water_box box;
    box.elements = el;
    box.coords = x;
    box.coords.insert(box.coords.end(), y.begin(), y.end());
    box.coords.insert(box.coords.end(), z.begin(), z.end());
    return box;
}

void BM_bond_graph(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    water_box box = make_box(n);
    for (auto _ : state) {
        bond_graph* g = bond_graph_new(n, box.elements.data(), box.coords.data(), false);
        benchmark::DoNotOptimize(g->ncomp);
        bond_graph_free(g);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_bond_graph)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
