// Task texts and the line search of the L-BFGS-B core: a safeguarded
// Moré–Thuente search for a step that satisfies the strong Wolfe
// conditions, driven by reverse communication.
#include "geometry/optl_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/optl_internal.h"

// Copies at most field_len characters and fills the rest of the field with blanks. A longer text
// is cut, and no terminating zero is written, so a field must be read by its length and not as a C
// string. The move tolerates a source that overlaps the field.
void optl_text_copy(char* field, std::size_t field_len, const char* text, std::size_t text_len)
{
    std::size_t k = std::min(field_len, text_len);
    std::memmove(field, text, k);
    std::memset(field + k, ' ', field_len - k);
}

void optl_set_text(char* field, const char* text)
{
    optl_text_copy(field, optl_text_length, text, std::strlen(text));
}

// Treats the shorter text as if it were padded with blanks, so "FG" equals a full field that holds
// FG and blanks. Bytes are compared unsigned, which keeps the sign of the result the same whether
// char is signed or not.
int optl_text_compare(const char* a, std::size_t a_len, const char* b, std::size_t b_len)
{
    std::size_t len = std::max(a_len, b_len);
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char ca = i < a_len ? static_cast<unsigned char>(a[i]) : ' ';
        unsigned char cb = i < b_len ? static_cast<unsigned char>(b[i]) : ' ';
        if (ca != cb)
            return int(ca) - int(cb);
    }
    return 0;
}

bool optl_text_starts(const char* field, const char* prefix)
{
    std::size_t k = std::strlen(prefix);
    // The length test comes first so that memcmp cannot read past the end of the field. A prefix
    // also matches longer texts: "FG" would match a field that holds "FG_LN".
    return k <= std::size_t(optl_text_length) && std::memcmp(field, prefix, k) == 0;
}

bool optl_text_equals(const char* field, const char* text)
{
    return optl_text_compare(field, optl_text_length, text, std::strlen(text)) == 0;
}

namespace {

// theta and gamma of the cubic through (a, fa, ga) and (b, fb, gb), scaled
// against overflow; clamp guards the square root against a negative
// argument from rounding.
struct cubic_terms {
    double theta, gamma;
};
cubic_terms cubic(double a, double fa, double ga, double b, double fb, double gb, bool clamp)
{
    // The two points must differ, because their distance is a divisor here.
    const double theta = 3.0 * (fa - fb) / (b - a) + ga + gb;
    const double s = std::max({std::fabs(theta), std::fabs(ga), std::fabs(gb)});
    // Dividing by the largest of the three magnitudes before squaring keeps the squares near or
    // below 1; the factor s is put back after the root.
    double arg = (theta / s) * (theta / s) - (ga / s) * (gb / s);
    if (clamp)
        arg = std::max(0.0, arg);
    return {theta, s * std::sqrt(arg)};
}

}  // namespace

// Chooses the next trial step from the best end al, the other end au and the trial at, then
// updates the interval. Four cases, picked by value and slope at the trial, decide between cubic,
// quadratic and secant steps. gl must not be zero, and al must differ from at.
void optl_step_interpolate(double& al, double& fl, double& gl, double& au, double& fu,
                           double& gu, double& at, double ft, double gt, int32_t& bracketed,
                           double lo, double hi)
{
    // Carries the sign of gt times gl without forming that product: negative means that the slopes
    // at al and at the trial point in opposite directions.
    const double sigma = gt * (gl / std::fabs(gl));
    double next;

    if (ft > fl) {
        // Higher value: the minimum is bracketed.
        auto [theta, gamma] = cubic(al, fl, gl, at, ft, gt, false);
        if (at < al)
            gamma = -gamma;
        double p = (gamma - gl) + theta;
        double q = ((gamma - gl) + gamma) + gt;
        // With al 0, fl 0, gl -1 and at 2, ft 1, gt 2, theta is -0.5, gamma 1.5, p 2 and q 6, so
        // the cubic gives 2/3. The quadratic gives 2/3 too, as these values lie on a parabola.
        double cubic = al + (p / q) * (at - al);
        double quad = al + ((gl / ((fl - ft) / (at - al) + gl)) / 2.0) * (at - al);
        // The cubic step is taken when it is nearer to the best point al; otherwise the midpoint
        // of both steps tempers it.
        if (std::fabs(cubic - al) < std::fabs(quad - al))
            next = cubic;
        else
            next = cubic + (quad - cubic) / 2.0;
        bracketed = 1;
    } else if (sigma < 0.0) {
        // Lower value, derivatives of opposite sign: bracketed.
        auto [theta, gamma] = cubic(al, fl, gl, at, ft, gt, false);
        if (at > al)
            gamma = -gamma;
        double p = (gamma - gt) + theta;
        double q = ((gamma - gt) + gamma) + gl;
        double cubic = at + (p / q) * (al - at);
        // Zero of the straight line through the two slopes: al 0 with slope -1 and at 2 with slope
        // 0.6 give 2 - 0.375 * 2 = 1.25. Of the two candidates the one farther from the trial is
        // used.
        double secant = at + (gt / (gt - gl)) * (al - at);
        next = std::fabs(cubic - at) > std::fabs(secant - at) ? cubic : secant;
        bracketed = 1;
    } else if (std::fabs(gt) < std::fabs(gl)) {
        // Lower value, same sign, the derivative decreases in magnitude.
        auto [theta, gamma] = cubic(al, fl, gl, at, ft, gt, true);
        if (at > al)
            gamma = -gamma;
        double p = (gamma - gt) + theta;
        double q = (gamma + (gl - gt)) + gamma;
        double rho = p / q;
        double cubic;
        // A negative rho puts the cubic's minimiser beyond the trial, seen from al. Without such a
        // minimiser, the limit on that side stands in for it.
        if (rho < 0.0 && gamma != 0.0)
            cubic = at + rho * (al - at);
        else if (at > al)
            cubic = hi;
        else
            cubic = lo;
        double secant = at + (gt / (gt - gl)) * (al - at);
        if (bracketed) {
            // Inside a bracket the candidate nearer to the trial is taken, and it may go at most
            // 66 % of the way to au: with at 1 and au 2, not past 1.66. This keeps an extrapolated
            // step from landing on or beyond the far end.
            next = std::fabs(cubic - at) < std::fabs(secant - at) ? cubic : secant;
            if (at > al)
                next = std::min(at + 0.66 * (au - at), next);
            else
                next = std::max(at + 0.66 * (au - at), next);
        } else {
            // Without a bracket the farther candidate is taken to cover ground quickly, but it is
            // held within lo and hi.
            next = std::fabs(cubic - at) > std::fabs(secant - at) ? cubic : secant;
            next = std::min(hi, next);
            next = std::max(lo, next);
        }
    } else {
        // Lower value, same sign, the derivative does not decrease.
        if (bracketed) {
            // The slope at al says nothing useful here, so the cubic runs through the trial and
            // the far end au instead.
            auto [theta, gamma] = cubic(au, fu, gu, at, ft, gt, false);
            if (at > au)
                gamma = -gamma;
            double p = (gamma - gt) + theta;
            double q = ((gamma - gt) + gamma) + gu;
            next = at + (p / q) * (au - at);
        } else if (at > al) {
            next = hi;
        } else {
            next = lo;
        }
    }

    // The interval is updated only after next is known, since the formulas above need the old
    // ends. A higher trial replaces au. Otherwise the trial becomes the new best end al, and the
    // old al becomes au if the slope changed sign, so that the minimum stays enclosed.
    if (ft > fl) {
        au = at;
        fu = ft;
        gu = gt;
    } else {
        if (sigma < 0.0) {
            au = al;
            fu = fl;
            gu = gl;
        }
        al = at;
        fl = ft;
        gl = gt;
    }
    at = next;
}

namespace {

// Slots of the search state inside its saved integers and reals.
enum { si_bracketed, si_stage };
enum {
    sr_g0,
    sr_slope,
    sr_gl,
    sr_gu,
    sr_f0,
    sr_fl,
    sr_fu,
    sr_al,
    sr_au,
    sr_lo,
    sr_hi,
    sr_width,
    sr_width_prev,
};

}  // namespace

// One turn of the search. The caller starts with task "START" and the value and slope at step
// zero, then evaluates at the returned step whenever the task is "FG" and calls again. A text that
// begins with "CONV", "warning" or "error" ends it. ints and reals carry the state and must stay
// untouched between the calls.
void optl_line_search_step(double phi, double dphi, double& step, double mu, double eta,
                           double omega, double step_min, double step_max, char* search_task,
                           int32_t* ints, double* reals)
{
    if (optl_text_starts(search_task, "START")) {
        // The checks do not exclude each other, so the last one that fails leaves its text.
        if (step < step_min)
            optl_set_text(search_task, "error: -1");
        if (step > step_max)
            optl_set_text(search_task, "error: -2");
        if (dphi >= 0.0)
            optl_set_text(search_task, "error: -3");
        if (mu < 0.0)
            optl_set_text(search_task, "error: -4");
        if (eta < 0.0)
            optl_set_text(search_task, "error: -5");
        if (omega < 0.0)
            optl_set_text(search_task, "error: -6");
        if (step_min < 0.0)
            optl_set_text(search_task, "error: -7");
        if (step_max < step_min)
            optl_set_text(search_task, "error: -8");
        if (optl_text_starts(search_task, "error"))
            return;

        ints[si_bracketed] = 0;
        ints[si_stage] = 1;
        reals[sr_f0] = phi;
        reals[sr_g0] = dphi;
        // Slope of the sufficient-decrease line: mu 0.001 and an initial slope of -2 give -0.002.
        reals[sr_slope] = mu * dphi;
        reals[sr_width] = step_max - step_min;
        // Twice the full width, so that the shrinkage test has a previous width to compare with
        // before two real interval widths exist.
        reals[sr_width_prev] = reals[sr_width] / 0.5;
        reals[sr_al] = 0.0;
        reals[sr_fl] = phi;
        reals[sr_gl] = dphi;
        reals[sr_au] = 0.0;
        reals[sr_fu] = phi;
        reals[sr_gu] = dphi;
        reals[sr_lo] = 0.0;
        // Extrapolation from the first trial may reach five times its step; a step of 1 gives a
        // limit of 5.
        reals[sr_hi] = step + 4.0 * step;
        optl_set_text(search_task, "FG");
        return;
    }

    int32_t bracketed = ints[si_bracketed];
    int32_t stage = ints[si_stage];
    const double g0 = reals[sr_g0];
    const double slope = reals[sr_slope];
    const double f0 = reals[sr_f0];
    double gl = reals[sr_gl], gu = reals[sr_gu];
    double fl = reals[sr_fl], fu = reals[sr_fu];
    double al = reals[sr_al], au = reals[sr_au];
    double lo = reals[sr_lo], hi = reals[sr_hi];
    double width = reals[sr_width], width_prev = reals[sr_width_prev];

    const double phi_test = f0 + step * slope;
    // Stage 2 starts at the first trial with sufficient decrease and a slope that is no longer
    // negative. From then on the function itself is interpolated, and the stage does not go back.
    if (stage == 1 && phi <= phi_test && dphi >= 0.0)
        stage = 2;

    // Later tests overwrite earlier ones, so a trial that meets the Wolfe conditions ends as
    // "CONVERGE" even if a warning applies as well.
    if (bracketed && (step <= lo || step >= hi))
        optl_set_text(search_task, "warning: 2");
    // The interval is narrow enough relative to its upper end: with omega 0.1, lo 0.92 and hi 1
    // stop the search, because 0.08 is not above 0.1.
    if (bracketed && hi - lo <= omega * hi)
        optl_set_text(search_task, "warning: 3");
    // The exact comparison works because step is clamped to step_max itself. The function is still
    // falling there, but no longer step is allowed.
    if (step == step_max && phi <= phi_test && dphi <= slope)
        optl_set_text(search_task, "warning: 4");
    if (step == step_min && (phi > phi_test || dphi >= slope))
        optl_set_text(search_task, "warning: 5");
    if (phi <= phi_test && std::fabs(dphi) <= eta * (-g0))
        optl_set_text(search_task, "CONVERGE");

    if (!optl_text_starts(search_task, "warn") && !optl_text_starts(search_task, "CONV")) {
        if (stage == 1 && phi <= fl && phi > phi_test) {
            // Interpolate on psi(a) = phi(a) - a mu phi'(0), whose minimiser
            // has sufficient decrease, until such a point is found.
            double flm = fl - al * slope;
            double fum = fu - au * slope;
            double glm = gl - slope;
            double gum = gu - slope;
            optl_step_interpolate(al, flm, glm, au, fum, gum, step, phi - step * slope,
                                  dphi - slope, bracketed, lo, hi);
            // The call may have moved al and au, so the linear term is added back at their new
            // places, not at the old ones.
            fl = flm + al * slope;
            fu = fum + au * slope;
            gl = glm + slope;
            gu = gum + slope;
        } else {
            optl_step_interpolate(al, fl, gl, au, fu, gu, step, phi, dphi, bracketed, lo, hi);
        }

        if (bracketed) {
            // width_prev is the width from two bracketed turns ago. If the interval has not shrunk
            // below 66 % of it, the interpolated step is replaced by bisection, which forces the
            // interval to keep shrinking.
            if (std::fabs(au - al) >= 0.66 * width_prev)
                step = al + 0.5 * (au - al);
            width_prev = width;
            width = std::fabs(au - al);
        }
        if (bracketed) {
            lo = std::min(al, au);
            hi = std::max(al, au);
        } else {
            // al is now the trial just evaluated and step the next one. With al 1 and step 2, the
            // following extrapolation is kept between 3.1 and 6.
            lo = step + 1.1 * (step - al);
            hi = step + 4.0 * (step - al);
        }
        step = std::max(step, step_min);
        step = std::min(step, step_max);
        // No useful progress is left inside the interval, so the best end is evaluated once more.
        // As it is an end of the bracket, the next call stops there with a warning at the latest.
        if (bracketed && (step <= lo || step >= hi || hi - lo <= omega * hi))
            step = al;
        optl_set_text(search_task, "FG");
    }

    // The state is saved on a stop too, so the final ends can still be read by
    // optl_line_search_spread.
    ints[si_bracketed] = bracketed;
    ints[si_stage] = stage;
    reals[sr_gl] = gl;
    reals[sr_gu] = gu;
    reals[sr_fl] = fl;
    reals[sr_fu] = fu;
    reals[sr_al] = al;
    reals[sr_au] = au;
    reals[sr_lo] = lo;
    reals[sr_hi] = hi;
    reals[sr_width] = width;
    reals[sr_width_prev] = width_prev;
}

// Measures how much the search could see: the largest change of the value at either end from the
// start, and the largest slope times the larger step. With f0 -10, fl -10.5 and fu -10.2 the first
// figure is 0.5. The reals must come from a search that got past its "START" call.
optl_search_spread optl_line_search_spread(const double* search_reals)
{
    const double* q = search_reals;
    const double step = std::max(std::fabs(q[sr_al]), std::fabs(q[sr_au]));
    const double slope = std::max({std::fabs(q[sr_g0]), std::fabs(q[sr_gl]), std::fabs(q[sr_gu])});
    return {std::max(std::fabs(q[sr_fl] - q[sr_f0]), std::fabs(q[sr_fu] - q[sr_f0])), slope * step};
}

// Runs the search along d from x. Any task other than "FG_LN" begins a new search; on return,
// "FG_LN" asks the caller for f and g at the new x, and "NEW_X" says that x is accepted. t, r, z,
// d and the search arrays must be preserved between these calls.
void optl_line_search(int n, const double* lower, const double* upper, const int32_t* bound_kind,
                      double* x, double& f, double& f_old, double& dphi, double& dphi0,
                      double* g, const double* d, double* r, double* t, const double* z,
                      double& step, double& d_norm, double& dtd, double& x_step,
                      double& step_max, int iter, int32_t& trials, int32_t& backtracks,
                      int32_t& evaluations, int32_t& status, char* task, bool boxed,
                      bool constrained, char* search_task, int32_t* search_ints,
                      double* search_reals)
{
    // eta 0.9 accepts a trial once its slope is at most 90 % of the initial one in magnitude, so
    // few evaluations are spent on one search.
    constexpr double mu = 1.0e-3, eta = 0.9, omega = 0.1, largest_step = 1.0e10;

    if (!optl_text_starts(task, "FG_LN")) {
        dtd = optl_dot(n, d, d);
        d_norm = std::sqrt(dtd);

        // Largest step that keeps x + step d inside the bounds.
        step_max = largest_step;
        if (constrained) {
            if (iter == 0) {
                step_max = 1.0;
            } else {
                for (int i = 0; i < n; ++i) {
                    const int kind = bound_kind[i];
                    if (kind == 0)
                        continue;
                    const double di = d[i];
                    if (di < 0.0 && kind <= 2) {
                        // A distance of -0.5 to the lower bound with di -2 limits the step to
                        // 0.25. A variable already on or past the bound it moves towards allows no
                        // step at all.
                        double a = lower[i] - x[i];
                        if (a >= 0.0)
                            step_max = 0.0;
                        else if (di * step_max < a)
                            step_max = a / di;
                    } else if (di > 0.0 && kind >= 2) {
                        double a = upper[i] - x[i];
                        if (a <= 0.0)
                            step_max = 0.0;
                        else if (di * step_max > a)
                            step_max = a / di;
                    }
                }
            }
        }

        // Before the first iteration d carries no length scale, so the first trial moves x by unit
        // length: a norm of 50 gives a step of 0.02. Later directions come from the quadratic
        // model, whose own step is 1.
        if (iter == 0 && !boxed)
            step = std::min(1.0 / d_norm, step_max);
        else
            step = 1.0;

        // Trial points are built from the saved start t, not from the moving x, so rounding does
        // not build up over the trials.
        optl_copy(n, x, t);
        optl_copy(n, g, r);
        f_old = f;
        trials = 0;
        backtracks = 0;
        optl_set_text(search_task, "START");
    }

    dphi = optl_dot(n, g, d);
    // trials is zero only on the call that sets up the search, so f and g still belong to the
    // starting point and dphi0 is the slope there.
    if (trials == 0) {
        dphi0 = dphi;
        if (dphi >= 0.0) {
            // Not a descent direction: the search cannot start.
            status = -4;
            return;
        }
    }

    optl_line_search_step(f, dphi, step, mu, eta, omega, 0.0, step_max, search_task, search_ints,
                          search_reals);
    x_step = step * d_norm;

    if (!optl_text_starts(search_task, "CONV") && !optl_text_starts(search_task, "warn")) {
        optl_set_text(task, "FG_LN");
        ++trials;
        ++evaluations;
        backtracks = trials - 1;
        // z must equal t + d. Copying it avoids the rounding of the sum, so variables that z holds
        // at a bound land on it exactly.
        if (step == 1.0) {
            optl_copy(n, z, x);
        } else {
            for (int i = 0; i < n; ++i)
                x[i] = step * d[i] + t[i];
        }
    } else {
        optl_set_text(task, "NEW_X");
    }
}
