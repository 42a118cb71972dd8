// J/K pieces of the analytic Hessian for benzene in cc-pVDZ on 1 and 8
// threads (the argument), restricted Hartree-Fock exchange: the same-function second-derivative
// terms once for the molecule (its own Schwarz bounds included; the Hessian
// itself gets their share from translational invariance), and, as the
// Hessian calls them, the first-order Fock terms and the two mixed
// second-derivative builders once for every atom, partners on the atoms
// before it (their screening pairs computed once, outside the timing).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "bench/benzene.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/vjk_hess.h"

namespace {

// Times four integral builders over one shared set of inputs. The first benchmark to run builds
// the molecule, density, screening pairs and output buffers, and the later ones reuse them. Each
// benchmark sets the OpenMP thread count from its argument, fetches that set before its timed
// loop, and then calls its builder either once or once per atom. The results land in common
// scratch buffers that nobody reads, so only the elapsed time matters.
const xc_exchange_params hf{0.0, 0.0, 1.0};

struct prepared {
    benzene m{"cc-pvdz"};
    // The initializer reads m, so m has to stay declared before it. Entry 12 is the offset just
    // past the last of the 12 atoms, hence the total shell count.
    int nshell = m.b->atom_shell_loc[12];
    std::vector<double> grad_pair, same_pair, mixed_pair;
    std::vector<double> out1, out2, out3, out4;

    prepared()
    {
        const std::size_t nsh2 = std::size_t(nshell) * nshell, n2 = std::size_t(m.nao) * m.nao;
        // Room for two nshell x nshell matrices back to back; the second starts at offset nsh2.
        grad_pair.resize(2 * nsh2);
        same_pair.resize(2 * nsh2);
        mixed_pair.resize(2 * nsh2);
        const int* e = m.element.data();
        const double* xyz = m.coords.data();
        schwarz_matrix_grad(12, e, xyz, nshell, m.b->shells, m.b->ao_loc, m.b->values,
                            grad_pair.data());
        schwarz_q(12, nshell, e, xyz, m.b->shells, m.b->ao_loc, m.b->values, same_pair.data());
        schwarz_q_ipvip1ipvip2(12, nshell, e, xyz, m.b->shells, m.b->ao_loc, m.b->values,
                               same_pair.data() + nsh2);
        schwarz_q_ip1ip2(12, nshell, e, xyz, m.b->shells, m.b->ao_loc, m.b->values,
                         mixed_pair.data());
        // Both halves of mixed_pair hold the same bounds, so the copy must come after the call
        // that fills the first half.
        std::copy(mixed_pair.begin(), mixed_pair.begin() + nsh2, mixed_pair.begin() + nsh2);
        for (auto* v : {&out1, &out2, &out3, &out4})
            v->resize(9 * n2);
    }
};

prepared& data()
{
    // Built on the first call and kept until exit. Callers share the output buffers through the
    // reference, so the benchmarks must run one after another.
    static prepared p;
    return p;
}

void BM_vjk_hess_ipip1(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    prepared& p = data();
    for (auto _ : state)
        vjk_hess_ipip1(12, p.nshell, 1, p.m.b->shells, p.m.b->ao_loc, p.m.element.data(),
                       p.m.coords.data(), p.m.b->values, p.m.density.data(), hf, p.out1.data(),
                       p.out2.data());
    state.counters["nao"] = p.m.nao;
}

void BM_vjk_hess_ipvip1_all_atoms(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    prepared& p = data();
    // One iteration sweeps all 12 atoms, so the reported time is for the whole molecule. The
    // atom's own shells are given by a pointer to its entry, the partners by the shell count
    // before it: for a = 3 the limit is atom_shell_loc[3], the shells of atoms 0 to 2.
    for (auto _ : state)
        for (int a = 0; a < 12; ++a)
            vjk_hess_ipvip1(12, p.nshell, 1, p.m.b->shells, p.m.b->atom_shell_loc + a,
                            p.m.b->atom_shell_loc[a],
                            p.same_pair.data(), p.m.b->ao_loc, p.m.element.data(),
                            p.m.coords.data(), p.m.b->values, p.m.density.data(), hf,
                            p.out1.data(), p.out2.data());
}

void BM_vjk_hess_ip1ip2_all_atoms(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    prepared& p = data();
    for (auto _ : state)
        for (int a = 0; a < 12; ++a)
            vjk_hess_ip1ip2(12, p.nshell, 1, p.m.b->shells, p.m.b->atom_shell_loc + a,
                            p.m.b->atom_shell_loc[a],
                            p.mixed_pair.data(), p.m.b->ao_loc, p.m.element.data(),
                            p.m.coords.data(), p.m.b->values, p.m.density.data(), hf,
                            p.out1.data(), p.out2.data(), p.out3.data());
}

void BM_vjk_fock_deriv_all_atoms(benchmark::State& state)
{
    omp_set_num_threads(int(state.range(0)));
    prepared& p = data();
    // There is no partner limit here, unlike in the two mixed builders.
    for (auto _ : state)
        for (int a = 0; a < 12; ++a)
            vjk_fock_deriv(12, p.nshell, 1, p.m.b->atom_shell_loc + a, p.grad_pair.data(),
                           p.m.b->shells, p.m.b->ao_loc, p.m.coords.data(), p.m.b->values,
                           p.m.density.data(), hf, p.out1.data(), p.out2.data(), p.out3.data(),
                           p.out4.data());
}

}  // namespace

// Wall time is needed because the work is spread over OpenMP threads, while the default CPU time
// covers the main thread only.
BENCHMARK(BM_vjk_hess_ipip1)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vjk_hess_ipvip1_all_atoms)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_vjk_hess_ip1ip2_all_atoms)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_vjk_fock_deriv_all_atoms)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
