// The ordered group sums (io/thread_sum.h) on N threads. BM_ordered_group_sum
// times the sums alone: 4,000 tasks of equal cost in the groups that
// guided_group_bounds makes for N threads, each group's partial of n doubles
// filled with a few values and nothing computed, so that the time is that
// of zeroing and adding the partials alone: a serial chain of adds grows
// with the number of groups, that is with N, while adds that run side by
// side are held back only by the memory's bandwidth. The C40H82 benchmarks time single builds of the n-alkane
// in def2-SVP (970 functions) whose partials these sums add: the direct J/K
// build (Hartree-Fock exchange), the B3LYP exchange-correlation matrix on
// the default grid and the J/K gradient terms, from the atoms' guess
// density (the first build of an SCF). Arguments: n or the build, then N.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/xc.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_grad.h"
#include "io/thread_sum.h"
#include "scf/sad.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

void BM_ordered_group_sum(benchmark::State& state)
{
    const std::size_t n = std::size_t(state.range(0));
    const int threads = int(state.range(1));
    omp_set_num_threads(threads);
    const std::vector<std::size_t> first = guided_group_bounds(std::vector<double>(4000, 1.0), threads);
    const int ngroup = int(first.size()) - 1;
    std::vector<double> total(n, 0.0);
    for (auto _ : state) {
        const double t0 = omp_get_wtime();
        ordered_group_sum sum(total.data(), n, ngroup);
#pragma omp parallel
        sum.run([&](int g, double* part) {
            for (std::size_t k = std::size_t(g) % 97; k < n; k += 4099)
                part[k] = double(g);
        });
        state.SetIterationTime(omp_get_wtime() - t0);
    }
    benchmark::DoNotOptimize(total.data());
    state.counters["groups"] = ngroup;
}

// All-trans C40H82, C-C 1.53 and C-H 1.09 angstrom, tetrahedral angles, the
// zigzag in the xy plane; coordinates x[], y[], z[] in bohr.
struct alkane {
    int natm = 0, nao = 0, nshell = 0, ngrid = 0;
    std::vector<int> element, basis;
    std::vector<double> coords, density, pts;
    basis_set* b = nullptr;

    explicit alkane(int ncarbon)
    {
        constexpr double bohr = 1.0 / 0.52917721092;
        const double half = 109.47 / 2 * M_PI / 180;
        const double dx = 1.53 * std::sin(half), dy = 1.53 * std::cos(half);
        auto carbon = [&](int i) {
            return std::vector<double>{i * dx, (i % 2 + 2) % 2 ? dy : 0.0, 0.0};
        };
        std::vector<std::vector<double>> atoms;
        for (int i = 0; i < ncarbon; ++i) {
            atoms.push_back(carbon(i));
            element.push_back(ELEMENT_BASE - 1 + 6);
        }
        for (int i = 0; i < ncarbon; ++i) {
            const std::vector<double> c = carbon(i);
            const double side = i % 2 ? 1.0 : -1.0;  // away from both neighbours
            for (const double z : {1.0, -1.0}) {
                atoms.push_back({c[0], c[1] + side * 1.09 * std::cos(half), z * 1.09 * std::sin(half)});
                element.push_back(ELEMENT_BASE);
            }
            if (i == 0 || i == ncarbon - 1) {  // where the next carbon would be
                const std::vector<double> next = carbon(i == 0 ? -1 : ncarbon);
                double u[3], norm = 0.0;
                for (int k = 0; k < 3; ++k) {
                    u[k] = next[k] - c[k];
                    norm += u[k] * u[k];
                }
                norm = std::sqrt(norm);
                atoms.push_back({c[0] + 1.09 * u[0] / norm, c[1] + 1.09 * u[1] / norm,
                                 c[2] + 1.09 * u[2] / norm});
                element.push_back(ELEMENT_BASE);
            }
        }
        natm = int(atoms.size());
        coords.resize(3 * std::size_t(natm));
        for (int a = 0; a < natm; ++a)
            for (int k = 0; k < 3; ++k)
                coords[std::size_t(k * natm + a)] = atoms[std::size_t(a)][std::size_t(k)] * bohr;
        basis.assign(std::size_t(natm), basis_parse("def2-svp"));
        b = basis_load(natm, element.data(), basis.data());
        nshell = b->atom_shell_loc[natm];
        nao = b->ao_loc[nshell];
        density.assign(std::size_t(nao) * nao, 0.0);
        sad_guess(natm, element.data(), basis.data(), b->ao_loc, b->atom_shell_loc,
                  density.data());
        // The default grid.
        std::vector<int32_t> nrad(static_cast<std::size_t>(natm)), leb, buf(300);
        for (int a = 0; a < natm; ++a) {
            nrad[std::size_t(a)] = gridlevel_shells(GRIDLEVEL_BASE + 1, element_z(element[std::size_t(a)]),
                                                    buf.data(), 300);
            leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[std::size_t(a)]);
        }
        grid_spec* spec = grid_spec_new(natm, nrad.data(), leb.data());
        ngrid = grid_npoints(spec);
        pts.resize(4 * std::size_t(ngrid));
        grid_build(spec, natm, element.data(), coords.data(), pts.data());
        grid_spec_free(spec);
    }
    ~alkane() { basis_free(b); }
};

alkane& c40h82()
{
    static alkane m(40);
    return m;
}

const xc_exchange_params hf{0.0, 0.0, 1.0};

// Best of two single builds, each timed alone; one for a build of over
// 20 s (the gradient terms on few threads take many minutes).
template <class F>
void time_builds(benchmark::State& state, F build)
{
    for (auto _ : state) {
        double best = 0.0;
        for (int pass = 0; pass < 2 && !(pass == 1 && best > 20.0); ++pass) {
            const double t0 = omp_get_wtime();
            build();
            const double t = omp_get_wtime() - t0;
            if (pass == 0 || t < best)
                best = t;
        }
        state.SetIterationTime(best);
    }
    state.counters["nao"] = c40h82().nao;
}

void BM_c40h82_vjk_direct(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    alkane& m = c40h82();
    vjk* v = vjk_new(0, m.natm, m.b, hf);
    vjk_start(v, m.element.data(), m.coords.data());
    std::vector<double> result(m.density.size(), 0.0);
    time_builds(state, [&] { vjk_build(v, 1, 1, m.nao, m.density.data(), result.data()); });
    vjk_stop(v);
    vjk_free(v);
}

void BM_c40h82_xc_b3lyp(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    alkane& m = c40h82();
    const int method = method_parse("b3lyp");
    std::vector<double> out(m.density.size(), 0.0);
    time_builds(state, [&] {
        benchmark::DoNotOptimize(xc_fock(DERIV_ENERGY, method, m.natm, 1, m.ngrid, m.b->shells,
                                         m.b->ao_loc, m.b->atom_shell_loc, m.coords.data(),
                                         m.density.data(), m.b->values, m.pts.data(), out.data()));
    });
    state.counters["points"] = m.ngrid;
}

void BM_c40h82_vjk_grad(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    alkane& m = c40h82();
    std::vector<double> result(3 * m.density.size(), 0.0);
    time_builds(state, [&] {
        vjk_grad(m.natm, m.nshell, 1, m.element.data(), m.b->shells, m.b->ao_loc,
                 m.coords.data(), m.b->values, m.density.data(), hf, result.data());
    });
}

void thread_counts(benchmark::internal::Benchmark* b)
{
    for (const int threads : {1, 2, 4, 8, 14})
        b->Arg(threads);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// n: 10^6 doubles (a J/K or exchange-correlation matrix of 1,000 functions)
// and 2^13 + 1 (one block of the total and one element).
BENCHMARK(BM_ordered_group_sum)
    ->ArgsProduct({{1000000, 8193}, {1, 2, 4, 8, 14}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_c40h82_vjk_direct)->Apply(thread_counts);
BENCHMARK(BM_c40h82_xc_b3lyp)->Apply(thread_counts);
BENCHMARK(BM_c40h82_vjk_grad)->Apply(thread_counts);

BENCHMARK_MAIN();
