#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "linalg/linalg.h"
#include "support/test_support.h"

#include "geometry/geometry_jobs.h"

namespace {

// The matrices here are tiny; a BLAS that wakes all its threads for each of
// the thousands of small calls of an optimisation is slow on a loaded
// machine, and the thread count is not what these tests check.
const bool single_threaded_blas = (la_set_threads(1), true);

// Lennard-Jones pairs r^-12 - r^-6 (minimum -1/4 at 2^(1/6) bohr).
double lj(int n, const double* c, double* grad)
{
    double e = 0.0;
    if (grad)
        std::fill(grad, grad + 3 * n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++) {
            double d[3] = {c[i] - c[j], c[n + i] - c[n + j], c[2 * n + i] - c[2 * n + j]};
            double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            double r6 = r2 * r2 * r2;
            e += 1.0 / (r6 * r6) - 1.0 / r6;
            if (grad) {
                double f = -12.0 / (r6 * r6 * r2) + 6.0 / (r6 * r2);
                for (int k = 0; k < 3; k++) {
                    grad[k * n + i] += f * d[k];
                    grad[k * n + j] -= f * d[k];
                }
            }
        }
    return e;
}

// The energy surface a test hands to the jobs: a function of the call
// number, so tests can script failures and penalties.
struct surface {
    std::function<bool(int call, int n, const double* c, double* e, double* g)> fn;
    int calls = 0;
};
surface* current = nullptr;

bool scripted_energy(int n, const double* c, step_record* rec, double* grad, double* hess,
                     void*, json_writer*)
{
    double e = 0.0;
    bool ok = current->fn(current->calls++, n, c, &e, grad);
    if (rec)
        rec->etot = e;
    (void)hess;
    return ok;
}

bool plain_lj(int, int n, const double* c, double* e, double* g)
{
    *e = lj(n, c, g);
    return true;
}

struct run_result {
    std::string out;
    std::vector<double> pos, grad;
    double etot = 0.0;
    bool converged = false;
    int steps = 0;
};

// The job runner's loop for opt, reusing one record (the runner's copy of
// the previous step's arrays amounts to the same).
run_result run_opt(int n, std::vector<double> pos, surface s, int tol, int max_steps,
                   int verbosity = VERBOSITY_DEFAULT)
{
    current = &s;
    std::vector<int32_t> el(n, 3563896);
    std::vector<double> mass(n, 1837.0);
    molecule mol{};
    mol.natm = n;
    mol.element = el.data();
    mol.mass = mass.data();
    options opt{};
    opt.opt_tol = tol;
    opt.verbosity = verbosity;
    std::vector<double> grad(3 * n, 0.0);
    step_record rec{};
    rec.etot = std::nan("");
    rec.pos = pos.data();
    rec.grad = grad.data();

    run_result r;
    r.out = capture_stdout([&] {
        void* state = job_opt_init(&mol, &opt, scripted_energy, nullptr, &rec, nullptr);
        int step = 0;
        while (step < max_steps) {
            step++;
            rec.step = step;
            rec.etot = std::nan("");
            rec.converged = false;
            if (job_opt_step(&mol, &opt, scripted_energy, nullptr, &rec, nullptr, state))
                break;
        }
        r.steps = step;
        r.etot = rec.etot;
        r.converged = rec.converged;
        job_opt_finish(state);
    });
    r.pos = pos;
    r.grad = grad;
    return r;
}

std::vector<double> blocks(const std::vector<std::array<double, 3>>& atoms, double jitter,
                           unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-jitter, jitter);
    size_t n = atoms.size();
    std::vector<double> c(3 * n);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            c[k * n + i] = atoms[i][k] + u(gen);
    return c;
}

std::vector<std::array<double, 3>> icosahedron(double radius)
{
    const double phi = (1 + std::sqrt(5.0)) / 2, s = radius / std::sqrt(1 + phi * phi);
    std::vector<std::array<double, 3>> a = {{0, 0, 0}};
    for (double p : {-1.0, 1.0})
        for (double q : {-1.0, 1.0}) {
            a.push_back({0, p * s, q * phi * s});
            a.push_back({p * s, q * phi * s, 0});
            a.push_back({q * phi * s, 0, p * s});
        }
    return a;
}

std::vector<std::array<double, 3>> bipyramid()
{
    std::vector<std::array<double, 3>> a;
    for (int k = 0; k < 5; k++)
        a.push_back({0.953 * std::cos(2 * M_PI * k / 5), 0.953 * std::sin(2 * M_PI * k / 5), 0});
    a.push_back({0, 0, 0.59});
    a.push_back({0, 0, -0.59});
    return a;
}

}  // namespace

TEST(Opt, LennardJonesClustersReachTheirMinima)
{
    struct cluster {
        std::vector<double> start;
        double minimum;
    };
    const cluster cases[] = {
        {blocks({{0, 0, 0}, {1.3, 0, 0}, {0.5, 1.0, 0.1}}, 0.0, 1), -0.75},
        {blocks(bipyramid(), 0.08, 2), -16.505384 / 4},
        {blocks(icosahedron(1.07), 0.06, 3), -44.326801 / 4},
    };
    for (const auto& c : cases) {
        int n = static_cast<int>(c.start.size() / 3);
        run_result r = run_opt(n, c.start, surface{plain_lj}, 6, 200);
        EXPECT_TRUE(r.converged) << n << " atoms";
        EXPECT_NEAR(r.etot, c.minimum, 2e-6) << n << " atoms";
        EXPECT_NE(r.out.find("OPTIMIZATION CONVERGED"), std::string::npos);
        double gmax = 0.0;
        for (int i = 0; i < n; i++)
            gmax = std::max(gmax, std::sqrt(r.grad[i] * r.grad[i] + r.grad[n + i] * r.grad[n + i] +
                                            r.grad[2 * n + i] * r.grad[2 * n + i]));
        EXPECT_LT(gmax, 1e-3);
        EXPECT_LT(r.steps, 100);
    }
}

TEST(Opt, TrustRadiusGrowsToItsCap)
{
    // A stretched dimer far from the minimum on a harmonic surface: the model
    // predicts well, so the radius grows by sqrt 2 per step to 0.3 angstrom.
    auto harmonic = [](int, int n, const double* c, double* e, double* g) {
        double d = c[1] - c[0] - 1.0;
        *e = 0.05 * d * d;
        if (g) {
            std::fill(g, g + 3 * n, 0.0);
            g[0] = -0.1 * d;
            g[1] = 0.1 * d;
        }
        return true;
    };
    std::vector<double> start = {0, 12.0, 0, 0, 0, 0};
    run_result r = run_opt(2, start, surface{harmonic}, 6, 12, VERBOSITY_VV);
    EXPECT_NE(r.out.find("trust radius: 0.1889726125 Bohr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trust radius: 0.2672476315 Bohr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trust radius: 0.5669178374 Bohr"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("trust radius: 0.80"), std::string::npos) << r.out;
    EXPECT_GT(count_occurrences(r.out, "reducing optimization step size"), 3);
}

TEST(Opt, NegativeCurvatureLeavesTheModelAlone)
{
    // A dimer on a concave stretch surface: every accepted step has
    // y.s < 0. An update with it would make the model indefinite (and then be
    // thrown away as "resetting ic hessian"); the update is skipped instead,
    // and every geometry handed to the energy stays finite.
    auto concave = [](int, int n, const double* c, double* e, double* g) {
        for (int k = 0; k < 3 * n; k++)
            if (!std::isfinite(c[k]))
                ADD_FAILURE() << "non-finite coordinate reached the energy";
        double d = c[1] - c[0] - 2.0;
        *e = -0.02 * d * d - 0.01 * d;
        if (g) {
            std::fill(g, g + 3 * n, 0.0);
            g[1] = -0.04 * d - 0.01;
            g[0] = -g[1];
        }
        return true;
    };
    std::vector<double> start = {0, 2.0, 0, 0, 0, 0};
    run_result r = run_opt(2, start, surface{concave}, 6, 6, VERBOSITY_V);
    EXPECT_EQ(r.out.find("resetting ic hessian"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("optimization step rejected"), std::string::npos) << r.out;
    EXPECT_GT(r.pos[1] - r.pos[0], 2.5);
}

TEST(Opt, RejectionShrinksToTheFloorAndFailureStops)
{
    // Every move away from the start costs a large penalty: steps are
    // rejected (geometry, energy and a zero gradient restored) until the
    // radius reaches the floor of 1e-4 bohr at -T 6, where the tiny step is
    // accepted.
    std::vector<double> start = blocks({{0, 0, 0}, {1.3, 0, 0}, {0.5, 1.0, 0.1}}, 0.0, 1);
    auto penalty = [start](int, int n, const double* c, double* e, double* g) {
        *e = lj(n, c, g);
        bool moved = false;
        for (int k = 0; k < 3 * n; k++)
            moved |= c[k] != start[k];
        if (moved)
            *e += 1.0;
        return true;
    };
    run_result r = run_opt(3, start, surface{penalty}, 6, 12, VERBOSITY_VV);
    EXPECT_GE(count_occurrences(r.out, "optimization step rejected"), 5) << r.out;
    EXPECT_NE(r.out.find("trust radius: 0.0001000000 Bohr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("OPTIMIZATION PROCEDURE FAILED TO CONVERGE"), std::string::npos);

    // One rejected step: the record shows the start again, with zero gradient.
    run_result one = run_opt(3, start, surface{penalty}, 6, 1);
    EXPECT_EQ(one.pos, start);
    for (double g : one.grad)
        EXPECT_EQ(g, 0.0);
    EXPECT_NEAR(one.etot, lj(3, start.data(), nullptr), 1e-15);

    // An evaluation that does not converge ends the run with the last
    // accepted point restored.
    auto failing = [](int call, int n, const double* c, double* e, double* g) {
        *e = lj(n, c, g);
        return call < 3;
    };
    run_result f = run_opt(3, start, surface{failing}, 6, 50);
    EXPECT_EQ(f.steps, 3);
    EXPECT_FALSE(f.converged);
    for (double g : f.grad)
        EXPECT_EQ(g, 0.0);
    EXPECT_NE(f.out.find("OPTIMIZATION PROCEDURE FAILED TO CONVERGE"), std::string::npos);
}
