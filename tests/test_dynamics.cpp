/*
 * Checks the seeded random stream, the velocity sampling that draws from it and the kinetic energy
 * sum. Positions and velocities are flat arrays in blocks, all x, then all y, then all z, so
 * component k of atom i sits at k * n + i. The generators keep global state, so a test calls
 * rng_seed just before the draws it wants to repeat. Replaying a seed and comparing the next
 * uniform shows how far a sampling call moved the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "geometry/dynamics.h"
#include "geometry/rng.h"

namespace {

struct cloud {
    int n;
    std::vector<double> mass, pos;
};

// Random atoms with masses from hydrogen to iodine (electron masses).
cloud random_cloud(int n, unsigned seed, double box = 20.0)
{
    // Masses and positions come from one engine, masses first; swapping the two loops would give
    // another cloud for the same seed.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> p(-box / 2, box / 2), m(1837.0, 231000.0);
    cloud c{n, std::vector<double>(n), std::vector<double>(3 * n)};
    for (int i = 0; i < n; i++)
        c.mass[i] = m(gen);
    for (auto& x : c.pos)
        x = p(gen);
    return c;
}

// Total momentum and angular momentum about the centre of mass, and the
// scale sum m |v| |r - R| to judge them against.
void momenta(const cloud& c, const std::vector<double>& v, double p[3], double l[3],
             double* pscale, double* lscale)
{
    int n = c.n;
    double mt = 0.0, r[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        mt += c.mass[i];
        for (int k = 0; k < 3; k++)
            r[k] += c.mass[i] * c.pos[k * n + i];
    }
    // The centre of mass needs the full mass sum, and the second pass needs the centre, since a
    // random cloud is not centred on the origin.
    for (int k = 0; k < 3; k++) {
        r[k] /= mt;
        p[k] = l[k] = 0.0;
    }
    *pscale = *lscale = 0.0;
    for (int i = 0; i < n; i++) {
        double m = c.mass[i];
        double d[3], w[3];
        for (int k = 0; k < 3; k++) {
            d[k] = c.pos[k * n + i] - r[k];
            w[k] = v[k * n + i];
            p[k] += m * w[k];
        }
        l[0] += m * (d[1] * w[2] - d[2] * w[1]);
        l[1] += m * (d[2] * w[0] - d[0] * w[2]);
        l[2] += m * (d[0] * w[1] - d[1] * w[0]);
        // The scales add magnitudes, so opposite motions cannot cancel in them: two unit masses at
        // speeds +1 and -1 give momentum 0 but a scale of 2.
        double vn = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        double dn = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        *pscale += m * vn;
        *lscale += m * vn * dn;
    }
}

}  // namespace

TEST(Rng, SeedsAllThreeGeneratorsAndBoxMuller)
{
    rng_seed(4242);
    int r = std::rand();
    long s = random();
    double u1 = drand48(), u2 = drand48();
    // The draws below repeat the order used above, because in glibc rand and random advance one
    // shared state.
    std::srand(4242);
    srandom(4242);
    srand48(4242);
    EXPECT_EQ(r, std::rand());
    EXPECT_EQ(s, random());
    EXPECT_EQ(u1, drand48());

    rng_seed(99);
    double a = rng_uniform(), b = rng_uniform();
    rng_seed(99);
    // The first uniform sets the radius and the second the angle; the comparison is exact, so the
    // order of the two draws matters.
    EXPECT_EQ(rng_normal(), std::cos(6.283185307179586 * b) * std::sqrt(-2.0 * std::log(a)));
    (void)u2;
}

TEST(VelSample, ReproducibleWithSeedAndIndependentOfInputVelocities)
{
    cloud c = random_cloud(50, 1);
    // The different fill values would show up in the byte comparison if the old velocities leaked
    // into the result.
    std::vector<double> v1(150, 7.0), v2(150, -3.0), v3(150);
    rng_seed(123);
    vel_sample(c.n, c.mass.data(), c.pos.data(), v1.data(), 300.0);
    rng_seed(123);
    vel_sample(c.n, c.mass.data(), c.pos.data(), v2.data(), 300.0);
    EXPECT_EQ(std::memcmp(v1.data(), v2.data(), v1.size() * sizeof(double)), 0);
    rng_seed(124);
    vel_sample(c.n, c.mass.data(), c.pos.data(), v3.data(), 300.0);
    EXPECT_NE(v1, v3);
}

TEST(VelSample, NoMomentumNoAngularMomentum)
{
    // A general cloud, a linear molecule (zero moment about its axis) and a
    // planar one.
    std::vector<cloud> clouds = {random_cloud(200, 2)};
    cloud lin{4, {21874.7, 29156.9, 21874.7, 1837.2}, {}};
    lin.pos = {0.0, 2.2, 4.4, 6.4, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    clouds.push_back(lin);
    cloud flat = random_cloud(12, 3);
    // With 12 atoms the z block starts at 2 * 12 = 24.
    for (int i = 0; i < 12; i++)
        flat.pos[24 + i] = 0.0;
    clouds.push_back(flat);
    for (const auto& c : clouds) {
        std::vector<double> v(3 * c.n);
        rng_seed(5);
        vel_sample(c.n, c.mass.data(), c.pos.data(), v.data(), 500.0);
        double p[3], l[3], ps, ls;
        momenta(c, v, p, l, &ps, &ls);
        for (int k = 0; k < 3; k++) {
            EXPECT_LT(std::fabs(p[k]), 1e-10 * ps) << "n=" << c.n << " k=" << k;
            EXPECT_LT(std::fabs(l[k]), 1e-10 * ls) << "n=" << c.n << " k=" << k;
        }
        // Removing all motion would also leave no momentum, so some kinetic energy must remain.
        EXPECT_GT(kinetic_energy(c.n, c.mass.data(), v.data()), 0.0);
    }
}

TEST(VelSample, KineticEnergyMatchesTemperature)
{
    const int n = 3000;
    const double t = 300.0;
    cloud c = random_cloud(n, 4, 60.0);
    std::vector<double> v(3 * n);
    double mean = 0.0;
    const int samples = 4;
    // Seeded once, outside the loop, so that the four samples continue one stream and differ.
    rng_seed(2024);
    for (int s = 0; s < samples; s++) {
        vel_sample(n, c.mass.data(), c.pos.data(), v.data(), t);
        mean += kinetic_energy(n, c.mass.data(), v.data()) / samples;
    }
    // Six degrees of freedom go with the total and angular momentum, leaving 8994 for 3000 atoms.
    // Thermal spread of one sample is about sqrt(2 / 8994), or 1.5 percent, so 5 percent on the
    // mean leaves ample room.
    double expect = (3.0 * n - 6.0) * boltzmann_hartree * t / 2.0;
    EXPECT_NEAR(mean / expect, 1.0, 0.05);
}

TEST(VelSample, SingleAtomAndZeroTemperature)
{
    // One atom: nothing is left after the centre-of-mass removal, and exactly
    // three normal deviates (six uniforms unless one is redrawn) are used.
    double m = 1837.0, r[3] = {1.0, 2.0, 3.0}, v[3];
    rng_seed(77);
    vel_sample(1, &m, r, v, 1000.0);
    double next = rng_uniform();
    rng_seed(77);
    for (int k = 0; k < 3; k++)
        rng_normal();
    EXPECT_EQ(next, rng_uniform());
    for (double x : v)
        EXPECT_LT(std::fabs(x), 1e-15);

    // Zero temperature: all zero, but the stream still advances.
    cloud c = random_cloud(5, 6);
    std::vector<double> w(15, 1.0);
    rng_seed(8);
    vel_sample(c.n, c.mass.data(), c.pos.data(), w.data(), 0.0);
    for (double x : w)
        EXPECT_EQ(x, 0.0);
    double after = rng_uniform();
    rng_seed(8);
    // Three deviates for each of the 5 atoms.
    for (int k = 0; k < 15; k++)
        rng_normal();
    EXPECT_EQ(after, rng_uniform());
}

TEST(Dynamics, KineticEnergyUsesMassOfAtomNotTriple)
{
    // Coordinate k belongs to atom k mod N.
    double m[2] = {1.0, 100.0};
    double v[6] = {1.0, 0.0, 2.0, 0.0, 0.0, 3.0};
    // Atom 0 moves with (1, 2, 0) and atom 1 with (0, 0, 3), which gives 2.5 + 450 = 452.5.
    EXPECT_DOUBLE_EQ(kinetic_energy(2, m, v), 0.5 * 1 + 0.5 * 4 + 0.5 * 100 * 9);
}
