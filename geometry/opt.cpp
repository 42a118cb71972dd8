// Trust-radius quasi-Newton optimiser in delocalised internal coordinates.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/dlc.h"
#include "geometry/geometry_jobs.h"
#include "geometry/model_hessian.h"
#include "io/error.h"
#include "linalg/linalg.h"

namespace {

constexpr double initial_trust = 0.18897261246257704;  // 0.1 angstrom
constexpr double max_trust = 0.566917837387731;        // 0.3 angstrom

struct opt_state {
    const molecule* mol;
    const options* opt;
    ic_set* ics;
    double etot;
    int32_t combinations;  // of basis functions, at the last accepted geometry
    std::vector<double> cart_step, dlc_step, dlc_grad, dlc_grad_prev, dlc_hess, work, pos_prev;
    std::vector<double> grad_accepted;  // Cartesian gradient at the last accepted geometry
    double trust_radius;
    double accepted_radius;  // the trust radius after the last accepted step
    bool last_converged;
    bool converged;
    // The coordinate set was rebuilt at the last accepted geometry and no
    // step has been accepted since: a failure now is final.
    bool fresh_set;
};

// RMS over atoms (divided by N, not 3N) and largest atomic length of a
// Cartesian vector.
void atom_norms(int n, const double* v, double* rms, double* max)
{
    double sum = 0.0, big = 0.0;
    for (int i = 0; i < n; i++) {
        double s = v[i] * v[i] + v[n + i] * v[n + i] + v[2 * n + i] * v[2 * n + i];
        sum += s;
        big = std::max(big, std::sqrt(s));
    }
    *rms = std::sqrt(sum / n);
    *max = big;
}

double norm(const std::vector<double>& v) { return std::sqrt(la_dot(v.size(), v.data(), v.data())); }

// y = A x for a row-major symmetric m x m matrix.
void sym_mul(int m, const double* a, const double* x, double* y)
{
    la_gemv('T', m, m, 1.0, a, m, x, 1, 0.0, y, 1);
}

// s = -(H + mu I)^+ g; the pseudo-inverse is left in work.
void shifted_step(opt_state* st, double mu)
{
    int m = static_cast<int>(st->dlc_grad.size());
    std::memcpy(st->work.data(), st->dlc_hess.data(), st->work.size() * sizeof(double));
    for (int i = 0; i < m; i++)
        st->work[static_cast<size_t>(i) * m + i] += mu;
    la_pinv(m, st->work.data(), 1e-12);
    sym_mul(m, st->work.data(), st->dlc_grad.data(), st->dlc_step.data());
    la_scal(m, st->dlc_step.data(), -1.0);
}

// Cartesian displacement of the step just taken from pos_prev.
void measure_step(opt_state* st, const double* pos, double* drms, double* dmax)
{
    int n = st->mol->natm;
    for (size_t k = 0; k < st->cart_step.size(); k++)
        st->cart_step[k] = pos[k] - st->pos_prev[k];
    atom_norms(n, st->cart_step.data(), drms, dmax);
}

// Moves pos from pos_prev by dlc_step; false when the back-transformation
// failed.
bool take_step(opt_state* st, double* pos, double* drms, double* dmax)
{
    std::memcpy(pos, st->pos_prev.data(), st->pos_prev.size() * sizeof(double));
    const bool moved = ic_step_to_cart_iterative(st->ics, st->dlc_step.data(), pos, true);
    measure_step(st, pos, drms, dmax);
    return moved;
}

// s = -(H + mu I)^+ g of length target (within 0.1 %), the level shift mu
// found by Newton's method on 1/|s(mu)| - 1/target.
void level_shifted_step(opt_state* st, double target)
{
    int m = static_cast<int>(st->dlc_grad.size());
    std::vector<double> ps(m);
    double mu = 0.0;
    shifted_step(st, mu);
    for (int update = 0;; update++) {
        double len = norm(st->dlc_step);
        if (std::fabs(len - target) / target < 0.001 || update == 50)
            break;
        sym_mul(m, st->work.data(), st->dlc_step.data(), ps.data());
        double d = -la_dot(m, st->dlc_step.data(), ps.data()) / len;
        mu += (1.0 - len / target) * len / d;
        shifted_step(st, mu);
    }
}

// Bisection on the DLC step length, each length reached by a level shift,
// until the Cartesian RMS displacement is within 10 % of the trust radius.
// A length whose back-transformation fails counts as too long; when the
// bisection ends on such a length, the longest one that worked is taken.
// False when no length worked in 50 tries, or when only lengths far inside
// the radius did.
bool restrict_step(opt_state* st, double* pos, double* drms, double* dmax)
{
    if (st->opt->verbosity > VERBOSITY_DEFAULT)
        std::printf("reducing optimization step size\n");
    double delta = st->trust_radius;
    double l0 = norm(st->dlc_step);
    double lo = 0.0, hi = l0, tol = std::min(0.01, 0.01 * l0);
    bool moved = false, failed = false;
    for (int iter = 0; iter < 50; iter++) {
        double target = 0.5 * (lo + hi);
        level_shifted_step(st, target);
        moved = take_step(st, pos, drms, dmax);
        failed = failed || !moved;
        if (moved && std::fabs(*drms - delta) / delta <= 0.1)
            break;
        // The bracket must also be narrow against its own length: with tol
        // alone, a radius far below the Newton step would get the same
        // step as a larger one, and a rejected step would be retried
        // unchanged.
        if (std::fabs(hi - lo) < std::min(tol, 0.01 * hi))
            break;
        if (moved && *drms < delta)
            lo = target;
        else
            hi = target;
    }
    if (!moved && lo > 0.0) {
        level_shifted_step(st, lo);
        moved = take_step(st, pos, drms, dmax);
    }
    // Coordinates that fail on every step longer than a tenth of the radius
    // would only creep on.
    return moved && !(failed && *drms < 0.1 * delta);
}

// Smallest trust radius: min(1e-4 angstrom, 0.1 sqrt(10^-T)) bohr.
double trust_floor(const options* opt)
{
    return std::min(1.8897261246257703e-4, 0.1 * std::sqrt(std::pow(10.0, -opt->opt_tol)));
}

void reset_hessian(opt_state* st, const double* pos)
{
    dlc_model_hessian(st->ics, st->mol->element, pos, st->dlc_hess.data(), true);
}

bool all_finite(const std::vector<double>& v)
{
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

// BFGS: H += y y^T / (y.s) - (H s)(H s)^T / (s.H s). Skipped unless both
// curvatures are positive, so the model stays positive definite and finite.
void bfgs_update(opt_state* st, const double* pos)
{
    int m = static_cast<int>(st->dlc_grad.size());
    std::vector<double>& y = st->dlc_grad_prev;  // becomes y, then H s
    for (int i = 0; i < m; i++)
        y[i] = st->dlc_grad[i] - y[i];
    const double* s = st->dlc_step.data();
    double ss = la_dot(m, s, s), yy = la_dot(m, y.data(), y.data());
    if (!(ss > 1e-12 && yy > 1e-12))
        return;
    double ys = la_dot(m, y.data(), s);
    std::vector<double> hs(m);
    sym_mul(m, st->dlc_hess.data(), s, hs.data());
    double shs = la_dot(m, s, hs.data());
    if (!(ys > 0.0 && shs > 0.0))
        return;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++)
            st->dlc_hess[static_cast<size_t>(i) * m + j] +=
                y[i] * y[j] / ys - hs[i] * hs[j] / shs;
    if (!all_finite(st->dlc_hess))
        reset_hessian(st, pos);
}

// The record shows the last accepted geometry again, with its energy and
// gradient.
void restore_previous(opt_state* st, step_record* rec)
{
    std::memcpy(rec->pos, st->pos_prev.data(), st->pos_prev.size() * sizeof(double));
    st->dlc_grad = st->dlc_grad_prev;
    std::memcpy(rec->grad, st->grad_accepted.data(), st->grad_accepted.size() * sizeof(double));
    rec->etot = st->etot;
    rec->combinations = st->combinations;
}

// Sizes the DLC arrays for the set and starts its model Hessian at pos.
void start_set(opt_state* st, const double* pos)
{
    const size_t m = static_cast<size_t>(dlc_count(st->ics));
    st->dlc_step.assign(m, 0.0);
    st->dlc_grad.assign(m, 0.0);
    st->dlc_grad_prev.assign(m, 0.0);
    st->dlc_hess.assign(m * m, 0.0);
    st->work.assign(m * m, 0.0);
    reset_hessian(st, pos);
}

// A new coordinate set at the last accepted geometry pos_prev, as at the
// start of the job: primitives, DLCs and model Hessian. Torsions whose bond
// angle has straightened since the old set was built are left out of the new
// one. A geometry that has become so compact that its set would pass the
// limit on primitive values goes on in Cartesian coordinates, rather than
// ending the run and losing the steps made.
void rebuild_set(opt_state* st)
{
    if (st->opt->verbosity > VERBOSITY_DEFAULT)
        std::printf("rebuilding delocalized internal coordinates\n");
    const int n = st->mol->natm;
    ic_set_free(st->ics);
    st->ics = build_dlc_within_limit(n, st->mol->element, st->pos_prev.data());
    if (!st->ics) {
        if (st->opt->verbosity > VERBOSITY_DEFAULT)
            std::printf("too many internal coordinates: using Cartesian coordinates\n");
        st->ics = build_cartesian_dlc(n, st->pos_prev.data());
    }
    if (st->opt->verbosity > VERBOSITY_DEFAULT)
        std::printf("found %d delocalized internal coordinates\n", dlc_count(st->ics));
    start_set(st, st->pos_prev.data());
    ic_gradient_from_cart(st->ics, st->pos_prev.data(), st->grad_accepted.data(),
                          st->dlc_grad.data(), true);
    st->dlc_grad_prev = st->dlc_grad;
    // A radius that has shrunk to its floor because of the old set starts
    // again where the last accepted step left it.
    if (st->trust_radius <= trust_floor(st->opt))
        st->trust_radius = st->accepted_radius;
    st->fresh_set = true;
}

// The model check, the Newton step and its restriction to the trust radius:
// pos moves from pos_prev. False when the back-transformation of the step
// failed.
bool plan_step(opt_state* st, double* pos, double* drms, double* dmax)
{
    const int m = static_cast<int>(st->dlc_grad.size());
    // A model that is not safely positive definite is replaced.
    std::memcpy(st->work.data(), st->dlc_hess.data(), st->work.size() * sizeof(double));
    la_syevd(m, st->work.data(), st->dlc_step.data());
    if (m > 0 && st->dlc_step[0] < 1e-5) {
        if (st->opt->verbosity > VERBOSITY_DEFAULT)
            std::printf("resetting ic hessian\n");
        reset_hessian(st, pos);
    }

    shifted_step(st, 0.0);
    bool moved = take_step(st, pos, drms, dmax);
    if (st->opt->verbosity >= VERBOSITY_VV)
        std::printf("trust radius: %.10lf Bohr\n", st->trust_radius);
    if (!moved || *drms > 1.1 * st->trust_radius)
        moved = restrict_step(st, pos, drms, dmax);
    return moved;
}

}  // namespace

void* job_opt_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* step0, json_writer*)
{
    int n = mol->natm;
    auto* st = new opt_state{};
    st->mol = mol;
    st->opt = opt;
    st->trust_radius = initial_trust;
    st->accepted_radius = initial_trust;
    st->ics = build_dlc(n, mol->element, step0->pos);
    int m = dlc_count(st->ics);
    if (opt->verbosity > VERBOSITY_DEFAULT) {
        std::printf("found %d delocalized internal coordinates\n", m);
        ic_print(st->ics);
    }
    size_t n3 = 3 * static_cast<size_t>(n);
    st->cart_step.assign(n3, 0.0);
    st->pos_prev.assign(n3, 0.0);
    start_set(st, step0->pos);
    st->last_converged = energy(n, step0->pos, step0, step0->grad, nullptr, context, nullptr);
    st->etot = step0->etot;
    st->combinations = step0->combinations;
    st->grad_accepted.assign(step0->grad, step0->grad + n3);
    if (st->last_converged)
        ic_gradient_from_cart(st->ics, step0->pos, step0->grad, st->dlc_grad.data(), true);
    return st;
}

bool job_opt_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                  step_record* rec, json_writer*, void* state)
{
    auto* st = static_cast<opt_state*>(state);
    if (!st->last_converged)
        return true;
    int n = mol->natm;
    size_t n3 = 3 * static_cast<size_t>(n);
    std::memcpy(st->pos_prev.data(), rec->pos, n3 * sizeof(double));
    st->dlc_grad_prev = st->dlc_grad;
    if (opt->verbosity >= VERBOSITY_VVV && rec->step >= 2)
        ic_print(st->ics);

    // A step the coordinate set cannot carry out (the back-transformation
    // fails) costs no energy: the set is rebuilt at the current geometry and
    // the step planned again. When a rebuilt set fails too, the job ends.
    double drms, dmax;
    while (!plan_step(st, rec->pos, &drms, &dmax)) {
        restore_previous(st, rec);
        if (st->fresh_set)
            return true;
        rebuild_set(st);
    }
    const double radius = st->trust_radius;  // the radius this step was cut to
    const int m = static_cast<int>(st->dlc_grad.size());

    std::vector<double> hs(m);
    sym_mul(m, st->dlc_hess.data(), st->dlc_step.data(), hs.data());
    double pred = la_dot(m, st->dlc_grad.data(), st->dlc_step.data()) +
                  0.5 * la_dot(m, st->dlc_step.data(), hs.data());

    st->last_converged = energy(n, rec->pos, rec, rec->grad, nullptr, context, nullptr);
    if (!st->last_converged) {
        restore_previous(st, rec);
        return true;
    }
    ic_gradient_from_cart(st->ics, rec->pos, rec->grad, st->dlc_grad.data(), true);
    double grms, gmax;
    atom_norms(n, rec->grad, &grms, &gmax);
    if (opt->verbosity > VERBOSITY_DEFAULT) {
        std::printf("  drms/dmax:%24.10lf%18.10lf\n", drms, dmax);
        std::printf("  grms/gmax:%24.10lf%18.10lf\n", grms, gmax);
    }

    double tol = std::pow(10.0, -opt->opt_tol), gtol = std::sqrt(tol);
    double floor = trust_floor(opt);
    double de = rec->etot - st->etot;
    double ratio = de / pred;
    if (ratio > 0.75)
        st->trust_radius = std::min(1.4142135623730951 * st->trust_radius, max_trust);
    else if (ratio < 0.25)
        st->trust_radius = std::max(floor, 0.5 * std::min(st->trust_radius, drms));
    bool converged = std::fabs(de) < tol && grms < gtol && gmax < gtol;
    if (!converged && ratio <= -1.0 && !(rec->etot < st->etot) && drms > 1.2 * floor) {
        if (opt->verbosity > VERBOSITY_DEFAULT)
            std::printf("optimization step rejected\n");
        restore_previous(st, rec);
        // Rejected although the radius was already at its floor: no smaller
        // step will help, the coordinate set is at fault.
        if (radius <= floor) {
            if (st->fresh_set)
                return true;
            rebuild_set(st);
        }
        return false;
    }

    ic_set_reference(st->ics, rec->pos);
    bfgs_update(st, rec->pos);
    if (converged) {
        rec->converged = true;
        st->converged = true;
    }
    st->etot = rec->etot;
    st->combinations = rec->combinations;
    std::memcpy(st->grad_accepted.data(), rec->grad, n3 * sizeof(double));
    st->accepted_radius = st->trust_radius;
    st->fresh_set = false;
    return converged;
}

bool job_opt_finish(void* state)
{
    auto* st = static_cast<opt_state*>(state);
    if (!st)
        return false;
    if (st->opt->verbosity > VERBOSITY_DEFAULT)
        ic_print(st->ics);
    std::printf(st->converged ? "OPTIMIZATION CONVERGED\n"
                              : "OPTIMIZATION PROCEDURE FAILED TO CONVERGE\n");
    const bool converged = st->converged;
    ic_set_free(st->ics);
    delete st;
    return converged;
}
