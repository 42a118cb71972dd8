// The two stages that produce the search direction of one L-BFGS-B
// iteration: the generalized Cauchy point along the projected
// steepest-descent path, and the minimisation of the quadratic model over
// the variables that are free there (direct primal method, projected onto
// the bounds, with a backtracking fallback when the projected point is not
// a descent point).
#include "geometry/optl_core.h"

#include <algorithm>
#include <cmath>

#include "geometry/optl_internal.h"

namespace {

// Sum of a[k] b[k] over the free variables k (free_index positions 1 to
// n_free). When every variable is free the list is 1 to n in order and the
// sum is a plain dot product, the common case without bounds.
double free_dot(int n, int n_free, const int32_t* free_index, const double* a, const double* b)
{
    // The shortcut needs free_index to be in ascending order, as optl_free_variables writes it.
    if (n_free == n)
        return optl_dot(n, a, b);
    double sum = 0.0;
    for (int i = 0; i < n_free; ++i) {
        const int k = free_index[i] - 1;
        sum += a[k] * b[k];
    }
    return sum;
}

}  // namespace

// Moves the smallest of the first k breakpoints to position k and leaves a min-heap in positions 1
// to k - 1, with order permuted alongside. A nonzero first builds the heap beforehand; later calls
// pass k - 1 and zero. For example 3, 1, 2 is built to 1, 3, 2 and returned as 2, 3, 1.
void optl_breakpoint_heap(int k, double* t_, int32_t* order_, int first)
{
    // 1-based views of t and order.
    auto t = [&](int i) -> double& { return t_[i - 1]; };
    auto order = [&](int i) -> int32_t& { return order_[i - 1]; };

    if (first != 0) {
        for (int kk = 2; kk <= k; ++kk) {
            // The entry is held aside while larger parents move down, and is written once where
            // the heap order holds. Ties do not move.
            double value = t(kk);
            int32_t entry = order(kk);
            int i = kk;
            while (i > 1) {
                int j = i / 2;
                if (!(value < t(j)))
                    break;
                t(i) = t(j);
                order(i) = order(j);
                i = j;
            }
            t(i) = value;
            order(i) = entry;
        }
    }

    // A single entry is already at position k, so there is nothing to move.
    if (k > 1) {
        int i = 1;
        double least = t(1);
        int32_t least_entry = order(1);
        double value = t(k);
        int32_t entry = order(k);
        for (;;) {
            int j = i + i;
            if (j > k - 1)
                break;
            // For j = k - 1 this reads position k, which still holds the entry being placed. If it
            // is the smaller child, the next test finds it equal and the descent ends, so position
            // k is not used as a heap slot.
            if (t(j + 1) < t(j))
                j = j + 1;
            if (!(t(j) < value))
                break;
            t(i) = t(j);
            order(i) = order(j);
            i = j;
        }
        t(i) = value;
        order(i) = entry;
        t(k) = least;
        order(k) = least_entry;
    }
}

// Follows the projected steepest-descent path from x, segment by segment between breakpoints, to
// the first minimiser of the quadratic model and leaves it in z. Variables that hit a bound get
// status 1 (lower) or 2 (upper) and a zero in d. p holds W'd for the current segment, and c ends
// as W'(z - x) for optl_reduced_gradient.
void optl_cauchy_point(int n, const double* x, const double* l, const double* u,
                       const int32_t* bound_kind, const double* g, int32_t* order,
                       int32_t* variable_status, double* t, double* d, double* z, int m,
                       const double* Y_, const double* S_, const double* SY, const double* FT,
                       double theta, int npairs, int oldest, double* p, double* c, double* wb,
                       double* v, int32_t& segments, double pg_norm, int32_t& status,
                       double eps)
{
    const int col = npairs, col2 = 2 * npairs;
    // c = W'(z - x) is read by the reduced gradient; it is zero whenever the
    // search returns with z = x.
    for (int j = 0; j < col2; ++j)
        c[j] = 0.0;
    if (pg_norm <= 0.0) {
        optl_copy(n, x, z);
        return;
    }
    optl_ccm Y{Y_, n}, S{S_, n};

    bool bounded = true;
    // Variables with a breakpoint fill order from the front and those without one from the back,
    // so both share one array of n entries.
    int back = n + 1;  // next free-from-the-back position of the order (1-based)
    int nbreak = 0;
    int ibkmin = 0;
    double bkmin = 0.0;
    double f1 = 0.0;
    for (int j = 0; j < col2; ++j)
        p[j] = 0.0;

    for (int i = 1; i <= n; ++i) {
        const double neggi = -g[i - 1];
        const int kind = bound_kind[i - 1];
        int32_t& where = variable_status[i - 1];
        double tl = 0.0, tu = 0.0;
        // Statuses 3 and -1 are permanent and kept; the others are worked out afresh from x and
        // the gradient.
        if (where != 3 && where != -1) {
            if (kind <= 2)
                tl = x[i - 1] - l[i - 1];
            if (kind >= 2)
                tu = u[i - 1] - x[i - 1];
            const bool at_lower = kind <= 2 && tl <= 0.0;
            const bool at_upper = kind >= 2 && tu <= 0.0;
            where = 0;
            // A variable on its bound is fixed only if the descent direction would push it outside
            // or not move it; one that points inward stays free.
            if (at_lower) {
                if (neggi <= 0.0)
                    where = 1;
            } else if (at_upper) {
                if (neggi >= 0.0)
                    where = 2;
            } else if (std::fabs(neggi) <= 0.0) {
                where = -3;
            }
        }
        // Fixed variables and those with a zero gradient component do not move along the path, so
        // they add nothing to f1 or p.
        if (where != 0 && where != -1) {
            d[i - 1] = 0.0;
            continue;
        }
        d[i - 1] = neggi;
        f1 -= neggi * neggi;
        int pos = oldest;
        for (int j = 1; j <= col; ++j) {
            p[j - 1] += Y(i, pos) * neggi;
            p[col + j - 1] += S(i, pos) * neggi;
            pos = pos % m + 1;
        }
        if (kind <= 2 && kind != 0 && neggi < 0.0) {
            ++nbreak;
            order[nbreak - 1] = i;
            // Path length at which the variable meets its bound: a distance of 0.5 and a direction
            // of -2 give 0.25. The running minimum lets the first segment do without a heap.
            t[nbreak - 1] = tl / (-neggi);
            if (nbreak == 1 || t[nbreak - 1] < bkmin) {
                bkmin = t[nbreak - 1];
                ibkmin = nbreak;
            }
        } else if (kind >= 2 && neggi > 0.0) {
            ++nbreak;
            order[nbreak - 1] = i;
            t[nbreak - 1] = tu / neggi;
            if (nbreak == 1 || t[nbreak - 1] < bkmin) {
                bkmin = t[nbreak - 1];
                ibkmin = nbreak;
            }
        } else {
            --back;
            order[back - 1] = i;
            // bounded becomes false once a variable can move without end; the last segment then
            // has a real minimiser to find.
            if (std::fabs(neggi) > 0.0)
                bounded = false;
        }
    }

    // The second half of W is theta S, but the loop summed S alone.
    if (theta != 1.0)
        optl_scal(col, theta, p + col);
    optl_copy(n, x, z);
    // No variable moves, so x is its own Cauchy point and c stays zero.
    if (nbreak == 0 && back == n + 1)
        return;

    // Derivatives of the model along the path: f1 first, f2 second.
    double f2 = -theta * f1;
    const double f2_org = f2;
    if (col > 0) {
        status = optl_middle_product(m, SY, FT, col, p, v);
        if (status != 0)
            return;
        f2 -= optl_dot(col2, v, p);
    }
    // Distance from the start of the segment to the model's minimiser: f1 -4 and f2 8 give 0.5.
    double dtm = -f1 / f2;
    double tsum = 0.0;
    segments = 1;

    bool all_fixed = false;
    if (nbreak > 0) {
        int nleft = nbreak;
        int iter = 1;
        double tj = 0.0;
        for (;;) {
            const double tj0 = tj;
            int ibp;
            if (iter == 1) {
                // The smallest breakpoint is known; often it is the only one
                // used, so the heap is built only when a second is needed.
                tj = bkmin;
                ibp = order[ibkmin - 1];
            } else {
                // The first breakpoint is used up, so the last entry fills its place and the
                // remaining nleft entries are contiguous for the heap.
                if (iter == 2 && ibkmin != nbreak) {
                    t[ibkmin - 1] = t[nbreak - 1];
                    order[ibkmin - 1] = order[nbreak - 1];
                }
                optl_breakpoint_heap(nleft, t, order, iter == 2 ? 1 : 0);
                tj = t[nleft - 1];
                ibp = order[nleft - 1];
            }
            const double dt = tj - tj0;
            // The minimiser lies before the next breakpoint, so the search ends inside this
            // segment.
            if (dtm < dt)
                break;

            tsum += dt;
            --nleft;
            ++iter;
            const double dibp = d[ibp - 1];
            // With its direction cleared, the variable is left alone by the final move along d. z
            // takes the bound itself rather than a computed sum, so it lies on it exactly.
            d[ibp - 1] = 0.0;
            double zibp;
            if (dibp > 0.0) {
                zibp = u[ibp - 1] - x[ibp - 1];
                z[ibp - 1] = u[ibp - 1];
                variable_status[ibp - 1] = 2;
            } else {
                zibp = l[ibp - 1] - x[ibp - 1];
                z[ibp - 1] = l[ibp - 1];
                variable_status[ibp - 1] = 1;
            }
            if (nleft == 0 && nbreak == n) {
                // Every variable is fixed: z is the fully projected point.
                dtm = dt;
                all_fixed = true;
                break;
            }

            ++segments;
            const double dibp2 = dibp * dibp;
            // f1 must be advanced with the old f2, before the next line removes the fixed
            // variable's curvature.
            f1 += dt * f2 + dibp2 - theta * dibp * zibp;
            f2 -= theta * dibp2;
            if (col > 0) {
                // c moves along the segment just finished, so it needs p from before the fixed
                // variable's share is taken out below.
                optl_axpy(col2, dt, p, c);
                int pos = oldest;
                for (int j = 1; j <= col; ++j) {
                    wb[j - 1] = Y(ibp, pos);
                    wb[col + j - 1] = theta * S(ibp, pos);
                    pos = pos % m + 1;
                }
                status = optl_middle_product(m, SY, FT, col, wb, v);
                if (status != 0)
                    return;
                // All three products come from one solve with the variable's row of W. wmp needs
                // the old p, hence the order with the update that follows.
                const double wmc = optl_dot(col2, c, v);
                const double wmp = optl_dot(col2, p, v);
                const double wmw = optl_dot(col2, wb, v);
                optl_axpy(col2, -dibp, wb, p);
                f1 += dibp * wmc;
                f2 += 2.0 * dibp * wmp - dibp2 * wmw;
            }
            // Rounding in the repeated subtractions could drive the curvature to zero or below;
            // the floor keeps the division meaningful.
            f2 = std::max(eps * f2_org, f2);
            if (nleft > 0) {
                dtm = -f1 / f2;
                continue;
            }
            // If each moving variable had a breakpoint, all of them are fixed by now, d is zero
            // and f1 is only rounding, so no further move is made.
            dtm = bounded ? 0.0 : -f1 / f2;
            break;
        }
    }

    if (!all_fixed) {
        // A negative distance means that the model already rises after the breakpoint, so the
        // minimiser is the breakpoint itself.
        if (dtm <= 0.0)
            dtm = 0.0;
        tsum += dtm;
        // The free variables still stand at x in z, so they move by the whole path length at once.
        optl_axpy(n, tsum, d, z);
    }
    if (col > 0)
        optl_axpy(col2, dtm, p, c);
}

// Compares the previous free list with the new statuses, then rebuilds the list: free variables
// ascending at the front, active ones at the back. If 1, 2, 3 were free out of 4, and 2 is now
// fixed and 4 released, changed_index has 4 at the front and 2 at the back, and the list becomes
// 1, 3, 4, 2.
void optl_free_variables(int n, int32_t& n_free, int32_t* free_index, int32_t& n_enter,
                         int32_t& j_leave, int32_t* changed_index,
                         const int32_t* variable_status, bool& reform, bool updated,
                         bool constrained, int iter)
{
    n_enter = 0;
    j_leave = n + 1;
    // This must run before the list is rebuilt, because it reads the old one. At iteration zero
    // there is no earlier list to compare with.
    if (iter > 0 && constrained) {
        for (int i = 1; i <= n_free; ++i) {
            const int k = free_index[i - 1];
            if (variable_status[k - 1] > 0) {
                --j_leave;
                changed_index[j_leave - 1] = k;
            }
        }
        for (int i = n_free + 1; i <= n; ++i) {
            const int k = free_index[i - 1];
            if (variable_status[k - 1] <= 0) {
                ++n_enter;
                changed_index[n_enter - 1] = k;
            }
        }
    }
    // The factored subspace matrix depends on both the free set and the correction pairs, so a
    // change in either calls for a new one.
    reform = j_leave < n + 1 || n_enter > 0 || updated;

    n_free = 0;
    int active = n + 1;
    for (int i = 1; i <= n; ++i) {
        if (variable_status[i - 1] <= 0) {
            ++n_free;
            free_index[n_free - 1] = i;
        } else {
            --active;
            free_index[active - 1] = i;
        }
    }
}

// Forms r, the negative gradient of the quadratic model at the Cauchy point z, restricted to the
// free variables. r is packed by position in free_index, not by variable number. c must be as
// optl_cauchy_point left it.
void optl_reduced_gradient(int n, int m, const double* x, const double* g, const double* S_,
                           const double* Y_, const double* SY, const double* FT, const double* z,
                           double* r, double* sv, const int32_t* free_index, double theta,
                           int npairs, int oldest, int n_free, bool constrained,
                           int32_t& status)
{
    // This shortcut drops the terms in z - x and c, so it holds for z equal to x.
    if (!constrained && npairs > 0) {
        for (int i = 0; i < n; ++i)
            r[i] = -g[i];
        return;
    }
    optl_ccm S{S_, n}, Y{Y_, n};
    for (int i = 1; i <= n_free; ++i) {
        const int k = free_index[i - 1];
        r[i - 1] = -theta * (z[k - 1] - x[k - 1]) - g[k - 1];
    }
    // sv holds p, c, w_b, v of the Cauchy search; p becomes M c.
    if (optl_middle_product(m, SY, FT, npairs, sv + 2 * m, sv) != 0) {
        status = -8;
        return;
    }
    int pos = oldest;
    for (int j = 1; j <= npairs; ++j) {
        const double a1 = sv[j - 1];
        // The second half of W is theta S, so its coefficient takes the factor theta here.
        const double a2 = theta * sv[npairs + j - 1];
        const double* yj = Y.col(pos);
        const double* sj = S.col(pos);
        for (int i = 1; i <= n_free; ++i) {
            const int k = free_index[i - 1];
            r[i - 1] += yj[k - 1] * a1 + sj[k - 1] * a2;
        }
        pos = pos % m + 1;
    }
}

// Builds the indefinite matrix K of the subspace problem in factored form in FK. BK keeps the
// plain inner products of the pairs between calls, and only the newest pair and the variables that
// changed sides are worked in, which is far cheaper than forming them anew. BK must therefore
// survive unchanged from call to call, and changed_index must describe the step from the previous
// free set to this one.
void optl_form_subspace_matrix(int n, int n_free, const int32_t* free_index, int n_enter,
                               int j_leave, const int32_t* changed_index, int updates,
                               bool updated, double* FK_, double* BK_, int m, const double* S_,
                               const double* Y_, const double* SY_, double theta, int npairs,
                               int oldest, int32_t& status)
{
    optl_ccm S{S_, n}, Y{Y_, n}, SY{SY_, m};
    const int m2 = 2 * m;
    optl_cm BK{BK_, m2}, FK{FK_, m2};
    const int col = npairs;
    int upcl;

    if (updated) {
        if (updates > m) {
            // Drop the oldest pair's row and column in each block.
            for (int jy = 1; jy <= m - 1; ++jy) {
                const int js = m + jy;
                // The two diagonal blocks are symmetric and stored as lower triangles, so the
                // copied columns get shorter. Block (2,1) is not symmetric and is moved whole.
                // Ascending jy reads each column before it is overwritten.
                optl_copy(m - jy, &BK(jy + 1, jy + 1), &BK(jy, jy));
                optl_copy(m - jy, &BK(js + 1, js + 1), &BK(js, js));
                optl_copy(m - 1, &BK(m + 2, jy + 1), &BK(m + 1, jy));
            }
        }

        // The newest pair's row of blocks (1,1), (2,2) and (2,1).
        const int iy = col, is = m + col;
        // Position of the newest pair in the circular store: oldest 3 with 5 pairs and m 5 gives
        // 7, which wraps to 2.
        int ipntr = oldest + col - 1;
        if (ipntr > m)
            ipntr -= m;
        int jpntr = oldest;
        for (int jy = 1; jy <= col; ++jy) {
            const int js = m + jy;
            double t2 = 0.0, t3 = 0.0;
            const double *yi = Y.col(ipntr), *yj = Y.col(jpntr);
            const double *si = S.col(ipntr), *sj = S.col(jpntr);
            const double t1 = free_dot(n, n_free, free_index, yi, yj);
            // The Y products run over the free variables, while the S products and this row of
            // block (2,1) run over the active ones.
            for (int k = n_free + 1; k <= n; ++k) {
                const int k1 = free_index[k - 1] - 1;
                t2 += si[k1] * sj[k1];
                t3 += si[k1] * yj[k1];
            }
            BK(iy, jy) = t1;
            BK(is, js) = t2;
            BK(is, jy) = t3;
            jpntr = jpntr % m + 1;
        }

        // The newest column of block (2,1).
        jpntr = oldest + col - 1;
        if (jpntr > m)
            jpntr -= m;
        ipntr = oldest;
        for (int i = 1; i <= col; ++i) {
            // On and above its diagonal block (2,1) sums over the free variables, so the diagonal
            // entry that the row loop wrote from the active ones is replaced here.
            const double t3 = free_dot(n, n_free, free_index, S.col(ipntr), Y.col(jpntr));
            ipntr = ipntr % m + 1;
            BK(m + i, col) = t3;
        }
        // The newest row and column were summed over the current sets already; correcting them
        // again would count the changes twice.
        upcl = col - 1;
    } else {
        upcl = col;
    }

    // Correct the old entries of blocks (1,1) and (2,2) for the variables
    // that entered (front of changed_index) and left (back) the free set.
    int ipntr = oldest;
    for (int iy = 1; iy <= upcl; ++iy) {
        const int is = m + iy;
        int jpntr = oldest;
        const double *yi = Y.col(ipntr), *si = S.col(ipntr);
        for (int jy = 1; jy <= iy; ++jy) {
            const int js = m + jy;
            const double *yj = Y.col(jpntr), *sj = S.col(jpntr);
            double t1 = 0.0, t2 = 0.0, t3 = 0.0, t4 = 0.0;
            for (int k = 1; k <= n_enter; ++k) {
                const int k1 = changed_index[k - 1] - 1;
                t1 += yi[k1] * yj[k1];
                t2 += si[k1] * sj[k1];
            }
            for (int k = j_leave; k <= n; ++k) {
                const int k1 = changed_index[k - 1] - 1;
                t3 += yi[k1] * yj[k1];
                t4 += si[k1] * sj[k1];
            }
            // An entering variable adds to sums over the free set and is taken out of sums over
            // the active set; a leaving one does the opposite.
            BK(iy, jy) = BK(iy, jy) + t1 - t3;
            BK(is, js) = BK(is, js) - t2 + t4;
            jpntr = jpntr % m + 1;
        }
        ipntr = ipntr % m + 1;
    }

    // ... and of block (2,1).
    ipntr = oldest;
    for (int is = m + 1; is <= m + upcl; ++is) {
        int jpntr = oldest;
        const double* si = S.col(ipntr);
        for (int jy = 1; jy <= upcl; ++jy) {
            const double* yj = Y.col(jpntr);
            double t1 = 0.0, t3 = 0.0;
            for (int k = 1; k <= n_enter; ++k) {
                const int k1 = changed_index[k - 1] - 1;
                t1 += si[k1] * yj[k1];
            }
            for (int k = j_leave; k <= n; ++k) {
                const int k1 = changed_index[k - 1] - 1;
                t3 += si[k1] * yj[k1];
            }
            // The same correction changes sign below the diagonal, where the entries are sums over
            // the active variables.
            if (is <= jy + m)
                BK(is, jy) = BK(is, jy) + t1 - t3;
            else
                BK(is, jy) = BK(is, jy) - t1 + t3;
            jpntr = jpntr % m + 1;
        }
        ipntr = ipntr % m + 1;
    }

    // Upper triangle of K = [D + Y'ZZ'Y/theta, -L_a' + R_z; ., theta S'AA'S].
    for (int iy = 1; iy <= col; ++iy) {
        // FK places its second block directly after the col rows in use, while BK keeps it at the
        // fixed offset m. With m 5 and col 3 the first row of that block is 4 in FK and 6 in BK.
        const int is = col + iy, is1 = m + iy;
        for (int jy = 1; jy <= iy; ++jy) {
            const int js = col + jy, js1 = m + jy;
            FK(jy, iy) = BK(iy, jy) / theta;
            FK(js, is) = BK(is1, js1) * theta;
        }
        for (int jy = 1; jy <= iy - 1; ++jy)
            FK(jy, is) = -BK(is1, jy);
        for (int jy = iy; jy <= col; ++jy)
            FK(jy, is) = BK(is1, jy);
        FK(iy, iy) = FK(iy, iy) + SY(iy, iy);
    }

    // Factor: [L', L^-1(-L_a' + R_z); 0, J2'].
    if (optl_cholesky(FK_, m2, col) != 0) {
        status = -1;
        return;
    }
    const int col2 = 2 * col;
    // The factorisation above succeeded, so no diagonal entry is zero and the solve cannot fail;
    // its result needs no check.
    for (int js = col + 1; js <= col2; ++js)
        optl_triangular_solve(FK_, m2, col, FK.col(js), 11);
    for (int is = col + 1; is <= col2; ++is)
        for (int js = is; js <= col2; ++js)
            FK(is, js) = FK(is, js) + optl_dot(col, FK.col(is), FK.col(js));
    if (optl_cholesky(&FK(col + 1, col + 1), m2, col) != 0) {
        status = -2;
        return;
    }
    status = 0;
}

// Minimises the quadratic model over the free variables, starting from the Cauchy point in z. r
// comes in as the reduced gradient of optl_reduced_gradient and is overwritten by the step; zp
// receives a copy of the starting z. outcome becomes 1 when a variable ends on a bound. Without
// free variables nothing is written.
void optl_subspace_step(int n, int m, int n_free, const int32_t* free_index, const double* l,
                        const double* u, const int32_t* bound_kind, double* z, double* r,
                        double* zp, const double* S_, const double* Y_, double theta,
                        const double* x, const double* g, int npairs, int oldest,
                        int32_t& outcome, double* w, const double* FK, int32_t& status)
{
    if (n_free <= 0)
        return;
    optl_ccm S{S_, n}, Y{Y_, n};
    const int col = npairs;

    // w = W'Z r
    int pos = oldest;
    for (int j = 1; j <= col; ++j) {
        const double *yj = Y.col(pos), *sj = S.col(pos);
        double t1 = 0.0, t2 = 0.0;
        // With all variables free the list is 1 to n, so positions in r and variable numbers agree
        // and the plain vector kernels apply.
        if (n_free == n) {
            t1 = optl_dot(n, yj, r);
            t2 = optl_dot(n, sj, r);
        } else {
            for (int i = 1; i <= n_free; ++i) {
                const int k = free_index[i - 1] - 1;
                t1 += yj[k] * r[i - 1];
                t2 += sj[k] * r[i - 1];
            }
        }
        w[j - 1] = t1;
        w[col + j - 1] = theta * t2;
        pos = pos % m + 1;
    }

    // w = K^-1 w
    const int m2 = 2 * m, col2 = 2 * col;
    // K is factored with a sign matrix between the two triangles: one solve with the transpose, a
    // change of sign in the first col entries, then one solve with the triangle itself.
    status = optl_triangular_solve(FK, m2, col2, w, 11);
    if (status != 0)
        return;
    for (int i = 0; i < col; ++i)
        w[i] = -w[i];
    status = optl_triangular_solve(FK, m2, col2, w, 1);
    if (status != 0)
        return;

    // r = (1/theta) r + (1/theta^2) Z'W w: the Newton step on the free set.
    pos = oldest;
    for (int j = 1; j <= col; ++j) {
        const double *yj = Y.col(pos), *sj = S.col(pos);
        // The final scaling by 1/theta applies to both parts. The Y part needs one more division,
        // whereas for the S part it cancels against the theta in W.
        const double wy = w[j - 1] / theta, ws = w[col + j - 1];
        if (n_free == n) {
            optl_axpy(n, wy, yj, r);
            optl_axpy(n, ws, sj, r);
        } else {
            for (int i = 1; i <= n_free; ++i) {
                const int k = free_index[i - 1] - 1;
                r[i - 1] += yj[k] * wy + sj[k] * ws;
            }
        }
        pos = pos % m + 1;
    }
    optl_scal(n_free, 1.0 / theta, r);

    // Project z + r onto the bounds.
    outcome = 0;
    optl_copy(n, z, zp);
    for (int i = 1; i <= n_free; ++i) {
        const int k = free_index[i - 1] - 1;
        const double dk = r[i - 1];
        const double zk = z[k];
        switch (bound_kind[k]) {
        case 0:
            z[k] = zk + dk;
            break;
        case 1:
            z[k] = std::max(l[k], zk + dk);
            if (z[k] == l[k])
                outcome = 1;
            break;
        case 2:
            // With z 1, an upper bound of 1.5 and a step of 2, z becomes 1.5 and outcome 1.
            // Landing exactly on a bound counts too.
            z[k] = std::min(u[k], std::max(l[k], zk + dk));
            if (z[k] == l[k] || z[k] == u[k])
                outcome = 1;
            break;
        case 3:
            z[k] = std::min(u[k], zk + dk);
            if (z[k] == u[k])
                outcome = 1;
            break;
        }
    }
    // No bound was met, so z is the unconstrained minimiser on the free set and stands as it is.
    if (outcome == 0)
        return;

    // Slope of the objective along z - x, the direction that the line search would follow.
    // Clipping single components can turn it uphill.
    double slope = 0.0;
    for (int i = 0; i < n; ++i)
        slope += (z[i] - x[i]) * g[i];
    if (slope <= 0.0)
        return;

    // The projected point is not a descent point: go back to z and take
    // the longest step along r that stays inside the bounds.
    optl_copy(n, zp, z);
    // alpha is the largest fraction of r allowed so far and ibd the position in r of the variable
    // that set it. A room of 0.5 and a step of 2 give 0.25.
    double alpha = 1.0, limit = 1.0;
    int ibd = 0;
    for (int i = 1; i <= n_free; ++i) {
        const int k = free_index[i - 1] - 1;
        const double dk = r[i - 1];
        const int kind = bound_kind[k];
        if (kind == 0)
            continue;
        if (dk < 0.0 && kind <= 2) {
            const double a = l[k] - z[k];
            if (a >= 0.0)
                limit = 0.0;
            else if (dk * alpha < a)
                limit = a / dk;
        } else if (dk > 0.0 && kind >= 2) {
            const double a = u[k] - z[k];
            if (a <= 0.0)
                limit = 0.0;
            else if (dk * alpha > a)
                limit = a / dk;
        }
        // Strictly smaller, so among equal limits the first variable is the blocking one.
        if (limit < alpha) {
            alpha = limit;
            ibd = i;
        }
    }
    // The blocking variable is put on its bound exactly and its step cleared, so the loop below
    // cannot shift it off again through rounding.
    if (alpha < 1.0) {
        const double dk = r[ibd - 1];
        const int k = free_index[ibd - 1] - 1;
        if (dk > 0.0) {
            z[k] = u[k];
            r[ibd - 1] = 0.0;
        } else if (dk < 0.0) {
            z[k] = l[k];
            r[ibd - 1] = 0.0;
        }
    }
    for (int i = 1; i <= n_free; ++i) {
        const int k = free_index[i - 1] - 1;
        // The remaining free variables move by the same fraction, which keeps the direction of the
        // subspace step.
        z[k] += alpha * r[i - 1];
    }
}
