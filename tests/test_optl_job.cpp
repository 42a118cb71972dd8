// The optl job against a model energy function: what each step record
// receives, the verdict, and failed energy evaluations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dft/grid_error.h"
#include "geometry/optl_job.h"
#include "settings/basis_names.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "support/korvel_json.h"
#include "support/molecule_text.h"

namespace {

using vec = std::vector<double>;

// A model energy: offset plus the sum over coordinates of (x - c)^2 +
// (x - c)^4 with the minimum at c_k = 0.1 k; the calculation "does not
// converge" at call fail_at (counting from 1), and never when fail_at is 0.
// A gradient bias adds a constant to every gradient component, as a
// gradient that disagrees with its energy does. A jitter adds to the
// energy alone a term of up to that size that changes at every change of
// the coordinates' bits, as an energy's rounding does.
struct model {
    int calls = 0;
    int fail_at = 0;
    double offset = 0;
    double gradient_bias = 0;
    double jitter = 0;
};

// A number in [0, 1) drawn from the bits of the n coordinates.
double bits_noise(int n, const double* x)
{
    std::uint64_t h = 0x9E3779B97F4A7C15u;
    for (int k = 0; k < n; ++k) {
        std::uint64_t b;
        std::memcpy(&b, &x[k], sizeof b);
        h = (h ^ b) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    return double(h >> 11) * 0x1.0p-53;
}

bool model_energy(int natoms, const double* x, step_record* record, double* grad, double* hess,
                  void* context, json_writer* json)
{
    auto* m = static_cast<model*>(context);
    EXPECT_EQ(hess, nullptr);
    EXPECT_EQ(json, nullptr);
    ++m->calls;
    double e = 0;
    for (int k = 0; k < 3 * natoms; ++k) {
        double d = x[k] - 0.1 * k;
        e += d * d + d * d * d * d;
        grad[k] = 2 * d + 4 * d * d * d + m->gradient_bias;
    }
    record->etot = m->offset + e + m->jitter * bits_noise(3 * natoms, x);
    return m->calls != m->fail_at;
}

// A job run the way the job runner drives it: step 0, then steps until
// done or max_steps, each new record a copy of the previous one.
struct job_run {
    std::vector<step_record> records;
    std::vector<vec> pos, grad;
    std::string verdict;  // the verdict's line
    std::string reason;   // the line after it, which says why the run stopped
};

job_run run(model& m, int natoms, vec start, int max_steps, int method = METHOD_HF)
{
    molecule mol{};
    mol.natm = natoms;
    options opt{};
    opt.method = method;
    opt.opt_tol = 6;
    opt.max_steps = max_steps;
    opt.scf_maxit = 50;
    const size_t n = 3 * size_t(natoms);
    job_run r;
    r.pos.assign(max_steps + 1, vec(n));
    r.grad.assign(max_steps + 1, vec(n, 0.0));
    r.records.resize(max_steps + 1);
    r.pos[0] = start;
    step_record& s0 = r.records[0];
    s0.etot = std::numeric_limits<double>::quiet_NaN();
    s0.pos = r.pos[0].data();
    s0.grad = r.grad[0].data();
    void* state = job_optl_init(&mol, &opt, model_energy, &m, &s0, nullptr);
    int index = 0;
    while (index < max_steps) {
        ++index;
        r.pos[index] = r.pos[index - 1];
        r.grad[index] = r.grad[index - 1];
        step_record& s = r.records[index];
        s.etot = std::numeric_limits<double>::quiet_NaN();
        s.step = index;
        s.converged = false;
        s.pos = r.pos[index].data();
        s.grad = r.grad[index].data();
        if (job_optl_step(&mol, &opt, model_energy, &m, &s, nullptr, state))
            break;
    }
    r.records.resize(index + 1);
    testing::internal::CaptureStdout();
    job_optl_finish(state);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t end = out.find('\n');
    r.verdict = out.substr(0, end + 1);
    r.reason = end == std::string::npos ? "" : out.substr(end + 1);
    return r;
}

TEST(OptlJob, ConvergesAndTheLastTwoRecordsRepeat)
{
    model m;
    job_run r = run(m, 2, vec{1, -1, 0.5, 2, 0, -0.3}, 200);
    EXPECT_EQ(r.verdict, "OPTIMIZATION CONVERGED\n");
    const size_t last = r.records.size() - 1;
    ASSERT_GE(last, 2u);
    EXPECT_EQ(r.pos[last], r.pos[last - 1]);
    EXPECT_EQ(r.records[last].etot, r.records[last - 1].etot);
    for (size_t i = 0; i <= last; ++i)
        EXPECT_TRUE(r.records[i].converged);
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(r.pos[last][k], 0.1 * k, 1e-6);
        EXPECT_LE(std::fabs(r.grad[last][k]), 1e-6);
    }
    // Step 0 holds the start geometry with its energy and gradient.
    EXPECT_EQ(r.pos[0], (vec{1, -1, 0.5, 2, 0, -0.3}));
    EXPECT_DOUBLE_EQ(r.grad[0][0], 2.0 + 4.0);
}

TEST(OptlJob, StepLimitAndStartAtTheMinimum)
{
    // The record the run ends with says not converged, like the verdict;
    // the records before it carry the converged energy evaluations.
    for (int limit : {0, 1, 3}) {
        model m;
        job_run r = run(m, 2, vec{1, -1, 0.5, 2, 0, -0.3}, limit);
        EXPECT_EQ(r.verdict, "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n") << limit;
        ASSERT_EQ(r.records.size(), size_t(limit) + 1) << limit;
        for (int i = 0; i < limit; ++i)
            EXPECT_TRUE(r.records[i].converged) << limit << " " << i;
        EXPECT_FALSE(r.records[limit].converged) << limit;
        EXPECT_FALSE(std::isnan(r.records[limit].etot)) << limit;
    }

    model at_min;
    job_run r = run(at_min, 1, vec{0.0, 0.1, 0.2}, 10);
    EXPECT_EQ(r.verdict, "OPTIMIZATION CONVERGED\n");
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.pos[1], r.pos[0]);
    EXPECT_EQ(r.records[1].etot, r.records[0].etot);
    EXPECT_TRUE(r.records[1].converged);
    EXPECT_EQ(at_min.calls, 1);
}

TEST(OptlJob, FailedEvaluationIsAFailureAndKeepsTheLastAcceptedIterate)
{
    // The 5th evaluation (a line-search trial point) does not converge.
    model m;
    m.fail_at = 5;
    job_run r = run(m, 2, vec{1, -1, 0.5, 2, 0, -0.3}, 200);
    EXPECT_EQ(r.verdict, "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n");
    EXPECT_EQ(m.calls, 5);
    const size_t last = r.records.size() - 1;
    ASSERT_GE(last, 2u);
    EXPECT_EQ(r.pos[last], r.pos[last - 1]);
    EXPECT_EQ(r.grad[last], r.grad[last - 1]);
    EXPECT_EQ(r.records[last].etot, r.records[last - 1].etot);
    EXPECT_FALSE(std::isnan(r.records[last].etot));
    EXPECT_FALSE(r.records[last].converged);

    // At the start point: step 0 has no energy, the first step ends the
    // job without touching its record.
    model first;
    first.fail_at = 1;
    r = run(first, 1, vec{1, 1, 1}, 10);
    EXPECT_EQ(r.verdict, "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n");
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_TRUE(std::isnan(r.records[0].etot));
    EXPECT_FALSE(r.records[0].converged);
    EXPECT_TRUE(std::isnan(r.records[1].etot));
    EXPECT_EQ(first.calls, 1);
}

std::string sci(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1e", value);
    return buf;
}

// The energy test's limit on one iteration's decrease at -T 6: 10^8 times
// the machine epsilon (2^-53) times the larger |E|, at least 1 Eh.
double energy_limit(double e_old, double e)
{
    return 1e8 * std::ldexp(1.0, -53) * std::max({std::fabs(e_old), std::fabs(e), 1.0});
}

// What the energy test's line advises at -T 6 for a last decrease against
// its limit with a largest gradient component left: the lowest -T that
// goes on, whose limit, 10^(6-T) times that at -T 6 down to -T 13, is below
// the decrease, or whose energy test ends a run only with less gradient
// left than that (at most 10^(-T/2)); or that none does (-T 16 at most).
std::string energy_test_advice(double decrease, double limit, double gradient)
{
    for (int t = 7; t <= 16; ++t) {
        const double at = limit * std::pow(10.0, 6 - std::min(t, 13));
        const double bound = std::pow(10.0, -0.5 * t);
        std::string why;
        if (at < decrease)
            why = "whose limit (" + sci(at) + " Eh) is below that decrease";
        if (gradient > bound)
            why += (why.empty() ? "" : " and ") +
                   ("whose energy test ends a run only with at most " + sci(bound) +
                    " Eh/bohr left");
        if (!why.empty())
            return ": -T " + std::to_string(t) + ", " + why + ", goes on\n";
    }
    return ": no -T goes on from here (the energy test's limit is at its tightest from -T 13 "
           "on, " +
           sci(limit * 1e-7) + " Eh, and -T 16's ends a run with up to 1.0e-08 Eh/bohr left)\n";
}

// The tightest -T below T whose tests an iterate meets, with a largest
// gradient component g left after an iteration that lowered the energy
// (of magnitude e) by decrease: its gradient test, g at most 10^-T, or its
// energy test, the decrease at most 10^(14-T) machine epsilons times |E|
// (10 of them from -T 13 on) with g at most 10^(-T/2).
int tightest_met_tol(double decrease, double e, double g, int T)
{
    int t = T - 1;
    while (t > 0 &&
           !(g <= std::pow(10.0, -t) ||
             (decrease <= std::pow(10.0, 14 - std::min(t, 13)) * std::ldexp(1.0, -53) *
                              std::max(std::fabs(e), 1.0) &&
              g <= std::pow(10.0, -0.5 * t))))
        --t;
    return t;
}

TEST(OptlJob, ClosingLineSaysWhyTheRunStopped)
{
    const vec start = {1, -1, 0.5, 2, 0, -0.3};
    // Beyond 2000 atoms -j opt runs optl, so the line does not offer it;
    // an energy of -1e5 Eh makes the energy test end this run.
    const int32_t many = opt_largest_molecule + 1;
    vec displaced(3 * size_t(many));
    for (size_t k = 0; k < displaced.size(); ++k)
        displaced[k] = 0.1 * double(k) + std::sin(double(k));
    // How the line of a stalled descent begins.
    const char* stalled_line =
        "optl: stopped by a stalled descent: the energy test's limit was met far from the "
        "minimum, where optl drops the stored correction pairs and goes on along steepest "
        "descent, and that steepest-descent iteration ";
    enum kind {
        gradient,
        energy,
        stalled,
        stalled_rounding,
        line_search,
        trial_failed,
        start_failed,
        step_limit
    };
    struct {
        const char* name;
        kind reason;
        double offset, bias;
        int fail_at, max_steps;
        int natoms;
        vec start;
        const char* line;  // how the closing line begins
        double jitter = 0;
        // The method the line names: ljtest's gradient is its energy's
        // exact derivative, Hartree-Fock's may be off.
        int method = METHOD_HF;
    } cases[] = {
        {"gradient test", gradient, 0, 0, 0, 200, 2, start,
         "optl: stopped by the gradient test: largest gradient component "},
        {"gradient test at the start", gradient, 0, 0, 0, 10, 1, {0.0, 0.1, 0.2},
         "optl: stopped by the gradient test at the start geometry: largest gradient component "},
        // An energy of some -100 Eh: the energy test's limit, 1.1e-6 Eh,
        // ends the run before the gradient test.
        {"energy test", energy, -100, 0, 0, 200, 2, start,
         "optl: stopped by the energy test: the last iteration lowered the energy by "},
        // At -1e13 Eh the energy rounds to steps of 2e-3 Eh, and the
        // gradient, 0.1 Eh/bohr off, says downhill from the minimum: no
        // iteration lowers the energy, also not along steepest descent.
        {"stalled descent", stalled, -1e13, 0.1, 0, 200, 1, {0.0, 0.1, 0.2},
         stalled_line},
        // An exact gradient, and an energy whose jitter of up to 1e-3 Eh,
        // below the energy test's 1.1e-2 at -1e6 Eh, outweighs what that
        // gradient lowers it by over the steps of a line search: the
        // energy's rounding, where the gradient is exact.
        {"stalled descent, rounding", stalled_rounding, -1e6, 0, 0, 200, 1, {0.01, 0.1, 0.2},
         stalled_line,
         1e-3, METHOD_LJTEST},
        // The same spread under Hartree-Fock, whose gradient may be off:
        // its own reasons.
        {"stalled descent, Hartree-Fock", stalled, -1e6, 0, 0, 200, 1, {0.01, 0.1, 0.2},
         stalled_line,
         1e-3},
        // The gradient says downhill where the energy rises: from the
        // energy's minimum no step along -g lowers it.
        {"line search", line_search, 0, 1e-3, 0, 200, 1, {0.0, 0.1, 0.2},
         "optl: stopped by the line search: no lower energy along the steepest-descent "
         "direction"},
        {"failed trial point", trial_failed, 0, 0, 5, 200, 2, start,
         "optl: stopped because the energy at a trial point of the line search did not "
         "converge"},
        {"failed start", start_failed, 0, 0, 1, 10, 1, {1, 1, 1},
         "optl: stopped because the energy at the start geometry did not converge"},
        {"energy test beyond opt's size", energy, -1e5, 0, 0, 200, many, displaced,
         "optl: stopped by the energy test: the last iteration lowered the energy by "},
        {"step limit", step_limit, -100, 0, 0, 3, 2, start,
         "optl: stopped at the step limit, -I 3: the last iteration lowered the energy by "},
        {"step limit 0", step_limit, 0, 0, 0, 0, 2, start,
         "optl: stopped at the step limit, -I 0, before the first iteration: largest gradient "
         "component "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model m;
        m.offset = c.offset;
        m.gradient_bias = c.bias;
        m.jitter = c.jitter;
        m.fail_at = c.fail_at;
        job_run r = run(m, c.natoms, c.start, c.max_steps, c.method);
        const bool converged = c.reason == gradient || c.reason == energy;
        EXPECT_EQ(r.verdict, converged ? "OPTIMIZATION CONVERGED\n"
                                       : "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n");
        ASSERT_EQ(r.reason.rfind(c.line, 0), 0u) << r.reason;
        ASSERT_EQ(r.reason.back(), '\n');
        EXPECT_EQ(r.reason.find('\n'), r.reason.size() - 1) << "one line";

        const size_t last = r.records.size() - 1;
        const std::string g = sci(largest_abs(r.grad[last]));
        const std::string gradient_figure = "largest gradient component " + g + " Eh/bohr";
        if (c.reason != start_failed)
            EXPECT_NE(r.reason.find(gradient_figure), std::string::npos) << r.reason;
        switch (c.reason) {
        case gradient:
            EXPECT_LE(largest_abs(r.grad[last]), 1e-6);
            EXPECT_NE(r.reason.find(g + " Eh/bohr, at most 1.0e-06 (-T 6)\n"), std::string::npos)
                << r.reason;
            break;
        case energy: {
            // The last record repeats the last iterate; the one before it
            // is where that iteration's line search began.
            ASSERT_GE(last, 2u);
            const double e_old = r.records[last - 2].etot, e = r.records[last - 1].etot;
            const double limit = energy_limit(e_old, e);
            EXPECT_LE(e_old - e, limit);
            // The energy test ends a run only within opt's own gradient, so
            // -j opt is not offered.
            EXPECT_LE(largest_abs(r.grad[last]), 1e-3);
            EXPECT_NE(r.reason.find("lowered the energy by " + sci(e_old - e) +
                                    " Eh, at most the energy test's limit of " + sci(limit) +
                                    " Eh (1.1e-08 times |E|, -T 6); " + gradient_figure +
                                    ", above the gradient test's 1.0e-06" +
                                    energy_test_advice(e_old - e, limit,
                                                       largest_abs(r.grad[last]))),
                      std::string::npos)
                << r.reason;
            EXPECT_EQ(r.reason.find("-j opt"), std::string::npos) << r.reason;
            break;
        }
        case stalled:
        case stalled_rounding: {
            EXPECT_GT(largest_abs(r.grad[last]), 1e-3);
            // The line tells the steepest-descent iteration's change of
            // the energy as it was: the last record repeats that
            // iteration's iterate, the one before it is that iterate, and
            // the one before that where its line search began.
            ASSERT_GE(last, 2u);
            EXPECT_EQ(r.pos[last], r.pos[last - 1]);
            const double drop = r.records[last - 2].etot - r.records[last - 1].etot;
            const std::string change =
                drop > 0   ? "lowered the energy by " + sci(drop) + " Eh, at most"
                : drop < 0 ? "raised the energy by " + sci(-drop) + " Eh, within"
                           : std::string("left the energy as it was, within");
            EXPECT_EQ(r.reason.rfind(std::string(c.line) + change, 0), 0u) << r.reason;
            EXPECT_EQ(r.reason.find("no lower energy"), std::string::npos) << r.reason;
            EXPECT_NE(r.reason.find(gradient_figure +
                                    ", above the 1.0e-03 (the square root of the gradient "
                                    "test's 1.0e-06) up to which the energy test ends a run; "),
                      std::string::npos)
                << r.reason;
            const size_t help = r.reason.find("that happens where the energy and its analytic "
                                              "gradient disagree");
            const size_t rounding = r.reason.find(" Eh, so its rounding hides the decrease: -T 6 "
                                                  "is beyond what this energy can show and what "
                                                  "can be reached");
            if (c.reason == stalled) {
                EXPECT_NE(help, std::string::npos) << r.reason;
                EXPECT_EQ(rounding, std::string::npos) << r.reason;
            } else {
                EXPECT_EQ(help, std::string::npos) << r.reason;
                EXPECT_NE(rounding, std::string::npos) << r.reason;
                const int met = tightest_met_tol(drop, r.records[last].etot,
                                                 largest_abs(r.grad[last]), 6);
                EXPECT_NE(r.reason.find("can be reached (this geometry meets the tests of -T " +
                                        std::to_string(met) + ")\n"),
                          std::string::npos)
                    << r.reason;
            }
            break;
        }
        case line_search:
            EXPECT_NE(r.reason.find(gradient_figure +
                                    ", above the gradient test's 1.0e-06 (-T 6); that happens "
                                    "where the energy and its analytic gradient disagree"),
                      std::string::npos)
                << r.reason;
            break;
        case trial_failed:
            EXPECT_NE(r.reason.find("at the last accepted geometry, " + gradient_figure),
                      std::string::npos)
                << r.reason;
            EXPECT_NE(r.reason.find(": more SCF cycles (-i, 50 now, up to 200)"),
                      std::string::npos)
                << r.reason;
            break;
        case start_failed:
            EXPECT_EQ(r.reason.find("gradient"), std::string::npos) << r.reason;
            EXPECT_NE(r.reason.find(": more SCF cycles (-i, 50 now, up to 200)"),
                      std::string::npos)
                << r.reason;
            break;
        case step_limit:
            if (c.max_steps > 0) {
                const double e_old = r.records[last - 1].etot, e = r.records[last].etot;
                EXPECT_NE(r.reason.find("lowered the energy by " + sci(e_old - e) +
                                        " Eh, above the energy test's limit of " +
                                        sci(energy_limit(e_old, e)) + " Eh"),
                          std::string::npos)
                    << r.reason;
            }
            EXPECT_NE(r.reason.find(gradient_figure + ", above the gradient test's 1.0e-06"),
                      std::string::npos)
                << r.reason;
            EXPECT_NE(r.reason.find(": a larger -I goes on\n"), std::string::npos) << r.reason;
            break;
        }
    }
}

// The program's own runs, Hartree-Fock and ljtest, each reaching one
// reason; the figures of the line are checked against the run's JSON
// records (-JJ, one per step).
TEST(OptlJob, ProgramRunsCloseWithTheirReason)
{
    // ljtest's three-atom cluster at its minimum (from an optl run), in bohr.
    const std::string lj3_minimum = "Ar 0.0220739925 -0.0161960497 -0.0016196050\n"
                                    "Ar 1.1431740775 0.0388075498 0.0038807550\n"
                                    "Ar 0.5347519300 0.9773884998 0.0977388500\n";
    // A 3 x 3 x 3 lattice 5.5 bohr apart, jittered by up to 0.2 bohr.
    std::string lj27_lattice;
    for (int k = 0; k < 27; ++k) {
        char atom[128];
        std::snprintf(atom, sizeof atom, "Ar %.17g %.17g %.17g\n",
                      5.5 * (k / 9) + 0.2 * std::sin(1.7 * k),
                      5.5 * (k / 3 % 3) + 0.2 * std::sin(2.3 * k + 1),
                      5.5 * (k % 3) + 0.2 * std::sin(3.1 * k + 2));
        lj27_lattice += atom;
    }
    // 256 atoms on a 4 x 4 x 4 fcc lattice at ljtest's pair distance,
    // jittered by up to 0.05 bohr: at -T 6 the energy test ends the run
    // with more gradient left than -T 7's energy test ends one with; at
    // -T 11 on a decrease within the rounding of its sums of pair terms;
    // at -T 12 the energy's rounding, some 1e-12 Eh, hides the decreases
    // that steepest descent finds.
    std::string fcc256;
    const double a = std::pow(2.0, 1.0 / 6.0) * std::sqrt(2.0);
    const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
    for (int m = 0; m < 256; ++m) {
        const int cell = m / 4, b = m % 4;
        char atom[128];
        std::snprintf(atom, sizeof atom, "He %.10f %.10f %.10f\n",
                      (cell / 16 + basis[b][0]) * a + 0.05 * std::sin(1.7 * m),
                      (cell / 4 % 4 + basis[b][1]) * a + 0.05 * std::sin(2.3 * m + 1),
                      (cell % 4 + basis[b][2]) * a + 0.05 * std::sin(3.1 * m + 2));
        fcc256 += atom;
    }
    struct {
        const char* options;
        const std::string& atoms;
        int status;
        const char* line;  // how the closing line begins
    } cases[] = {
        // Water in STO-3G: at -T 6 its last iteration's decrease meets the
        // energy test first, at -T 7 the gradient meets its test first.
        {"-T 7", water_bohr, 0, "optl: stopped by the gradient test: "},
        {"-m ljtest", lj3_minimum, 0, "optl: stopped by the gradient test at the start geometry: "},
        {"-T 6", water_bohr, 0, "optl: stopped by the energy test: "},
        {"-I 2", water_bohr, 1, "optl: stopped at the step limit, -I 2: "},
        {"-I 0", water_bohr, 1, "optl: stopped at the step limit, -I 0, before the first "},
        // The SCF's failure message advises nothing, so the line names
        // only the cycles.
        {"-i 3", water_bohr, 1,
         "optl: stopped because the energy at the start geometry did not converge (see the "
         "SCF's message above): more SCF cycles (-i, 3 now, up to 200)"},
        // 27 atoms 5.5 bohr apart fall together; the energy test is met
        // with 5.6e-3 Eh/bohr left, where the run goes on.
        {"-m ljtest -I 3000", lj27_lattice, 0, "optl: stopped by the energy test: "},
        {"-m ljtest -I 3000 -T 6", fcc256, 0, "optl: stopped by the energy test: "},
        {"-m ljtest -I 3000 -T 11", fcc256, 0, "optl: stopped by the energy test: "},
        {"-m ljtest -I 3000 -T 12", fcc256, 1, "optl: stopped by a stalled descent: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const process_result p = run_command(
            korvel_binary() + " -P 1 -Ubohr -j optl -JJ " + c.options, c.atoms);
        EXPECT_EQ(p.status, c.status) << p.err;
        const std::string verdict = c.status == 0 ? "OPTIMIZATION CONVERGED\n"
                                                  : "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n";
        const size_t at = p.out.find(verdict);
        ASSERT_NE(at, std::string::npos) << p.out;
        const size_t begin = at + verdict.size();
        const std::string line = p.out.substr(begin, p.out.find('\n', begin) - begin);
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;

        std::vector<double> etot;
        std::vector<std::vector<double>> grad;
        size_t from = 0;
        for (size_t end; (end = p.err.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string record = p.err.substr(from, end - from);
            if (record.rfind("{", 0) != 0)
                continue;
            etot.push_back(std::strtod(record.c_str() + record.find("\"etot\":") + 7, nullptr));
            grad.push_back(json_numbers(record, "grad"));
        }
        ASSERT_FALSE(etot.empty()) << p.err;
        const size_t last = etot.size() - 1;
        if (c.status == 0)
            EXPECT_LE(largest_abs(grad[last]), 1e-3) << line;
        if (c.status == 0 || std::string(c.options).rfind("-I", 0) == 0)
            EXPECT_NE(line.find("largest gradient component " + sci(largest_abs(grad[last])) +
                                " Eh/bohr, "),
                      std::string::npos)
                << line;
        const std::string options = c.options;
        if (options == "-T 6") {
            // The last step repeats the iterate that met the test.
            ASSERT_GE(last, 2u);
            const double e_old = etot[last - 2], e = etot[last - 1];
            const double limit = energy_limit(e_old, e);
            EXPECT_NE(line.find("lowered the energy by " + sci(e_old - e) +
                                " Eh, at most the energy test's limit of " + sci(limit) +
                                " Eh (1.1e-08 times |E|, -T 6)"),
                      std::string::npos)
                << line;
            EXPECT_EQ(line.substr(line.find(": ", line.find("gradient test's"))) + "\n",
                      energy_test_advice(e_old - e, limit, largest_abs(grad[last])))
                << line;
        } else if (options == "-m ljtest -I 3000 -T 6") {
            // The -T that the line names goes on: more iterations, to a
            // lower energy.
            ASSERT_GE(last, 2u);
            const double e_old = etot[last - 2], e = etot[last - 1];
            const std::string advice = energy_test_advice(e_old - e, energy_limit(e_old, e),
                                                          largest_abs(grad[last]));
            EXPECT_EQ(line.substr(line.find(": ", line.find("gradient test's"))) + "\n", advice)
                << line;
            ASSERT_EQ(advice.rfind(": -T 7, whose energy test ends a run only with at most", 0),
                      0u)
                << line;
            const process_result q = run_command(
                korvel_binary() + " -P 1 -Ubohr -j optl -JJ -m ljtest -I 3000 -T 7", c.atoms);
            std::vector<double> further;
            for (size_t at = q.err.find("\"etot\":"); at != std::string::npos;
                 at = q.err.find("\"etot\":", at + 1))
                further.push_back(std::strtod(q.err.c_str() + at + 7, nullptr));
            EXPECT_GT(further.size(), etot.size()) << q.out;
            ASSERT_FALSE(further.empty()) << q.out;
            EXPECT_LT(further.back(), etot[last]);
        } else if (options == "-m ljtest -I 3000 -T 11") {
            // -T 12 stalls on rounding (the next case), so it is not said
            // to go on: the last decrease is within the rounding of two
            // sums of 32640 pair terms, 2 sqrt(32640) epsilons of |E|.
            ASSERT_GE(last, 2u);
            const double e = std::max(std::fabs(etot[last]), std::fabs(etot[last - 2]));
            EXPECT_NE(line.find(", would not end the run here, but it is not known to find a "
                                "lower energy: the last decrease is within what the rounding of "
                                "two sums of 32640 pair terms can come to (twice the square root "
                                "of that number, 361, machine epsilons times |E|: " +
                                sci(2 * std::sqrt(32640.0) * std::ldexp(e, -53)) + " Eh)"),
                      std::string::npos)
                << line;
            EXPECT_EQ(line.find("goes on"), std::string::npos) << line;
        } else if (options == "-m ljtest -I 3000 -T 12") {
            // The steepest-descent iteration's decrease as the records
            // show it (the last repeats that iteration's iterate), and the
            // energy's rounding named as what stopped the descent.
            ASSERT_GE(last, 2u);
            const double drop = etot[last - 2] - etot[last - 1];
            EXPECT_EQ(etot[last], etot[last - 1]);
            EXPECT_NE(line.find("that steepest-descent iteration lowered the energy by " +
                                sci(drop) + " Eh, at most the energy test's limit of "),
                      std::string::npos)
                << line;
            const int met = tightest_met_tol(drop, etot[last], largest_abs(grad[last]), 12);
            EXPECT_NE(line.find(" Eh, so its rounding hides the decrease: -T 12 is beyond what "
                                "this energy can show and what can be reached (this geometry "
                                "meets the tests of -T " +
                                std::to_string(met) + ")"),
                      std::string::npos)
                << line;
        } else if (options == "-i 3") {
            EXPECT_EQ(line, c.line);
        } else if (options == "-I 2") {
            ASSERT_EQ(last, 2u);
            const double e_old = etot[1], e = etot[2];
            EXPECT_NE(line.find("lowered the energy by " + sci(e_old - e) +
                                " Eh, above the energy test's limit of " +
                                sci(energy_limit(e_old, e)) + " Eh (1.1e-08 times |E|, -T 6)"),
                      std::string::npos)
                << line;
        }
        // A stalled descent advises no option of the SCF or the steps.
        if (c.status == 1 && options.find("ljtest") == std::string::npos)
            EXPECT_NE(line.find(std::string(c.options).rfind("-I", 0) == 0 ? ": a larger -I goes on"
                                                                            : "-i"),
                      std::string::npos)
                << line;
    }
}

double no_objective(uint64_t, const double*, double*, void*)
{
    ADD_FAILURE() << "the closing line evaluates nothing";
    return 0.0;
}

// The closing line of a run that the energy test ended at -T tol, at an
// energy e that the last iteration lowered by decrease, with a largest
// gradient component left: the optimiser's stop as the core leaves it.
std::string energy_test_line(int method, int tol, double e, double decrease, double gradient,
                             const molecule* mol = nullptr, int level = 1, int atoms = 1)
{
    optl_object* opt = optl_new(3, no_objective, tol);
    optl_set_text(opt->task, "CONVERGE      5");
    opt->f = e;
    opt->g[1] = -gradient;
    opt->saved_reals[optl_sr_f_old] = e + decrease;
    opt->saved_reals[optl_sr_tol] = opt->reduction_factor * std::ldexp(1.0, -53);
    optl_job_state s{};
    s.optimizer = opt;
    s.natoms = atoms;
    s.opt_tol = tol;
    s.method = method;
    s.grid_level = GRIDLEVEL_BASE + level;
    s.mol = mol;
    const std::string line = optl_stop_line(&s);
    optl_free(opt);
    return line.substr(line.find(": ", line.find("the gradient test's")));
}

// After the energy test, the line names the lowest -T whose energy test
// would not end the run there, up to the largest -T (16), and says it goes
// on only where the run's own figures do not say that it cannot show a
// lower energy: a last decrease at the energy's rounding (at most 8 of the
// energy test's machine epsilons, 2^-53, times |E|; 10 of them are the
// limit from -T 13 on), or within what the rounding of ljtest's two sums
// of M pair terms can come to (2 sqrt(M) of these epsilons where that is
// more), or, for DFT, a gradient left within the grid's error of the
// analytic gradient at the atoms' grids, where the grid advice is the way
// on.
TEST(OptlJob, EnergyTestNamesATighterTolOnlyWhereTheFiguresLetItGoOn)
{
    const double eps = std::ldexp(1.0, -53);
    const std::string rounding_way = ": no -T gets the energy test further than this energy's "
                                     "rounding";
    const std::string not_known = ", would not end the run here, but it is not known to find a "
                                  "lower energy: ";
    auto at_rounding = [&](double e) {
        return "the last decrease is at this energy's rounding (at most 8 machine epsilons times "
               "|E|, " +
               sci(8 * eps * std::fabs(e)) + " Eh, within the energy test's limit at every -T)";
    };
    // 309 atoms: 47586 pairs, twice whose square root is 436.
    auto ne309_rounding = [&](double e) {
        return "the last decrease is within what the rounding of two sums of 47586 pair terms "
               "can come to (twice the square root of that number, 436, machine epsilons times "
               "|E|: " +
               sci(2 * std::sqrt(47586.0) * eps * std::fabs(e)) + " Eh)";
    };
    const char* bound13 = "-T 13, whose energy test ends a run only with at most 3.2e-07 Eh/bohr "
                          "left";
    // A decrease of 8.5e-13 Eh at 493 Eh, above -T 13's limit.
    const std::string past13 = ": -T 13, whose limit (5.5e-13 Eh) is below that decrease and " +
                               std::string(bound13).substr(7);
    struct {
        const char* name;
        int method, tol;
        double e, decrease, gradient;
        std::string tail;  // the line from the ": " after the gradient test's figure
        int atoms = 1;
    } cases[] = {
        // ljtest's 309 Ne atoms at -T 12: an iteration that left the energy
        // as it was, and one whose decrease is above 8 epsilons and above
        // -T 13's limit but within the rounding of its sums, 2.4e-11 Eh
        // (from there -T 13 stalls on rounding); at -T 11 decreases on
        // either side of that (from 1.3e-11 Eh -T 12 stalls at -P 1).
        {"Ne309, no decrease", METHOD_LJTEST, 12, -493.06, 0.0, 9.6e-7,
         std::string(": ") + bound13 + not_known + ne309_rounding(-493.06), 309},
        {"Ne309, 7.7 DBL_EPSILON |E|", METHOD_LJTEST, 12, -493.06, 8.5e-13, 9.2e-7,
         past13 + not_known + ne309_rounding(-493.06), 309},
        {"Ne309, above its sums' rounding", METHOD_LJTEST, 11, -493.06, 2.5e-11, 9.2e-7,
         ": -T 12, whose limit (5.5e-12 Eh) is below that decrease, goes on", 309},
        {"Ne309, within its sums' rounding", METHOD_LJTEST, 11, -493.06, 1.3e-11, 2.3e-6,
         ": -T 12, whose limit (5.5e-12 Eh) is below that decrease and whose energy test ends a "
         "run only with at most 1.0e-06 Eh/bohr left" +
             not_known + ne309_rounding(-493.06),
         309},
        // Hartree-Fock's energy is no sum of pair terms: the same figures
        // at 309 atoms go on.
        {"HF, 309 atoms", METHOD_HF, 12, -493.06, 8.5e-13, 9.2e-7, past13 + ", goes on", 309},
        // On either side of the rounding's bound, 2^-43 Eh at 128 Eh, where
        // the energy's last place is 2^-46 Eh.
        {"at the bound", METHOD_HF, 12, -128.0, 1024 * eps, 9.6e-7,
         std::string(": ") + bound13 + not_known + at_rounding(-128.0) + rounding_way},
        {"above the bound", METHOD_HF, 12, -128.0, 1152 * eps, 9.6e-7,
         std::string(": ") + bound13 + ", goes on"},
        // At -T 13 the energy test's limit is at its tightest: only the
        // gradient bounds of -T 14 to 16 (1e-7, 3.2e-8, 1e-8) go further.
        {"-T 14", METHOD_HF, 13, -128.0, 1152 * eps, 2e-7,
         ": -T 14, whose energy test ends a run only with at most 1.0e-07 Eh/bohr left, goes on"},
        {"-T 16", METHOD_HF, 13, -128.0, 1152 * eps, 2e-8,
         ": -T 16, whose energy test ends a run only with at most 1.0e-08 Eh/bohr left, goes on"},
        {"-T 16 at the rounding", METHOD_LJTEST, 13, -128.0, 0.0, 2e-8,
         ": -T 16, whose energy test ends a run only with at most 1.0e-08 Eh/bohr left" +
             not_known + at_rounding(-128.0) + rounding_way},
        {"none", METHOD_HF, 13, -128.0, 1152 * eps, 5e-9,
         ": no -T goes on from here (the energy test's limit is at its tightest from -T 13 on, " +
             sci(1280 * eps) +
             " Eh, and -T 16's ends a run with up to 1.0e-08 Eh/bohr left)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(energy_test_line(c.method, c.tol, c.e, c.decrease, c.gradient, nullptr, 1,
                                   c.atoms),
                  c.tail);
    }

    // DFT at the atoms' grid level 1: r2SCAN, above the grid note's 1e-3
    // there, and B3LYP, below it. Within the grid's error the line gives
    // the figure and the advice of the note; above it the named -T goes on.
    const molecule_text n2("N 0 0 0\nN 0 0 2.07\n", UNIT_BOHR, basis_parse("def2svp"),
                           GRIDLEVEL_BASE + 1);
    struct {
        const char* method;
        double gradient, decrease;
        bool within;
    } dft[] = {
        {"r2scan", 2.5e-4, 2.8e-14, true},
        {"r2scan", 2.5e-4, 1e-7, true},
        {"b3lyp", 2e-5, 1e-7, true},
        {"b3lyp", 4e-5, 1e-7, false},
    };
    for (const auto& c : dft) {
        SCOPED_TRACE(std::string(c.method) + " " + sci(c.gradient) + " " + sci(c.decrease));
        const int method = method_parse(c.method);
        const grid_error_verdict v = grid_error_judge(method, n2.mol, GRIDLEVEL_BASE + 1);
        const double figure = v.above.empty() ? grid_error_figure(v.members, v.levels) : v.figure;
        ASSERT_GT(figure, 0.0);
        EXPECT_EQ(c.within, c.gradient <= figure);
        EXPECT_EQ(v.above.empty(), std::string(c.method) == "b3lyp");
        const std::string line =
            energy_test_line(method, 6, -109.0, c.decrease, c.gradient, n2.mol, 1);
        EXPECT_EQ(line.rfind(": -T ", 0), 0u) << line;
        if (!c.within) {
            EXPECT_EQ(line.substr(line.size() - 9), ", goes on") << line;
            continue;
        }
        const std::string grid =
            "the gradient left is within the grid's error of this functional's analytic "
            "gradient (up to " +
            grid_error_figure_text(figure) +
            (v.above.empty()
                 ? " Eh/bohr against -j ngr at its grid, " + grid_error_over(v.members, v.levels)
                 : std::string(" Eh/bohr against -j ngr on the small molecules measured at its "
                               "grid, as noted above")) +
            "): " + grid_error_advice(v);
        const bool rounding = c.decrease <= 8 * eps * 109.0;
        EXPECT_NE(line.find(not_known + (rounding ? at_rounding(-109.0) + ", and " : "") + grid),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.size() - line.find(grid), grid.size()) << line;
        EXPECT_EQ(line.find("goes on"), std::string::npos) << line;
    }
}

// ljtest's line after a line search that found no decrease that counts:
// its gradient is the energy's exact derivative, so rounding is what hid
// the decrease. Where the energy changed by more than ten times what its
// slopes allow over the steps tried, the line says this -T is beyond what
// the energy can show; where by less, only that rounding hid it, with the
// same two figures. The model's gradient bias and energy jitter put that
// spread on either side of 1 and below 10 (and above 10, the last).
TEST(OptlJob, LjtestSearchEndingSaysRoundingAndNamesTheSpread)
{
    struct {
        double offset, jitter, bias;
        const char* line;  // how the closing line begins
        double low, high;  // the band of the spread, energy over slope change
    } cases[] = {
        {-1e12, 0, 1e-2, "optl: stopped by a stalled descent: ", 0.1, 1},
        {-1e8, 0, 1e-2, "optl: stopped by a stalled descent: ", 1, 10},
        {-1e6, 1e-3, 1e-4, "optl: stopped by a stalled descent: ", 1, 10},
        {-1e6, 0, 1e-2, "optl: stopped by the line search: ", 10, 1e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sci(c.offset) + " " + sci(c.jitter) + " " + sci(c.bias));
        model m;
        m.offset = c.offset;
        m.jitter = c.jitter;
        m.gradient_bias = c.bias;
        const job_run r = run(m, 1, vec{0.01, 0.1, 0.2}, 200, METHOD_LJTEST);
        ASSERT_EQ(r.reason.rfind(c.line, 0), 0u) << r.reason;
        EXPECT_EQ(r.reason.find("disagree"), std::string::npos) << r.reason;
        const size_t at = r.reason.find("the energy changed by ");
        ASSERT_NE(at, std::string::npos) << r.reason;
        double energy = 0, slope = 0;
        ASSERT_EQ(std::sscanf(r.reason.c_str() + at,
                              "the energy changed by %lf Eh over steps along which its slopes "
                              "allow %lf Eh",
                              &energy, &slope),
                  2)
            << r.reason;
        EXPECT_GT(energy, c.low * slope) << r.reason;
        EXPECT_LE(energy, c.high * slope) << r.reason;
        const std::string exact = "ljtest's gradient is its energy's exact derivative, so that "
                                  "happens where rounding, of the energy or of the sums that give "
                                  "its gradient, hides the decrease over the steps tried (the "
                                  "energy changed by ";
        const std::string beyond = " Eh, so its rounding hides the decrease: -T 6 is beyond what "
                                   "this energy can show and what can be reached";
        if (c.high <= 10) {
            EXPECT_NE(r.reason.find(exact), std::string::npos) << r.reason;
            EXPECT_EQ(r.reason.find(beyond), std::string::npos) << r.reason;
            EXPECT_EQ(r.reason.substr(r.reason.size() - 5), " Eh)\n") << r.reason;
        } else {
            EXPECT_EQ(r.reason.find(exact), std::string::npos) << r.reason;
            EXPECT_NE(r.reason.find(beyond), std::string::npos) << r.reason;
        }
    }
}

TEST(OptlJob, FinishOfNullAndWrongVariableCount)
{
    testing::internal::CaptureStdout();
    job_optl_finish(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EXIT(
        {
            optl_job_state s{};
            s.natoms = 2;
            double x[5] = {};
            double g[5];
            job_optl_objective(5, x, g, &s);
        },
        ::testing::ExitedWithCode(1), "optl: unexpected func parameter");
}

}  // namespace
