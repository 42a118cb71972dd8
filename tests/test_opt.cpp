#include <gtest/gtest.h>

#include <array>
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
#include "geometry/optl_job.h"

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
    // rejected (geometry, energy and gradient restored) until the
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
    // Every retry is cut to its smaller radius, down to the floor, rather
    // than repeating a step the bisection cannot shorten.
    int checked = 0;
    for (size_t at = r.out.find("trust radius: "); at != std::string::npos;
         at = r.out.find("trust radius: ", at + 1)) {
        const size_t d = r.out.find("drms/dmax:", at);
        if (d == std::string::npos)
            break;
        const double radius = std::atof(r.out.c_str() + at + 14);
        const double drms = std::atof(r.out.c_str() + d + 10);
        EXPECT_LE(drms, 1.1 * radius) << "radius " << radius;
        checked++;
    }
    EXPECT_GE(checked, 5);

    // One rejected step (the run stops there): the record shows the start
    // again with the start's gradient, not a zero one that reads as
    // converged.
    std::vector<double> start_grad(9);
    lj(3, start.data(), start_grad.data());
    run_result one = run_opt(3, start, surface{penalty}, 6, 1);
    EXPECT_EQ(one.pos, start);
    EXPECT_EQ(one.grad, start_grad);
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
    std::vector<double> last_grad(9);
    lj(3, f.pos.data(), last_grad.data());
    EXPECT_NE(f.pos, start);
    EXPECT_EQ(f.grad, last_grad);
    EXPECT_NE(f.out.find("OPTIMIZATION PROCEDURE FAILED TO CONVERGE"), std::string::npos);
}

namespace {

// Random cluster: atoms placed one by one, uniformly in a cube whose volume
// gives about one atom per cubic bohr, at least 0.9 bohr from the others.
std::vector<double> random_cluster(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    const double side = std::cbrt(static_cast<double>(n)) * 1.1;
    std::uniform_real_distribution<double> u(0.0, side);
    std::vector<std::array<double, 3>> atoms;
    while (static_cast<int>(atoms.size()) < n) {
        std::array<double, 3> a = {u(gen), u(gen), u(gen)};
        bool clear = true;
        for (const auto& b : atoms) {
            const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
            clear = clear && dx * dx + dy * dy + dz * dz > 0.81;
        }
        if (clear)
            atoms.push_back(a);
    }
    return blocks(atoms, 0.0, 0);
}

// Energy evaluations of optl from the same start, driven like the runner.
int optl_evaluations(int n, std::vector<double> pos, bool* converged)
{
    surface s{plain_lj};
    current = &s;
    molecule mol{};
    mol.natm = n;
    options opt{};
    opt.opt_tol = 6;
    std::vector<double> grad(3 * n, 0.0);
    step_record rec{};
    rec.pos = pos.data();
    rec.grad = grad.data();
    std::string out = capture_stdout([&] {
        void* state = job_optl_init(&mol, &opt, scripted_energy, nullptr, &rec, nullptr);
        for (int step = 1; step <= 2000; step++)
            if (job_optl_step(&mol, &opt, scripted_energy, nullptr, &rec, nullptr, state))
                break;
        job_optl_finish(state);
    });
    *converged = out.find("OPTIMIZATION CONVERGED") != std::string::npos;
    return s.calls;
}

}  // namespace

TEST(Opt, RandomLennardJonesClustersConverge)
{
    // Random starts of 3 to 12 atoms. Bond angles straighten on the way
    // down, which breaks the internal coordinates built at the start; the
    // optimiser must rebuild them and go on, and need about as many energy
    // evaluations as the Cartesian L-BFGS-B optimiser.
    int opt_total = 0, optl_total = 0;
    for (int n = 3; n <= 12; n++) {
        const std::vector<double> start = random_cluster(n, 100 * n + 1);
        surface s{plain_lj};
        run_result r = run_opt(n, start, s, 6, 1000);
        bool optl_converged = false;
        const int optl_calls = optl_evaluations(n, start, &optl_converged);
        EXPECT_TRUE(r.converged) << n << " atoms: " << r.steps << " steps";
        EXPECT_TRUE(optl_converged) << n << " atoms";
        // One evaluation per step, and one for the start.
        EXPECT_LT(r.steps + 1, 2.5 * optl_calls) << n << " atoms";
        opt_total += r.steps + 1;
        optl_total += optl_calls;
    }
    EXPECT_LT(opt_total, 1.15 * optl_total) << opt_total << " " << optl_total;
}

TEST(Opt, TorsionThroughALinearAngle)
{
    // A random start of six atoms. On the way down the angle 5-1-3 (1-based)
    // straightens, so the torsions 5-1-3-2, 5-1-3-4, 3-1-5-4 and 3-1-5-6 of
    // the starting coordinates turn by about pi for a tiny move. A
    // back-transformation that follows them lands 0.36 bohr away whatever
    // step is asked for: that step is rejected, and retried identically at
    // every smaller radius until the step limit. The jump must instead
    // count as a failed step, which rebuilds the coordinates.
    const std::vector<double> start = blocks({{0.950710, 0.828643, 1.128205},
                                              {1.619927, 1.065849, 0.525865},
                                              {1.905357, 1.173862, 1.710589},
                                              {1.736879, 0.188277, 1.098024},
                                              {0.098049, 0.544744, 1.484093},
                                              {0.283111, 0.738009, 0.225775}},
                                             0.0, 0);
    run_result r = run_opt(6, start, surface{plain_lj}, 6, 300, VERBOSITY_V);
    EXPECT_TRUE(r.converged) << r.steps << " steps";
    EXPECT_LT(r.steps, 100);
    EXPECT_LT(count_occurrences(r.out, "optimization step rejected"), 10);
    EXPECT_GE(count_occurrences(r.out, "rebuilding delocalized internal coordinates"), 1);
    // The second-lowest minimum of six atoms, -12.302927 in units of the
    // well depth.
    EXPECT_NEAR(r.etot, -12.302927 / 4, 1e-6);
}
