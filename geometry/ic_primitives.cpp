/*
 * Evaluates internal coordinates of a molecule and their derivatives with respect to the Cartesian
 * coordinates. ic_primitive_value and ic_primitive_bmatrix switch on the same type codes and must
 * stay consistent, since the rows of the second differentiate the values of the first. Distances,
 * angles and torsions are built from difference vectors and the small vector helpers, while
 * fragment rotations are passed on to the rotation routines. No state is kept between calls.
 */
#include "geometry/ic_primitives.h"

#include <cmath>
#include <cstring>

#include "geometry/ic_rotation.h"

const char* ic_type_name(int type)
{
    static const char* const names[ic_type_count] = {"cxyz", "txyz", "rabc", "dist",
                                                     "angl", "lina", "oopl", "dihe"};
    return type >= 0 && type < ic_type_count ? names[type] : "?";
}

int ic_type_values(int type)
{
    static const int values[ic_type_count] = {3, 3, 3, 1, 1, 2, 1, 1};
    return type >= 0 && type < ic_type_count ? values[type] : 0;
}

void vec3_cross(const double* a, const double* b, double* out)
{
    // The components go through locals so that out may be the same array as a or b.
    double x = a[1] * b[2] - a[2] * b[1];
    double y = a[2] * b[0] - a[0] * b[2];
    double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

double vec3_dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double vec3_norm2(const double* a) { return vec3_dot(a, a); }

double vec3_norm(const double* a) { return std::sqrt(vec3_norm2(a)); }

void vec3_scale(double* a, double s)
{
    a[0] *= s;
    a[1] *= s;
    a[2] *= s;
}

// The vector must have nonzero length: a zero vector turns into NaN, which spreads to everything
// built on it.
void vec3_normalize(double* a) { vec3_scale(a, 1.0 / vec3_norm(a)); }

// The matrix is symmetric, so callers may read a row or a column alike. It removes the part along
// v, since stretching v leaves its unit vector unchanged.
void vec3_unit_jacobian(const double* v, double* out)
{
    double n = vec3_norm(v), n3 = n * n * n;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[3 * i + j] = (i == j ? 1.0 / n : 0.0) - v[i] * v[j] / n3;
}

namespace {

void atom_pos(const double* coords, int natm, int atom, double* r)
{
    r[0] = coords[atom];
    r[1] = coords[natm + atom];
    r[2] = coords[2 * natm + atom];
}

// r_b - r_a
void atom_diff(const double* coords, int natm, int a, int b, double* out)
{
    for (int k = 0; k < 3; k++)
        out[k] = coords[k * natm + b] - coords[k * natm + a];
}

// Adds the 3-vector v to atom's entries of one B row.
void row_add(double* row, int natm, int atom, const double* v, double s = 1.0)
{
    for (int k = 0; k < 3; k++)
        row[k * natm + atom] += s * v[k];
}

void mat3_vec(const double* a, const double* v, double* out)
{
    for (int i = 0; i < 3; i++)
        out[i] = a[3 * i] * v[0] + a[3 * i + 1] * v[1] + a[3 * i + 2] * v[2];
}

// Both atan2 arguments carry the same positive factor, which cancels, and the signed angle stays
// accurate near 0 and pi. For atoms at (1,0,0), (0,0,0), (0,0,1), (0,1,1) they are 1 and 0, giving
// pi/2. With three consecutive atoms in line both vanish and the angle carries no information.
double torsion(const int* at, int natm, const double* coords)
{
    double b1[3], b2[3], b3[3], na[3], nb[3];
    atom_diff(coords, natm, at[0], at[1], b1);
    atom_diff(coords, natm, at[1], at[2], b2);
    atom_diff(coords, natm, at[2], at[3], b3);
    vec3_cross(b1, b2, na);
    vec3_cross(b2, b3, nb);
    return std::atan2(vec3_norm(b2) * vec3_dot(b1, nb), vec3_dot(na, nb));
}

// Unit vectors of a lina: u along a->c, e1 = unit(u x p), e2 = unit(u x e1).
void lina_frame(const int* at, const double* p, int natm, const double* coords, double* u,
                double* e1, double* e2)
{
    // Needs a and c apart and p not parallel to a->c; otherwise a zero length makes the frame NaN.
    atom_diff(coords, natm, at[0], at[2], u);
    vec3_normalize(u);
    vec3_cross(u, p, e1);
    vec3_normalize(e1);
    vec3_cross(u, e1, e2);
    vec3_normalize(e2);
}

// Differentiates the two lina values S . e1 and S . e2, with S the sum of the unit vectors from b
// to a and from b to c. The product rule gives one part from the unit vectors and one from the
// turning frame, which depends on a and c only.
void lina_rows(const int* at, const double* p, int natm, const double* coords, double* out)
{
    int a = at[0], b = at[1], c = at[2];
    double P[3], Q[3], D[3], pa[3], pc[3], u[3], c1[3], e1[3], c2[3], e2[3], S[3];
    atom_diff(coords, natm, b, a, P);
    atom_diff(coords, natm, b, c, Q);
    atom_diff(coords, natm, a, c, D);
    std::memcpy(pa, P, sizeof pa);
    vec3_normalize(pa);
    std::memcpy(pc, Q, sizeof pc);
    vec3_normalize(pc);
    std::memcpy(u, D, sizeof u);
    vec3_normalize(u);
    vec3_cross(u, p, c1);
    std::memcpy(e1, c1, sizeof e1);
    vec3_normalize(e1);
    vec3_cross(u, e1, c2);
    std::memcpy(e2, c2, sizeof e2);
    vec3_normalize(e2);
    for (int k = 0; k < 3; k++)
        S[k] = pa[k] + pc[k];
    double JP[9], JQ[9], JD[9], J1[9], J2[9];
    vec3_unit_jacobian(P, JP);
    vec3_unit_jacobian(Q, JQ);
    vec3_unit_jacobian(D, JD);
    vec3_unit_jacobian(c1, J1);
    vec3_unit_jacobian(c2, J2);
    // de1[k], de2[k]: derivatives of e1, e2 with respect to component k of D.
    double de1[3][3], de2[3][3];
    for (int k = 0; k < 3; k++) {
        // Chain rule: du is the change of u, de1 = J1 (du x p) and de2 = J2 (du x e1 + u x de1),
        // so de1 has to be ready before de2.
        double du[3] = {JD[k], JD[3 + k], JD[6 + k]}, t[3], t2[3];
        vec3_cross(du, p, t);
        mat3_vec(J1, t, de1[k]);
        vec3_cross(du, e1, t);
        vec3_cross(u, de1[k], t2);
        for (int i = 0; i < 3; i++)
            t[i] += t2[i];
        mat3_vec(J2, t, de2[k]);
    }
    size_t ncart = 3 * static_cast<size_t>(natm);
    for (int r = 0; r < 2; r++) {
        const double* e = r == 0 ? e1 : e2;
        double(*de)[3] = r == 0 ? de1 : de2;
        double* row = out + r * ncart;
        double jpe[3], jqe[3];
        mat3_vec(JP, e, jpe);
        mat3_vec(JQ, e, jqe);
        for (int k = 0; k < 3; k++) {
            // D is c minus a, so the frame term enters with a minus sign at a, a plus sign at c
            // and not at all at b. The three entries add up to zero, which keeps the row blind to
            // translation.
            double sde = vec3_dot(S, de[k]);
            row[k * natm + a] = jpe[k] - sde;
            row[k * natm + b] = -jpe[k] - jqe[k];
            row[k * natm + c] = jqe[k] + sde;
        }
    }
}

}  // namespace

double ic_angle(int i, int j, int k, int natm, const double* coords)
{
    double u[3], v[3];
    atom_diff(coords, natm, j, i, u);
    atom_diff(coords, natm, j, k, v);
    double c = vec3_dot(u, v) / (vec3_norm(u) * vec3_norm(v));
    if (c <= -1.0)
        return M_PI;
    if (c >= 1.0)
        return 0.0;
    return std::acos(c);
}

void ic_primitive_value(int type, const int* atoms, const double* params, int natm,
                        const double* coords, const double* reference, double* out)
{
    switch (type) {
    case IC_CXYZ: {
        double r[3];
        atom_pos(coords, natm, atoms[0], r);
        for (int k = 0; k < 3; k++)
            out[k] = params[0] * r[k];
        break;
    }
    case IC_TXYZ: {
        int n = atoms[0];
        // This is a plain weighted sum; it is the centroid when params[0] is 1/n, for example 1/3
        // for three atoms.
        out[0] = out[1] = out[2] = 0.0;
        for (int m = 0; m < n; m++)
            for (int k = 0; k < 3; k++)
                out[k] += params[0] * coords[k * natm + atoms[1 + m]];
        break;
    }
    case IC_RABC: {
        // The shift goes on the first diagonal element of the fit matrix. ic_primitive_bmatrix has
        // to build the same one, or its rows would belong to another fit.
        const double shift[4] = {params[2], 0.0, 0.0, 0.0};
        ic_rotation_vector(atoms[0], atoms + 1, natm, coords, reference, shift, out);
        vec3_scale(out, params[0]);
        break;
    }
    case IC_DIST: {
        double d[3];
        atom_diff(coords, natm, atoms[0], atoms[1], d);
        out[0] = vec3_norm(d);
        break;
    }
    case IC_ANGL:
        out[0] = ic_angle(atoms[0], atoms[1], atoms[2], natm, coords);
        break;
    case IC_LINA: {
        double u[3], e1[3], e2[3], pa[3], pc[3];
        lina_frame(atoms, params, natm, coords, u, e1, e2);
        atom_diff(coords, natm, atoms[1], atoms[0], pa);
        vec3_normalize(pa);
        atom_diff(coords, natm, atoms[1], atoms[2], pc);
        vec3_normalize(pc);
        // For a straight angle pa = -pc and both sums are zero, so the pair stays smooth where the
        // plain angle has its kink at pi.
        out[0] = vec3_dot(pa, e1) + vec3_dot(pc, e1);
        out[1] = vec3_dot(pa, e2) + vec3_dot(pc, e2);
        break;
    }
    case IC_OOPL:
    case IC_DIHE:
        out[0] = torsion(atoms, natm, coords);
        break;
    default:
        break;
    }
}

void ic_primitive_bmatrix(int type, const int* atoms, const double* params, int natm,
                          const double* coords, const double* reference, double* out)
{
    if (type < 0 || type >= ic_type_count)
        return;
    size_t ncart = 3 * static_cast<size_t>(natm);
    std::memset(out, 0, ic_type_values(type) * ncart * sizeof(double));
    switch (type) {
    case IC_CXYZ:
        for (int k = 0; k < 3; k++)
            out[k * ncart + k * natm + atoms[0]] = params[0];
        break;
    case IC_TXYZ:
        for (int m = 0; m < atoms[0]; m++)
            for (int k = 0; k < 3; k++)
                out[k * ncart + k * natm + atoms[1 + m]] = params[0];
        break;
    case IC_RABC: {
        const double shift[4] = {params[2], 0.0, 0.0, 0.0};
        ic_rotation_vector_deriv(atoms[0], atoms + 1, natm, coords, reference, shift, out);
        // Only the fragment's columns are nonzero. Its atoms must be distinct, or a repeated one
        // would be scaled twice.
        for (int r = 0; r < 3; r++)
            for (int m = 0; m < atoms[0]; m++)
                for (int k = 0; k < 3; k++)
                    out[r * ncart + k * natm + atoms[1 + m]] *= params[0];
        break;
    }
    case IC_DIST: {
        double e[3];
        atom_diff(coords, natm, atoms[0], atoms[1], e);
        vec3_normalize(e);
        row_add(out, natm, atoms[0], e, -1.0);
        row_add(out, natm, atoms[1], e);
        break;
    }
    case IC_ANGL: {
        int a = atoms[0], b = atoms[1], c = atoms[2];
        double u[3], v[3], w[3], s[3], d[3];
        atom_diff(coords, natm, b, a, u);
        atom_diff(coords, natm, b, c, v);
        double lu = vec3_norm(u), lv = vec3_norm(v);
        vec3_normalize(u);
        vec3_normalize(v);
        for (int k = 0; k < 3; k++) {
            s[k] = u[k] + v[k];
            d[k] = u[k] - v[k];
        }
        // s vanishes at 180 degrees and d at 0; in both cases u x v has no direction to normalise.
        if (vec3_norm(s) < 1e-10 || vec3_norm(d) < 1e-10) {
            // Straight angle: any normal will do; take one against a fixed
            // direction that u is not parallel to.
            const double r3 = 1.0 / std::sqrt(3.0);
            const double e1[3] = {r3, -r3, r3}, e2[3] = {-r3, r3, r3};
            double p[3], m[3];
            for (int k = 0; k < 3; k++) {
                p[k] = u[k] + e1[k];
                m[k] = u[k] - e1[k];
            }
            // The two fixed directions have a cosine of -1/3, so a u along e1 is far from parallel
            // to e2.
            if (vec3_norm(m) < 1e-10 || vec3_norm(p) < 1e-10)
                vec3_cross(u, e2, w);
            else
                vec3_cross(u, e1, w);
        } else {
            vec3_cross(u, v, w);
        }
        vec3_normalize(w);
        double ga[3], gc[3];
        // Each end atom changes the angle fastest when it moves perpendicular to its own bond in
        // the bending plane, at a rate of one over the bond length; the centre atom takes the
        // negative sum.
        vec3_cross(u, w, ga);
        vec3_scale(ga, 1.0 / lu);
        vec3_cross(w, v, gc);
        vec3_scale(gc, 1.0 / lv);
        row_add(out, natm, a, ga);
        row_add(out, natm, c, gc);
        row_add(out, natm, b, ga, -1.0);
        row_add(out, natm, b, gc, -1.0);
        break;
    }
    case IC_LINA:
        lina_rows(atoms, params, natm, coords, out);
        break;
    case IC_OOPL:
    case IC_DIHE: {
        int a = atoms[0], b = atoms[1], c = atoms[2], d = atoms[3];
        double u[3], w[3], v[3];
        atom_diff(coords, natm, b, a, u);
        atom_diff(coords, natm, b, c, w);
        atom_diff(coords, natm, c, d, v);
        double lu = vec3_norm(u), lw = vec3_norm(w), lv = vec3_norm(v);
        vec3_normalize(u);
        vec3_normalize(w);
        vec3_normalize(v);
        double cu = vec3_dot(u, w), cv = vec3_dot(v, w);
        // su and sv are squared sines of the two bends. At or below 1e-6, a bend within about
        // 0.001 rad of straight, the terms of that end are left at zero, as they would grow like
        // one over the sine.
        double su = 1.0 - cu * cu, sv = 1.0 - cv * cv;
        double uw[3], vw[3], A[3] = {0, 0, 0}, Bu[3] = {0, 0, 0}, C[3] = {0, 0, 0},
                             Bv[3] = {0, 0, 0};
        vec3_cross(u, w, uw);
        vec3_cross(v, w, vw);
        if (su > 1e-6)
            for (int k = 0; k < 3; k++) {
                A[k] = uw[k] / (su * lu);
                Bu[k] = cu * uw[k] / (su * lw);
            }
        if (sv > 1e-6)
            for (int k = 0; k < 3; k++) {
                C[k] = vw[k] / (sv * lv);
                Bv[k] = cv * vw[k] / (sv * lw);
            }
        // Each component adds up to zero over the four atoms, so translation leaves the torsion
        // unchanged. Entries are assigned, not added, so the atoms must be distinct.
        for (int k = 0; k < 3; k++) {
            out[k * natm + a] = A[k];
            out[k * natm + b] = Bu[k] - A[k] - Bv[k];
            out[k * natm + c] = C[k] - Bu[k] + Bv[k];
            out[k * natm + d] = -C[k];
        }
        break;
    }
    }
}
