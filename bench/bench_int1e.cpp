// One-electron matrices (S, T, V, the IPNUC derivative) and the Schwarz
// matrix of octane (26 atoms) in cc-pVDZ and def2-TZVP on 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <omp.h>
#include <vector>

#include "basis/basis.h"
#include "integrals/one_electron/eri_deriv.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/one_electron/schwarz.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

// Builds an octane molecule with a loaded basis and times integral routines on it. Each run
// function makes its own molecule, sizes the output from the basis's shell and function counts,
// loops over one library call or over a sweep of shell quartets, and frees the basis at the end.
// Setup and cleanup lie outside the timed loop. The struct has no destructor, so the basis pointer
// belongs to whichever function called octane. The registrations at the bottom choose basis,
// integral kind and thread count.
struct molecule {
    int natm = 0;
    std::vector<int> element;
    std::vector<double> coords;  // x[natm], y[natm], z[natm]
    basis_set* basis = nullptr;
    int nshell = 0, nao = 0;
};

// Staggered zigzag octane, C-C 1.54 A, C-H 1.09 A, tetrahedral angles.
molecule octane(const char* basis_name)
{
    const double ang = 1 / 0.529177210903;
    std::vector<double> xyz;
    std::vector<int> el;
    const int nc = 8;
    // Half the C-C-C angle splits a bond into its x and y steps: about 1.257 and 0.889 angstrom,
    // whose squares sum to 1.54 squared.
    double dx = 1.54 * std::sin(109.47 / 2 * M_PI / 180), dy = 1.54 * std::cos(109.47 / 2 * M_PI / 180);
    for (int i = 0; i < nc; ++i) {
        double y = (i % 2) ? dy : 0.0;
        xyz.insert(xyz.end(), {i * dx, y, 0.0});
        el.push_back(element_parse("C"));
    }
    // Hydrogens come after all eight carbons, so atoms 0 to 7 are carbon; run_eri_deriv relies on
    // this when it takes the shells of the first three atoms.
    for (int i = 0; i < nc; ++i) {
        double cx = i * dx, cy = (i % 2) ? dy : 0.0;
        // Odd carbons sit at y = dy and even ones at 0, so this sign points each hydrogen pair
        // away from the chain.
        double sy = (i % 2) ? 1 : -1;
        double hy = 1.09 * std::cos(54.75 * M_PI / 180), hz = 1.09 * std::sin(54.75 * M_PI / 180);
        xyz.insert(xyz.end(), {cx, cy + sy * hy, hz});
        xyz.insert(xyz.end(), {cx, cy + sy * hy, -hz});
        el.push_back(element_parse("H"));
        el.push_back(element_parse("H"));
        // The chain ends get a third hydrogen along x, which makes 8 + 16 + 2 = 26 atoms.
        if (i == 0 || i == nc - 1) {
            xyz.insert(xyz.end(), {cx + (i == 0 ? -1.09 : 1.09), cy, 0.0});
            el.push_back(element_parse("H"));
        }
    }
    molecule m;
    m.natm = static_cast<int>(el.size());
    m.element = el;
    // xyz runs atom by atom and is reordered into one run per axis: with 26 atoms, y of atom 2
    // moves from index 7 to index 28.
    m.coords.resize(3 * m.natm);
    for (int a = 0; a < m.natm; ++a)
        for (int d = 0; d < 3; ++d) m.coords[d * m.natm + a] = xyz[3 * a + d] * ang;
    std::vector<int> basis(m.natm, basis_parse(basis_name));
    m.basis = basis_load(m.natm, m.element.data(), basis.data());
    // Both location arrays carry an end entry, so the element past the last atom or shell is the
    // total count.
    m.nshell = m.basis->atom_shell_loc[m.natm];
    m.nao = m.basis->ao_loc[m.nshell];
    return m;
}

void run_int1e(benchmark::State& state, const char* basis_name, int kind)
{
    omp_set_num_threads(state.range(0));
    molecule m = octane(basis_name);
    // One nao by nao matrix per component; the cast comes first so the product is formed in
    // size_t, not int.
    std::vector<double> out(static_cast<size_t>(int1e_ncomp(kind)) * m.nao * m.nao);
    for (auto _ : state)
        int1e(kind, m.natm, m.nshell, m.element.data(), m.coords.data(), m.basis->shells,
              m.basis->ao_loc, m.basis->values, out.data(), nullptr, nullptr);
    state.counters["nao"] = m.nao;
    basis_free(m.basis);
}

using schwarz_fn = void (*)(int, int, const int*, const double*, const int*, const int*,
                           const double*, double*);

// Takes the routine as a pointer because the derivative bounds share one signature; schwarz_matrix
// orders its parameters differently, so run_schwarz calls it directly.
void run_schwarz_kind(benchmark::State& state, const char* basis_name, schwarz_fn f)
{
    omp_set_num_threads(state.range(0));
    molecule m = octane(basis_name);
    std::vector<double> Q(static_cast<size_t>(m.nshell) * m.nshell);
    for (auto _ : state)
        f(m.natm, m.nshell, m.element.data(), m.coords.data(), m.basis->shells, m.basis->ao_loc,
          m.basis->values, Q.data());
    basis_free(m.basis);
}

void run_schwarz(benchmark::State& state, const char* basis_name)
{
    omp_set_num_threads(state.range(0));
    molecule m = octane(basis_name);
    std::vector<double> Q(static_cast<size_t>(m.nshell) * m.nshell);
    for (auto _ : state)
        schwarz_matrix(m.natm, m.element.data(), m.coords.data(), m.nshell, m.basis->shells,
                       m.basis->ao_loc, m.basis->values, Q.data());
    state.counters["nshell"] = m.nshell;
    basis_free(m.basis);
}

// Every quartet of the first three carbons' shells through one context, as a
// thread of the Hessian's J/K terms does.
void run_eri_deriv(benchmark::State& state, int kind)
{
    molecule m = octane("ccpvdz");
    int ns = m.basis->atom_shell_loc[3];
    eri_deriv_context* c = eri_deriv_context_new(kind, m.natm, m.nshell, m.element.data(),
                                                 m.coords.data(), m.basis->shells, m.basis->values);
    int maxf = 0;
    // The widest shell among those swept sizes out for the worst quartet: with 5 functions it is 9
    // * 625 = 5625 doubles.
    for (int s = 0; s < ns; ++s) maxf = std::max(maxf, m.basis->ao_loc[s + 1] - m.basis->ao_loc[s]);
    std::vector<double> out(9L * maxf * maxf * maxf * maxf);
    for (auto _ : state)
        for (int i = 0; i < ns; ++i)
            for (int j = 0; j < ns; ++j)
                for (int k = 0; k < ns; ++k)
                    for (int l = 0; l < ns; ++l) {
                        int shls[4] = {i, j, k, l};
                        eri_deriv_context_eval(c, shls, out.data());
                    }
    // All ns^4 index orders are run, with no use of permutational symmetry. Dividing the time per
    // iteration by this count gives the mean cost of one quartet.
    state.counters["quartets"] = static_cast<double>(ns) * ns * ns * ns;
    eri_deriv_context_free(c);
    basis_free(m.basis);
}

}  // namespace

BENCHMARK_CAPTURE(run_eri_deriv, ipip1_ccpvdz, ERI_KIND_IPIP1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_eri_deriv, ip1ip2_ccpvdz, ERI_KIND_IP1IP2)->Unit(benchmark::kMillisecond);

// Arg is the thread count that run_int1e hands to omp_set_num_threads; run_eri_deriv reads no
// argument, so its entries have none.
BENCHMARK_CAPTURE(run_int1e, S_ccpvdz, "ccpvdz", INT1E_KIND_OVLP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, T_ccpvdz, "ccpvdz", INT1E_KIND_KIN)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, V_ccpvdz, "ccpvdz", INT1E_KIND_NUC)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, IPNUC_ccpvdz, "ccpvdz", INT1E_KIND_IPNUC)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_schwarz, Q_ccpvdz, "ccpvdz")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, S_def2tzvp, "def2tzvp", INT1E_KIND_OVLP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, T_def2tzvp, "def2tzvp", INT1E_KIND_KIN)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, V_def2tzvp, "def2tzvp", INT1E_KIND_NUC)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_int1e, IPNUC_def2tzvp, "def2tzvp", INT1E_KIND_IPNUC)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_schwarz, Q_def2tzvp, "def2tzvp")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The derivative bounds of gradient and Hessian runs.
BENCHMARK_CAPTURE(run_schwarz_kind, Qip1ip2_ccpvdz, "ccpvdz", schwarz_q_ip1ip2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_schwarz_kind, Qipvip1ipvip2_ccpvdz, "ccpvdz", schwarz_q_ipvip1ipvip2)->Arg(8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
