// The main iteration of the L-BFGS-B core as a re-entrant state machine:
// Cauchy point, subspace step, line search, stopping tests and the update
// of the limited-memory matrix. It returns to its caller whenever it needs
// f and g and keeps everything it needs between calls in the caller's
// saved arrays.
#include "geometry/optl_core.h"

#include <algorithm>
#include <cmath>

#include "geometry/optl_internal.h"

// Minimises by reverse communication: optl_drive maps the caller's work arrays to named blocks,
// and optl_iterate picks its resume point from the task text. START checks the input, projects x
// and asks for f and g; later calls load core_state, run to the next request, accepted iterate or
// stop, and save it. An iteration goes through Cauchy point, subspace step and line search, with
// its stopping tests and pair update on the call after NEW_X. When a matrix step or search fails
// with pairs stored, they are dropped and the iteration is retried from the same x. The caller
// must keep n, m and the arrays intact between calls.
extern "C" double dlamch_(const char* cmach, std::size_t cmach_len);

// The checks do not stop at the first error, so a later one overwrites the text, status and index
// of an earlier one. Errors 3 to 5 set only the text, which is why the caller tests task and not
// status.
void optl_check_input(int n, int m, double reduction_factor, const double* lower,
                      const double* upper, const int32_t* bound_kind, char* task,
                      int32_t& status, int32_t& index)
{
    if (n <= 0)
        optl_set_text(task, "error: 3");
    if (m <= 0)
        optl_set_text(task, "error: 4");
    if (reduction_factor < 0.0)
        optl_set_text(task, "error: 5");
    for (int i = 0; i < n; ++i) {
        if (bound_kind[i] < 0 || bound_kind[i] > 3) {
            optl_set_text(task, "error: 6");
            status = -6;
            // The reported index is 1-based, like the other variable numbers of the core.
            index = i + 1;
        }
        // Equal bounds pass: they fix the variable, and optl_project_start gives it a status of
        // its own.
        if (bound_kind[i] == 2 && lower[i] > upper[i]) {
            optl_set_text(task, "error: 7");
            status = -7;
            index = i + 1;
        }
    }
}

// Needs bounds that passed optl_check_input. The first loop moves x into its bounds; the second
// classifies from the bounds alone, so its result does not depend on the start point.
void optl_project_start(int n, const double* lower, const double* upper,
                        const int32_t* bound_kind, double* x, int32_t* variable_status,
                        bool& projected, bool& constrained, bool& boxed)
{
    projected = false;
    constrained = false;
    boxed = true;
    for (int i = 0; i < n; ++i) {
        const int kind = bound_kind[i];
        if (kind <= 0)
            continue;
        // Kinds 1 and 2 have a lower bound, kinds 2 and 3 an upper one. The outer test includes
        // equality but only a strict violation moves x and sets projected: with bounds 0 and 1, x
        // = 1.5 becomes 1, while x = 1 stays and leaves the flag alone.
        if (kind <= 2 && x[i] <= lower[i]) {
            if (x[i] < lower[i]) {
                projected = true;
                x[i] = lower[i];
            }
        } else if (kind >= 2 && x[i] >= upper[i]) {
            if (x[i] > upper[i]) {
                projected = true;
                x[i] = upper[i];
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const int kind = bound_kind[i];
        // A single variable without both bounds clears boxed for the whole problem.
        if (kind != 2)
            boxed = false;
        if (kind == 0) {
            variable_status[i] = -1;
        } else {
            constrained = true;
            // Status 3 marks a variable whose two bounds coincide, 0 one that has room to move,
            // and -1 above one without bounds.
            variable_status[i] = kind == 2 && upper[i] - lower[i] <= 0.0 ? 3 : 0;
        }
    }
}

// Each component is cut to the distance left to the bound that a descent step would move towards,
// so a variable held at that bound counts as zero. The norm is the largest magnitude, not a
// Euclidean length, and is 0 when n is 0.
double optl_projected_gradient_norm(int n, const double* lower, const double* upper,
                                    const int32_t* bound_kind, const double* x, const double* g)
{
    double norm = 0.0;
    for (int i = 0; i < n; ++i) {
        double gi = g[i];
        const int kind = bound_kind[i];
        if (kind != 0) {
            if (gi < 0.0) {
                // A negative component means descent raises x, so the room to the upper bound
                // limits it: x = 0.9, upper = 1 and g = -5 give max(-0.1, -5) = -0.1, which counts
                // as 0.1.
                if (kind >= 2)
                    gi = std::max(x[i] - upper[i], gi);
            } else {
                // The mirror case, where descent lowers x: x = 0.25, lower = 0 and g = 3 give
                // 0.25.
                if (kind <= 2)
                    gi = std::min(x[i] - lower[i], gi);
            }
        }
        norm = std::max(norm, std::fabs(gi));
    }
    return norm;
}

namespace {

// The core's state between calls, loaded from and saved to the caller's
// flag, integer and real arrays.
struct core_state {
    bool projected, constrained, boxed, updated;
    int32_t npairs, oldest, newest, updates, iter, segments, trials, backtracks, status, outcome,
        n_free, n_active, j_leave, n_enter, skipped, evaluations, total_segments, bad_index;
    // The iteration at which the energy test last dropped the pairs (0
    // before it ever did).
    int32_t restart_iter;
    double theta, f_old, tol, d_norm, eps, dphi, dphi0, step_max, pg_norm, step, dtd, x_step;

    // Must mirror save slot for slot: a value missing from either one would be lost at the next
    // return for f and g.
    void load(const int64_t* flags, const int32_t* ints, const double* reals)
    {
        projected = flags[0] != 0;
        constrained = flags[1] != 0;
        boxed = flags[2] != 0;
        updated = flags[3] != 0;
        npairs = ints[optl_si_npairs];
        oldest = ints[optl_si_oldest];
        newest = ints[optl_si_newest];
        updates = ints[optl_si_updates];
        iter = ints[optl_si_iter];
        segments = ints[optl_si_segments];
        trials = ints[optl_si_trials];
        backtracks = ints[optl_si_backtracks];
        status = ints[optl_si_status];
        outcome = ints[optl_si_outcome];
        n_free = ints[optl_si_nfree];
        n_active = ints[optl_si_nactive];
        j_leave = ints[optl_si_jleave];
        n_enter = ints[optl_si_nenter];
        skipped = ints[optl_si_skipped];
        evaluations = ints[optl_si_evaluations];
        total_segments = ints[optl_si_total_segments];
        bad_index = ints[optl_si_bad_index];
        restart_iter = ints[optl_si_restart_iter];
        theta = reals[optl_sr_theta];
        f_old = reals[optl_sr_f_old];
        tol = reals[optl_sr_tol];
        d_norm = reals[optl_sr_d_norm];
        eps = reals[optl_sr_eps];
        dphi = reals[optl_sr_dphi];
        dphi0 = reals[optl_sr_dphi0];
        step_max = reals[optl_sr_step_max];
        pg_norm = reals[optl_sr_pg_norm];
        step = reals[optl_sr_step];
        dtd = reals[optl_sr_dtd];
        x_step = reals[optl_sr_x_step];
    }

    // Writes neither the partition entries below slot 16 nor the slots of the line search, which
    // optl_drive and optl_line_search fill directly in the same arrays.
    void save(int64_t* flags, int32_t* ints, double* reals) const
    {
        flags[0] = projected;
        flags[1] = constrained;
        flags[2] = boxed;
        flags[3] = updated;
        ints[optl_si_npairs] = npairs;
        ints[optl_si_oldest] = oldest;
        ints[optl_si_newest] = newest;
        ints[optl_si_updates] = updates;
        ints[optl_si_iter] = iter;
        ints[optl_si_segments] = segments;
        ints[optl_si_trials] = trials;
        ints[optl_si_backtracks] = backtracks;
        ints[optl_si_status] = status;
        ints[optl_si_outcome] = outcome;
        ints[optl_si_nfree] = n_free;
        ints[optl_si_nactive] = n_active;
        ints[optl_si_jleave] = j_leave;
        ints[optl_si_nenter] = n_enter;
        ints[optl_si_skipped] = skipped;
        ints[optl_si_evaluations] = evaluations;
        ints[optl_si_total_segments] = total_segments;
        ints[optl_si_bad_index] = bad_index;
        ints[optl_si_restart_iter] = restart_iter;
        reals[optl_sr_theta] = theta;
        reals[optl_sr_f_old] = f_old;
        reals[optl_sr_tol] = tol;
        reals[optl_sr_d_norm] = d_norm;
        reals[optl_sr_eps] = eps;
        reals[optl_sr_dphi] = dphi;
        reals[optl_sr_dphi0] = dphi0;
        reals[optl_sr_step_max] = step_max;
        reals[optl_sr_pg_norm] = pg_norm;
        reals[optl_sr_step] = step;
        reals[optl_sr_dtd] = dtd;
        reals[optl_sr_x_step] = x_step;
    }

    // Whether the iteration just ended is the steepest-descent one that
    // began where the energy test last dropped the pairs (restart_iter is
    // 0 before any drop, and each line search counts iter up by one).
    bool on_descent_after_drop() const { return restart_iter != 0 && iter - restart_iter <= 1; }

    // Discards the stored pairs: the next iteration starts from the
    // steepest-descent-based Cauchy point at the current x.
    void reset()
    {
        // Zero pairs make the next pass take the Cauchy branch and skip the subspace step, so no
        // old matrix block is read there. The iteration and evaluation counts and restart_iter
        // survive, and clearing status lets the loop go on after a failure.
        npairs = 0;
        oldest = 1;
        theta = 1.0;
        updates = 0;
        updated = false;
        status = 0;
    }
};

// Pointers into the caller's arrays; nothing is owned here. Some blocks change roles within an
// iteration: r holds the reduced gradient before the search, the gradient at the search's start
// during it, and the gradient difference after it; d is scratch for the Cauchy point, then the
// search direction, then the step taken.
struct blocks {
    double *S, *Y, *SY, *SS, *FT, *FK, *BK, *z, *r, *d, *t, *zp, *sv;
    int32_t *free_index, *variable_status, *changed_index;
};

// Each call ends in one of three ways: FG_ST or FG_LN asks for f and g at the current x, NEW_X
// reports an accepted iterate, and other texts report a stop. Control enters the loop at the stage
// given by entry and falls through the later stages in order.
void optl_iterate(int n, int m, double* x, const double* l, const double* u,
                  const int32_t* bound_kind, double& f, double* g, double factr, double pgtol,
                  const blocks& w, char* task, char* search_task, int64_t* saved_flags,
                  int32_t* saved_ints, double* saved_reals)
{
    core_state s{};
    int32_t* search_ints = saved_ints + optl_si_search;
    double* search_reals = saved_reals + optl_sr_search;

    // Where the state machine resumes.
    enum { stop_here, first_iteration, new_iteration, line_search, new_iterate } entry;

    if (optl_text_equals(task, "START")) {
        s.eps = dlamch_("E", 1);
        s.reset();
        s.newest = 0;
        s.outcome = 0;
        s.n_active = 0;
        s.j_leave = 0;
        s.n_enter = 0;
        s.f_old = s.d_norm = s.dphi = s.dphi0 = s.step_max = s.pg_norm = 0.0;
        s.step = s.dtd = s.x_step = 0.0;
        s.iter = 0;
        s.evaluations = 0;
        s.segments = 0;
        s.total_segments = 0;
        s.skipped = 0;
        s.trials = 0;
        s.backtracks = 0;
        s.bad_index = 0;
        s.restart_iter = 0;
        s.n_free = n;
        // The relative tolerance of the energy test is fixed here and saved, so a factr changed on
        // a later call has no effect. A factor of 1e7 with an epsilon near 1.1e-16 gives about
        // 1.1e-9.
        s.tol = factr * s.eps;
        s.projected = s.constrained = false;
        s.boxed = true;
        optl_check_input(n, m, factr, l, u, bound_kind, task, s.status, s.bad_index);
        // Returns before save, so an input error is told by the task text alone.
        if (optl_text_starts(task, "error"))
            return;
        // Must come before the first request, so that the caller evaluates f and g at the
        // projected point.
        optl_project_start(n, l, u, bound_kind, x, w.variable_status, s.projected,
                           s.constrained, s.boxed);
        optl_set_text(task, "FG_ST");
        s.save(saved_flags, saved_ints, saved_reals);
        return;
    }

    s.load(saved_flags, saved_ints, saved_reals);
    if (optl_text_starts(task, "FG_LN")) {
        entry = line_search;
    } else if (optl_text_starts(task, "NEW_X")) {
        entry = new_iterate;
    } else if (optl_text_starts(task, "FG_ST")) {
        entry = first_iteration;
    } else if (optl_text_starts(task, "STOP")) {
        // Matches a text such as "STOP: CPU", whose characters 6 to 8 are tested. Other STOP texts
        // leave x, f and g as they are.
        if (task[6] == 'C' && task[7] == 'P' && task[8] == 'U') {
            // Back to the start of the current line search.
            optl_copy(n, w.t, x);
            optl_copy(n, w.r, g);
            f = s.f_old;
        }
        s.save(saved_flags, saved_ints, saved_reals);
        return;
    } else {
        // A stop text of an earlier run: evaluate again at the current x and
        // go on with the stored pairs.
        optl_set_text(task, "FG_ST");
        s.save(saved_flags, saved_ints, saved_reals);
        return;
    }

    if (entry == first_iteration) {
        s.evaluations = 1;
        s.pg_norm = optl_projected_gradient_norm(n, l, u, bound_kind, x, g);
        // The start point may already be a minimum; testing here avoids a search along a vanishing
        // direction.
        if (s.pg_norm <= pgtol) {
            optl_set_text(task, "CONVERGE      3");
            s.save(saved_flags, saved_ints, saved_reals);
            return;
        }
        entry = new_iteration;
    }

    // A continue starts another pass with the entry set before it, and a break goes to the save
    // below. Leaving by a plain return would lose the state.
    for (;;) {
        if (entry == new_iterate) {
            // Stopping tests at the accepted iterate, then the update.
            if (s.pg_norm <= pgtol) {
                optl_set_text(task, "CONVERGE      4");
                break;
            }
            // A rise in f also meets this test, as its reduction is negative. With tol = 1.1e-9
            // and energies near -100 the limit is about 1.1e-7.
            if (s.f_old - f <= optl_reduction_limit(s.tol, s.f_old, f)) {
                // A gradient tolerance of 1e-6 gives a threshold of 1e-3 here: a largest component
                // of 5e-4 ends the run, one of 2e-3 goes on.
                if (s.pg_norm <= optl_energy_test_gradient(pgtol)) {
                    optl_set_text(task, "CONVERGE      5");
                    break;
                }
                // Too little decrease far from the minimum: the stored pairs
                // led the step astray, or the gradient disagrees with the
                // energy. Go on as after a failed line search, along
                // steepest descent without the pairs. Where this iteration
                // was that steepest-descent step, it goes on with the pair
                // it gives if its line search met its sufficient-decrease
                // and curvature tests (or ran to its largest step with
                // sufficient decrease): a small but real decrease, as at an
                // ill-conditioned minimum. Otherwise the descent has
                // stalled (its line search ended short of its tests, or it
                // lowered nothing), and optl stops.
                if (!s.on_descent_after_drop()) {
                    // Recorded before the next search raises iter. The jump to new_iteration also
                    // passes over the pair update, so the step that gained too little is not
                    // stored.
                    s.restart_iter = s.iter;
                    s.reset();
                    entry = new_iteration;
                    continue;
                }
                const bool search_met = optl_text_starts(search_task, "CONV") ||
                                        optl_text_starts(search_task, "warning: 4");
                // Written as a negation so that a NaN difference also counts as no decrease.
                if (!search_met || !(s.f_old - f > 0.0)) {
                    optl_set_text(task, "stalled descent");
                    break;
                }
            }
            // r held the gradient at the start of the search, so it now becomes the gradient
            // change over the step, the y of the new pair.
            for (int i = 0; i < n; ++i)
                w.r[i] = g[i] - w.r[i];
            const double yy = optl_dot(n, w.r, w.r);
            double sy, reference;
            if (s.step == 1.0) {
                sy = s.dphi - s.dphi0;
                reference = -s.dphi0;
            } else {
                // The slopes are taken along the unscaled d, so both products need the factor
                // step, and d is scaled to the step really taken. With step = 0.5, dphi0 = -4 and
                // dphi = -1, sy is 1.5 and reference is 2. A step of exactly 1 needs no scaling.
                sy = (s.dphi - s.dphi0) * s.step;
                optl_scal(n, s.step, w.d);
                reference = -s.dphi0 * s.step;
            }
            // Only pairs with clearly positive curvature get through, which the matrix needs to
            // stay positive definite. Equality is skipped too, so sy = 0 is not stored.
            if (sy <= s.eps * reference) {
                // Too little curvature along the step: keep the matrix.
                ++s.skipped;
                s.updated = false;
            } else {
                s.updated = true;
                ++s.updates;
                optl_update_pairs(n, m, w.S, w.Y, w.SY, w.SS, w.d, w.r, s.newest, s.updates,
                                  s.npairs, s.oldest, s.theta, yy, sy, s.step, s.dtd);
                // A factor that cannot be formed makes the pairs unusable, so all are dropped,
                // including the one just added.
                if (optl_form_middle_factor(m, w.FT, w.SY, w.SS, s.npairs, s.theta) != 0)
                    s.reset();
            }
            entry = new_iteration;
        }

        if (entry == new_iteration) {
            // Cauchy step and subspace step give the point z to aim at.
            s.outcome = -1;
            bool reform;
            // Without bounds the Cauchy point is not needed: the subspace step starts at x itself.
            // The factored subspace matrix is rebuilt only if a pair was added. With no pairs
            // stored this shortcut is not possible, since the subspace step below would be skipped
            // and z would equal x.
            if (!s.constrained && s.npairs > 0) {
                optl_copy(n, x, w.z);
                reform = s.updated;
                s.segments = 0;
            } else {
                // changed_index serves as the breakpoint order here and is refilled by
                // optl_free_variables afterwards, so the two calls cannot be swapped. The sv block
                // is cut into four vectors of length 2m, which use up its 8m reals.
                optl_cauchy_point(n, x, l, u, bound_kind, g, w.changed_index,
                                  w.variable_status, w.t, w.d, w.z, m, w.Y, w.S, w.SY, w.FT,
                                  s.theta, s.npairs, s.oldest, w.sv, w.sv + 2 * m, w.sv + 4 * m,
                                  w.sv + 6 * m, s.segments, s.pg_norm, s.status, s.eps);
                if (s.status != 0) {
                    s.reset();
                    // entry is still new_iteration, so the same x is tried again with no pairs.
                    continue;
                }
                s.total_segments += s.segments;
                optl_free_variables(n, s.n_free, w.free_index, s.n_enter, s.j_leave,
                                    w.changed_index, w.variable_status, reform, s.updated,
                                    s.constrained, s.iter);
                s.n_active = n - s.n_free;
            }

            // With no free variable, or no pairs, the Cauchy point itself is the target.
            if (s.n_free != 0 && s.npairs != 0) {
                if (reform)
                    optl_form_subspace_matrix(n, s.n_free, w.free_index, s.n_enter, s.j_leave,
                                              w.changed_index, s.updates, s.updated, w.FK, w.BK,
                                              m, w.S, w.Y, w.SY, s.theta, s.npairs, s.oldest,
                                              s.status);
                // Each of the three steps runs only if the one before it succeeded; a single check
                // at the end handles a failure of any of them.
                if (s.status == 0)
                    optl_reduced_gradient(n, m, x, g, w.S, w.Y, w.SY, w.FT, w.z, w.r, w.sv,
                                          w.free_index, s.theta, s.npairs, s.oldest, s.n_free,
                                          s.constrained, s.status);
                if (s.status == 0)
                    optl_subspace_step(n, m, s.n_free, w.free_index, l, u, bound_kind, w.z, w.r,
                                       w.zp, w.S, w.Y, s.theta, x, g, s.npairs, s.oldest,
                                       s.outcome, w.sv, w.FK, s.status);
                if (s.status != 0) {
                    s.reset();
                    continue;
                }
            }

            // A step of 1 along d lands on z.
            for (int i = 0; i < n; ++i)
                w.d[i] = w.z[i] - x[i];
            entry = line_search;
        }

        // entry == line_search
        optl_line_search(n, l, u, bound_kind, x, f, s.f_old, s.dphi, s.dphi0, g, w.d, w.r, w.t,
                         w.z, s.step, s.d_norm, s.dtd, s.x_step, s.step_max, s.iter, s.trials,
                         s.backtracks, s.evaluations, s.status, task, s.boxed, s.constrained,
                         search_task, search_ints, search_reals);
        // Gives up when the search reports an error or has backtracked 20 times. Since f and g are
        // restored with x, the retry needs no new evaluation at that point.
        if (s.status != 0 || s.backtracks >= 20) {
            // The search failed: back to its start point.
            optl_copy(n, w.t, x);
            optl_copy(n, w.r, g);
            f = s.f_old;
            // Without pairs the search already ran along the steepest-descent-based direction, so
            // there is nothing left to drop and the run stops.
            if (s.npairs == 0) {
                if (s.status == 0) {
                    // Status 0 means that the backtrack limit ended the search, not an error of
                    // its own. The trial it asked for last is never evaluated, so it is taken off
                    // the counts.
                    s.status = -9;
                    --s.evaluations;
                    --s.trials;
                    --s.backtracks;
                }
                optl_set_text(task, "abnormal line search");
                ++s.iter;
                break;
            }
            if (s.status == 0)
                --s.evaluations;
            s.reset();
            // Replaces FG_LN, which marks a search in progress, before the next search begins with
            // this same task text.
            optl_set_text(task, "restart line search");
            entry = new_iteration;
            continue;
        }
        // x is at a trial point; the next call comes back with f and g there and resumes straight
        // at the line search, with the direction kept in the work array.
        if (optl_text_starts(task, "FG_LN"))
            break;
        ++s.iter;
        // Computed before returning NEW_X so that the caller can read it from the saved reals. The
        // stopping tests use it on the next call, so convergence is reported one call after the
        // iterate that met it.
        s.pg_norm = optl_projected_gradient_norm(n, l, u, bound_kind, x, g);
        break;  // task is "NEW_X"
    }

    s.save(saved_flags, saved_ints, saved_reals);
}

}  // namespace

// The partition is computed on START only and read back later, so n and m must keep their START
// values for the whole run.
void optl_drive(const int32_t& n, const int32_t& m, double* x, const double* lower,
                const double* upper, const int32_t* bound_kind, double& f, double* g,
                const double& reduction_factor, const double& gradient_tolerance, double* work,
                int32_t* int_work, char* task, const int32_t& print_level, char* search_task,
                int64_t* saved_flags, int32_t* saved_ints, double* saved_reals)
{
    int32_t* part = saved_ints;
    if (optl_text_equals(task, "START")) {
        // Partition of the real work array (1-based block starts).
        part[optl_pi_mn] = m * n;
        part[optl_pi_m2] = m * m;
        part[optl_pi_4m2] = 4 * m * m;
        part[optl_pi_S] = 1;
        part[optl_pi_Y] = part[optl_pi_S] + part[optl_pi_mn];
        part[optl_pi_SY] = part[optl_pi_Y] + part[optl_pi_mn];
        part[optl_pi_SS] = part[optl_pi_SY] + part[optl_pi_m2];
        part[optl_pi_FT] = part[optl_pi_SS] + part[optl_pi_m2];
        part[optl_pi_FK] = part[optl_pi_FT] + part[optl_pi_m2];
        part[optl_pi_BK] = part[optl_pi_FK] + part[optl_pi_4m2];
        part[optl_pi_z] = part[optl_pi_BK] + part[optl_pi_4m2];
        // With n = 10 and m = 8, z starts at 865, r at 875 and sv at 915; its 64 reals end at 978,
        // the value of optl_work_length(10, 8).
        part[optl_pi_r] = part[optl_pi_z] + n;
        part[optl_pi_d] = part[optl_pi_r] + n;
        part[optl_pi_t] = part[optl_pi_d] + n;
        part[optl_pi_zp] = part[optl_pi_t] + n;
        part[optl_pi_sv] = part[optl_pi_zp] + n;
    }
    // Turns a 1-based block start into a pointer, so start 1 is work itself.
    auto block = [&](int slot) { return work + (part[slot] - 1); };
    blocks w{block(optl_pi_S),  block(optl_pi_Y),  block(optl_pi_SY), block(optl_pi_SS),
             block(optl_pi_FT), block(optl_pi_FK), block(optl_pi_BK), block(optl_pi_z),
             block(optl_pi_r),  block(optl_pi_d),  block(optl_pi_t),  block(optl_pi_zp),
             block(optl_pi_sv), int_work,          int_work + n,      int_work + 2 * n};
    // The integer work array is split into three parts of n entries each, which also keep their
    // contents between calls.
    optl_iterate(n, m, x, lower, upper, bound_kind, f, g, reduction_factor, gradient_tolerance,
                 w, task, search_task, saved_flags, saved_ints, saved_reals);
}
