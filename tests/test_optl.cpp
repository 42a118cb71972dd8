// The optl optimiser object driving the whole L-BFGS-B iteration: first
// trial point, convergence on smooth problems with and without bounds,
// every stopping text, failed evaluations and misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "geometry/optl.h"
#include "support/test_support.h"

namespace {

using vec = std::vector<double>;

std::string task_text(const optl_object* opt)
{
    std::string s(opt->task, optl_text_length);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// An objective over std::function with a log of the evaluated points.
struct problem {
    std::function<double(const double*, double*)> fg;
    std::vector<vec> points;
    uint64_t n = 0;
};

double call_problem(uint64_t n, const double* x, double* g, void* data)
{
    auto* p = static_cast<problem*>(data);
    p->points.emplace_back(x, x + n);
    return p->fg(x, g);
}

struct run_result {
    std::string task;
    vec x, g;
    double f;
    int iterations;
    bool converged;
    optl_stop_report stop;
};

// Runs a minimisation to its end; `on_iterate` sees every accepted iterate.
run_result minimise(problem& p, vec start, int tol, const std::vector<int32_t>& kind = {},
                    const vec& lower = {}, const vec& upper = {},
                    const std::function<void(const optl_object*)>& on_iterate = {})
{
    p.n = start.size();
    optl_object* opt = optl_new(p.n, call_problem, tol);
    optl_set_user_data(opt, &p);
    if (!kind.empty())
        optl_set_bounds(opt, kind.size(), kind.data(), lower.data(), upper.data());
    run_result r{};
    bool stopped = optl_start(opt, start.data(), start.size());
    while (!stopped && r.iterations < 10000) {
        stopped = optl_next(opt);
        if (!stopped) {
            ++r.iterations;
            if (on_iterate)
                on_iterate(opt);
        }
    }
    r.task = task_text(opt);
    r.x.resize(p.n);
    r.g.resize(p.n);
    optl_get_x(opt, r.x.data(), p.n);
    optl_get_g(opt, r.g.data(), p.n);
    r.f = optl_f(opt);
    r.converged = optl_converged(opt);
    r.stop = optl_stop_reason(opt);
    optl_free(opt);
    return r;
}

problem rosenbrock(int n)
{
    problem p;
    p.fg = [n](const double* x, double* g) {
        double f = 0;
        for (int i = 0; i < n; ++i)
            g[i] = 0;
        for (int i = 0; i + 1 < n; ++i) {
            double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
            f += 100 * a * a + b * b;
            g[i] += -400 * a * x[i] - 2 * b;
            g[i + 1] += 200 * a;
        }
        return f;
    };
    return p;
}

TEST(Optl, SquareFromThreeFirstTrialPointAndConvergence)
{
    problem p;
    p.fg = [](const double* x, double* g) {
        g[0] = 2 * x[0];
        return x[0] * x[0];
    };
    run_result r = minimise(p, {3.0}, 6);
    // Cauchy point 3 - 6 = -3, d = -6, first step 1/6: trial point 2.
    ASSERT_GE(p.points.size(), 2u);
    EXPECT_EQ(p.points[0][0], 3.0);
    EXPECT_DOUBLE_EQ(p.points[1][0], 2.0);
    EXPECT_TRUE(r.converged);
    EXPECT_LE(std::fabs(r.g[0]), 1e-6);
}

TEST(Optl, RosenbrockConverges)
{
    for (int n : {2, 10}) {
        SCOPED_TRACE("n " + std::to_string(n));
        problem p = rosenbrock(n);
        vec start(n);
        for (int i = 0; i < n; ++i)
            start[i] = i % 2 ? 1.0 : -1.2;
        run_result r = minimise(p, start, 9);
        EXPECT_TRUE(r.converged) << r.task;
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(r.x[i], 1.0, 1e-5);
        EXPECT_LT(r.f, 1e-10);
        EXPECT_LT(r.iterations, 200);
    }
}

// KKT conditions of min f subject to the bounds, to tolerance tol.
void expect_kkt(const run_result& r, const std::vector<int32_t>& kind, const vec& l, const vec& u,
                double tol)
{
    for (size_t i = 0; i < r.x.size(); ++i) {
        SCOPED_TRACE("variable " + std::to_string(i));
        const bool has_l = kind[i] == 1 || kind[i] == 2, has_u = kind[i] == 2 || kind[i] == 3;
        if (has_l)
            EXPECT_GE(r.x[i], l[i]);
        if (has_u)
            EXPECT_LE(r.x[i], u[i]);
        if (has_l && r.x[i] == l[i])
            EXPECT_GE(r.g[i], -tol);
        else if (has_u && r.x[i] == u[i])
            EXPECT_LE(r.g[i], tol);
        else
            EXPECT_LE(std::fabs(r.g[i]), tol);
    }
}

TEST(Optl, BoundedProblemsMeetTheKktConditions)
{
    // Tolerance exponent 12, so that the stopping tests leave a projected
    // gradient well below the KKT tolerance 1e-6.
    // Rosenbrock with the minimiser cut off by bounds of every kind.
    {
        const int n = 6;
        problem p = rosenbrock(n);
        std::vector<int32_t> kind = {2, 1, 3, 0, 2, 2};
        vec l = {-2, 1.2, 0, 0, -2, 0.2}, u = {0.8, 0, 0.7, 0, 2, 0.5};
        run_result r = minimise(p, vec(n, 0.5), 12, kind, l, u);
        EXPECT_TRUE(r.converged) << r.task;
        expect_kkt(r, kind, l, u, 1e-6);
        int at_bound = 0;
        for (int i = 0; i < n; ++i)
            at_bound += r.x[i] == l[i] || r.x[i] == u[i];
        EXPECT_GE(at_bound, 2);
    }
    // A convex quadratic in 40 variables with mixed bounds, started outside
    // them; a fixed variable (equal bounds) never moves.
    {
        const int n = 40;
        problem p;
        p.fg = [n](const double* x, double* g) {
            double f = 0;
            for (int i = 0; i < n; ++i) {
                double c = std::sin(1.0 + i), a = 1.0 + (i % 7);
                double xn = i + 1 < n ? x[i + 1] : 0.0;
                f += 0.5 * a * (x[i] - c) * (x[i] - c) + 0.25 * (x[i] - xn) * (x[i] - xn);
                g[i] = a * (x[i] - c) + 0.5 * (x[i] - xn);
                if (i > 0)
                    g[i] -= 0.5 * (x[i - 1] - x[i]);
            }
            return f;
        };
        std::vector<int32_t> kind(n);
        vec l(n), u(n), start(n, 3.0);
        for (int i = 0; i < n; ++i) {
            kind[i] = i % 4;
            l[i] = -0.3 + 0.01 * i;
            u[i] = 0.2 + 0.005 * i;
        }
        kind[5] = 2;
        l[5] = u[5] = 0.25;
        start[5] = 0.25;
        bool fixed_moved = false;
        run_result r = minimise(p, start, 12, kind, l, u, [&](const optl_object* opt) {
            fixed_moved |= opt->x[5] != 0.25;
        });
        EXPECT_TRUE(r.converged) << r.task;
        EXPECT_FALSE(fixed_moved);
        // The start point was projected before the first evaluation.
        for (int i = 0; i < n; ++i)
            if (kind[i] >= 2)
                EXPECT_LE(p.points[0][i], u[i]);
        expect_kkt(r, kind, l, u, 1e-6);
    }
}

TEST(Optl, EachConvergenceTestFires)
{
    // "CONVERGE      3": the start point already meets the gradient test;
    // the first optl_next evaluates nothing.
    {
        problem p;
        p.fg = [](const double* x, double* g) {
            g[0] = 2 * x[0];
            return x[0] * x[0];
        };
        run_result r = minimise(p, {1e-8}, 6);
        EXPECT_EQ(r.task, "CONVERGE      3");
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(p.points.size(), 1u);
    }
    // "CONVERGE      4": the gradient test at a new iterate; the point is
    // evaluated once and the stopping call evaluates nothing further.
    {
        problem p;
        p.fg = [](const double* x, double* g) {
            g[0] = 2 * (x[0] - 1);
            g[1] = 8 * (x[1] + 2);
            return (x[0] - 1) * (x[0] - 1) + 4 * (x[1] + 2) * (x[1] + 2);
        };
        vec last;
        size_t evaluations_at_last = 0;
        run_result r = minimise(p, {0.0, 0.0}, 6, {}, {}, {}, [&](const optl_object* opt) {
            last.assign(opt->x, opt->x + 2);
            evaluations_at_last = p.points.size();
        });
        EXPECT_EQ(r.task, "CONVERGE      4");
        EXPECT_EQ(r.x, last);
        EXPECT_EQ(p.points.size(), evaluations_at_last);
    }
    // "CONVERGE      5": f near -100 with the default factor 10^8 stops
    // once an iteration gains less than about 1.1e-8 relative to |f|.
    {
        problem p;
        p.fg = [](const double* x, double* g) {
            g[0] = 4 * x[0] * x[0] * x[0];
            return -100.0 + x[0] * x[0] * x[0] * x[0];
        };
        run_result r = minimise(p, {1.3}, 6);
        EXPECT_EQ(r.task, "CONVERGE      5");
        EXPECT_GT(std::fabs(r.g[0]), 1e-6);
        EXPECT_TRUE(r.converged);
    }
}

// The energy test ends a run only with the largest gradient component at
// most the square root of the gradient test's tolerance (1e-3 at exponent
// 6). Near f = -1e8 its limit is some 1.1 in f: a shallow well meets it on
// the first iteration far from the minimum and must go on to the minimum;
// where f's rounding hides every decrease, steepest descent finds none and
// the run fails at the last accepted iterate.
TEST(Optl, EnergyTestEndsARunOnlyNearTheMinimum)
{
    auto shallow = [](const double* x, double* g) {
        g[0] = 2e-3 * x[0];
        g[1] = 2 * x[1];
        return -1e8 + 1e-3 * x[0] * x[0] + x[1] * x[1];
    };
    // f is flat to its last bit about x = 0 while g says downhill.
    auto rounded = [](const double* x, double* g) {
        g[0] = 1e-2;
        return -1e8 + 1e-9 * x[0] * x[0];
    };
    struct {
        const char* name;
        std::function<double(const double*, double*)> fg;
        vec start;
        bool converged;
    } cases[] = {
        {"shallow well", shallow, {30, 0}, true},
        {"rounding hides the decrease", rounded, {0.5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        problem p;
        p.fg = c.fg;
        vec last;
        run_result r = minimise(p, c.start, 6, {}, {}, {}, [&](const optl_object* opt) {
            last.assign(opt->x, opt->x + opt->n);
        });
        EXPECT_EQ(r.converged, c.converged) << r.task;
        EXPECT_EQ(r.stop.energy_test_gradient, 1e-3);
        if (c.converged) {
            EXPECT_LE(largest_abs(r.g), 1e-3) << r.task;
            EXPECT_LT(std::fabs(r.x[0]), 1.0);
        } else {
            EXPECT_EQ(r.task, "stalled descent");
            EXPECT_EQ(r.stop.reason, optl_stop::stalled_descent);
            EXPECT_GT(largest_abs(r.g), 1e-3);
            // It stops at the last accepted iterate, with its gradient.
            ASSERT_FALSE(last.empty());
            EXPECT_EQ(r.x, last);
            vec g(1);
            EXPECT_EQ(r.f, c.fg(last.data(), g.data()));
            EXPECT_EQ(r.g, g);
            EXPECT_LE(r.stop.reduction, r.stop.reduction_limit);
        }
    }
}

// Far from the minimum, the energy test met drops the stored pairs at the
// first iteration and at any iteration other than the steepest-descent one
// right after a drop: the next step then runs along -g from the iterate,
// a unit step. A scripted objective in one variable, near f = -1e8 (the
// energy test's limit 1.1 there), gives each evaluation its value and
// gradient in turn, so that every line search ends on its first trial:
// the gradient halves (the curvature test), and f falls by 0.5, within the
// limit, or by 10, above it. The pairs are dropped after iterations 1 and
// 3 (within the limit, with 0.5 to 0.06 left, above the energy test's
// gradient of 1e-3); iterations 2 and 4, the steepest-descent ones, lower
// it by more than the limit; iteration 5's gradient, 1e-7, ends the run.
TEST(Optl, EnergyTestFarFromTheMinimumDropsThePairs)
{
    const double drop[] = {0.0, 0.5, 10.0, 0.5, 10.0, 10.0};
    const double slope[] = {1.0, 0.5, 0.25, 0.125, 0.0625, 1e-7};
    problem p;
    double f = -1e8;
    p.fg = [&](const double*, double* g) {
        const size_t k = p.points.size() - 1;  // this evaluation, from 0
        if (k >= std::size(drop)) {
            ADD_FAILURE() << "evaluation " << k << " beyond the script";
            g[0] = slope[std::size(slope) - 1];
            return f;
        }
        f -= drop[k];
        g[0] = slope[k];
        return f;
    };
    run_result r = minimise(p, {0.0}, 6);
    EXPECT_EQ(r.task, "CONVERGE      4");
    EXPECT_EQ(r.iterations, 5);
    ASSERT_EQ(p.points.size(), std::size(drop));
    // The first step is along -g, of unit length; after each drop the next
    // one is -g itself; after iteration 2 the step of its pair, s g / y.
    EXPECT_EQ(p.points[1][0], -1.0);
    EXPECT_EQ(p.points[2][0], p.points[1][0] - slope[1]) << "no drop after iteration 1";
    EXPECT_EQ(p.points[3][0], p.points[2][0] - slope[2] * (slope[1] / (slope[1] - slope[2])));
    EXPECT_EQ(p.points[4][0], p.points[3][0] - slope[3]) << "no drop after iteration 3";
}

TEST(Optl, UpdateWithoutCurvatureIsSkipped)
{
    // f = -x: the line search runs out to its largest step (a warning that
    // is accepted), and y = 0 gives s'y = 0, so no pair is stored.
    problem p;
    p.fg = [](const double* x, double* g) {
        g[0] = -1.0;
        return -x[0];
    };
    p.n = 1;
    optl_object* opt = optl_new(1, call_problem, 6);
    optl_set_user_data(opt, &p);
    double x0 = 0.0;
    ASSERT_FALSE(optl_start(opt, &x0, 1));
    ASSERT_FALSE(optl_next(opt));
    EXPECT_GT(opt->x[0], 1e9);
    optl_next(opt);
    EXPECT_EQ(opt->saved_ints[optl_si_skipped], 1);
    EXPECT_EQ(opt->saved_ints[optl_si_npairs], 0);
    EXPECT_EQ(opt->saved_reals[optl_sr_theta], 1.0);
    optl_free(opt);
}

TEST(Optl, AbnormalLineSearchStopsAtTheLastAcceptedIterate)
{
    // The gradient claims descent along +x while f rises: no step can be
    // accepted, and with no pairs stored the run stops.
    problem p;
    p.fg = [](const double* x, double* g) {
        g[0] = -1.0;
        return x[0];
    };
    run_result r = minimise(p, {0.5}, 6);
    EXPECT_EQ(r.task, "abnormal line search");
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.x[0], 0.5);
    EXPECT_EQ(r.f, 0.5);
    EXPECT_EQ(r.g[0], -1.0);
    // The start evaluation and 20 trial points (the 21st is never asked).
    EXPECT_EQ(p.points.size(), 21u);
}

TEST(Optl, FailedEvaluationKeepsTheLastAcceptedIterate)
{
    // NaN at the 6th evaluation (a line-search trial point): optl stops,
    // not converged, and x, f, g are those of the last accepted iterate.
    problem p = rosenbrock(2);
    auto inner = p.fg;
    int calls = 0;
    p.fg = [&](const double* x, double* g) {
        double f = inner(x, g);
        if (++calls == 6) {
            g[0] = g[1] = 12345.0;
            return std::numeric_limits<double>::quiet_NaN();
        }
        return f;
    };
    vec last_x, last_g;
    double last_f = 0;
    run_result r = minimise(p, {-1.2, 1.0}, 6, {}, {}, {}, [&](const optl_object* opt) {
        last_x.assign(opt->x, opt->x + 2);
        last_g.assign(opt->g, opt->g + 2);
        last_f = opt->f;
    });
    ASSERT_EQ(calls, 6);
    ASSERT_FALSE(last_x.empty());
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.x, last_x);
    EXPECT_EQ(r.g, last_g);
    EXPECT_EQ(r.f, last_f);
    EXPECT_NE(r.x, p.points.back());

    // NaN at the start point: stopped at once, and later calls stay stopped
    // without evaluating.
    problem q;
    q.fg = [](const double*, double*) { return std::numeric_limits<double>::quiet_NaN(); };
    q.n = 1;
    optl_object* opt = optl_new(1, call_problem, 6);
    optl_set_user_data(opt, &q);
    double x0 = 1.0;
    EXPECT_TRUE(optl_start(opt, &x0, 1));
    EXPECT_TRUE(optl_next(opt));
    EXPECT_EQ(q.points.size(), 1u);
    EXPECT_FALSE(optl_converged(opt));
    EXPECT_TRUE(std::isnan(optl_f(opt)));
    optl_free(opt);
}

TEST(Optl, InputErrorsAndRestart)
{
    problem p;
    p.fg = [](const double* x, double* g) {
        g[0] = 2 * x[0];
        g[1] = 2 * x[1];
        return x[0] * x[0] + x[1] * x[1];
    };
    p.n = 2;
    struct {
        std::vector<int32_t> kind;
        vec l, u;
        const char* expect;
    } cases[] = {
        {{0, 5}, {0, 0}, {0, 0}, "error: 6"},
        {{2, 0}, {1, 0}, {-1, 0}, "error: 7"},
        {{4, 2}, {0, 1}, {0, -1}, "error: 7"},  // the later finding wins
    };
    for (const auto& c : cases) {
        optl_object* opt = optl_new(2, call_problem, 6);
        optl_set_user_data(opt, &p);
        optl_set_bounds(opt, 2, c.kind.data(), c.l.data(), c.u.data());
        vec x0 = {1, 1};
        EXPECT_TRUE(optl_start(opt, x0.data(), 2));
        EXPECT_EQ(task_text(opt), c.expect);
        EXPECT_FALSE(optl_converged(opt));
        optl_free(opt);
    }
    EXPECT_TRUE(p.points.empty());

    // A second optl_start begins afresh and repeats the first run exactly.
    optl_object* opt = optl_new(2, call_problem, 6);
    optl_set_user_data(opt, &p);
    vec x0 = {1.0, -2.0};
    std::vector<vec> runs[2];
    for (auto& run : runs) {
        p.points.clear();
        bool stopped = optl_start(opt, x0.data(), 2);
        while (!stopped)
            stopped = optl_next(opt);
        run = p.points;
    }
    EXPECT_EQ(runs[0], runs[1]);
    // A buffer longer than n: n values copied, the rest untouched.
    vec out = {7, 7, 7};
    optl_get_x(opt, out.data(), 3);
    EXPECT_EQ(out[2], 7.0);
    optl_free(opt);
    optl_free(nullptr);
}

TEST(Optl, TolerancesFromTheExponent)
{
    struct {
        int tol;
        double factor, gradient;
    } cases[] = {{6, 1e8, 1e-6}, {0, 1e14, 1.0}, {13, 10.0, 1e-13}, {16, 10.0, 1e-16}};
    for (const auto& c : cases) {
        optl_object* opt = optl_new(3, call_problem, c.tol);
        EXPECT_DOUBLE_EQ(opt->reduction_factor, c.factor);
        EXPECT_DOUBLE_EQ(opt->gradient_tolerance, c.gradient);
        EXPECT_EQ(opt->history_size, 8);
        EXPECT_TRUE(std::isnan(opt->f));
        optl_free(opt);
    }
}

TEST(Optl, StopReasonReadsTheTaskAndTheSavedState)
{
    // The relative tolerance of the energy test at exponent 6: 10^8 times
    // the machine epsilon of the core, 2^-53.
    const double tol6 = 1e8 * std::ldexp(1.0, -53);
    auto square = [](const double* x, double* g) {
        g[0] = 2 * x[0];
        return x[0] * x[0];
    };
    auto quadratic = [](const double* x, double* g) {
        g[0] = 2 * (x[0] - 1);
        g[1] = 8 * (x[1] + 2);
        return (x[0] - 1) * (x[0] - 1) + 4 * (x[1] + 2) * (x[1] + 2);
    };
    auto quartic = [](const double* x, double* g) {
        g[0] = 4 * x[0] * x[0] * x[0];
        return -100.0 + x[0] * x[0] * x[0] * x[0];
    };
    auto uphill = [](const double* x, double* g) {
        g[0] = -1.0;
        return x[0];
    };
    // f is flat to its last bit about x = 0 while g says downhill.
    auto rounded = [](const double* x, double* g) {
        g[0] = 1e-2;
        return -1e8 + 1e-9 * x[0] * x[0];
    };
    auto nan_at_start = [](const double*, double* g) {
        g[0] = 5.0;
        return std::numeric_limits<double>::quiet_NaN();
    };
    int calls = 0;
    auto nan_at_third = [&](const double* x, double* g) {
        const double f = quadratic(x, g);
        return ++calls == 3 ? std::numeric_limits<double>::quiet_NaN() : f;
    };
    struct {
        const char* name;
        std::function<double(const double*, double*)> fg;
        vec start;
        optl_stop reason;
        bool at_start;
        bool has_reduction;
    } cases[] = {
        {"gradient test at the start", square, {1e-8}, optl_stop::gradient_test, true, false},
        {"gradient test", quadratic, {0, 0}, optl_stop::gradient_test, false, true},
        {"energy test", quartic, {1.3}, optl_stop::energy_test, false, true},
        {"line search", uphill, {0.5}, optl_stop::line_search, false, false},
        {"stalled descent", rounded, {0.5}, optl_stop::stalled_descent, false, true},
        {"failed start", nan_at_start, {1.0}, optl_stop::evaluation, true, false},
        {"failed trial point", nan_at_third, {0, 0}, optl_stop::evaluation, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        problem p;
        p.fg = c.fg;
        std::vector<double> values;  // f at the start and at every accepted iterate
        run_result r = minimise(p, c.start, 6, {}, {}, {}, [&](const optl_object* opt) {
            values.push_back(opt->f);
        });
        if (!p.points.empty() && !std::isnan(r.f))
            values.insert(values.begin(), p.fg(p.points[0].data(), vec(p.n).data()));
        const optl_stop_report& s = r.stop;
        EXPECT_EQ(s.reason, c.reason) << r.task;
        EXPECT_EQ(s.at_start, c.at_start);
        EXPECT_EQ(s.iterations, c.reason == optl_stop::line_search ? 1 : r.iterations);
        EXPECT_EQ(s.gradient_tolerance, 1e-6);
        if (c.reason == optl_stop::evaluation && c.at_start) {
            EXPECT_TRUE(std::isnan(s.gradient_norm));
        } else {
            EXPECT_EQ(s.relative_tolerance, tol6);
            EXPECT_EQ(s.gradient_norm, largest_abs(r.g));
        }
        if (c.has_reduction) {
            ASSERT_GE(values.size(), 2u);
            const double f_old = values[values.size() - 2], f = values.back();
            EXPECT_EQ(f, r.f);
            EXPECT_EQ(s.reduction, f_old - f);
            EXPECT_EQ(s.reduction_limit,
                      tol6 * std::max({std::fabs(f_old), std::fabs(f), 1.0}));
        } else {
            EXPECT_TRUE(std::isnan(s.reduction));
            EXPECT_TRUE(std::isnan(s.reduction_limit));
        }
        // The energy along the last line search, for the two endings where
        // it found no decrease that counts: the flat f changes by nothing
        // where its slope says it falls; f = x, which rises where its
        // slope says it falls, rises over the 20 backtracks' last step,
        // which has shrunk to where f's rounding is all it shows.
        const bool searched =
            c.reason == optl_stop::stalled_descent || c.reason == optl_stop::line_search;
        EXPECT_EQ(std::isnan(s.search_energy_change), !searched);
        EXPECT_EQ(std::isnan(s.search_slope_change), !searched);
        if (c.reason == optl_stop::stalled_descent) {
            EXPECT_EQ(s.search_energy_change, 0.0);
            EXPECT_GT(s.search_slope_change, 0.0);
            // It ended short of its tests, on one of its warnings.
            EXPECT_TRUE(s.search_warning == 2 || s.search_warning == 3 || s.search_warning == 5)
                << s.search_warning;
        } else {
            EXPECT_EQ(s.search_warning, 0);
        }
        if (c.reason == optl_stop::line_search) {
            EXPECT_GT(s.search_energy_change, 0.0);
            EXPECT_GT(s.search_slope_change, 0.0);
        }
    }
    // The energy test's case: the decrease is within the limit, near
    // 1.1e-8 times |f| = 100, and the gradient is above its test.
    problem p;
    p.fg = quartic;
    run_result r = minimise(p, {1.3}, 6);
    EXPECT_LE(r.stop.reduction, r.stop.reduction_limit);
    EXPECT_NEAR(r.stop.reduction_limit, 100 * tol6, 1e-12);
    EXPECT_GT(r.stop.gradient_norm, 1e-6);

    // Running: before the first iteration, then after one.
    problem q;
    q.fg = quadratic;
    q.n = 2;
    optl_object* opt = optl_new(2, call_problem, 6);
    optl_set_user_data(opt, &q);
    vec x0 = {0, 0};
    ASSERT_FALSE(optl_start(opt, x0.data(), 2));
    optl_stop_report s = optl_stop_reason(opt);
    EXPECT_EQ(s.reason, optl_stop::running);
    EXPECT_TRUE(s.at_start);
    EXPECT_EQ(s.gradient_norm, 16.0);
    EXPECT_TRUE(std::isnan(s.reduction));
    const double f0 = opt->f;
    ASSERT_FALSE(optl_next(opt));
    s = optl_stop_reason(opt);
    EXPECT_EQ(s.reason, optl_stop::running);
    EXPECT_FALSE(s.at_start);
    EXPECT_EQ(s.iterations, 1);
    EXPECT_EQ(s.reduction, f0 - opt->f);
    EXPECT_GT(s.reduction, s.reduction_limit);
    optl_free(opt);

    // An input error: nothing evaluated, no figures.
    opt = optl_new(2, call_problem, 6);
    optl_set_user_data(opt, &q);
    const int32_t kind[2] = {0, 5};
    const double bound[2] = {0, 0};
    optl_set_bounds(opt, 2, kind, bound, bound);
    EXPECT_TRUE(optl_start(opt, x0.data(), 2));
    s = optl_stop_reason(opt);
    EXPECT_EQ(s.reason, optl_stop::input_error);
    EXPECT_TRUE(std::isnan(s.gradient_norm));
    optl_free(opt);
}

using OptlDeath = ::testing::Test;

TEST(OptlDeath, MisuseEndsTheRun)
{
    double buf[4] = {};
    int32_t kind[4] = {};
    EXPECT_EXIT(
        {
            optl_object* opt = optl_new(3, call_problem, 6);
            optl_set_bounds(opt, 4, kind, buf, buf);
        },
        ::testing::ExitedWithCode(1), "optl: unexpected size");
    EXPECT_EXIT(
        {
            optl_object* opt = optl_new(3, call_problem, 6);
            optl_start(opt, buf, 4);
        },
        ::testing::ExitedWithCode(1), "optl: unexpected size");
    EXPECT_EXIT(
        {
            optl_object* opt = optl_new(3, nullptr, 6);
            optl_start(opt, buf, 3);
        },
        ::testing::ExitedWithCode(1), "optl: func not set");
    EXPECT_EXIT(
        {
            optl_object* opt = optl_new(3, call_problem, 6);
            optl_get_g(opt, buf, 2);
        },
        ::testing::ExitedWithCode(1), "optl: unexpected size");
    EXPECT_EXIT(optl_new(uint64_t(1) << 31, call_problem, 6), ::testing::ExitedWithCode(1),
                "optl: unexpected size");
}

}  // namespace
