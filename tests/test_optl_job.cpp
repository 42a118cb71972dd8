// The optl job against a model energy function: what each step record
// receives, the verdict, and failed energy evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "geometry/optl_job.h"

namespace {

using vec = std::vector<double>;

// A model energy: sum over coordinates of (x - c)^2 + (x - c)^4 with the
// minimum at c_k = 0.1 k; the calculation "does not converge" at call
// fail_at (counting from 1), and never when fail_at is 0.
struct model {
    int calls = 0;
    int fail_at = 0;
};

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
        grad[k] = 2 * d + 4 * d * d * d;
    }
    record->etot = e;
    return m->calls != m->fail_at;
}

// A job run the way the job runner drives it: step 0, then steps until
// done or max_steps, each new record a copy of the previous one.
struct job_run {
    std::vector<step_record> records;
    std::vector<vec> pos, grad;
    std::string verdict;
};

job_run run(model& m, int natoms, vec start, int max_steps)
{
    molecule mol{};
    mol.natm = natoms;
    options opt{};
    opt.opt_tol = 6;
    opt.max_steps = max_steps;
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
    r.verdict = testing::internal::GetCapturedStdout();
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
