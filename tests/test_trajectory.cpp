#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/jobs.h"
#include "driver/trajectory.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "support/child.h"
#include "support/test_support.h"

namespace {

const int32_t two_atoms[2] = {3563896, 3563903};  // H, O

// A trajectory of two atoms with coordinates in step 0.
trajectory* two_atom_trajectory(int capacity)
{
    trajectory* t = trajectory_new(capacity, false);
    t->version = "v3.0";
    t->natm = 2;
    t->atoms = two_atoms;
    step_record* r = trajectory_current(t);
    r->pos = static_cast<double*>(std::calloc(6, sizeof(double)));
    r->pos[2] = 1.0;   // y of H
    r->pos[5] = 2.0;   // z of O
    return t;
}

std::string json_of(trajectory* t)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    trajectory_write_json(t, f);
    trajectory_write_json(t, f);   // the second call writes nothing
    std::fclose(f);
    std::string s(text);
    std::free(text);
    return s;
}

std::string printed(trajectory* t, int verbosity, bool final)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    trajectory_print_step(t, verbosity, final, f);
    std::fclose(f);
    std::string s(text);
    std::free(text);
    return s;
}

TEST(Trajectory, UnsetStepAndJsonRecord)
{
    trajectory* t = two_atom_trajectory(3);
    EXPECT_EQ(printed(t, 7793129, false), "step 0   etot               nan\n");
    json_key(t->writer, "method_key");
    json_int(t->writer, 7);
    EXPECT_EQ(json_of(t),
              "{\"method_key\":7,\"version\":\"v3.0\",\"natm\":2,\"step\":0,\"converged\":false,"
              "\"atoms\":[1,8],\"etot\":null,\"pos\":[0.0000000000000000,1.0000000000000000,"
              "0.0000000000000000,0.0000000000000000,0.0000000000000000,2.0000000000000000],"
              "\"vel\":[],\"grad\":[],\"hess\":[]}\n");
    trajectory_free(t);
}

// A step's record is written whole or not at all. With no memory for its
// stream to grow, the run ends with the allocation message that names the
// limit and nothing of the record reaches the file: a Hessian record of
// 1.7 MB, and a record exactly as long as the stream's first buffer (8192
// bytes with this C library), which fits but leaves the library no room to
// end the text, so that it counts one byte less than was written.
TEST(Trajectory, RecordThatCannotBeBuiltEndsTheRunUnwritten)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under the data limit";
#endif
    const std::vector<int32_t> atoms(100, two_atoms[0]);
    struct {
        const char* name;
        int natm;
        size_t length;  // the record's length in bytes, 0 for as it comes
        bool must_fail;
    } cases[] = {
        {"Hessian of 100 atoms", 100, 0, true},
        {"record of the stream's first buffer", 2, 8192, false},
    };
    for (const auto& c : cases) {
        // The trajectory of the case, with a method's key "pad" whose value
        // is still to be written.
        const auto make = [&] {
            trajectory* t = trajectory_new(0, false);
            t->version = "v3.0";
            t->natm = c.natm;
            t->atoms = atoms.data();
            step_record* r = trajectory_current(t);
            const size_t n3 = 3 * static_cast<size_t>(c.natm);
            r->pos = static_cast<double*>(std::calloc(n3, sizeof(double)));
            if (c.natm > 2)
                r->hess = static_cast<double*>(std::calloc(n3 * n3, sizeof(double)));
            json_key(t->writer, "pad");
            return t;
        };
        trajectory* t = make();
        json_string(t->writer, "");
        const size_t bare = json_of(t).size();
        trajectory_free(t);
        const std::string pad(c.length > bare ? c.length - bare : 0, 'x');
        t = make();
        json_string(t->writer, pad.c_str());
        const std::string whole = json_of(t);
        trajectory_free(t);
        if (c.length)
            ASSERT_EQ(whole.size(), c.length) << c.name;

        t = make();
        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        process_result r = run_in_child([&] {
            use_up_memory();
            // The pad goes in under the limit, into the stream's first buffer.
            json_string(t->writer, pad.c_str());
            trajectory_write_json(t, out);
            std::fflush(out);
        });
        std::string written;
        std::rewind(out);
        for (int ch; (ch = std::fgetc(out)) != EOF;)
            written += static_cast<char>(ch);
        std::fclose(out);
        trajectory_free(t);
        if (r.status == 0 && !c.must_fail) {
            EXPECT_EQ(written, whole) << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "error: JSON record: unable to allocate memory under the memory limits "
                         "(ulimit -d 0 KB): raise them\n")
            << c.name;
        EXPECT_EQ(written.size(), 0u) << c.name;
    }
}

TEST(Trajectory, NextStepCopiesArraysAndResets)
{
    trajectory* t = two_atom_trajectory(2);
    step_record* r0 = trajectory_current(t);
    r0->etot = -1.5;
    r0->converged = true;
    r0->grad = static_cast<double*>(std::calloc(6, sizeof(double)));
    r0->grad[2] = 0.25;
    trajectory_next_step(t);
    step_record* r1 = trajectory_current(t);
    EXPECT_EQ(r1->step, 1);
    EXPECT_TRUE(std::isnan(r1->etot));
    EXPECT_FALSE(std::signbit(r1->etot));
    EXPECT_FALSE(r1->converged);
    ASSERT_NE(r1->grad, nullptr);
    EXPECT_EQ(r1->grad[2], 0.25);
    EXPECT_EQ(r1->pos[5], 2.0);
    EXPECT_EQ(r1->vel, nullptr);
    EXPECT_EQ(r1->hess, nullptr);
    EXPECT_EQ(t->steps[0], nullptr);   // no history kept
    trajectory_next_step(t);
    EXPECT_EXIT(trajectory_next_step(t), ::testing::ExitedWithCode(1), "too many steps");
    trajectory_free(t);

    trajectory* empty = trajectory_new(2, false);
    EXPECT_EXIT(trajectory_next_step(empty), ::testing::ExitedWithCode(1), "state not initialized");
    trajectory_free(empty);
}

TEST(Trajectory, FinalBlockAndHessianOrder)
{
    trajectory* t = two_atom_trajectory(0);
    step_record* r = trajectory_current(t);
    r->etot = -76.0;
    r->vel = static_cast<double*>(std::calloc(6, sizeof(double)));
    r->grad = static_cast<double*>(std::calloc(6, sizeof(double)));
    r->hess = static_cast<double*>(std::calloc(36, sizeof(double)));
    // Row c*N + a, column c'*N + b: store 10*(3a+c) + (3b+c') to see the order.
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 3; ++c)
            for (int b = 0; b < 2; ++b)
                for (int d = 0; d < 3; ++d)
                    r->hess[(c * 2 + a) * 6 + d * 2 + b] = 10 * (3 * a + c) + (3 * b + d);
    std::string s = printed(t, 7793129, true);
    EXPECT_EQ(s.substr(0, s.find('\n') + 1), "step 0   etot    -76.0000000000    final step\n");
    EXPECT_NE(s.find("final atom coordinates in Bohr:\n H      0.0000000000     1.0000000000"),
              std::string::npos);
    EXPECT_NE(s.find("final atom coordinates in Angstrom:\n"), std::string::npos);
    EXPECT_NE(s.find("final atom velocities:\n v=   "), std::string::npos);
    EXPECT_NE(s.find("final energy gradient on atoms:\n   "), std::string::npos);
    EXPECT_NE(s.find("final Hessian:\n  atoms 1-1:\n"), std::string::npos);
    EXPECT_NE(s.find("  atoms 1-2:\n"
                     "      3.0000000000      4.0000000000      5.0000000000\n"
                     "     13.0000000000     14.0000000000     15.0000000000\n"
                     "     23.0000000000     24.0000000000     25.0000000000\n"),
              std::string::npos);
    std::string j = json_of(t);
    EXPECT_NE(j.find("\"hess\":[0.0000000000000000,1.0000000000000000,2.0000000000000000,"
                     "3.0000000000000000,4.0000000000000000,5.0000000000000000,"
                     "10.0000000000000000"),
              std::string::npos);
    trajectory_free(t);
}

TEST(Trajectory, OrdinaryBlocksByVerbosity)
{
    trajectory* t = two_atom_trajectory(1);
    step_record* r = trajectory_current(t);
    r->grad = static_cast<double*>(std::calloc(6, sizeof(double)));
    std::string v = printed(t, 7793130, false);
    EXPECT_NE(v.find("\natom coordinates in Bohr:\n"), std::string::npos);
    EXPECT_EQ(v.find("Angstrom"), std::string::npos);
    EXPECT_EQ(v.find("gradient"), std::string::npos);
    std::string vv = printed(t, 7793131, false);
    EXPECT_NE(vv.find("\natom coordinates in Angstrom:\n"), std::string::npos);
    EXPECT_NE(vv.find("\nenergy gradient on atoms:\n"), std::string::npos);
    trajectory_free(t);
}

// A number too wide for the 17-character field widens that block's
// columns, so every number keeps a space before it; the other blocks keep
// their width.
TEST(Trajectory, WideNumbersWidenTheirBlock)
{
    trajectory* t = two_atom_trajectory(0);
    step_record* r = trajectory_current(t);
    r->pos[0] = -1e20;   // x of H: 22 digits, 33 characters with the decimals
    r->vel = static_cast<double*>(std::calloc(6, sizeof(double)));
    r->vel[5] = 123456.0;  // 17 characters: one more for the space
    r->grad = static_cast<double*>(std::calloc(6, sizeof(double)));
    r->grad[1] = std::nan("");
    r->hess = static_cast<double*>(std::calloc(36, sizeof(double)));
    r->hess[1] = 1e10;   // row x of H, column x of O: 22 characters
    std::string s = printed(t, 7793129, true);
    const std::string zero = "0.0000000000";
    const auto col = [&](int width, const std::string& v) {
        return std::string(static_cast<size_t>(width) - v.size(), ' ') + v;
    };
    EXPECT_NE(s.find("final atom coordinates in Bohr:\n"
                     " H " + col(34, "-100000000000000000000.0000000000") + col(34, "1.0000000000") +
                     col(34, zero) + "\n O " + col(34, zero) + col(34, zero) +
                     col(34, "2.0000000000") + "\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("final atom velocities:\n"
                     " v=" + col(18, zero) + col(18, zero) + col(18, zero) + "\n v=" +
                     col(18, zero) + col(18, zero) + col(18, "123456.0000000000") + "\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("final energy gradient on atoms:\n"
                     "   " + col(17, zero) + col(17, zero) + col(17, zero) + "\n   " +
                     col(17, "nan") + col(17, zero) + col(17, zero) + "\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("  atoms 1-2:\n"
                     " " + col(22, "10000000000.0000000000") + " " + col(22, zero) + " " +
                     col(22, zero) + "\n"),
              std::string::npos)
        << s;
    trajectory_free(t);
}

// The runner, with a test job whose step reports done at a chosen step.
int done_at = 0;
int finish_calls = 0;

void* test_init(const molecule* mol, const options*, energy_fn energy, void* ctx,
                step_record* s0, json_writer* json)
{
    s0->converged = energy(mol->natm, s0->pos, s0, s0->grad, nullptr, ctx, json);
    return &done_at;
}

bool test_step(const molecule* mol, const options*, energy_fn energy, void* ctx,
               step_record* rec, json_writer* json, void*)
{
    rec->pos[0] += 0.5;
    rec->converged = energy(mol->natm, rec->pos, rec, rec->grad, nullptr, ctx, json);
    return rec->step == done_at;
}

bool finish_verdict = true;

bool test_finish(void*)
{
    ++finish_calls;
    std::printf("verdict\n");
    return finish_verdict;
}

// Whether test_energy reports convergence at the step with this number
// (-1: every step converges).
int unconverged_at = -1;

bool test_energy(int, const double* x, step_record* rec, double* grad, double*, void*,
                 json_writer* json)
{
    if (rec)
        rec->etot = 0.0 - x[0];
    if (grad)
        grad[0] = 1.0;
    if (json) {
        json_key(json, "k");
        json_int(json, 1);
    }
    return !(rec && rec->step == unconverged_at);
}

struct run_output {
    std::string out, err;
    bool succeeded = false;
};

run_output run(int max_steps, int done, int json_level, bool gradient = true)
{
    done_at = done;
    finish_calls = 0;
    options* opt = options_new();
    opt->max_steps = max_steps;
    opt->json_level = json_level;
    molecule mol{};
    mol.natm = 2;
    mol.element = const_cast<int32_t*>(two_atoms);
    trajectory* t = two_atom_trajectory(max_steps);
    t->steps[0]->vel = static_cast<double*>(std::calloc(6, sizeof(double)));
    const job_entry entry{JOB_OPT, {test_init, test_step, test_finish},
                          gradient ? STEP0_GRADIENT : STEP0_PLAIN};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_output r;
    r.succeeded = run_job_entry(&entry, &mol, opt, test_energy, nullptr, t);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    trajectory_free(t);
    options_free(opt);
    return r;
}

int count(const std::string& s, const std::string& what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

TEST(JobRunner, IterativeStepsAndRecords)
{
    // Done at step 3: steps 0-2 ordinary, step 3 final; four records at -JJ.
    run_output a = run(10, 3, 5480282);
    EXPECT_EQ(count(a.out, "step "), 4);
    EXPECT_NE(a.out.find("step 2   etot     -1.0000000000\nstep 3   etot     -1.5000000000    final step\n"),
              std::string::npos);
    EXPECT_EQ(count(a.err, "\n"), 4);
    EXPECT_EQ(count(a.err, "{\"k\":1,\"version\""), 4);
    EXPECT_NE(a.err.find("\"step\":3"), std::string::npos);
    EXPECT_NE(a.out.find("final step\n"), std::string::npos);
    EXPECT_EQ(a.out.substr(a.out.size() - 8), "verdict\n");
    EXPECT_EQ(finish_calls, 1);
    EXPECT_EQ(a.out.find("velocities"), std::string::npos);   // dropped in step 0

    // -I 0: set-up only, step 0 as the final block.
    run_output b = run(0, 3, 5480281);
    EXPECT_EQ(count(b.out, "step "), 1);
    EXPECT_NE(b.out.find("step 0   etot      0.0000000000    final step"), std::string::npos);
    EXPECT_EQ(count(b.err, "\n"), 1);

    // -I 1: step 0 ordinary, step 1 final; only the final record at -J.
    run_output c = run(1, 99, 5480281);
    EXPECT_EQ(c.out.find("step 0   etot      0.0000000000\nstep 1   etot     -0.5000000000    final step"), 0u);
    EXPECT_EQ(count(c.err, "\n"), 1);
    EXPECT_NE(c.err.find("\"step\":1"), std::string::npos);

    // No JSON at the default level.
    run_output d = run(2, 99, 5480280);
    EXPECT_EQ(d.err, "");
}

TEST(JobRunner, SuccessNeedsAConvergedFinalStepAndVerdict)
{
    // The run's exit status follows: the final record must be converged and
    // the finish operation must report success; earlier steps do not count.
    struct { int unconverged_at; bool verdict; int max_steps, done; bool succeeded; } cases[] = {
        {-1, true, 10, 3, true},
        {3, true, 10, 3, false},    // the final step did not converge
        {1, true, 10, 3, true},     // an earlier one did not; the last did
        {-1, false, 10, 3, false},  // the job's verdict is a failure
        {0, true, 0, 3, false},     // -I 0: step 0 is the final step
    };
    for (const auto& c : cases) {
        unconverged_at = c.unconverged_at;
        finish_verdict = c.verdict;
        const run_output r = run(c.max_steps, c.done, 5480280);
        EXPECT_EQ(r.succeeded, c.succeeded) << c.unconverged_at << " " << c.verdict;
        EXPECT_EQ(r.out.substr(r.out.size() - 8), "verdict\n");
    }
    unconverged_at = -1;
    finish_verdict = true;
}

TEST(JobRunner, TableAndChecks)
{
    EXPECT_TRUE(job_needs_no_energy(JOB_VEL));
    EXPECT_TRUE(job_needs_no_energy(JOB_ALIGN));
    EXPECT_TRUE(job_needs_no_energy(JOB_BOND));
    EXPECT_FALSE(job_needs_no_energy(JOB_SP));
    EXPECT_FALSE(job_needs_no_energy(JOB_OPT));
    EXPECT_FALSE(job_needs_no_energy(JOB_NVE));
    EXPECT_EXIT(job_needs_no_energy(JOB_NOP + 1), ::testing::ExitedWithCode(1),
                "internal error: invalid job");
    EXPECT_EXIT(job_lookup(7568310), ::testing::ExitedWithCode(1), "internal error: invalid job");
    EXPECT_EQ(job_lookup(JOB_NVE)->step0, STEP0_GRADIENT | STEP0_VELOCITIES);
    EXPECT_EQ(job_lookup(JOB_HS)->step0, STEP0_HESSIAN);
}

}  // namespace
