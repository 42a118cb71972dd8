// optl: a bound-constrained quasi-Newton minimiser (limited-memory BFGS
// with bounds) behind a small object interface. The object owns all of the
// core's storage and answers its requests for f and g by calling the
// objective.
//
// Calling order: optl_new, optl_set_user_data, optionally optl_set_bounds,
// optl_start, then optl_next until it returns 1; optl_f, optl_get_x and
// optl_get_g at any time after optl_start; optl_free last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/optl_core.h"

// Value and gradient of the objective at x; NaN when no value could be
// computed (optl then stops).
using optl_objective = double (*)(uint64_t n, const double* x, double* g, void* user_data);

struct optl_object {
    uint64_t n;              // number of variables
    int64_t history_size;    // stored correction pairs, always 8
    double* x;               // current point
    double* lower;           // lower bounds (zero until set)
    double* upper;           // upper bounds (zero until set)
    int32_t* bound_kind;     // 0 none, 1 lower, 2 both, 3 upper
    double f;                // value at x; NaN at creation
    double* g;               // gradient at x
    double reduction_factor;    // relative-reduction test factor
    double gradient_tolerance;  // projected-gradient tolerance
    double* work;            // the core's real work array
    int32_t* int_work;       // the core's integer work array
    char task[optl_text_length];  // task text shared with the core
    int32_t print_level;     // -1; the core prints nothing
    char search_task[optl_text_length];  // the line search's own text
    int64_t saved_flags[optl_saved_flag_count];
    int32_t saved_ints[optl_saved_int_count];
    double saved_reals[optl_saved_real_count];
    optl_objective objective;
    void* user_data;
};

// tol is the -T exponent: gradient tolerance 10^-tol, reduction factor
// 10^max(1, 14 - tol).
optl_object* optl_new(uint64_t n, optl_objective objective, int32_t tol);
void optl_set_user_data(optl_object* opt, void* user_data);
// Copies count entries of each array; a count above n is fatal.
void optl_set_bounds(optl_object* opt, uint64_t count, const int32_t* bound_kind,
                     const double* lower, const double* upper);
// Starts a minimisation from start (len must equal n); 1 when optl stopped
// already (an input error or a failed evaluation at the start point).
bool optl_start(optl_object* opt, const double* start, uint64_t len);
// One iteration: 0 after a new accepted iterate, 1 once optl has stopped.
bool optl_next(optl_object* opt);
// True when optl stopped because one of its convergence tests fired: the
// gradient test, or the energy test with at most energy_test_gradient left.
bool optl_converged(const optl_object* opt);

// Why optl stopped, with the figures of its two tests, read from the task
// text and the core's saved state (nothing is changed).
enum class optl_stop {
    running,          // not stopped: the caller ended the run
    gradient_test,    // largest projected-gradient component at most its tolerance
    energy_test,      // the last iteration's reduction at most its limit
    line_search,      // no lower value along the steepest-descent direction
    // a stalled descent: the energy test met with the largest gradient
    // component above energy_test_gradient, and again on the
    // steepest-descent iteration that the core went on with from there,
    // whose line search ended short of its tests or lowered nothing
    stalled_descent,
    evaluation,       // the objective returned NaN
    input_error,      // the core refused its input ("error: N")
};
struct optl_stop_report {
    optl_stop reason;
    // The gradient test at the start point, an evaluation failure at the
    // start point, or (running) no iteration yet.
    bool at_start;
    int32_t iterations;   // iterations the core counted
    // f_old - f of the last accepted iteration and the energy test's limit
    // for it, tol max(|f_old|, |f|, 1); NaN where no iteration tells it
    // (before the first, or after a failed line search or evaluation).
    double reduction, reduction_limit;
    double relative_tolerance;  // tol: the reduction factor times the machine epsilon
    // Largest projected-gradient component at x and the gradient test's
    // tolerance; NaN without a value at x.
    double gradient_norm, gradient_tolerance;
    // The largest gradient component at which the energy test ends a run
    // (the square root of gradient_tolerance); above it the core went on
    // along steepest descent instead.
    double energy_test_gradient;
    // Of a stalled descent's line search: how it ended where it met
    // neither its sufficient-decrease and curvature tests nor its largest
    // step (2: rounding left no trial step inside its interval of steps;
    // 3: that interval narrowed to a tenth of its step; 5: it reached its
    // least step), else 0. Of the last line search of a stalled descent or
    // a failed line search: its spread of the energy against what the
    // slopes allow (optl_line_search_spread), NaN for other reasons.
    int32_t search_warning;
    double search_energy_change, search_slope_change;
};
optl_stop_report optl_stop_reason(const optl_object* opt);
// The reduction factor of the tolerance exponent tol, 10^max(1, 14 - tol).
double optl_reduction_factor(int32_t tol);
double optl_f(const optl_object* opt);
void optl_get_x(const optl_object* opt, double* out, uint64_t len);
void optl_get_g(const optl_object* opt, double* out, uint64_t len);
void optl_free(optl_object* opt);
