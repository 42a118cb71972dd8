// Molecular grids: radial rule, unit-grid cache, Becke partition weights.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "settings/elements.h"
#include "settings/enums.h"

namespace {

int sphere_value(int points) { return lebedevgrid_parse(std::to_string(points).c_str()); }

// A molecule with its grid record and a grid point buffer.
struct molecule_grid {
  std::vector<int> elements;
  std::vector<double> coords;  // x[n], y[n], z[n]
  grid_spec* spec = nullptr;
  std::vector<double> points;

  molecule_grid(std::vector<const char*> symbols, std::vector<std::array<double, 3>> xyz,
                std::function<std::vector<int>(int z)> shells) {
    const int n = (int)symbols.size();
    coords.resize(3 * n);
    std::vector<int> nrad, leb;
    for (int a = 0; a < n; ++a) {
      elements.push_back(element_parse(symbols[a]));
      for (int k = 0; k < 3; ++k) coords[k * n + a] = xyz[a][k];
      std::vector<int> s = shells(element_z(elements[a]));
      nrad.push_back((int)s.size());
      leb.insert(leb.end(), s.begin(), s.end());
    }
    spec = grid_spec_new(n, nrad.data(), leb.data());
    points.assign(4 * (std::size_t)grid_npoints(spec), -7.0);
  }
  ~molecule_grid() { grid_spec_free(spec); }
  int natoms() const { return (int)elements.size(); }
  int np() const { return spec->npoints; }
  void build() { grid_build(spec, natoms(), elements.data(), coords.data(), points.data()); }
  // Sum of w f over the points of atoms [first, last).
  double integrate(std::function<double(double, double, double)> f, int first = 0,
                   int last = -1) const {
    if (last < 0) last = natoms();
    long double s = 0;
    const int n = np();
    for (int p = spec->point_offset[first]; p < spec->point_offset[last]; ++p)
      s += points[3 * n + p] * f(points[p], points[n + p], points[2 * n + p]);
    return (double)s;
  }
};

// The shells of grid level 3.
std::vector<int> level3_shells(int z) {
  std::vector<int32_t> buf(300);
  buf.resize(gridlevel_shells(GRIDLEVEL_BASE + 3, z, buf.data(), 300));
  return std::vector<int>(buf.begin(), buf.end());
}

std::function<double(double, double, double)> gaussian_at(double cx, double cy, double cz,
                                                          double alpha) {
  const double norm = std::pow(alpha / M_PI, 1.5);
  return [=](double x, double y, double z) {
    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
    return norm * std::exp(-alpha * r2);
  };
}

TEST(Grid, RadialRule) {
  std::vector<double> r(75), w(75);
  grid_radial_shells(75, r.data(), w.data());
  long double s = 0;
  for (int i = 0; i < 75; ++i) {
    if (i > 0) EXPECT_LT(r[i - 1], r[i]);
    EXPECT_GT(w[i], 0.0);
    s += w[i] * std::exp(-r[i] * r[i]);
  }
  EXPECT_NEAR((double)s, std::pow(M_PI, 1.5), 1e-10);
}

TEST(Grid, OneAtomKeepsUnitWeights) {
  molecule_grid m({"O"}, {{0.3, -0.2, 0.1}}, level3_shells);
  m.build();
  const int n = m.np();
  const double* u = m.spec->unit_grid;
  ASSERT_NE(u, nullptr);
  for (int p = 0; p < n; ++p) {
    EXPECT_EQ(m.points[3 * n + p], u[3 * n + p]);
    EXPECT_EQ(m.points[p], u[p] + 0.3);
  }
  EXPECT_NEAR(m.integrate(gaussian_at(0.3, -0.2, 0.1, 1.3)), 1.0, 1e-10);
}

TEST(Grid, OnePointSphereSitsOnTheNucleus) {
  molecule_grid m({"H"}, {{1.0, 2.0, 3.0}}, [](int) { return std::vector<int>(10, sphere_value(1)); });
  m.build();
  std::vector<double> r(10), w(10);
  grid_radial_shells(10, r.data(), w.data());
  for (int p = 0; p < 10; ++p) {
    EXPECT_EQ(m.points[p], 1.0);
    EXPECT_EQ(m.points[10 + p], 2.0);
    EXPECT_EQ(m.points[20 + p], 3.0);
    EXPECT_EQ(m.points[30 + p], w[p]);
  }
}

TEST(Grid, GaussiansOnSeveralNucleiIntegrateToTheirCount) {
  struct mol_case {
    std::vector<const char*> symbols;
    std::vector<std::array<double, 3>> xyz;
  };
  const mol_case cases[] = {
      {{"H", "H"}, {{0, 0, 0}, {0, 0, 1.4}}},
      {{"C", "H"}, {{0, 0, 0}, {0.3, 0.4, 2.05}}},
      {{"O", "H", "H"}, {{0, 0, 0.2217}, {0, 1.4309, -0.8867}, {0, -1.4309, -0.8867}}},
  };
  for (const auto& c : cases) {
    molecule_grid m(c.symbols, c.xyz, level3_shells);
    m.build();
    double total = 0;
    for (int a = 0; a < m.natoms(); ++a) {
      for (double alpha : {0.4, 2.0}) {
        total += m.integrate(gaussian_at(c.xyz[a][0], c.xyz[a][1], c.xyz[a][2], alpha));
      }
    }
    EXPECT_NEAR(total, 2.0 * m.natoms(), 1e-6) << c.symbols.size();
  }
}

// The size adjustment moves the cell boundary towards the smaller atom: a
// Gaussian at the middle of a C-H bond falls mostly into carbon's cell, while
// the two halves of H2 share equally.
TEST(Grid, SizeAdjustmentFavoursTheLargerAtom) {
  molecule_grid ch({"C", "H"}, {{0, 0, 0}, {0, 0, 2.0}}, level3_shells);
  ch.build();
  auto mid = gaussian_at(0, 0, 1.0, 3.0);
  const double c_share = ch.integrate(mid, 0, 1), h_share = ch.integrate(mid, 1, 2);
  EXPECT_NEAR(c_share + h_share, 1.0, 1e-6);
  EXPECT_GT(c_share, h_share + 0.2);
  molecule_grid hh({"H", "H"}, {{0, 0, 0}, {0, 0, 2.0}}, level3_shells);
  hh.build();
  EXPECT_NEAR(hh.integrate(mid, 0, 1), hh.integrate(mid, 1, 2), 1e-9);
}

// Share of atom 0 in a two-atom partition at distances d0, d1 from the
// nuclei R apart, with the size adjustment a of the pair (0, 1).
double becke_share0(double d0, double d1, double R, double a) {
  const double mu = (d0 - d1) / R;
  double f = mu + a * (1.0 - mu * mu);
  for (int k = 0; k < 3; ++k) f = 0.5 * f * (3.0 - f * f);
  return 0.5 - 0.5 * f;
}

TEST(Grid, SizeAdjustmentOfAPair) {
  // H at the origin with a partner on the z axis. H-C: u = (sqrt 2 - sqrt
  // 1/2)/4 from the radii 0.35 and 0.70; H-Cs: the radius ratio 2.60/0.35
  // gives u = 0.5235, clamped to 0.5. Every point's weight is its unit weight
  // times the share computed here with that adjustment.
  const double R = 2.0;
  const double u_hc = 0.25 * (std::sqrt(2.0) - std::sqrt(0.5));
  const double u_hcs = 0.25 * (std::sqrt(2.60 / 0.35) - std::sqrt(0.35 / 2.60));
  struct pair_case {
    const char* partner;
    double a;       // the adjustment the weights must use
    double other;   // a wrong one the test must tell apart
  } cases[] = {{"C", u_hc, 0.0}, {"C", u_hc, -u_hc}, {"Cs", 0.5, u_hcs}, {"Cs", 0.5, 0.0}};
  for (const auto& c : cases) {
    molecule_grid m({"H", c.partner}, {{0, 0, 0}, {0, 0, R}},
                    [](int) { return std::vector<int>(12, sphere_value(26)); });
    m.build();
    const int n = m.np();
    const double* unit_w = m.spec->unit_grid + 3 * (std::size_t)n;
    double worst = 0.0, apart = 0.0;
    for (int p = 0; p < n; ++p) {
      const double x = m.points[p], y = m.points[n + p], z = m.points[2 * n + p];
      const double d0 = std::sqrt(x * x + y * y + z * z);
      const double d1 = std::sqrt(x * x + y * y + (z - R) * (z - R));
      const bool own = p < m.spec->point_offset[1];
      auto weight = [&](double a) {
        const double s0 = becke_share0(d0, d1, R, a);
        return unit_w[p] * (own ? s0 : 1.0 - s0);
      };
      worst = std::max(worst, std::fabs(m.points[3 * n + p] - weight(c.a)));
      apart = std::max(apart, std::fabs(weight(c.other) - weight(c.a)));
    }
    EXPECT_LT(worst, 1e-13) << c.partner << " " << c.a;
    EXPECT_GT(apart, 1e3 * std::max(worst, 1e-15)) << c.partner << " " << c.other;
  }
  EXPECT_GT(u_hcs, 0.52);
}

TEST(Grid, RepeatableAcrossCallsAndThreadCounts) {
  std::vector<std::array<double, 3>> xyz = {
      {0, 0, 0}, {1.2, 0.3, -0.4}, {-1.1, 0.9, 0.2}, {0.2, -1.3, 0.8}, {2.1, 1.5, 1.0}};
  auto shells = [](int z) { return std::vector<int>(z <= 2 ? 20 : 30, sphere_value(110)); };
  molecule_grid m({"C", "H", "H", "O", "Na"}, xyz, shells);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  m.build();
  const std::vector<double> first = m.points;
  const double* unit = m.spec->unit_grid;
  omp_set_num_threads(8);
  m.build();
  EXPECT_EQ(std::memcmp(first.data(), m.points.data(), first.size() * sizeof(double)), 0);
  m.build();
  EXPECT_EQ(std::memcmp(first.data(), m.points.data(), first.size() * sizeof(double)), 0);
  // A new geometry reuses the cached unit grid.
  m.coords[0] += 0.1;
  m.build();
  EXPECT_EQ(m.spec->unit_grid, unit);
  EXPECT_EQ(m.points[0], first[0] + 0.1);
  EXPECT_NE(std::memcmp(first.data(), m.points.data(), first.size() * sizeof(double)), 0);
  omp_set_num_threads(saved);
}

TEST(Grid, ZeroShellAtomsAndEmptyGrids) {
  // An atom without shells between two others gets no points, but it still
  // owns its cell of the partition.
  molecule_grid m({"H", "He", "H"}, {{0, 0, -1}, {0, 0, 0}, {0, 0, 1}},
                  [](int z) { return z == 2 ? std::vector<int>{} : level3_shells(z); });
  m.build();
  EXPECT_EQ(m.spec->point_offset[1], m.spec->point_offset[2]);
  const double two = m.integrate(gaussian_at(0, 0, -1, 1)) + m.integrate(gaussian_at(0, 0, 1, 1));
  EXPECT_GT(two, 0.5);
  EXPECT_LT(two, 1.9);

  molecule_grid empty({"H", "H"}, {{0, 0, 0}, {0, 0, 1}}, [](int) { return std::vector<int>{}; });
  double sentinel = 5.0;
  grid_build(empty.spec, 2, empty.elements.data(), empty.coords.data(), &sentinel);
  EXPECT_EQ(sentinel, 5.0);
  EXPECT_EQ(empty.spec->unit_grid, nullptr);
}

TEST(GridDeathTest, InvalidElement) {
  molecule_grid m({"H"}, {{0, 0, 0}}, level3_shells);
  m.elements[0] = ELEMENT_BASE + ELEMENT_COUNT;
  EXPECT_EXIT(m.build(), testing::ExitedWithCode(1), "internal error: invalid enum");
}

}  // namespace

namespace {

TEST(GridDeathTest, PointCountMustFit32Bits) {
  // 300 shells of 5,810 points per atom: 1,232 atoms give 2,147,376,000
  // points, the most below 2^31; one atom more does not fit. The count
  // used to wrap (negative at 1,234 atoms, small and positive at 2,466).
  const int32_t big = sphere_value(5810);
  for (int natoms : {1232, 1233, 1234, 2466}) {
    std::vector<int32_t> nrad(natoms, 300), leb(300 * (std::size_t)natoms, big);
    if (natoms == 1232) {
      grid_spec* g = grid_spec_new(natoms, nrad.data(), leb.data());
      EXPECT_EQ(grid_npoints(g), 2147376000);
      EXPECT_EQ(g->point_offset[natoms], 2147376000);
      grid_spec_free(g);
    } else {
      EXPECT_EXIT(grid_spec_new(natoms, nrad.data(), leb.data()), testing::ExitedWithCode(1),
                  "^error: too many grid points\n$")
          << natoms;
    }
  }
}

}  // namespace
