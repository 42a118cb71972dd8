#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "geometry/dynamics.h"
#include "geometry/geometry_jobs.h"
#include "support/test_support.h"

namespace {

// Harmonic pair potential 0.5 k (r - 1)^2 between atoms 0 and 1; the call
// numbered fail_at (0-based) reports non-convergence.
int calls = 0;
int fail_at = -1;

bool harmonic(int n, const double* c, step_record* rec, double* grad, double*, void*,
              json_writer*)
{
    double d[3] = {c[1] - c[0], c[n + 1] - c[n], c[2 * n + 1] - c[2 * n]};
    double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double k = 0.3;
    if (rec)
        rec->etot = 0.5 * k * (r - 1.0) * (r - 1.0);
    if (grad) {
        for (int i = 0; i < 3 * n; i++)
            grad[i] = 0.0;
        for (int a = 0; a < 3; a++) {
            double f = k * (r - 1.0) * d[a] / r;
            grad[a * n + 1] = f;
            grad[a * n] = -f;
        }
    }
    return calls++ != fail_at;
}

struct fixture {
    std::vector<int32_t> el;
    std::vector<double> mass, pos, vel, grad;
    molecule mol{};
    options opt{};
    step_record rec{};

    fixture(int n, std::vector<double> p, std::vector<double> v = {})
        : el(n, 3563896), mass(n, 1837.0), pos(std::move(p)), vel(std::move(v)), grad(3 * n)
    {
        if (vel.empty())
            vel.assign(3 * n, 0.0);
        mol.natm = n;
        mol.element = el.data();
        mol.mass = mass.data();
        opt.verbosity = VERBOSITY_DEFAULT;
        opt.timestep = 2.0;
        rec.etot = std::nan("");
        rec.pos = pos.data();
        rec.vel = vel.data();
        rec.grad = grad.data();
        calls = 0;
        fail_at = -1;
    }
};

}  // namespace

TEST(NveJob, StartEnergyIncludesKineticEnergy)
{
    fixture f(2, {0.0, 1.4, 0, 0, 0, 0}, {0.001, -0.002, 0, 0, 0, 0.003});
    std::string out = capture_stdout([&] {
        EXPECT_EQ(job_nve_init(&f.mol, &f.opt, harmonic, nullptr, &f.rec, nullptr), nullptr);
    });
    double k = kinetic_energy(2, f.mass.data(), f.vel.data());
    EXPECT_GT(k, 0.0);
    EXPECT_DOUBLE_EQ(f.rec.etot, 0.5 * 0.3 * 0.16 + k);
    EXPECT_TRUE(f.rec.converged);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, "");  // no kinetic energy line at the default verbosity
    EXPECT_DOUBLE_EQ(f.grad[1], 0.3 * 0.4);
}

// The harmonic pair with one evaluation spoilt: call `spoil_at` (0-based)
// returns the given energy and scales its gradient.
int spoil_at = -1;
double spoil_energy = 0.0, spoil_gradient = 1.0;

bool spoilt_harmonic(int n, const double* c, step_record* rec, double* grad, double* h, void* ctx,
                     json_writer* w)
{
    const bool spoil = calls == spoil_at;
    const bool converged = harmonic(n, c, rec, grad, h, ctx, w);
    if (spoil) {
        if (rec)
            rec->etot = spoil_energy;
        for (int i = 0; grad && i < 3 * n; i++)
            grad[i] *= spoil_gradient;
    }
    return converged;
}

// A step that leaves the finite numbers (energy, gradient, or the velocities
// and coordinates a huge force gives) ends the run naming the step, instead
// of going on to report it as a result.
TEST(NveJobDeath, RunawayStepEndsTheRun)
{
    const double inf = HUGE_VAL, nan = std::nan("");
    struct {
        const char* what;
        int at;  // 0 is the set-up
        double energy, gradient;
        int step;  // named in the message
    } cases[] = {
        {"infinite energy at the start", 0, inf, 1.0, 0},
        {"NaN energy", 2, nan, 1.0, 2},
        {"NaN gradient", 1, 0.0, nan, 1},
        {"infinite gradient", 3, 0.0, inf, 3},
        // Finite, but the kick drives the atoms past 1e100 bohr.
        {"coordinates beyond the bound", 1, 0.0, 1e120, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                fixture f(2, {0.0, 1.4, 0, 0, 0, 0});
                spoil_at = c.at;
                spoil_energy = c.energy;
                spoil_gradient = c.gradient;
                job_nve_init(&f.mol, &f.opt, spoilt_harmonic, nullptr, &f.rec, nullptr);
                for (int step = 1; step <= 5; step++) {
                    f.rec.step = step;
                    job_nve_step(&f.mol, &f.opt, spoilt_harmonic, nullptr, &f.rec, nullptr, nullptr);
                }
                std::exit(0);
            },
            testing::ExitedWithCode(1),
            "nve: the trajectory ran away at step " + std::to_string(c.step) + " ")
            << c.what;
    }
}

TEST(NveJob, StopsAtTheFirstUnconvergedStep)
{
    fixture f(2, {0.0, 1.4, 0, 0, 0, 0});
    f.opt.verbosity = VERBOSITY_V;
    fail_at = 3;  // the set-up is call 0, so the third step fails
    std::string out = capture_stdout([&] {
        job_nve_init(&f.mol, &f.opt, harmonic, nullptr, &f.rec, nullptr);
        for (int step = 1; step <= 10; step++) {
            f.rec.step = step;
            f.rec.etot = std::nan("");
            f.rec.converged = false;
            bool done = job_nve_step(&f.mol, &f.opt, harmonic, nullptr, &f.rec, nullptr, nullptr);
            EXPECT_EQ(done, step == 3);
            if (done)
                break;
            EXPECT_TRUE(f.rec.converged);
        }
    });
    EXPECT_FALSE(f.rec.converged);
    EXPECT_EQ(count_occurrences(out, "kinetic energy of atoms: "), 4);
    // The failed step's energy is still the potential plus the kinetic energy.
    double r = f.pos[1] - f.pos[0];
    EXPECT_NEAR(f.rec.etot, 0.5 * 0.3 * (r - 1) * (r - 1) + kinetic_energy(2, f.mass.data(), f.vel.data()),
                1e-15);
    // Momentum is conserved by the pair force.
    EXPECT_NEAR(f.vel[0] + f.vel[1], 0.0, 1e-18);
}

TEST(NumericalJobs, OneAtomAndSymmetricHessian)
{
    // A pair potential against a fixed point: the one atom sees a harmonic
    // well, so ngr and nhs have simple answers.
    auto well = [](int n, const double* c, step_record* rec, double* grad, double*, void*,
                   json_writer*) {
        double e = 0.0;
        for (int a = 0; a < 3; a++) {
            double d = c[a * n] - 0.1 * (a + 1);
            e += 0.5 * (a + 2) * d * d + 0.01 * d * d * d;
            if (grad)
                grad[a * n] = (a + 2) * d + 0.03 * d * d;
        }
        if (rec)
            rec->etot = e;
        calls++;
        return true;
    };
    fixture f(1, {0.37, -0.2, 0.9});
    std::vector<double> start = f.pos;
    std::string out = capture_stdout([&] { job_ngr(&f.mol, &f.opt, well, nullptr, &f.rec, nullptr); });
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(count_occurrences(out, "numerical gradient: atom  1 coordinate "), 3);
    EXPECT_EQ(f.pos, start);
    EXPECT_TRUE(std::isnan(f.rec.etot));
    for (int a = 0; a < 3; a++) {
        double d = start[a] - 0.1 * (a + 1);
        EXPECT_NEAR(f.grad[a], (a + 2) * d + 0.03 * d * d, 2e-8);  // h^2 f'''/6 = 1e-8
    }

    // For the Hessian the well gets a coupling 0.5 dx^3 dy. Its differences
    // are not symmetric: differencing g_y = 0.5 dx^3 over x gives
    // 1.5 dx^2 + 0.5 h^2, differencing g_x = 1.5 dx^2 dy over y gives 1.5 dx^2
    // exactly; the job must report the average of the two.
    static energy_fn plain_well;
    plain_well = well;
    auto coupled = [](int n, const double* c, step_record* rec, double* grad, double* h,
                      void* ctx, json_writer* json) {
        plain_well(n, c, rec, grad, h, ctx, json);
        const double dx = c[0] - 0.1, dy = c[n] - 0.2;
        if (grad) {
            grad[0] += 1.5 * dx * dx * dy;
            grad[n] += 0.5 * dx * dx * dx;
        }
        return true;
    };
    std::vector<double> hess(9, 0.0);
    f.rec.hess = hess.data();
    f.rec.grad = nullptr;
    calls = 0;
    out = capture_stdout([&] { job_nhs(&f.mol, &f.opt, coupled, nullptr, &f.rec, nullptr); });
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(count_occurrences(out, "numerical Hessian: atom  1 coordinate "), 3);
    EXPECT_EQ(f.pos, start);
    const double dx = start[0] - 0.1, dy = start[1] - 0.2, h = 0.001;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            EXPECT_EQ(hess[3 * i + j], hess[3 * j + i]);
            double d = start[i] - 0.1 * (i + 1);
            double expect = i == j ? (i + 2) + 0.06 * d : 0.0;
            if (i == 0 && j == 0)
                expect += 3.0 * dx * dy;
            if (i + j == 1)
                expect = 1.5 * dx * dx + 0.25 * h * h;
            EXPECT_NEAR(hess[3 * i + j], expect, 1e-9) << i << " " << j;
        }
    EXPECT_TRUE(f.rec.converged);
}

TEST(NumericalJobsDeath, UnconvergedEvaluationIsFatal)
{
    fixture f(2, {0.0, 1.4, 0, 0, 0, 0});
    fail_at = 2;  // the forward evaluation of atom 1, coordinate 2
    EXPECT_EXIT(job_ngr(&f.mol, &f.opt, harmonic, nullptr, &f.rec, nullptr),
                testing::ExitedWithCode(1), "calculation did not converge");
}

TEST(NopJob, ListsInternalCoordinatesOnlyAtVerbose)
{
    fixture f(2, {0.0, 1.4, 0, 0, 0, 0});
    std::string quiet = capture_stdout([&] { job_nop(&f.mol, &f.opt, nullptr, nullptr, &f.rec, nullptr); });
    EXPECT_EQ(quiet, "no-op job\n");
    EXPECT_TRUE(f.rec.converged);
    f.opt.verbosity = VERBOSITY_V;
    std::string text = capture_stdout([&] { job_nop(&f.mol, &f.opt, nullptr, nullptr, &f.rec, nullptr); });
    EXPECT_EQ(text.substr(0, 15), "building ic...\n");
    EXPECT_NE(text.find("found 6 delocalized internal coordinates\n"), std::string::npos);
    EXPECT_NE(text.find("  ic  3 dist: 1 2                 1.40000\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 10), "no-op job\n");

    // Above 2000 atoms nothing is built.
    std::vector<double> many(3 * 2001);
    for (int i = 0; i < 2001; i++)
        many[i] = 3.0 * i;
    fixture big(2001, many);
    big.opt.verbosity = VERBOSITY_V;
    EXPECT_EQ(capture_stdout([&] { job_nop(&big.mol, &big.opt, nullptr, nullptr, &big.rec, nullptr); }),
              "no-op job\n");
}
