#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/ic_primitives.h"
#include "geometry/ic_rotation.h"

namespace {

std::vector<double> random_coords(int n, std::mt19937& gen, double box = 3.0)
{
    std::uniform_real_distribution<double> p(-box, box);
    std::vector<double> c(3 * n);
    for (auto& x : c)
        x = p(gen);
    return c;
}

// Central differences of a primitive's values, step h, compared with its B
// rows entry by entry.
double max_bmatrix_error(int type, const std::vector<int>& atoms, const double* params, int n,
                         std::vector<double> c, const std::vector<double>& ref)
{
    int nv = ic_type_values(type);
    std::vector<double> b(nv * 3 * n);
    ic_primitive_bmatrix(type, atoms.data(), params, n, c.data(), ref.data(), b.data());
    const double h = 1e-5;
    double err = 0.0;
    for (int k = 0; k < 3 * n; k++) {
        double x0 = c[k], vp[3], vm[3];
        c[k] = x0 + h;
        ic_primitive_value(type, atoms.data(), params, n, c.data(), ref.data(), vp);
        c[k] = x0 - h;
        ic_primitive_value(type, atoms.data(), params, n, c.data(), ref.data(), vm);
        c[k] = x0;
        for (int r = 0; r < nv; r++)
            err = std::max(err, std::fabs((vp[r] - vm[r]) / (2 * h) - b[r * 3 * n + k]));
    }
    return err;
}

}  // namespace

TEST(Vec3, Helpers)
{
    double a[3] = {1, 2, 3}, b[3] = {-2, 0.5, 4}, c[3];
    vec3_cross(a, b, c);
    EXPECT_DOUBLE_EQ(c[0], 2 * 4 - 3 * 0.5);
    EXPECT_DOUBLE_EQ(c[1], 3 * -2 - 1 * 4);
    EXPECT_DOUBLE_EQ(c[2], 1 * 0.5 - 2 * -2);
    vec3_cross(a, b, a);  // aliasing the output is allowed
    EXPECT_DOUBLE_EQ(a[0], c[0]);
    double v[3] = {0.3, -1.2, 2.0}, j[9];
    vec3_unit_jacobian(v, j);
    for (int k = 0; k < 3; k++) {
        double p[3] = {v[0], v[1], v[2]}, m[3] = {v[0], v[1], v[2]};
        p[k] += 1e-6;
        m[k] -= 1e-6;
        vec3_normalize(p);
        vec3_normalize(m);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR((p[i] - m[i]) / 2e-6, j[3 * i + k], 1e-8);
    }
    EXPECT_NEAR(vec3_norm(v), std::sqrt(0.09 + 1.44 + 4.0), 1e-15);
}

TEST(Primitives, BRowsMatchFiniteDifferences)
{
    std::mt19937 gen(31);
    const int n = 7;
    for (int trial = 0; trial < 20; trial++) {
        auto c = random_coords(n, gen);
        auto ref = random_coords(n, gen);
        const double w1[4] = {1.0, 0, 0, 0}, wn[4] = {0.25, 0, 0, 0};
        // A lina's reference direction roughly perpendicular to its a-c axis.
        double p[3] = {c[6] - c[0], c[n + 6] - c[n], c[2 * n + 6] - c[2 * n]}, t[3] = {0, 0, 1};
        vec3_cross(p, t, p);
        vec3_normalize(p);
        const double pl[4] = {p[0], p[1], p[2], 0};
        const double rabc0[4] = {1.7, -1.0, 0.0, 0}, rabc1[4] = {1.3, 1.0, 0.8, 0};
        struct prim {
            int type;
            std::vector<int> atoms;
            const double* params;
        };
        const prim prims[] = {
            {IC_CXYZ, {3}, w1},
            {IC_TXYZ, {4, 0, 2, 5, 6}, wn},
            {IC_RABC, {4, 0, 2, 5, 6}, rabc0},
            {IC_RABC, {5, 1, 2, 3, 4, 6}, rabc1},
            {IC_DIST, {1, 4}, nullptr},
            {IC_ANGL, {0, 3, 5}, nullptr},
            {IC_LINA, {0, 2, 6}, pl},
            {IC_OOPL, {2, 0, 4, 6}, nullptr},
            {IC_DIHE, {1, 3, 5, 0}, nullptr},
        };
        const double none[4] = {0, 0, 0, 0};
        for (const auto& pr : prims)
            EXPECT_LT(max_bmatrix_error(pr.type, pr.atoms, pr.params ? pr.params : none, n, c, ref),
                      1e-7)
                << ic_type_name(pr.type) << " trial " << trial;
    }
}

TEST(Primitives, CollinearAnglesAndDihedralRange)
{
    // Outer atoms on opposite sides, and on the same side, of the apex, on a
    // line whose cosine rounds beyond +-1.
    const double d[3] = {0.1, 0.7, -0.3};
    std::vector<double> c(9);
    const double t[3] = {-1.3, 0.0, 2.9};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            c[k * 3 + i] = 0.37 + t[i] * d[k];
    EXPECT_EQ(ic_angle(0, 1, 2, 3, c.data()), M_PI);
    EXPECT_EQ(ic_angle(1, 0, 2, 3, c.data()), 0.0);

    std::mt19937 gen(5);
    for (int trial = 0; trial < 200; trial++) {
        auto x = random_coords(4, gen);
        const int at[4] = {0, 1, 2, 3};
        double v;
        ic_primitive_value(IC_DIHE, at, nullptr, 4, x.data(), x.data(), &v);
        EXPECT_GT(v, -M_PI);
        EXPECT_LE(v, M_PI);
    }
    // A straight first angle drops that end's terms: atom a gets nothing.
    std::vector<double> s = {0, 1, 2, 2.5, 0, 0, 0, 1, 0, 0, 0, 0.4};
    const int at[4] = {0, 1, 2, 3};
    std::vector<double> b(12);
    ic_primitive_bmatrix(IC_DIHE, at, nullptr, 4, s.data(), s.data(), b.data());
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(b[k * 4 + 0], 0.0);
}

TEST(Primitives, LinaOfStraightChain)
{
    // Straight a-b-c along x with p = z: both values 0; a bend in the plane of
    // u and p changes only the second value, perpendicular to it the first.
    std::vector<double> c = {-1, 0, 1, 0, 0, 0, 0, 0, 0};
    const int at[3] = {0, 1, 2};
    const double p[4] = {0, 0, 1, 0};
    double v[2];
    ic_primitive_value(IC_LINA, at, p, 3, c.data(), nullptr, v);
    EXPECT_NEAR(v[0], 0.0, 1e-15);
    EXPECT_NEAR(v[1], 0.0, 1e-15);
    c[7] = 0.1;  // b moves along z
    ic_primitive_value(IC_LINA, at, p, 3, c.data(), nullptr, v);
    EXPECT_NEAR(v[0], 0.0, 1e-15);
    EXPECT_GT(std::fabs(v[1]), 0.1);
    c[7] = 0.0;
    c[4] = 0.1;  // b moves along y
    ic_primitive_value(IC_LINA, at, p, 3, c.data(), nullptr, v);
    EXPECT_GT(std::fabs(v[0]), 0.1);
    EXPECT_NEAR(v[1], 0.0, 1e-15);
}

TEST(Rotation, FitOfTurnedFragment)
{
    // Four atoms not on a line, turned by +0.3 about z.
    const int n = 4, list[4] = {0, 1, 2, 3};
    std::vector<double> ref = {0.0, 1.2, -0.4, 0.3, 0.0, 0.1, 1.1, -0.8, 0.0, 0.2, -0.3, 0.9};
    std::vector<double> cur(12);
    const double a = 0.3;
    for (int i = 0; i < n; i++) {
        cur[i] = std::cos(a) * ref[i] - std::sin(a) * ref[n + i];
        cur[n + i] = std::sin(a) * ref[i] + std::cos(a) * ref[n + i];
        cur[2 * n + i] = ref[2 * n + i];
    }
    const double zero[4] = {0, 0, 0, 0};
    double F[16], q[4], eig[4], v[3];
    ic_rotation_fit(n, list, n, cur.data(), ref.data(), zero, F, q, eig);
    EXPECT_NEAR(q[0], std::cos(a / 2), 1e-12);
    EXPECT_NEAR(q[3], -std::sin(a / 2), 1e-12);
    EXPECT_GE(eig[0], eig[1]);
    EXPECT_GE(eig[1], eig[2]);
    ic_rotation_vector(n, list, n, cur.data(), ref.data(), zero, v);
    EXPECT_NEAR(v[0], 0.0, 1e-12);
    EXPECT_NEAR(v[1], 0.0, 1e-12);
    EXPECT_NEAR(v[2], -0.3, 1e-12);
    ic_rotation_vector(n, list, n, ref.data(), ref.data(), zero, v);
    for (double x : v)
        EXPECT_NEAR(x, 0.0, 1e-12);
    // rabc values are the radius-scaled vector.
    const int atoms[5] = {4, 0, 1, 2, 3};
    const double par[4] = {2.0, -1.0, 0.0, 0.0};
    ic_primitive_value(IC_RABC, atoms, par, n, cur.data(), ref.data(), v);
    EXPECT_NEAR(v[2], -0.6, 1e-12);
}

TEST(Rotation, LinearityRule)
{
    // Three atoms on a line: rho = 1, so an undecided fragment becomes linear
    // with shift 0.1 lambda1 and a straight fragment then fits onto itself.
    const int list[3] = {0, 1, 2};
    std::vector<double> line = {0, 1.1, 2.2, 0, 0, 0, 0, 0, 0};
    double st[2] = {0.0, 0.0};
    ic_rotation_linearity(3, list, 3, line.data(), st);
    EXPECT_EQ(st[0], 1.0);
    EXPECT_NEAR(st[1], 0.1 * (2 * 1.1 * 1.1), 1e-12);
    const double shift[4] = {st[1], 0, 0, 0};
    double v[3];
    ic_rotation_vector(3, list, 3, line.data(), line.data(), shift, v);
    for (double x : v)
        EXPECT_NEAR(x, 0.0, 1e-12);

    // Bending the middle atom by h gives rho = (s + h'^2) / (s - h'^2) with
    // s the axial second moment; pick h for a target rho.
    auto bent = [](double rho) {
        double s = 2 * 1.1 * 1.1;  // axial moment sum about the centroid
        // lambda1 = s + t, lambda2 = s - t with t the transverse moment
        double t = s * (rho - 1) / (rho + 1);
        double h = std::sqrt(t * 3.0 / 2.0);  // transverse moment of 1 atom off by h
        return std::vector<double>{0, 1.1, 2.2, 0, h, 0, 0, 0, 0};
    };
    struct rule_case {
        double rho, state, expect;
    };
    const rule_case cases[] = {
        {1.005, -1.0, 1.0}, {1.05, 0.0, -1.0}, {1.02, 0.0, 1.0}, {1.05, 1.0, 1.0},
        {1.08, 1.0, 1.0},   {1.12, 1.0, -1.0}, {1.05, -1.0, -1.0}, {1.5, 0.0, -1.0},
    };
    for (const auto& rc : cases) {
        auto c = bent(rc.rho);
        double F[16], q[4], eig[4];
        const double zero[4] = {0, 0, 0, 0};
        ic_rotation_fit(3, list, 3, c.data(), c.data(), zero, F, q, eig);
        ASSERT_NEAR(eig[0] / eig[1], rc.rho, 1e-9);
        double s[2] = {rc.state, rc.state > 0 ? 0.77 : 0.0};
        ic_rotation_linearity(3, list, 3, c.data(), s);
        EXPECT_EQ(s[0], rc.expect) << rc.rho << " from " << rc.state;
        if (rc.expect < 0)
            EXPECT_EQ(s[1], 0.0);
        else if (rc.state > 0)
            EXPECT_EQ(s[1], 0.77) << "a linear fragment keeps its shift";
    }
}

TEST(Rotation, DifferenceRemovesWholeTurns)
{
    const double a[3] = {0, 0, 3.1}, b[3] = {0, 0, -3.1};
    double d[3];
    ic_rotation_difference(a, b, d);
    EXPECT_NEAR(d[2], 6.2 - 2 * M_PI, 1e-12);
    EXPECT_EQ(d[0], 0.0);
    const double s1[3] = {3e-7, 0, 0}, s2[3] = {0, -4e-7, 1e-7};
    ic_rotation_difference(s1, s2, d);
    EXPECT_EQ(d[0], 3e-7);
    EXPECT_EQ(d[1], 4e-7);
    EXPECT_EQ(d[2], -1e-7);
    const double p[3] = {0.2, 0.1, 0}, r[3] = {0.25, 0.05, 0.01};
    ic_rotation_difference(p, r, d);
    EXPECT_NEAR(d[0], -0.05, 1e-15);
    EXPECT_NEAR(d[1], 0.05, 1e-15);
}
