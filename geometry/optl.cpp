// The optl optimiser object: storage for the L-BFGS-B core and the loop
// that answers the core's requests for f and g.
#include "geometry/optl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/error.h"

namespace {

constexpr int64_t history_pairs = 8;

// The core addresses its work array with 32-bit positions.
constexpr uint64_t largest_n =
    (uint64_t(std::numeric_limits<int32_t>::max()) - optl_work_length(0, history_pairs)) /
    (2 * history_pairs + 5);

// A stop request that makes the core put x, f and g back at the start of
// the current line search (it reads "CPU" at characters 7 to 9).
constexpr const char* stop_restore = "STOP: CPU, evaluation failed";
// A stop request that leaves x, f and g alone.
constexpr const char* stop_here = "STOP: evaluation failed";

template <typename T>
T* zeroed(uint64_t count)
{
    return static_cast<T*>(checked_calloc(count, sizeof(T)));
}

void call_core(optl_object* opt)
{
    const int32_t n = int32_t(opt->n);
    const int32_t m = int32_t(opt->history_size);
    optl_drive(n, m, opt->x, opt->lower, opt->upper, opt->bound_kind, opt->f, opt->g,
               opt->reduction_factor, opt->gradient_tolerance, opt->work, opt->int_work,
               opt->task, opt->print_level, opt->search_task, opt->saved_flags, opt->saved_ints,
               opt->saved_reals);
}

double evaluate(optl_object* opt)
{
    return opt->objective(opt->n, opt->x, opt->g, opt->user_data);
}

}  // namespace

double optl_reduction_factor(int32_t tol) { return std::pow(10.0, tol > 13 ? 1.0 : 14.0 - tol); }

optl_object* optl_new(uint64_t n, optl_objective objective, int32_t tol)
{
    if (n > largest_n)
        fatal_error("optl: unexpected size");
    auto* opt = zeroed<optl_object>(1);
    opt->n = n;
    opt->history_size = history_pairs;
    opt->f = std::numeric_limits<double>::quiet_NaN();
    opt->print_level = -1;
    opt->reduction_factor = optl_reduction_factor(tol);
    opt->gradient_tolerance = std::pow(10.0, -double(tol));
    opt->x = zeroed<double>(n);
    opt->g = zeroed<double>(n);
    opt->lower = zeroed<double>(n);
    opt->upper = zeroed<double>(n);
    opt->work = zeroed<double>(optl_work_length(n, history_pairs));
    opt->bound_kind = zeroed<int32_t>(n);
    opt->int_work = zeroed<int32_t>(optl_int_work_length(n));
    opt->objective = objective;
    std::memset(opt->task, ' ', sizeof opt->task);
    std::memset(opt->search_task, ' ', sizeof opt->search_task);
    return opt;
}

void optl_set_user_data(optl_object* opt, void* user_data) { opt->user_data = user_data; }

void optl_set_bounds(optl_object* opt, uint64_t count, const int32_t* bound_kind,
                     const double* lower, const double* upper)
{
    // The arrays hold n entries: a longer list would be written past them.
    if (count > opt->n)
        fatal_error("optl: unexpected size");
    std::memcpy(opt->bound_kind, bound_kind, count * sizeof(int32_t));
    std::memcpy(opt->lower, lower, count * sizeof(double));
    std::memcpy(opt->upper, upper, count * sizeof(double));
}

bool optl_start(optl_object* opt, const double* start, uint64_t len)
{
    if (len != opt->n)
        fatal_error("optl: unexpected size");
    if (!opt->objective)
        fatal_error("optl: func not set");
    std::memcpy(opt->x, start, opt->n * sizeof(double));
    optl_set_text(opt->task, "START");
    call_core(opt);
    if (!optl_text_starts(opt->task, "FG_ST"))
        return true;
    opt->f = evaluate(opt);
    if (std::isnan(opt->f)) {
        // Nothing was accepted yet; make later calls stop as well.
        optl_set_text(opt->task, stop_here);
        return true;
    }
    return false;
}

bool optl_next(optl_object* opt)
{
    for (;;) {
        call_core(opt);
        if (!optl_text_starts(opt->task, "FG"))
            break;
        opt->f = evaluate(opt);
        if (std::isnan(opt->f)) {
            if (optl_text_starts(opt->task, "FG_LN")) {
                // A failed trial point: stop at the last accepted iterate.
                optl_set_text(opt->task, stop_restore);
                call_core(opt);
            } else {
                optl_set_text(opt->task, stop_here);
            }
            return true;
        }
    }
    return !optl_text_starts(opt->task, "NEW_X");
}

bool optl_converged(const optl_object* opt) { return optl_text_starts(opt->task, "CONVERGE"); }

optl_stop_report optl_stop_reason(const optl_object* opt)
{
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    optl_stop_report r{};
    r.iterations = opt->saved_ints[optl_si_iter];
    r.relative_tolerance = opt->saved_reals[optl_sr_tol];
    r.gradient_tolerance = opt->gradient_tolerance;
    r.energy_test_gradient = optl_energy_test_gradient(opt->gradient_tolerance);
    r.gradient_norm = std::isnan(opt->f) ? none
                                         : optl_projected_gradient_norm(int32_t(opt->n), opt->lower,
                                                                        opt->upper, opt->bound_kind,
                                                                        opt->x, opt->g);
    r.reduction = r.reduction_limit = none;
    r.search_energy_change = r.search_slope_change = none;
    const char* task = opt->task;
    // Where the core stands at an accepted iterate (the stopping tests or
    // the next iteration), f_old is the value the last line search began at.
    bool at_iterate = false;
    if (optl_text_starts(task, "CONVERGE      3")) {
        r.reason = optl_stop::gradient_test;
        r.at_start = true;
    } else if (optl_text_starts(task, "CONVERGE      4")) {
        r.reason = optl_stop::gradient_test;
        at_iterate = true;
    } else if (optl_text_starts(task, "CONVERGE      5")) {
        r.reason = optl_stop::energy_test;
        at_iterate = true;
    } else if (optl_text_starts(task, "stalled descent")) {
        r.reason = optl_stop::stalled_descent;
        at_iterate = true;
        // Its search ended on a warning (never "warning: 4", the largest
        // step with sufficient decrease, which lowers the energy and goes
        // on), or met its tests and lowered nothing.
        if (optl_text_starts(opt->search_task, "warning: "))
            r.search_warning = std::atoi(opt->search_task + 9);
    } else if (optl_text_starts(task, "abnormal line search")) {
        r.reason = optl_stop::line_search;
    } else if (optl_text_starts(task, "STOP")) {
        r.reason = optl_stop::evaluation;
        r.at_start = !optl_text_starts(task, stop_restore);
    } else if (optl_text_starts(task, "error")) {
        r.reason = optl_stop::input_error;
    } else {
        r.reason = optl_stop::running;
        r.at_start = r.iterations == 0;
        at_iterate = r.iterations > 0;
    }
    // The energy along the last line search, where it took a step (a
    // search refused at its start, not downhill, keeps an earlier one's).
    if ((r.reason == optl_stop::stalled_descent || r.reason == optl_stop::line_search) &&
        !optl_text_starts(opt->search_task, "START")) {
        const optl_search_spread spread =
            optl_line_search_spread(opt->saved_reals + optl_sr_search);
        r.search_energy_change = spread.energy_change;
        r.search_slope_change = spread.slope_change;
    }
    if (at_iterate) {
        const double f_old = opt->saved_reals[optl_sr_f_old];
        r.reduction = f_old - opt->f;
        r.reduction_limit = optl_reduction_limit(r.relative_tolerance, f_old, opt->f);
    }
    return r;
}

double optl_f(const optl_object* opt) { return opt->f; }

void optl_get_x(const optl_object* opt, double* out, uint64_t len)
{
    if (len < opt->n)
        fatal_error("optl: unexpected size");
    std::memcpy(out, opt->x, opt->n * sizeof(double));
}

void optl_get_g(const optl_object* opt, double* out, uint64_t len)
{
    if (len < opt->n)
        fatal_error("optl: unexpected size");
    std::memcpy(out, opt->g, opt->n * sizeof(double));
}

void optl_free(optl_object* opt)
{
    if (!opt)
        return;
    std::free(opt->x);
    std::free(opt->g);
    std::free(opt->lower);
    std::free(opt->upper);
    std::free(opt->work);
    std::free(opt->bound_kind);
    std::free(opt->int_work);
    std::free(opt);
}
