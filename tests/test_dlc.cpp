#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "geometry/dlc.h"
#include "geometry/ic_primitives.h"
#include "linalg/linalg.h"
#include "support/test_support.h"

namespace {

// The matrices here are tiny; a BLAS that wakes all its threads for each of
// the thousands of small calls of an optimisation is slow on a loaded
// machine, and the thread count is not what these tests check.
const bool single_threaded_blas = (la_set_threads(1), true);

constexpr double ang = 1.0 / 0.529177210903;

struct mol {
    std::vector<int32_t> el;
    std::vector<double> pos;  // bohr, blocks
    int n() const { return static_cast<int>(el.size()); }
};

mol make(const std::vector<std::pair<int, std::array<double, 3>>>& atoms)
{
    mol m;
    size_t n = atoms.size();
    m.pos.resize(3 * n);
    for (size_t i = 0; i < n; i++) {
        m.el.push_back(3563895 + atoms[i].first);
        for (int k = 0; k < 3; k++)
            m.pos[k * n + i] = atoms[i].second[k] * ang;
    }
    return m;
}

mol water()
{
    return make({{8, {0.0, 0.0, 0.117}}, {1, {0.0, 0.757, -0.467}}, {1, {0.0, -0.757, -0.467}}});
}

mol ethanol()
{
    return make({{6, {-0.0077, -0.5628, 0.0}},
                 {6, {-1.2543, 0.3088, 0.0}},
                 {8, {1.1468, 0.2702, 0.0}},
                 {1, {0.0184, -1.2056, 0.8806}},
                 {1, {0.0184, -1.2056, -0.8806}},
                 {1, {-2.1468, -0.3168, 0.0}},
                 {1, {-1.2718, 0.9517, 0.8837}},
                 {1, {-1.2718, 0.9517, -0.8837}},
                 {1, {1.9323, -0.2824, 0.0}}});
}

std::vector<int> types_of(const ic_set* s) { return std::vector<int>(s->types, s->types + s->count); }

std::string print_text(const ic_set* s)
{
    return capture_stdout([&] { ic_print(s); });
}

}  // namespace

TEST(Dlc, WaterPrimitivesAndPrintout)
{
    mol m = water();
    ic_set* s = build_dlc(m.n(), m.el.data(), m.pos.data());
    EXPECT_EQ(types_of(s), (std::vector<int>{IC_TXYZ, IC_RABC, IC_DIST, IC_DIST, IC_ANGL}));
    EXPECT_EQ(ic_value_count(s), 9);
    EXPECT_EQ(dlc_count(s), 9);
    std::string text = print_text(s);
    EXPECT_EQ(text.substr(0, text.find('\n')), "values of 9 internal coordinates:");
    EXPECT_NE(text.find("  ic  1 txyz: 1-3"), std::string::npos) << text;
    EXPECT_NE(text.find("  ic  3 dist: 1 2         "), std::string::npos) << text;
    EXPECT_NE(text.find("  ic  5 angl: 2 1 3       "), std::string::npos) << text;
    // The H-O-H angle in radians, 104.5 degrees.
    char angle[32];
    std::snprintf(angle, sizeof angle, "%12.5lf\n", ic_angle(1, 0, 2, 3, m.pos.data()));
    EXPECT_NE(text.find(angle), std::string::npos);
    ic_set_free(s);
}

TEST(Dlc, LinearAndPlanarCentres)
{
    // CO2: one lina pair and no plain angle.
    mol co2 = make({{6, {0, 0, 0}}, {8, {1.16, 0.02, 0.1}}, {8, {-1.16, -0.02, -0.1}}});
    ic_set* s = build_dlc(co2.n(), co2.el.data(), co2.pos.data());
    EXPECT_EQ(types_of(s), (std::vector<int>{IC_TXYZ, IC_RABC, IC_DIST, IC_DIST, IC_LINA}));
    // The O-O vector's smallest component is along y.
    EXPECT_EQ(s->params[4 * 4 + 0], 0.0);
    EXPECT_EQ(s->params[4 * 4 + 1], 1.0);
    EXPECT_EQ(s->params[4 * 4 + 2], 0.0);
    ic_set_free(s);

    // BF3: one oopl led by boron replaces the angle F1-B-F2; the other two
    // angles stay.
    mol bf3 = make({{5, {0, 0, 0}},
                    {9, {1.31, 0, 0}},
                    {9, {-0.655, 1.1345, 0}},
                    {9, {-0.655, -1.1345, 0}}});
    s = build_dlc(bf3.n(), bf3.el.data(), bf3.pos.data());
    auto t = types_of(s);
    EXPECT_EQ(std::count(t.begin(), t.end(), IC_OOPL), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), IC_ANGL), 2);
    int pos = 0;
    for (int k = 0; k < s->count; k++) {
        const int32_t* a = s->atom_lists + pos;
        if (t[k] == IC_OOPL)
            EXPECT_EQ(a[0], 0);
        if (t[k] == IC_ANGL)
            EXPECT_FALSE(a[0] == 1 && a[2] == 2) << "replaced angle was added";
        pos += (t[k] == IC_TXYZ || t[k] == IC_RABC) ? a[0] + 1
               : t[k] == IC_DIST                    ? 2
               : t[k] == IC_ANGL || t[k] == IC_LINA ? 3
                                                    : 4;
    }
    ic_set_free(s);

    // One atom: a single cxyz and three DLCs.
    mol he = make({{2, {0.3, 0.2, 0.1}}});
    s = build_dlc(1, he.el.data(), he.pos.data());
    EXPECT_EQ(types_of(s), std::vector<int>{IC_CXYZ});
    EXPECT_EQ(dlc_count(s), 3);
    ic_set_free(s);
}

TEST(Dlc, OrthonormalAndRoundTrip)
{
    mol m = ethanol();
    int n = m.n(), ncart = 3 * n;
    ic_set* s = build_dlc(n, m.el.data(), m.pos.data());
    int nv = ic_value_count(s), nd = dlc_count(s);
    // Rank of B: the number of eigenvalues of B B^T above the threshold.
    std::vector<double> b(static_cast<size_t>(nv) * ncart), g(nv * nv), w(nv);
    ic_bmatrix(s, m.pos.data(), b.data(), false);
    la_gemm('T', 'N', nv, nv, ncart, 1.0, b.data(), ncart, b.data(), ncart, 0.0, g.data(), nv);
    la_syevd(nv, g.data(), w.data());
    EXPECT_EQ(nd, std::count_if(w.begin(), w.end(), [](double x) { return std::fabs(x) > 1e-6; }));
    EXPECT_EQ(nd, ncart);
    for (int i = 0; i < nd; i++)
        for (int j = 0; j < nd; j++) {
            double d = 0.0;
            for (int k = 0; k < nv; k++)
                d += s->dlc[i * nv + k] * s->dlc[j * nv + k];
            EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-10);
        }

    // Cartesian -> internal -> Cartesian for a small displacement.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    std::vector<double> moved = m.pos, dq(nd), back = m.pos;
    for (auto& x : moved)
        x += u(gen);
    ic_difference(s, moved.data(), m.pos.data(), dq.data(), true);
    ic_step_to_cart_iterative(s, dq.data(), back.data(), true);
    for (int k = 0; k < ncart; k++)
        EXPECT_NEAR(back[k], moved[k], 1e-6);

    // g_q . dq = g_x . dx to first order.
    std::vector<double> gx(ncart), gq(nd), dx(ncart), small = m.pos;
    for (auto& x : gx)
        x = u(gen) * 10;
    for (int k = 0; k < ncart; k++) {
        dx[k] = u(gen) * 1e-3;
        small[k] += dx[k];
    }
    ic_gradient_from_cart(s, m.pos.data(), gx.data(), gq.data(), true);
    ic_difference(s, small.data(), m.pos.data(), dq.data(), true);
    double eq = la_dot(nd, gq.data(), dq.data()), ex = la_dot(ncart, gx.data(), dx.data());
    EXPECT_NEAR(eq, ex, 1e-3 * std::fabs(ex) + 1e-9);

    // A zero step leaves the geometry exactly as it was.
    std::vector<double> zero(nd, 0.0), same = m.pos;
    ic_step_to_cart_iterative(s, zero.data(), same.data(), true);
    EXPECT_EQ(same, m.pos);
    ic_set_free(s);
}

TEST(Dlc, TorsionDifferenceWrapsAndReferenceUpdate)
{
    // A hand-made set with one dihedral: +179 and -179 degrees differ by -2.
    auto* s = static_cast<ic_set*>(calloc(1, sizeof(ic_set)));
    s->natm = 4;
    s->reference = static_cast<double*>(calloc(12, sizeof(double)));
    const int32_t list[4] = {0, 1, 2, 3};
    ic_add(s, IC_DIHE, 4, list, nullptr);
    auto torsion_geom = [](double phi) {
        return std::vector<double>{1.0, 0.0, 0.0, std::cos(phi),  // x
                                   0.0, 0.0, 1.5, 1.5,            // y
                                   0.0, 0.0, 0.0, std::sin(phi)}; // z
    };
    auto a = torsion_geom(179.0 * M_PI / 180), b = torsion_geom(-179.0 * M_PI / 180);
    double va, vb, d;
    ic_values(s, a.data(), &va, false);
    ic_values(s, b.data(), &vb, false);
    ASSERT_NEAR(std::fabs(va), 179.0 * M_PI / 180, 1e-12);
    ic_difference(s, a.data(), b.data(), &d, false);
    EXPECT_NEAR(std::fabs(d), 2.0 * M_PI / 180, 1e-12);
    EXPECT_NEAR(d, va > 0 ? -2.0 * M_PI / 180 : 2.0 * M_PI / 180, 1e-12);

    // A lina's direction is made perpendicular to the new a-c axis.
    const int32_t lin[3] = {0, 1, 2};
    const double p[4] = {0.0, 1.0, 0.0, 0.0};
    ic_add(s, IC_LINA, 3, lin, p);
    std::vector<double> g = {0.0, 1.0, 2.0, 9.0, 0.0, 0.1, 0.4, 9.0, 0.0, 0.0, 0.0, 9.0};
    ic_set_reference(s, g.data());
    const double* q = s->params + 4;
    double u[3] = {2.0, 0.4, 0.0};
    vec3_normalize(u);
    EXPECT_NEAR(vec3_dot(q, u), 0.0, 1e-15);
    EXPECT_NEAR(vec3_norm(q), 1.0, 1e-15);
    EXPECT_EQ(s->reference[1], 1.0);
    ic_set_free(s);
}

TEST(DlcDeath, Limits)
{
    std::vector<int32_t> el(2001, 3563896);
    std::vector<double> c(3 * 2001);
    for (int i = 0; i < 2001; i++)
        c[i] = 3.0 * i;
    EXPECT_EXIT(build_dlc(2001, el.data(), c.data()), testing::ExitedWithCode(1),
                "ic limit exceeded");
    EXPECT_EXIT(build_dlc(0, el.data(), c.data()), testing::ExitedWithCode(1), "ic limit exceeded");
    // Coincident atoms would make distances and angles NaN.
    mol m = water();
    m.pos[2] = m.pos[1];
    m.pos[5] = m.pos[4];
    m.pos[8] = m.pos[7];
    EXPECT_EXIT(build_dlc(m.n(), m.el.data(), m.pos.data()), testing::ExitedWithCode(1),
                "atoms 2 and 3 are at the same position");
    auto* s = static_cast<ic_set*>(calloc(1, sizeof(ic_set)));
    s->natm = 1;
    const int32_t one[1] = {0};
    for (int k = 0; k < 4000; k++)
        ic_add(s, IC_CXYZ, 1, one, nullptr);
    EXPECT_EXIT(ic_add(s, IC_DIST, 1, one, nullptr), testing::ExitedWithCode(1),
                "ic: too many degrees of freedom");
    ic_set_free(s);
}

TEST(Dlc, SetWithinTheLimitOrCartesian)
{
    // Below the limit both builders give the same set.
    mol m = ethanol();
    ic_set* full = build_dlc(m.n(), m.el.data(), m.pos.data());
    ic_set* within = build_dlc_within_limit(m.n(), m.el.data(), m.pos.data());
    ASSERT_NE(within, nullptr);
    EXPECT_EQ(types_of(within), types_of(full));
    ASSERT_EQ(dlc_count(within), dlc_count(full));
    const size_t nd = static_cast<size_t>(dlc_count(full)) * ic_value_count(full);
    EXPECT_EQ(std::vector<double>(within->dlc, within->dlc + nd),
              std::vector<double>(full->dlc, full->dlc + nd));
    ic_set_free(full);
    ic_set_free(within);

    // A compact block of 64 hydrogen atoms 1.1 bohr apart bonds every atom
    // to its face diagonals too: its torsions pass the 12,000 values.
    const int n = 64, nc = 3 * n;
    mol block;
    block.el.assign(n, 3563896);
    block.pos.resize(nc);
    for (int i = 0; i < n; i++) {
        block.pos[i] = 1.1 * (i % 4);
        block.pos[n + i] = 1.1 * (i / 4 % 4);
        block.pos[2 * n + i] = 1.1 * (i / 16);
    }
    EXPECT_EQ(build_dlc_within_limit(n, block.el.data(), block.pos.data()), nullptr);
    EXPECT_EXIT(build_dlc(n, block.el.data(), block.pos.data()), testing::ExitedWithCode(1),
                "ic: too many degrees of freedom");

    // The Cartesian set: one cxyz per atom, 3N orthonormal DLCs, so a step
    // of any length is carried out exactly and has its own length.
    ic_set* cart = build_cartesian_dlc(n, block.pos.data());
    ASSERT_EQ(dlc_count(cart), nc);
    EXPECT_EQ(types_of(cart), std::vector<int>(n, IC_CXYZ));
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> step(nc), moved = block.pos, back(nc);
    for (auto& x : step)
        x = u(gen);
    EXPECT_TRUE(ic_step_to_cart_iterative(cart, step.data(), moved.data(), true));
    ic_difference(cart, moved.data(), block.pos.data(), back.data(), true);
    EXPECT_LT(max_abs_difference(back, step), 1e-12);
    double moved2 = 0.0;
    for (int k = 0; k < nc; k++)
        moved2 += (moved[k] - block.pos[k]) * (moved[k] - block.pos[k]);
    EXPECT_NEAR(moved2, la_dot(nc, step.data(), step.data()), 1e-10);
    ic_set_free(cart);
}
