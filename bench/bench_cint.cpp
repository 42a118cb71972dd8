// Every integral entry point the engine calls, on one thread, for a few
// shell shapes: integrals (output values) per second of the bundled library
// and, when the build was given a libcint (KORVEL_LIBCINT_DIR), of libcint on
// the same blocks. Names read kind/shape/library (bundled, installed when the
// engine links libcint, libcint for the comparison); a shape such as "pp3"
// gives the angular momenta of the shells and their primitive count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "tests/support/cint_entry_table.h"
#ifdef KORVEL_LIBCINT_PATH
#include "tests/support/libcint_loader.h"
#endif

namespace {

// Four atoms (charges 8, 1, 6, 1) about 1.5 bohr apart, one shell of
// angular momentum l with nprim primitives on each.
struct system {
    std::vector<int> atm, bas;
    std::vector<double> env;

    system(int l, int nprim)
    {
        const double xyz[4][3] = {{0, 0, 0}, {1.4, 0.3, -0.2}, {-0.5, 1.3, 0.4}, {0.6, -0.8, 1.2}};
        const int charge[4] = {8, 1, 6, 1};
        const double exps[3] = {3.0, 0.9, 0.25}, coefs[3] = {0.3, 0.5, 0.4};
        env.assign(PTR_ENV_START, 0.0);
        for (int a = 0; a < 4; ++a) {
            atm.insert(atm.end(), {charge[a], static_cast<int>(env.size()), POINT_NUC,
                                   static_cast<int>(env.size()) + 3, 0, 0});
            env.insert(env.end(), {xyz[a][0], xyz[a][1], xyz[a][2], 0.0});
        }
        for (int a = 0; a < 4; ++a) {
            int pexp = static_cast<int>(env.size());
            for (int p = 0; p < nprim; ++p) env.push_back(nprim == 1 ? 0.8 : exps[p]);
            int pcoef = static_cast<int>(env.size());
            for (int p = 0; p < nprim; ++p)
                env.push_back((nprim == 1 ? 1.0 : coefs[p]) * cint_radial_norm(l, env[pexp + p]));
            bas.insert(bas.end(), {a, l, nprim, 1, 0, pexp, pcoef, 0});
        }
        for (int x = 0; x < 3; ++x) env[PTR_RINV_ORIG + x] = env[atm[PTR_COORD] + x];
    }
};

struct shape {
    const char* name;
    int l, nprim;
};

void run(benchmark::State& state, cint_integral_fn f, cint_optimizer_fn build,
         void (*del)(CINTOpt**), const cint_entry& e, shape s)
{
    system sys(s.l, s.nprim);
    CINTOpt* opt = nullptr;
    build(&opt, sys.atm.data(), 4, sys.bas.data(), 4, sys.env.data());
    int shls[4] = {0, 1, 2, 3};
    long cache_size = f(nullptr, nullptr, shls, sys.atm.data(), 4, sys.bas.data(), 4, sys.env.data(),
                        nullptr, nullptr);
    std::vector<double> cache(std::max(cache_size, 1L));
    long n = e.ncomp;
    for (int c = 0; c < e.ncentre; ++c) n *= 2 * s.l + 1;
    std::vector<double> out(n);
    for (auto _ : state) {
        f(out.data(), nullptr, shls, sys.atm.data(), 4, sys.bas.data(), 4, sys.env.data(), opt,
          cache.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    del(&opt);
}

}  // namespace

int main(int argc, char** argv)
{
    const shape one_electron[] = {{"pp3", 1, 3}, {"dd1", 2, 1}, {"ff1", 3, 1}};
    const shape plain[] = {{"ssss1", 0, 1}, {"ssss3", 0, 3}, {"pppp3", 1, 3},
                           {"dddd1", 2, 1}, {"ffff1", 3, 1}, {"gggg1", 4, 1}};
    const shape derivative[] = {{"ssss1", 0, 1}, {"ssss3", 0, 3}, {"pppp1", 1, 1},
                                {"pppp3", 1, 3}, {"dddd1", 2, 1}};
#ifdef KORVEL_SYSTEM_LIBCINT
    const std::string linked = "installed";  // the engine links an installed libcint
#else
    const std::string linked = "bundled";
#endif
#ifdef KORVEL_LIBCINT_PATH
    static libcint_loader lib(KORVEL_LIBCINT_PATH);
#endif
    for (const cint_entry& e : cint_entries) {
        std::vector<shape> shapes;
        if (e.ncentre == 2)
            shapes.assign(std::begin(one_electron), std::end(one_electron));
        else if (e.ncomp == 1)
            shapes.assign(std::begin(plain), std::end(plain));
        else
            shapes.assign(std::begin(derivative), std::end(derivative));
        for (const shape& s : shapes) {
            std::string base = std::string(e.name) + "/" + s.name;
            benchmark::RegisterBenchmark((base + "/" + linked).c_str(), run, e.ours, e.ours_opt,
                                         CINTdel_optimizer, e, s);
#ifdef KORVEL_LIBCINT_PATH
            benchmark::RegisterBenchmark((base + "/libcint").c_str(), run, lib.integral(e.name),
                                         lib.optimizer(e.name), lib.del_optimizer, e, s);
#endif
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
