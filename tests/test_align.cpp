/*
 * Checks the alignment of molecules to their principal axes on random, planar, linear, single-atom
 * and empty input. Coordinates are stored as all x, then all y, then all z, so atom i has its
 * values at i, n + i and 2n + i. The general and planar cases share one frame check, which
 * recomputes the centre of mass and inertia tensor from the aligned positions; the others compare
 * coordinates directly or expect an exit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/align.h"
#include "geometry/inertia.h"

namespace {

struct geom {
    int n;
    std::vector<double> mass, pos;
};

geom random_geom(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> p(-4.0, 4.0), m(1837.0, 60000.0);
    geom g{n, std::vector<double>(n), std::vector<double>(3 * n)};
    for (auto& x : g.mass)
        x = m(gen);
    for (auto& x : g.pos)
        x = p(gen) + 10.0;  // away from the origin
    return g;
}

double dist(const std::vector<double>& c, int n, int i, int j)
{
    double s = 0.0;
    for (int k = 0; k < 3; k++)
        s += (c[k * n + i] - c[k * n + j]) * (c[k * n + i] - c[k * n + j]);
    return std::sqrt(s);
}

// Checks the principal-axes frame: centre of mass at the origin, diagonal
// inertia tensor with ascending moments, distances kept, atom 0 at x, y <= 0.
void expect_principal_frame(const geom& g, const std::vector<double>& out)
{
    int n = g.n;
    double com[3], t[9];
    centre_of_mass(n, g.mass.data(), out.data(), com);
    inertia_tensor(n, g.mass.data(), out.data(), com, t);
    // The trace sets the size of the tensor, so the off-diagonal elements are judged relative to
    // it and not to the units of mass and length.
    double scale = t[0] + t[4] + t[8];
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(com[k], 0.0, 1e-12);
    EXPECT_NEAR(t[1] / scale, 0.0, 1e-12);
    EXPECT_NEAR(t[2] / scale, 0.0, 1e-12);
    EXPECT_NEAR(t[5] / scale, 0.0, 1e-12);
    // The small relative slack lets equal moments come out in either order by rounding.
    EXPECT_LE(t[0], t[4] * (1 + 1e-12));
    EXPECT_LE(t[4], t[8] * (1 + 1e-12));
    EXPECT_LE(out[0], 0.0);
    EXPECT_LE(out[n], 0.0);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            EXPECT_NEAR(dist(out, n, i, j), dist(g.pos, n, i, j), 1e-10);
}

}  // namespace

TEST(Align, GeneralMoleculeAndRealignment)
{
    geom g = random_geom(9, 11);
    std::vector<double> out(27), again(27);
    align_principal_axes(g.n, g.mass.data(), g.pos.data(), out.data());
    expect_principal_frame(g, out);

    // Aligning again keeps x and y; all z together may flip.
    align_principal_axes(g.n, g.mass.data(), out.data(), again.data());
    // Atom 0 decides the common sign: its z before and after has a negative product exactly when
    // the second pass flipped z.
    double zsign = (again[18] * out[18] >= 0.0) ? 1.0 : -1.0;
    for (int i = 0; i < g.n; i++) {
        EXPECT_NEAR(again[i], out[i], 1e-10);
        EXPECT_NEAR(again[9 + i], out[9 + i], 1e-10);
        EXPECT_NEAR(again[18 + i], zsign * out[18 + i], 1e-10);
    }
}

TEST(Align, PlanarMoleculeLiesInXyPlane)
{
    // Benzene-like ring tilted out of every coordinate plane.
    geom g{12, std::vector<double>(12), std::vector<double>(36)};
    // The two directions are neither unit vectors nor exactly perpendicular, so the ring is
    // slightly distorted, but each atom is still a fixed point plus a combination of both and the
    // molecule stays planar.
    const double ax[3] = {0.3, -0.5, 0.81}, by[3] = {0.9, 0.1, -0.27};
    for (int i = 0; i < 12; i++) {
        double r = i < 6 ? 2.64 : 4.69, a = (i % 6) * M_PI / 3;
        g.mass[i] = i < 6 ? 21874.7 : 1837.2;
        for (int k = 0; k < 3; k++)
            g.pos[k * 12 + i] = 3.0 + r * (std::cos(a) * ax[k] + std::sin(a) * by[k]);
    }
    std::vector<double> out(36);
    align_principal_axes(g.n, g.mass.data(), g.pos.data(), out.data());
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(out[24 + i], 0.0, 1e-10);
    // The ring's own axes carry one of its skew directions; the frame is still
    // principal.
    expect_principal_frame(g, out);
}

TEST(Align, LinearMoleculeOnXAxisAndSingleAtom)
{
    geom g{3, {29156.9, 21874.7, 29156.9}, {}};
    // O=C=O along a skew line
    for (int i = 0; i < 3; i++) {
        // The direction (0.48, 0.6, 0.64) has length 1, so the outer atoms lie 2.2 from the middle
        // one. Their equal masses put the centre of mass on the middle atom, and atom 0 must take
        // the negative side, hence -2.2, 0, 2.2.
        double s = (i - 1) * 2.2;
        g.pos.push_back(1.0 + 0.48 * s);
    }
    for (int i = 0; i < 3; i++)
        g.pos.push_back(-2.0 + 0.6 * (i - 1) * 2.2);
    for (int i = 0; i < 3; i++)
        g.pos.push_back(0.5 + 0.64 * (i - 1) * 2.2);
    std::vector<double> out(9);
    align_principal_axes(3, g.mass.data(), g.pos.data(), out.data());
    EXPECT_NEAR(out[0], -2.2, 1e-10);
    EXPECT_NEAR(out[1], 0.0, 1e-10);
    EXPECT_NEAR(out[2], 2.2, 1e-10);
    for (int i = 3; i < 9; i++)
        EXPECT_NEAR(out[i], 0.0, 1e-10);

    // The output starts at 9 so that the zeros can only come from the call.
    double m = 5.0, r[3] = {1.0, -2.0, 3.0}, o[3] = {9, 9, 9};
    align_principal_axes(1, &m, r, o);
    EXPECT_EQ(o[0], 0.0);
    EXPECT_EQ(o[1], 0.0);
    EXPECT_EQ(o[2], 0.0);
}

TEST(AlignDeath, NoAtoms)
{
    // The exit happens in a child process, so the test program goes on. With null arrays, the
    // count has to be rejected before any of them is read.
    EXPECT_EXIT(align_principal_axes(0, nullptr, nullptr, nullptr), testing::ExitedWithCode(1),
                "expect positive number of atoms");
}
