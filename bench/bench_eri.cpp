// Electron-repulsion quartet driver on 8 threads: primitive and shell
// quartets per second for each quartet type of benzene in cc-pVDZ (s to d)
// and def2-TZVP (s to f), on the generic Rys path and through the generated
// kernels where the type has one, and the time to compute every unique
// integral of benzene in cc-pVDZ both ways. The eri_class entries compare
// kernel and generic path on chosen plain and first-derivative classes, with
// g shells from cc-pVQZ, on one thread (steady on a shared machine).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basis/basis.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

// Default team size and also the number of work areas in thread_work, which are indexed by thread
// number, so a run may not ask for more threads than this.
constexpr int threads = 8;

struct molecule_basis {
    int natm = 0;
    std::vector<double> coords;  // x[natm], y[natm], z[natm]
    basis_set* b = nullptr;
    int nshell = 0;
    // Length in doubles of one thread's work area for this basis.
    std::int64_t work = 0;
};

// Benzene in bohr: ring of carbons at 1.39 A, hydrogens at 2.47 A.
molecule_basis& benzene(const char* basis)
{
    // Each basis is loaded once and kept for later benchmarks, with a non-null b marking a filled
    // entry. Inserting into a std::map leaves its other elements in place, so references handed
    // out earlier stay valid.
    static std::map<std::string, molecule_basis> cache;
    molecule_basis& m = cache[basis];
    if (m.b)
        return m;
    const double ang = 1.8897261254578281;
    m.natm = 12;
    m.coords.assign(36, 0.0);
    std::vector<int> element(12), bas(12, basis_parse(basis));
    for (int i = 0; i < 12; ++i) {
        // The remainder gives each hydrogen the angle of its carbon: atoms 1 and 7 both sit at 60
        // degrees, at different radii. The z column keeps its initial zeros, as the ring is
        // planar.
        const double r = (i < 6 ? 1.39 : 2.47) * ang, phi = M_PI / 3 * (i % 6);
        m.coords[i] = r * std::cos(phi);
        m.coords[12 + i] = r * std::sin(phi);
        element[i] = element_parse(i < 6 ? "C" : "H");
    }
    m.b = basis_load(12, element.data(), bas.data());
    m.nshell = m.b->atom_shell_loc[12];
    m.work = vjk_work_size(3, m.nshell, m.b->shells);
    return m;
}

int lval(const molecule_basis& m, int s) { return m.b->shells[SHELL_L * m.nshell + s]; }
int nprim(const molecule_basis& m, int s) { return m.b->shells[SHELL_NPRIM * m.nshell + s]; }

// Number of values in one block of the quartet, the product of the four function counts. Four p
// shells of one contraction each give 3 * 3 * 3 * 3 = 81.
std::int64_t out_size(const molecule_basis& m, const int q[4])
{
    std::int64_t n = 1;
    for (int i = 0; i < 4; ++i)
        n *= m.b->shells[SHELL_NFUNC * m.nshell + q[i]];
    return n;
}

// One work area per thread, made once and touched once, as a J/K build keeps
// its areas for all its quartets.
double* thread_work(const molecule_basis& m)
{
    // Each thread reaches only the vector at its own number, so growing it needs no lock. Areas
    // outlive the parallel region and grow only when a larger basis asks for more. The zero fill
    // is done by the owning thread, which therefore touches the pages first.
    static std::vector<double> areas[threads];
    std::vector<double>& a = areas[omp_get_thread_num()];
    if (std::int64_t(a.size()) < m.work)
        a.assign(m.work, 0.0);
    return a.data();
}

// Runs the quartets (four shell indices each) over 8 threads, each with its
// own work area and output block; kernels from the tables or none.
void run_quartets(const molecule_basis& m, const std::vector<int>& quartets, bool kernels,
                  int kind = ERI_KIND_PLAIN, int nthreads = threads)
{
    const std::int64_t nq = std::int64_t(quartets.size() / 4);
#pragma omp parallel num_threads(nthreads)
    {
        double* work = thread_work(m);
        // A starting size only; the loop enlarges the block when a quartet needs more, and it
        // stays enlarged for the thread's later quartets.
        std::vector<double> out(14641 * 4);
#pragma omp for schedule(dynamic, 1)
        // Quartets are handed out one at a time because their cost varies with primitives and
        // contractions; fixed shares could leave threads idle at the end.
        for (std::int64_t i = 0; i < nq; ++i) {
            const int* q = &quartets[4 * i];
            if (std::int64_t(out.size()) < 3 * out_size(m, q))
                out.resize(3 * out_size(m, q));
            // Both branches get the same quartet, output block and work area, whose end is passed
            // as work + m.work. The two null pointers in the other branch keep the tabulated
            // kernels out, so the timings differ only by path.
            if (kernels)
                eri_quartet(kind, q, m.natm, m.nshell, m.b->shells, m.coords.data(), 0.0,
                            m.b->values, out.data(), work, work + m.work);
            else
                eri_quartet_using(nullptr, nullptr, kind, q, m.natm, m.nshell,
                                  m.b->shells, m.coords.data(), 0.0, m.b->values, out.data(), work,
                                  work + m.work);
        }
    }
}

void quartet_type(benchmark::State& state, const char* basis, int la, int lb, int lc, int ld,
                  bool kernels, int kind, int nthreads)
{
    const molecule_basis& m = benzene(basis);
    // Shell indices grouped by angular momentum, 0 to 5, which covers the range the loader
    // accepts.
    std::vector<int> bylf[6];
    for (int s = 0; s < m.nshell; ++s)
        bylf[lval(m, s)].push_back(s);
    // Up to 2000 quartets of this type, spread over the molecule.
    std::vector<int> quartets;
    std::int64_t prim = 0;
    const std::vector<int>&A = bylf[la], &B = bylf[lb], &C = bylf[lc], &D = bylf[ld];
    const std::int64_t total = std::int64_t(A.size()) * B.size() * C.size() * D.size();
    // The division rounds down, so 10,000 combinations give step 5 and 2000 quartets, while 5000
    // give step 2 and 2500. The lower bound of 1 keeps the loop advancing when there are fewer
    // than 2000.
    const std::int64_t step = std::max<std::int64_t>(1, total / 2000);
    for (std::int64_t i = 0; i < total; i += step) {
        // Splits i into one position per list, with d running fastest. For list sizes 2, 3, 4, 5
        // and i = 67, the positions are d = 2, c = 1, b = 0, a = 1. No remainder is needed for a,
        // since i < total. If a list is empty, total is 0 and no remainder by zero is taken.
        std::int64_t k = i;
        const int d = D[k % D.size()];
        k /= D.size();
        const int c = C[k % C.size()];
        k /= C.size();
        const int b = B[k % B.size()];
        k /= B.size();
        const int a = A[k];
        quartets.insert(quartets.end(), {a, b, c, d});
        prim += std::int64_t(nprim(m, a)) * nprim(m, b) * nprim(m, c) * nprim(m, d);
    }
    for (auto _ : state)
        run_quartets(m, quartets, kernels, kind, nthreads);
    // The counts are for one pass; this flag multiplies them by the iterations and divides by the
    // elapsed time. The registrations choose wall time, since CPU time of the main thread would
    // miss the work of the others.
    state.counters["shell_quartets/s"] =
        benchmark::Counter(double(quartets.size() / 4), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["prim_quartets/s"] =
        benchmark::Counter(double(prim), benchmark::Counter::kIsIterationInvariantRate);
}

void all_unique(benchmark::State& state, bool kernels)
{
    const molecule_basis& m = benzene("ccpvdz");
    std::vector<int> quartets;
    // Visits each quartet once under exchange within a pair and of the two pairs: j <= i, l <= k,
    // and the pair (k, l) never comes after (i, j). Two shells make 3 pairs and so 6 quartets.
    for (int i = 0; i < m.nshell; ++i)
        for (int j = 0; j <= i; ++j)
            for (int k = 0; k <= i; ++k)
                for (int l = 0; l <= (k == i ? j : k); ++l)
                    quartets.insert(quartets.end(), {i, j, k, l});
    for (auto _ : state)
        run_quartets(m, quartets, kernels);
    state.counters["shell_quartets"] = double(quartets.size() / 4);
    state.counters["nao"] = m.b->ao_loc[m.nshell];
}

// The basis pointer is kept until the benchmark runs, so it must refer to lasting storage such as
// a string literal.
void register_types(const char* name, const char* basis, int lmax)
{
    const char* letters = "spdfgh";
    static const int orders[2][1] = {{0}, {1}};
    for (int la = 0; la <= lmax; ++la)
        for (int lb = 0; lb <= la; ++lb)
            for (int lc = 0; lc <= lmax; ++lc)
                for (int ld = 0; ld <= lc; ++ld) {
                    // Keeps one of the two bra-ket orders: the side with the larger total momentum
                    // is the bra, and on a tie the larger first shell decides. Thus (ds|pp) is
                    // kept and (pp|ds) skipped.
                    if (lc + ld > la + lb || (lc + ld == la + lb && lc > la))
                        continue;
                    const std::string type = std::string("/(") + letters[la] + letters[lb] + "|" +
                                             letters[lc] + letters[ld] + ")";
                    benchmark::RegisterBenchmark(("eri_generic/" + std::string(name) + type).c_str(),
                                                 quartet_type, basis, la, lb, lc, ld, false,
                                                 ERI_KIND_PLAIN, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                    // The same type through its generated kernel, in either
                    // order of the bra shells that has one.
                    for (const int* o : {orders[0], orders[1]}) {
                        const int l[4] = {o[0] ? lb : la, o[0] ? la : lb, lc, ld};
                        if (!eri_kernel_lookup(l[0], l[1], l[2], l[3]))
                            continue;
                        const std::string kt = std::string("/(") + letters[l[0]] + letters[l[1]] +
                                               "|" + letters[l[2]] + letters[l[3]] + ")";
                        benchmark::RegisterBenchmark(("eri_kernel/" + std::string(name) + kt).c_str(),
                                                     quartet_type, basis, l[0], l[1], l[2], l[3], true,
                                                     ERI_KIND_PLAIN, threads)
                            ->Unit(benchmark::kMillisecond)
                            ->UseRealTime();
                        // With equal bra shells the swapped order is the same type, and going on
                        // would register the same name twice.
                        if (la == lb)
                            break;
                    }
                }
}

// The initializer runs before main, so everything is registered by the time the library looks for
// benchmarks. No basis is loaded here; that waits for the first benchmark that calls benzene.
const int registered = [] {
    register_types("ccpvdz", "ccpvdz", 2);
    register_types("def2tzvp", "def2tzvp", 3);
    const struct {
        const char *basis, *type;
        int kind;
    } classes[] = {{"def2tzvp", "pppp", ERI_KIND_PLAIN}, {"def2tzvp", "dddd", ERI_KIND_PLAIN},
                   {"def2tzvp", "dpdp", ERI_KIND_PLAIN}, {"def2tzvp", "ffss", ERI_KIND_PLAIN},
                   {"def2tzvp", "fdds", ERI_KIND_PLAIN}, {"ccpvqz", "gsss", ERI_KIND_PLAIN},
                   {"def2tzvp", "pppp", ERI_KIND_NABLA1}, {"def2tzvp", "dddd", ERI_KIND_NABLA1},
                   {"def2tzvp", "dpdp", ERI_KIND_NABLA1}, {"def2tzvp", "ffss", ERI_KIND_NABLA1},
                   {"def2tzvp", "dpdd", ERI_KIND_NABLA1}, {"ccpvqz", "gsss", ERI_KIND_NABLA1}};
    for (const auto& c : classes) {
        const std::string t = c.type;
        int l[4];
        // The position of the letter is the angular momentum, so "dpdd" becomes 2, 1, 2, 2.
        // Letters must come from this string.
        for (int i = 0; i < 4; ++i)
            l[i] = int(std::string("spdfgh").find(t[static_cast<size_t>(i)]));
        // A first-derivative entry reads, for example, "eri_class/nabla1_(dp|dd)/def2tzvp/kernel".
        const std::string name = std::string("eri_class/") + (c.kind == ERI_KIND_NABLA1 ? "nabla1_" : "") +
                                 "(" + t.substr(0, 2) + "|" + t.substr(2) + ")/" + c.basis;
        for (bool kernels : {false, true})
            benchmark::RegisterBenchmark((name + (kernels ? "/kernel" : "/generic")).c_str(), quartet_type,
                                         c.basis, l[0], l[1], l[2], l[3], kernels, c.kind, 1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    // Fixed at one iteration, so the reported time is that of a single pass over all unique
    // quartets, not an average over repeats.
    for (bool kernels : {false, true})
        benchmark::RegisterBenchmark(kernels ? "eri_all_unique/benzene_ccpvdz/kernels"
                                             : "eri_all_unique/benzene_ccpvdz/generic",
                                     all_unique, kernels)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
