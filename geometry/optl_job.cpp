#include "geometry/optl_job.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "io/error.h"
#include "settings/options.h"

namespace {

// Copies the optimiser's point, value and gradient into a step record. The
// converged flag is that of the latest energy evaluation; on the record the
// run ends with (the optimiser has stopped, or the step limit is reached)
// it is also the optimisation's verdict, so a run stopped by the step
// limit or by an abnormal line search does not end on a converged record.
void write_record(const optl_job_state* s, const options* opt, step_record* record)
{
    const uint64_t n = 3 * uint64_t(s->natoms);
    optl_get_x(s->optimizer, record->pos, n);
    record->etot = optl_f(s->optimizer);
    optl_get_g(s->optimizer, record->grad, n);
    record->converged = s->last_converged;
    record->combinations = s->combinations;
    record->nao = s->nao;
    if (s->stopped || record->step >= opt->max_steps)
        record->converged = record->converged && optl_converged(s->optimizer);
}

}  // namespace

double job_optl_objective(uint64_t n, const double* x, double* g, void* state)
{
    auto* s = static_cast<optl_job_state*>(state);
    if (n != 3 * uint64_t(s->natoms))
        fatal_error("optl: unexpected func parameter");
    step_record scratch{};
    scratch.etot = std::numeric_limits<double>::quiet_NaN();
    const bool converged = s->energy(s->natoms, x, &scratch, g, nullptr, s->method_context, nullptr);
    s->last_converged = converged;
    s->last_combinations = scratch.combinations;
    s->nao = scratch.nao;
    return converged ? scratch.etot : std::numeric_limits<double>::quiet_NaN();
}

void* job_optl_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                    step_record* step0, json_writer* json)
{
    (void)json;
    auto* s = static_cast<optl_job_state*>(checked_calloc(1, sizeof(optl_job_state)));
    s->natoms = mol->natm;
    const uint64_t n = 3 * uint64_t(s->natoms);
    s->optimizer = optl_new(n, job_optl_objective, opt->opt_tol);
    s->energy = energy;
    s->method_context = context;
    optl_set_user_data(s->optimizer, s);
    s->stopped = optl_start(s->optimizer, step0->pos, n);
    s->combinations = s->last_combinations;
    write_record(s, opt, step0);
    return s;
}

bool job_optl_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* record, json_writer* json, void* state)
{
    (void)mol, (void)energy, (void)context, (void)json;
    auto* s = static_cast<optl_job_state*>(state);
    if (s->stopped)
        return true;
    s->stopped = optl_next(s->optimizer);
    // The optimiser moves to the point evaluated last when it accepts a
    // step or converges there; when it stops otherwise it stays put.
    if (!s->stopped || optl_converged(s->optimizer))
        s->combinations = s->last_combinations;
    write_record(s, opt, record);
    return s->stopped;
}

bool job_optl_finish(void* state)
{
    auto* s = static_cast<optl_job_state*>(state);
    if (!s)
        return false;
    // A failed energy evaluation, an abnormal line search or an input error
    // also stop the optimiser, but only a convergence test is a success.
    const bool converged = optl_converged(s->optimizer);
    std::printf("%s\n", converged ? "OPTIMIZATION CONVERGED"
                                  : "OPTIMIZATION PROCEDURE FAILED TO CONVERGE");
    optl_free(s->optimizer);
    std::free(s);
    return converged;
}
