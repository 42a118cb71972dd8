// The re-entrant L-BFGS-B core behind the optl optimiser.
//
// The core never calls the objective: it returns whenever it needs f and g
// and says so through a blank-padded 60-character task text. All of its
// storage lives in the caller's arrays, so any number of minimisations can
// run side by side.
//
// Conventions of this layer: arrays are passed as pointers to their first
// element; pair positions in the circular store (oldest, newest) and the
// variable numbers kept in the integer work array are 1-based; matrices are
// column-major with the leading dimension named at each routine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

// Length of every task text field.
constexpr int optl_text_length = 60;

// Copies min(field_len, text_len) characters of text into field (the two may
// overlap) and fills the rest of the field with blanks.
void optl_text_copy(char* field, std::size_t field_len, const char* text, std::size_t text_len);
// Copies a NUL-terminated text into a 60-character field.
void optl_set_text(char* field, const char* text);
// Compares a and b as if the shorter one were padded with blanks; 0 when
// equal, else the difference of the first differing (unsigned) characters.
int optl_text_compare(const char* a, std::size_t a_len, const char* b, std::size_t b_len);
// True when the field begins with the NUL-terminated prefix.
bool optl_text_starts(const char* field, const char* prefix);
// True when the whole 60-character field equals text followed by blanks.
bool optl_text_equals(const char* field, const char* text);

// ---------------------------------------------------------------- line search

// Number of integers and reals one line search keeps between calls.
constexpr int optl_search_ints = 2;
constexpr int optl_search_reals = 13;

// One pass of the safeguarded search on the step alone: phi and dphi at the
// current step, which it replaces by the next trial step; search_task says
// what happened ("FG", "CONVERGE", "warning: N", "error: -N").
void optl_line_search_step(double phi, double dphi, double& step, double mu, double eta,
                           double omega, double step_min, double step_max, char* search_task,
                           int32_t* ints, double* reals);

// The trial-step formula and the update of the interval of uncertainty:
// (al, fl, gl) is the best point, (au, fu, gu) the other end, (at, ft, gt)
// the trial point; at becomes the next trial step.
void optl_step_interpolate(double& al, double& fl, double& gl, double& au, double& fu,
                           double& gu, double& at, double ft, double gt, int32_t& bracketed,
                           double lo, double hi);

// What the saved state of the last line search says of the energy along
// its direction: the largest change of the energy from the search's start
// to either end of its last interval of steps, and the most that the
// energy's slopes along the direction (at the start and at both ends)
// allow over the larger end's step. A change above the slopes' is one that
// the gradient does not account for: the energy's rounding.
struct optl_search_spread {
    double energy_change, slope_change;
};
optl_search_spread optl_line_search_spread(const double* search_reals);

// The line search of one iteration along d from t (x at the start).
// Leaves task "FG_LN" with x at the trial point, task "NEW_X", or status -4.
void optl_line_search(int n, const double* lower, const double* upper, const int32_t* bound_kind,
                      double* x, double& f, double& f_old, double& dphi, double& dphi0,
                      double* g, const double* d, double* r, double* t, const double* z,
                      double& step, double& d_norm, double& dtd, double& x_step,
                      double& step_max, int iter, int32_t& trials, int32_t& backtracks,
                      int32_t& evaluations, int32_t& status, char* task, bool boxed,
                      bool constrained, char* search_task, int32_t* search_ints,
                      double* search_reals);

// ------------------------------------------------------ limited-memory matrix

// Factors the upper triangle of the k x k matrix a (leading dimension lda)
// in place as R'R; 0, or the first column whose pivot is not positive.
int optl_cholesky(double* a, int lda, int k);

// Solves in place with the upper-triangular k x k matrix t: job 1 solves
// t b = b, job 11 solves t' b = b. 0, or the first zero diagonal index
// (nothing solved then).
int optl_triangular_solve(const double* t, int ldt, int k, double* b, int job);

// Stores the pair (s, y) and updates newest, oldest, npairs, theta, SY, SS.
void optl_update_pairs(int n, int m, double* S, double* Y, double* SY, double* SS,
                       const double* s, const double* y, int32_t& newest, int updates,
                       int32_t& npairs, int32_t& oldest, double& theta, double yy, double sy,
                       double step, double dtd);

// Forms T = theta S'S + L D^-1 L' and its Cholesky factor J' in FT;
// 0, or -3 when T is not positive definite.
int optl_form_middle_factor(int m, double* FT, const double* SY, const double* SS, int npairs,
                            double theta);

// p = M v for v of length 2 npairs; 0, or the index of a zero pivot.
int optl_middle_product(int m, const double* SY, const double* FT, int npairs, const double* v,
                        double* p);

// ------------------------------------------- Cauchy point and subspace step

// Breakpoint heap: on first use (first != 0) arranges t[1..k] as a
// min-heap; every call moves the least of t[1..k] to t[k] (with its order
// entry) and restores the heap on t[1..k-1].
void optl_breakpoint_heap(int k, double* t, int32_t* order, int first);

// Generalized Cauchy point z; status non-zero when a product with M failed.
void optl_cauchy_point(int n, const double* x, const double* l, const double* u,
                       const int32_t* bound_kind, const double* g, int32_t* order,
                       int32_t* variable_status, double* t, double* d, double* z, int m,
                       const double* Y, const double* S, const double* SY, const double* FT,
                       double theta, int npairs, int oldest, double* p, double* c, double* wb,
                       double* v, int32_t& segments, double pg_norm, int32_t& status,
                       double eps);

// The free set at the Cauchy point and the variables that entered or left it.
void optl_free_variables(int n, int32_t& n_free, int32_t* free_index, int32_t& n_enter,
                         int32_t& j_leave, int32_t* changed_index,
                         const int32_t* variable_status, bool& reform, bool updated,
                         bool constrained, int iter);

// r(1..n_free) = -Z'(B(z - x) + g); status -8 when the product with M failed.
void optl_reduced_gradient(int n, int m, const double* x, const double* g, const double* S,
                           const double* Y, const double* SY, const double* FT, const double* z,
                           double* r, double* sv, const int32_t* free_index, double theta,
                           int npairs, int oldest, int n_free, bool constrained,
                           int32_t& status);

// Forms BK (kept between iterations) and the factored K in FK; status -1 or
// -2 on a non-positive pivot.
void optl_form_subspace_matrix(int n, int n_free, const int32_t* free_index, int n_enter,
                               int j_leave, const int32_t* changed_index, int updates,
                               bool updated, double* FK, double* BK, int m, const double* S,
                               const double* Y, const double* SY, double theta, int npairs,
                               int oldest, int32_t& status);

// The Newton step on the free variables from z (r holds the reduced
// gradient on entry, the unprojected step on exit), projected onto the
// bounds with the backtracking fallback; outcome 1 when a bound was hit.
void optl_subspace_step(int n, int m, int n_free, const int32_t* free_index, const double* l,
                        const double* u, const int32_t* bound_kind, double* z, double* r,
                        double* zp, const double* S, const double* Y, double theta,
                        const double* x, const double* g, int npairs, int oldest,
                        int32_t& outcome, double* w, const double* FK, int32_t& status);

// ------------------------------------------------------------ main iteration

// Sizes of the saved state arrays of one minimisation.
constexpr int optl_saved_flag_count = 4;
constexpr int optl_saved_int_count = 44;
constexpr int optl_saved_real_count = 29;

// Length of the real and integer work arrays for n variables and m pairs.
constexpr std::size_t optl_work_length(std::size_t n, std::size_t m)
{
    return 2 * m * n + 5 * n + 11 * m * m + 8 * m;
}
constexpr std::size_t optl_int_work_length(std::size_t n) { return 3 * n; }

// Input checks; writes "error: 3" to "error: 7" into task.
void optl_check_input(int n, int m, double reduction_factor, const double* lower,
                      const double* upper, const int32_t* bound_kind, char* task,
                      int32_t& status, int32_t& index);

// Projects x into the bounds and classifies the variables.
void optl_project_start(int n, const double* lower, const double* upper,
                        const int32_t* bound_kind, double* x, int32_t* variable_status,
                        bool& projected, bool& constrained, bool& boxed);

// The energy test's limit on the reduction f_old - f of one iteration:
// tol max(|f_old|, |f|, 1).
inline double optl_reduction_limit(double tol, double f_old, double f)
{
    return tol * std::max({std::fabs(f_old), std::fabs(f), 1.0});
}

// The largest projected-gradient component at which the energy test may end
// a run: the square root of the gradient test's tolerance (at -T n,
// 10^(-n/2), the gradient that ends opt). With more left, an iteration that
// failed to lower the energy went astray rather than reached the minimum.
inline double optl_energy_test_gradient(double gradient_tolerance)
{
    return std::sqrt(gradient_tolerance);
}

// Largest component of the projected gradient.
double optl_projected_gradient_norm(int n, const double* lower, const double* upper,
                                    const int32_t* bound_kind, const double* x, const double* g);

// Entry of the core: computes (on "START") or reads the work partition and
// advances the iteration until it needs f and g or stops.
void optl_drive(const int32_t& n, const int32_t& m, double* x, const double* lower,
                const double* upper, const int32_t* bound_kind, double& f, double* g,
                const double& reduction_factor, const double& gradient_tolerance, double* work,
                int32_t* int_work, char* task, const int32_t& print_level, char* search_task,
                int64_t* saved_flags, int32_t* saved_ints, double* saved_reals);

// Positions of the named values inside the saved integers and reals (after
// the 16 partition entries); tests and the optimiser object read a few.
enum optl_saved_int_slot : int {
    optl_si_npairs = 16,
    optl_si_oldest,
    optl_si_newest,
    optl_si_updates,
    optl_si_iter,
    optl_si_segments,
    optl_si_trials,
    optl_si_backtracks,
    optl_si_status,
    optl_si_outcome,
    optl_si_nfree,
    optl_si_nactive,
    optl_si_jleave,
    optl_si_nenter,
    optl_si_skipped,
    optl_si_evaluations,
    optl_si_total_segments,
    optl_si_bad_index,
    optl_si_restart_iter,
    optl_si_search = optl_saved_int_count - optl_search_ints,
};
enum optl_saved_real_slot : int {
    optl_sr_theta = 0,
    optl_sr_f_old,
    optl_sr_tol,
    optl_sr_d_norm,
    optl_sr_eps,
    optl_sr_dphi,
    optl_sr_dphi0,
    optl_sr_step_max,
    optl_sr_pg_norm,
    optl_sr_step,
    optl_sr_dtd,
    optl_sr_x_step,
    optl_sr_search = optl_saved_real_count - optl_search_reals,
};
// Positions of the 1-based block starts inside saved_ints.
enum optl_partition_slot : int {
    optl_pi_mn = 0,
    optl_pi_m2,
    optl_pi_4m2,
    optl_pi_S,
    optl_pi_Y,
    optl_pi_SY,
    optl_pi_SS,
    optl_pi_FT,
    optl_pi_FK,
    optl_pi_BK,
    optl_pi_z,
    optl_pi_r,
    optl_pi_d,
    optl_pi_t,
    optl_pi_zp,
    optl_pi_sv,
};
