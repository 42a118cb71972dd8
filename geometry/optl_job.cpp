#include "geometry/optl_job.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "dft/grid_error.h"
#include "io/error.h"
#include "io/format.h"
#include "settings/enums.h"
#include "settings/methods.h"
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

// A figure beside the limit it is tested against, in two significant
// digits, or more where it is above the limit and would else print as no
// larger than it ("1.02e-06" above 1e-6, not "1.0e-06").
std::string against(double value, double limit)
{
    return value > limit ? figure_above(value, limit) : format_text("%.1e", value);
}

// "largest gradient component G Eh/bohr, above the gradient test's T".
std::string gradient_against_test(const optl_stop_report& r)
{
    return format_text("largest gradient component %s Eh/bohr, %s the gradient test's %.1e",
                       against(r.gradient_norm, r.gradient_tolerance).c_str(),
                       r.gradient_norm > r.gradient_tolerance ? "above" : "within",
                       r.gradient_tolerance);
}

// The energy test's limit on the last iteration, with what it is relative
// to: "L Eh (tol times |E|, -T n)".
std::string reduction_limit(const optl_stop_report& r, int32_t opt_tol)
{
    if (r.reduction_limit > r.relative_tolerance)
        return format_text("%.1e Eh (%.1e times |E|, -T %d)", r.reduction_limit,
                           r.relative_tolerance, opt_tol);
    return format_text("%.1e Eh (-T %d, for |E| below 1 Eh)", r.reduction_limit, opt_tol);
}

// "the last iteration lowered the energy by D Eh, above the energy test's
// limit of L Eh (...)": the last iteration's decrease against its limit.
std::string reduction_against_limit(const optl_stop_report& r, int32_t opt_tol)
{
    const std::string limit = reduction_limit(r, opt_tol);
    if (r.reduction > 0.0)
        return format_text("the last iteration lowered the energy by %s Eh, %s the energy test's "
                           "limit of %s",
                           against(r.reduction, r.reduction_limit).c_str(),
                           r.reduction > r.reduction_limit ? "above" : "at most", limit.c_str());
    const std::string change = r.reduction < 0.0
                                   ? format_text("raised the energy by %.1e Eh", -r.reduction)
                                   : std::string("left the energy as it was");
    return "the last iteration " + change + ", within the energy test's limit of " + limit +
           " on a decrease";
}

// Why a line search finds no lower energy where the gradient points
// downhill, and what helps: the energy and its gradient disagree by about
// the gradient that is left (for DFT the grid's error in the gradient, for
// Hartree-Fock an SCF stopped early), or the energy's rounding hides the
// decrease.
std::string line_search_help(const optl_job_state* s)
{
    const std::string lead =
        "that happens where the energy and its analytic gradient disagree by about that much";
    // opt stops on the same gradient, so it is not known to get further.
    if (method_is_dft(s->method)) {
        const grid_error_verdict v = grid_error_judge(s->method, s->mol, s->grid_level);
        const std::string cause = " (a DFT gradient leaves out the grid's motion with the atoms";
        const std::string advice = grid_error_advice(v);
        if (v.above.empty())
            return lead + cause + ")" + (advice.empty() ? "" : ": " + advice);
        // The functional's grid note: the same figure and what it advises.
        const std::string figure = grid_error_figure_text(v.figure);
        return lead + cause +
               (v.every_level
                    ? format_text(": this functional's was off by %s Eh/bohr or more against -j "
                                  "ngr on the small molecules measured, at every grid level, as "
                                  "noted above): ",
                                  figure.c_str())
                    : format_text(": this functional's was off by up to %s Eh/bohr against -j ngr "
                                  "on the small molecules measured at its grid, as noted above): ",
                                  figure.c_str())) +
               advice;
    }
    if (s->method == METHOD_HF)
        return lead + " (an SCF converged only as far as -t asks can leave them so): a tighter -t "
                      "goes on";
    return lead + ", or where the energy's rounding hides the decrease";
}

// The lowest -T above opt_tol whose energy test would not have stopped the
// last iteration (its limit below that iteration's decrease), or 0 where
// none is: the limit is at its tightest from -T 13 on, and no limit is
// below a decrease of zero or less.
int32_t tol_past_the_energy_test(const optl_stop_report& r, int32_t opt_tol)
{
    for (int32_t t = opt_tol + 1; t <= 13; ++t)
        if (r.reduction_limit * optl_reduction_factor(t) / optl_reduction_factor(opt_tol) <
            r.reduction)
            return t;
    return 0;
}

}  // namespace

std::string optl_stop_line(const optl_job_state* s)
{
    const optl_stop_report r = optl_stop_reason(s->optimizer);
    const int32_t T = s->opt_tol;
    switch (r.reason) {
    case optl_stop::gradient_test:
        return format_text("optl: stopped by the gradient test%s: largest gradient component %.1e "
                           "Eh/bohr, at most %.1e (-T %d)",
                           r.at_start ? " at the start geometry" : "", r.gradient_norm,
                           r.gradient_tolerance, T);
    case optl_stop::energy_test: {
        std::string line = "optl: stopped by the energy test: " + reduction_against_limit(r, T) +
                           "; " + gradient_against_test(r);
        // The gradient test comes first, so the gradient left is above it;
        // the energy test ends a run only within the gradient that ends opt,
        // so opt is not known to get closer.
        const int32_t past = tol_past_the_energy_test(r, T);
        if (past)
            return line + format_text(": -T %d, whose limit (%.1e Eh) is below that decrease, goes "
                                      "closer to the minimum",
                                      past,
                                      r.reduction_limit * optl_reduction_factor(past) /
                                          optl_reduction_factor(T));
        return line + format_text(": no -T puts the energy test's limit below that decrease "
                                  "(from -T 13 on it is at its tightest, %.1e Eh)",
                                  r.reduction_limit * optl_reduction_factor(13) /
                                      optl_reduction_factor(T));
    }
    case optl_stop::no_descent:
        return "optl: stopped by the energy test far from the minimum: it had dropped the "
               "stored correction pairs to go on along steepest descent, and that iteration "
               "found no lower energy either: " +
               reduction_against_limit(r, T) +
               format_text("; largest gradient component %s Eh/bohr, above the %.1e (the square "
                           "root of the gradient test's %.1e) up to which the energy test ends a "
                           "run; ",
                           against(r.gradient_norm, r.energy_test_gradient).c_str(),
                           r.energy_test_gradient, r.gradient_tolerance) +
               line_search_help(s);
    case optl_stop::line_search:
        return "optl: stopped by the line search: no lower energy along the steepest-descent "
               "direction, with no stored correction pair to restart from; " +
               gradient_against_test(r) + format_text(" (-T %d); ", T) + line_search_help(s);
    case optl_stop::evaluation: {
        std::string line = r.at_start
                               ? "optl: stopped because the energy at the start geometry did not "
                                 "converge (see the SCF's message above)"
                               : "optl: stopped because the energy at a trial point of the line "
                                 "search did not converge (see the SCF's message above); at the "
                                 "last accepted geometry, " +
                                     gradient_against_test(r) + format_text(" (-T %d)", T);
        // optl asks the SCF for an energy and gradient only, and that SCF's
        // message says no more than that it failed: the cycles are what
        // there is to raise.
        if (s->scf_maxit < 200)
            return line + format_text(": more SCF cycles (-i, %d now, up to 200)", s->scf_maxit);
        return line + ": -i is at its largest, 200";
    }
    case optl_stop::input_error: {
        const std::string task(s->optimizer->task, optl_text_length);
        return "optl: stopped by an input error (\"" +
               task.substr(0, task.find_last_not_of(' ') + 1) + "\")";
    }
    case optl_stop::running:
        break;
    }
    // The step limit ended the run before the optimiser stopped.
    std::string line = format_text("optl: stopped at the step limit, -I %d", s->max_steps);
    if (r.at_start)
        line += ", before the first iteration: " + gradient_against_test(r) +
                format_text(" (-T %d)", T);
    else
        line += ": " + reduction_against_limit(r, T) + "; " + gradient_against_test(r);
    return line + ": a larger -I goes on";
}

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
    s->opt_tol = opt->opt_tol;
    s->max_steps = opt->max_steps;
    s->scf_maxit = opt->scf_maxit;
    s->method = opt->method;
    s->grid_level = opt->grid_level;
    s->mol = mol;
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
    std::printf("%s\n", optl_stop_line(s).c_str());
    optl_free(s->optimizer);
    std::free(s);
    return converged;
}
