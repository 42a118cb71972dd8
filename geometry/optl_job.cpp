#include "geometry/optl_job.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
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
// limit of L Eh (...)": the last iteration's decrease against its limit,
// the iteration named by subject.
std::string reduction_against_limit(const optl_stop_report& r, int32_t opt_tol,
                                    const char* subject = "the last iteration")
{
    const std::string limit = reduction_limit(r, opt_tol);
    if (r.reduction > 0.0)
        return format_text("%s lowered the energy by %s Eh, %s the energy test's limit of %s",
                           subject, against(r.reduction, r.reduction_limit).c_str(),
                           r.reduction > r.reduction_limit ? "above" : "at most", limit.c_str());
    const std::string change = r.reduction < 0.0
                                   ? format_text("raised the energy by %.1e Eh", -r.reduction)
                                   : std::string("left the energy as it was");
    return std::string(subject) + " " + change + ", within the energy test's limit of " + limit +
           " on a decrease";
}

// The energy test's limit at -T t, from the report's at -T opt_tol.
double limit_at(const optl_stop_report& r, int32_t opt_tol, int32_t t)
{
    return r.reduction_limit * optl_reduction_factor(t) / optl_reduction_factor(opt_tol);
}

// The largest gradient component with which the energy test ends a run at
// -T t, whose gradient test is 10^-t.
double energy_test_gradient_at(int32_t t)
{
    return optl_energy_test_gradient(std::pow(10.0, -double(t)));
}

// The tightest -T below opt_tol whose tests the last iterate meets (the
// gradient test, or the energy test with its decrease and gradient), or -1
// where none does or no decrease is known.
int32_t tightest_met(const optl_stop_report& r, int32_t opt_tol)
{
    if (std::isnan(r.reduction))
        return -1;
    for (int32_t t = opt_tol - 1; t >= 0; --t)
        if (r.gradient_norm <= std::pow(10.0, -double(t)) ||
            (r.reduction <= limit_at(r, opt_tol, t) &&
             r.gradient_norm <= energy_test_gradient_at(t)))
            return t;
    return -1;
}

// How a stalled descent's line search ended, where it met neither its
// tests nor its largest step.
std::string search_ending(const optl_stop_report& r)
{
    const char* how = r.search_warning == 2   ? "where rounding left no trial step inside its "
                                                "interval of steps"
                      : r.search_warning == 3 ? "with its interval of steps narrowed to a tenth of "
                                                "the step"
                      : r.search_warning == 5 ? "at its least step"
                                              : nullptr;
    if (!how)
        return "";
    return std::string(", its line search ending ") + how +
           ", short of its sufficient-decrease and curvature tests";
}

// How far this functional's analytic gradient was off at the run's grid,
// as the grid note gives it: "up to F Eh/bohr against -j ngr on the small
// molecules measured at its grid, as noted above" ("F Eh/bohr or more ...
// at every grid level" where no level brings it below the note's
// threshold). Where the table keeps the functional below the threshold at
// this grid, no note is printed above, and the figure is the table's at
// the atoms' levels, with what it is over.
std::string grid_error_phrase(const grid_error_verdict& v, double figure)
{
    const std::string text = grid_error_figure_text(figure);
    if (v.above.empty())
        return format_text("up to %s Eh/bohr against -j ngr at its grid, %s", text.c_str(),
                           grid_error_over(v.members, v.levels).c_str());
    if (v.every_level)
        return format_text("%s Eh/bohr or more against -j ngr on the small molecules measured, at "
                           "every grid level, as noted above",
                           text.c_str());
    return format_text("up to %s Eh/bohr against -j ngr on the small molecules measured at its "
                       "grid, as noted above",
                       text.c_str());
}

// The figure of grid_error_phrase: the note's own where the functional is
// above the threshold, else the table's largest at the atoms' levels;
// negative where the table has none.
double grid_error_at_run(const grid_error_verdict& v)
{
    return v.above.empty() ? grid_error_figure(v.members, v.levels) : v.figure;
}

// Why a line search finds no lower energy where the gradient points
// downhill, and what helps, for the methods whose gradient can be off:
// the energy and its gradient disagree by about the gradient that is left
// (for DFT the grid's error in the gradient, for Hartree-Fock an SCF
// stopped early).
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
        return lead + cause + ": this functional's was off by " + grid_error_phrase(v, v.figure) +
               "): " + advice;
    }
    if (s->method == METHOD_HF)
        return lead + " (an SCF converged only as far as -t asks can leave them so): a tighter -t "
                      "goes on";
    return lead + ", or where the energy's rounding hides the decrease";
}

// The largest -T that the options take.
constexpr int32_t largest_tol = 16;

// The lowest -T above opt_tol whose energy test would not end the run at
// the last iterate, where it ended the run at opt_tol: its limit is below
// that iteration's decrease, or its energy test ends a run only with less
// gradient left (a tighter -T's gradient test is tighter still). 0 where
// none does.
int32_t tol_past_the_energy_test(const optl_stop_report& r, int32_t opt_tol)
{
    for (int32_t t = opt_tol + 1; t <= largest_tol; ++t)
        if (limit_at(r, opt_tol, t) < r.reduction || r.gradient_norm > energy_test_gradient_at(t))
            return t;
    return 0;
}

// The largest decrease of one iteration that is the energy's rounding, in
// machine epsilons of the energy test (2^-53, half of DBL_EPSILON) times
// |E|: 4 DBL_EPSILON |E|, 4 to 8 units in the last place of |E|. An
// energy summed over many terms (grid points, atom pairs, integrals)
// carries a rounding of a unit or more in the last place from its last
// additions alone, and the difference of two such energies twice that:
// r2SCAN's CO ends on a decrease of 1.1 DBL_EPSILON |E| (2.8e-14 Eh of
// 113 Eh), and an iteration that leaves the energy as it was shows
// nothing. It is below the energy test's limit at every -T (10 of these
// epsilons from -T 13 on), so no -T's energy test tells such a decrease
// from the rounding.
constexpr double rounding_epsilons = 8.0;
static_assert(rounding_epsilons * 0x1p-53 == 4.0 * DBL_EPSILON);
static_assert(rounding_epsilons < 10.0, "within the energy test's tightest limit");

// The pair terms that ljtest's energy adds up, or 0 for other methods.
double pair_terms(const optl_job_state* s)
{
    if (s->method != METHOD_LJTEST)
        return 0.0;
    const double n = s->natoms;
    return n * (n - 1.0) / 2.0;
}

// The rounding of the last decrease, in machine epsilons (2^-53) of the
// larger |E| of the iteration: rounding_epsilons, or for two sums of M
// pair terms twice the square root of M where that is more. Each addition
// rounds by up to half a unit in the last place of its partial sum, so a
// sum of M terms can carry up to M units, of the order of sqrt(M) where
// their roundings fall at random, and the difference of two such sums
// twice that. ljtest's 309 Ne atoms (47586 pairs: 436 epsilons of 493 Eh,
// 2.4e-11 Eh) end -T 11 on a decrease of 1.3e-11 Eh at -P 1, from which
// -T 12 stalls where the energy changed by 2.3e-12 Eh over steps along
// which its slopes allow 3.9e-15 Eh; their energy test at -T 10 ends on
// 6.2e-11 to 6.8e-11 Eh, from which -T 11 goes on at every thread count.
double rounding_epsilons_at(const optl_job_state* s)
{
    return std::max(rounding_epsilons, 2.0 * std::sqrt(pair_terms(s)));
}

double rounding_at(const optl_job_state* s, const optl_stop_report& r)
{
    const double energy = optl_f(s->optimizer);
    return rounding_epsilons_at(s) * 0x1p-53 *
           std::max(std::fabs(energy), std::fabs(energy + r.reduction));
}

// Why the last line search found no decrease that counts, where the
// gradient is left above what ends the run. Where the gradient is the
// energy's exact derivative (ljtest), an energy that changed by more than
// ten times what its slopes allow over the steps tried is its rounding:
// there is no gradient error to mend, and this -T asks for decreases that
// the energy cannot show. Where the spread is smaller, or the search took
// no step, it is still rounding, of the energy or of the sums that give
// its gradient, that hides the decrease from the search. A DFT or
// Hartree-Fock gradient can be off by more than the gradient left, and the
// search then shrinks its steps until rounding is all the energy shows
// there: the method's reasons (line_search_help), as wherever the spread
// is smaller.
std::string why_no_descent(const optl_job_state* s, const optl_stop_report& r)
{
    if (s->method != METHOD_LJTEST)
        return line_search_help(s);
    if (!(r.search_energy_change > 10.0 * r.search_slope_change)) {
        std::string line = "ljtest's gradient is its energy's exact derivative, so that happens "
                           "where rounding, of the energy or of the sums that give its gradient, "
                           "hides the decrease over the steps tried";
        if (!std::isnan(r.search_energy_change))
            line += format_text(" (the energy changed by %.1e Eh over steps along which its "
                                "slopes allow %.1e Eh)",
                                r.search_energy_change, r.search_slope_change);
        return line;
    }
    std::string line = format_text("the energy changed by %.1e Eh over steps along which its "
                                   "slopes allow %.1e Eh, so its rounding hides the decrease: -T "
                                   "%d is beyond what this energy can show and what can be "
                                   "reached",
                                   r.search_energy_change, r.search_slope_change, s->opt_tol);
    const int32_t met = tightest_met(r, s->opt_tol);
    if (met >= 0)
        line += format_text(" (this geometry meets the tests of -T %d)", met);
    return line;
}

// What follows the energy test's figures where a -T above opt_tol (past)
// would not end the run at the last iterate. That -T goes on where the
// run's figures do not say otherwise. Where the last decrease is within
// the energy's rounding (rounding_at), or the gradient left is within the
// grid's error of a DFT gradient at this grid, its energy test would not
// end the run there but the tighter -T is not known to find a lower
// energy (it can end on its line search at the same geometry): the grid
// advice is the way on for DFT.
std::string past_the_energy_test(const optl_job_state* s, const optl_stop_report& r,
                                 int32_t past)
{
    const int32_t T = s->opt_tol;
    const double limit = limit_at(r, T, past);
    const double bound = energy_test_gradient_at(past);
    const bool below = limit < r.reduction, left = r.gradient_norm > bound;
    std::string why;
    if (below)
        why = format_text("whose limit (%.1e Eh) is below that decrease", limit);
    if (left)
        why += std::string(below ? " and " : "") +
               format_text("whose energy test ends a run only with at most %.1e Eh/bohr left",
                           bound);
    const double rounding = rounding_at(s, r);
    const bool at_rounding = !(r.reduction > rounding);
    grid_error_verdict v;
    double grid_figure = -1.0;
    if (method_is_dft(s->method)) {
        v = grid_error_judge(s->method, s->mol, s->grid_level);
        grid_figure = grid_error_at_run(v);
    }
    const bool within_grid = grid_figure > 0.0 && r.gradient_norm <= grid_figure;
    if (!at_rounding && !within_grid)
        return format_text(": -T %d, ", past) + why + ", goes on";
    std::string line = format_text(": -T %d, ", past) + why +
                       ", would not end the run here, but it is not known to find a lower "
                       "energy: ";
    // A sum of pair terms can carry more rounding than the energy test's
    // tightest limit, and its rounding is known only as what it can be.
    if (at_rounding && rounding_epsilons_at(s) > rounding_epsilons)
        return line + format_text("the last decrease is within what the rounding of two sums "
                                  "of %.0f pair terms can come to (twice the square root of that "
                                  "number, %.0f, machine epsilons times |E|: %.1e Eh)",
                                  pair_terms(s), rounding_epsilons_at(s), rounding);
    if (at_rounding)
        line += format_text("the last decrease is at this energy's rounding (at most %.0f "
                            "machine epsilons times |E|, %.1e Eh, within the energy test's "
                            "limit at every -T)",
                            rounding_epsilons, rounding);
    if (within_grid)
        line += std::string(at_rounding ? ", and " : "") +
                "the gradient left is within the grid's error of this functional's analytic "
                "gradient (" +
                grid_error_phrase(v, grid_figure) + ")";
    if (within_grid) {
        const std::string advice = grid_error_advice(v);
        return line + ": " + (advice.empty() ? "no finer grid is measured" : advice);
    }
    return line + ": no -T gets the energy test further than this energy's rounding";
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
            return line + past_the_energy_test(s, r, past);
        return line + format_text(": no -T goes on from here (the energy test's limit is at its "
                                  "tightest from -T 13 on, %.1e Eh, and -T %d's ends a run with "
                                  "up to %.1e Eh/bohr left)",
                                  limit_at(r, T, 13), largest_tol,
                                  energy_test_gradient_at(largest_tol));
    }
    case optl_stop::stalled_descent: {
        std::string line =
            "optl: stopped by a stalled descent: the energy test's limit was met far from the "
            "minimum, where optl drops the stored correction pairs and goes on along steepest "
            "descent, and " +
            reduction_against_limit(r, T, "that steepest-descent iteration") + search_ending(r) +
            format_text("; largest gradient component %s Eh/bohr, above the %.1e (the square "
                        "root of the gradient test's %.1e) up to which the energy test ends a "
                        "run; ",
                        against(r.gradient_norm, r.energy_test_gradient).c_str(),
                        r.energy_test_gradient, r.gradient_tolerance);
        return line + why_no_descent(s, r);
    }
    case optl_stop::line_search:
        return "optl: stopped by the line search: no lower energy along the steepest-descent "
               "direction, with no stored correction pair to restart from; " +
               gradient_against_test(r) + format_text(" (-T %d); ", T) + why_no_descent(s, r);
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
