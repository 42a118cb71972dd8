/*
 * Finds the rotation that best carries a fragment onto its reference geometry and expresses it as
 * a three-component rotation vector with derivatives. The fit builds a symmetric 4x4 matrix from
 * centred coordinates and takes the eigenvector of its largest eigenvalue as a unit quaternion.
 * The value and derivative routines share this fit, and the derivative reuses the full set of
 * eigenvectors. Two further routines track whether a fragment is linear and subtract rotation
 * vectors modulo full turns; the linearity state is held by the caller.
 */
#include "geometry/ic_rotation.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "io/error.h"

namespace {

// Eigen-decomposition of a symmetric 4x4 matrix by cyclic Jacobi rotations:
// eigenvalues ascending in w, unit eigenvector k in row k of v. The fit
// matrix is decomposed several times for every internal-coordinate value
// and B row; a LAPACK call of this size costs more in start-up (and in a
// threaded BLAS, in waking threads) than the rotations themselves.
void sym4_eigen(const double* a, double* w, double* v)
{
    double m[4][4], e[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            m[i][j] = a[4 * i + j];
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0.0, scale = 0.0;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                (i == j ? scale : off) += m[i][j] * m[i][j];
        // Both sums are of squares, so 1e-32 means off-diagonal elements about 1e-16 of the
        // diagonal. If that is not reached, as with NaN input, the sweep limit ends the loop.
        if (off <= 1e-32 * scale || off == 0.0)
            break;
        for (int p = 0; p < 3; p++)
            for (int r = p + 1; r < 4; r++) {
                if (m[p][r] == 0.0)
                    continue;
                double theta = (m[r][r] - m[p][p]) / (2.0 * m[p][r]);
                // Takes the smaller of the two rotation tangents that zero m[p][r], so |t| <= 1.
                // With both diagonal elements 1 and m[p][r] = 0.5, theta is 0, t is 1 and c = s =
                // 0.7071, leaving 0.5 and 1.5 on the diagonal.
                double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 4; k++) {
                    double mkp = m[k][p], mkr = m[k][r];
                    m[k][p] = c * mkp - s * mkr;
                    m[k][r] = s * mkp + c * mkr;
                }
                for (int k = 0; k < 4; k++) {
                    double mpk = m[p][k], mrk = m[r][k];
                    m[p][k] = c * mpk - s * mrk;
                    m[r][k] = s * mpk + c * mrk;
                }
                for (int k = 0; k < 4; k++) {
                    double ekp = e[k][p], ekr = e[k][r];
                    e[k][p] = c * ekp - s * ekr;
                    e[k][r] = s * ekp + c * ekr;
                }
            }
    }
    int order[4] = {0, 1, 2, 3};
    for (int i = 1; i < 4; i++)
        for (int j = i; j > 0 && m[order[j]][order[j]] < m[order[j - 1]][order[j - 1]]; j--)
            std::swap(order[j], order[j - 1]);
    for (int k = 0; k < 4; k++) {
        w[k] = m[order[k]][order[k]];
        for (int i = 0; i < 4; i++)
            v[4 * k + i] = e[i][order[k]];
    }
}

// Fit with the full eigen-decomposition of F kept (ascending, rows).
void rotation_fit_full(int n, const int* list, int natm, const double* coords,
                       const double* reference, const double* shift, double* F, double* q,
                       double* eig, double* vectors, double* ascending);

}  // namespace

void ic_rotation_fit(int n, const int* list, int natm, const double* coords,
                     const double* reference, const double* shift, double* F, double* q,
                     double* eig)
{
    double v[16], w[4];
    rotation_fit_full(n, list, natm, coords, reference, shift, F, q, eig, v, w);
}

namespace {

void rotation_fit_full(int n, const int* list, int natm, const double* coords,
                       const double* reference, const double* shift, double* F, double* q,
                       double* eig, double* v, double* w)
{
    double xc[3] = {0, 0, 0}, yc[3] = {0, 0, 0};
    for (int k = 0; k < n; k++)
        for (int a = 0; a < 3; a++) {
            xc[a] += coords[a * natm + list[k]];
            yc[a] += reference[a * natm + list[k]];
        }
    for (int a = 0; a < 3; a++) {
        xc[a] /= n;
        yc[a] /= n;
    }
    double R[3][3] = {};
    for (int k = 0; k < n; k++) {
        int i = list[k];
        double x[3], y[3];
        for (int a = 0; a < 3; a++) {
            x[a] = coords[a * natm + i] - xc[a];
            y[a] = reference[a * natm + i] - yc[a];
        }
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                R[a][b] += x[a] * y[b];
    }
    // Quadratic form whose maximum over unit quaternions is the rotation taking the centred
    // coordinates onto the centred reference. The shift adds to the diagonal; a positive shift[0]
    // favours the quaternion (1, 0, 0, 0), which is no rotation.
    F[0] = R[0][0] + R[1][1] + R[2][2] + shift[0];
    F[5] = R[0][0] - R[1][1] - R[2][2] + shift[1];
    F[10] = -R[0][0] + R[1][1] - R[2][2] + shift[2];
    F[15] = -R[0][0] - R[1][1] + R[2][2] + shift[3];
    F[1] = F[4] = R[1][2] - R[2][1];
    F[2] = F[8] = R[2][0] - R[0][2];
    F[3] = F[12] = R[0][1] - R[1][0];
    F[6] = F[9] = R[0][1] + R[1][0];
    F[7] = F[13] = R[2][0] + R[0][2];
    F[11] = F[14] = R[1][2] + R[2][1];

    sym4_eigen(F, w, v);
    std::memcpy(q, v + 12, 4 * sizeof(double));
    // q and -q are the same rotation. Choosing q[0] >= 0 keeps the rotation angle 2 acos(q[0]) at
    // or below pi.
    if (q[0] < 0.0)
        for (int k = 0; k < 4; k++)
            q[k] = -q[k];
    for (int k = 0; k < 4; k++)
        eig[k] = w[3 - k];
}

// V = m(qw) (qx, qy, qz); m -> 2 as qw -> 1.
double vector_scale(double qw)
{
    // At qw = 1 the closed form is 0/0, and rounding can push qw past 1, where the root is NaN;
    // the first-order expansion covers both. For a half turn, qw = 0 gives a scale of pi.
    if (std::fabs(qw - 1.0) < 1e-8)
        return 2.0 - (2.0 / 3.0) * (qw - 1.0);
    return 2.0 * std::acos(qw) / std::sqrt(1.0 - qw * qw);
}

double vector_scale_deriv(double qw)
{
    if (std::fabs(qw - 1.0) < 1e-8)
        return -2.0 / 3.0;
    double t = std::sqrt(1.0 - qw * qw);
    return -2.0 / (t * t) + 2.0 * qw * std::acos(qw) / (t * t * t);
}

}  // namespace

void ic_rotation_vector(int n, const int* list, int natm, const double* coords,
                        const double* reference, const double* shift, double* out)
{
    double F[16], q[4], eig[4];
    ic_rotation_fit(n, list, natm, coords, reference, shift, F, q, eig);
    // (qx, qy, qz) has length sqrt(1 - qw^2), so after scaling the length of out is the rotation
    // angle in radians.
    double m = vector_scale(q[0]);
    for (int a = 0; a < 3; a++)
        out[a] = m * q[a + 1];
}

void ic_rotation_vector_deriv(int n, const int* list, int natm, const double* coords,
                              const double* reference, const double* shift, double* out)
{
    double F[16], q[4], eig[4], vec[16], w[4];
    rotation_fit_full(n, list, natm, coords, reference, shift, F, q, eig, vec, w);
    double m = vector_scale(q[0]), dm = vector_scale_deriv(q[0]);
    // Jacobian of V with respect to q (3 x 4, row-major).
    double jac[12] = {dm * q[1], m, 0, 0, dm * q[2], 0, m, 0, dm * q[3], 0, 0, m};

    // dq = (lambda1 - F)^+ dF q: first-order perturbation of the top
    // eigenvector. lambda1 - F shares F's eigenvectors, so its
    // pseudo-inverse follows from them, dropping the (absolute) eigenvalues at
    // or below 1e-6, which removes the direction of q itself.
    double M[16] = {};
    for (int k = 0; k < 4; k++) {
        // For k = 3 the difference is exactly zero, as eig[0] is a copy of w[3], so q's own
        // direction drops out. Eigenvector signs cancel in the products, so the sign flip applied
        // to q does not matter here.
        double d = eig[0] - w[k];
        if (!(std::fabs(d) > 1e-6))
            continue;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                M[4 * i + j] += vec[4 * k + i] * vec[4 * k + j] / d;
    }

    // Only the reference centroid is needed: the centred reference sums to zero, so the movement
    // of the coordinate centroid with each atom contributes nothing.
    double yc[3] = {0, 0, 0};
    for (int k = 0; k < n; k++)
        for (int a = 0; a < 3; a++)
            yc[a] += reference[a * natm + list[k]];
    for (int a = 0; a < 3; a++)
        yc[a] /= n;

    size_t ncart = 3 * static_cast<size_t>(natm);
    auto* dq = static_cast<double*>(checked_malloc(4 * ncart * sizeof(double)));
    std::memset(dq, 0, 4 * ncart * sizeof(double));
    for (int k = 0; k < n; k++) {
        int i = list[k];
        double x = reference[i] - yc[0], y = reference[natm + i] - yc[1],
               z = reference[2 * natm + i] - yc[2];
        // dF[c] is the derivative of F with respect to component c of atom i. F is linear in the
        // coordinates, so these entries hold only reference positions, and the constant shift
        // drops out.
        const double dF[3][16] = {
            {x, 0, -z, y, 0, x, y, z, -z, y, -x, 0, y, z, 0, -x},
            {y, z, 0, -x, z, -y, x, 0, 0, x, y, z, -x, 0, z, -y},
            {z, -y, x, 0, -y, -z, 0, x, x, 0, -z, y, 0, x, y, z},
        };
        for (int c = 0; c < 3; c++) {
            double t[4];
            for (int r = 0; r < 4; r++)
                t[r] = dF[c][4 * r] * q[0] + dF[c][4 * r + 1] * q[1] + dF[c][4 * r + 2] * q[2] +
                       dF[c][4 * r + 3] * q[3];
            size_t col = c * static_cast<size_t>(natm) + i;
            for (int r = 0; r < 4; r++)
                dq[r * ncart + col] =
                    M[4 * r] * t[0] + M[4 * r + 1] * t[1] + M[4 * r + 2] * t[2] + M[4 * r + 3] * t[3];
        }
    }
    for (int a = 0; a < 3; a++)
        for (size_t col = 0; col < ncart; col++)
            out[a * ncart + col] = jac[4 * a] * dq[col] + jac[4 * a + 1] * dq[ncart + col] +
                                   jac[4 * a + 2] * dq[2 * ncart + col] +
                                   jac[4 * a + 3] * dq[3 * ncart + col];
    std::free(dq);
}

void ic_rotation_linearity(int n, const int* list, int natm, const double* coords,
                           double* state)
{
    const double zero[4] = {0, 0, 0, 0};
    double F[16], q[4], eig[4];
    // Fits the geometry to itself. For a perfectly linear fragment the two largest eigenvalues are
    // equal and rho is 1; it moves away from 1 as the fragment bends.
    ic_rotation_fit(n, list, natm, coords, coords, zero, F, q, eig);
    double rho = eig[0] / eig[1];
    bool make_linear = false, make_bent = false;
    // state[0] is 0 while undecided, then 1 for linear or -1 for bent, with hysteresis: rho = 1.05
    // makes an undecided fragment bent but leaves an already classified one as it was. state[1] is
    // set only when the class is chosen or switches and keeps that value in between.
    if (state[0] == 0.0) {
        if (rho > 0.0 && rho < 1.01)
            make_linear = true;
        else if (rho <= 0.0 || rho > 1.1)
            make_bent = true;
        else if (rho < 1.03)  // the band 1.01 .. 1.1 and an undefined ratio
            make_linear = true;
        else
            make_bent = true;
    } else if (state[0] > 0.0) {
        make_bent = rho > 1.1;
    } else {
        make_linear = rho > 0.0 && rho < 1.01;
    }
    if (make_linear) {
        state[0] = 1.0;
        state[1] = 0.1 * eig[0];
    } else if (make_bent) {
        state[0] = -1.0;
        state[1] = 0.0;
    }
}

void ic_rotation_difference(const double* a, const double* b, double* out)
{
    double a2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    double b2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    if (a2 < 1e-12 && b2 < 1e-12) {
        for (int k = 0; k < 3; k++)
            out[k] = a[k] - b[k];
        return;
    }
    // Adding 2 pi along its own axis leaves a rotation unchanged, so the longer vector is moved by
    // whole turns until it lies nearest the other. For a = (3.1, 0, 0) and b = (-3.1, 0, 0), a
    // moves to -3.1832 and out is -0.0832 along x instead of 6.2.
    bool move_b = b2 > a2;
    double l[3], kept[3], u[3];
    const double* moved = move_b ? b : a;
    const double* other = move_b ? a : b;
    double len = std::sqrt(move_b ? b2 : a2);
    for (int k = 0; k < 3; k++) {
        l[k] = moved[k];
        kept[k] = other[k];
        u[k] = moved[k] / len;
    }
    auto far2 = [&](const double* v, double step) {
        double s = 0.0;
        for (int k = 0; k < 3; k++) {
            double d = v[k] + step * u[k] - kept[k];
            s += d * d;
        }
        return s;
    };
    const double turn = 2.0 * M_PI;
    // The squared distance is a parabola in the step, so stopping at the first turn that does not
    // help finds the minimum.
    while (far2(l, turn) <= far2(l, 0.0))
        for (int k = 0; k < 3; k++)
            l[k] += turn * u[k];
    while (far2(l, -turn) <= far2(l, 0.0))
        for (int k = 0; k < 3; k++)
            l[k] -= turn * u[k];
    for (int k = 0; k < 3; k++)
        out[k] = move_b ? a[k] - l[k] : l[k] - b[k];
}
