// The Lebedev spheres: sizes, published order, weights and exactness.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dft/lebedev.h"
#include "settings/enums.h"
#include "tools/lebedev/real_harmonics.h"

namespace {

// Added to an index from 0 to 32, this gives the grid value that lebedev_grid_copy takes.
constexpr int kBase = LEBEDEVGRID_BASE;  // the one-point sphere

struct sphere_case {
  int points, degree;
};
// lebedevgrid index i + 1 (the one-point sphere is index 0).
const sphere_case kRules[32] = {
    {6, 3},      {14, 5},     {26, 7},     {38, 9},     {50, 11},    {74, 13},   {86, 15},
    {110, 17},   {146, 19},   {170, 21},   {194, 23},   {230, 25},   {266, 27},  {302, 29},
    {350, 31},   {434, 35},   {590, 41},   {770, 47},   {974, 53},   {1202, 59}, {1454, 65},
    {1730, 71},  {2030, 77},  {2354, 83},  {2702, 89},  {3074, 95},  {3470, 101}, {3890, 107},
    {4334, 113}, {4802, 119}, {5294, 125}, {5810, 131}};

struct sphere {
  std::vector<double> x, y, z, w;
};

// The copy call gets no length, so n has to be the point count of that index, or the vectors would
// have the wrong size for it.
sphere copy_sphere(int index, int n) {
  sphere s{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
           std::vector<double>(n)};
  lebedev_grid_copy(kBase + index, s.x.data(), s.y.data(), s.z.data(), s.w.data());
  return s;
}

TEST(Lebedev, OffsetTableMatchesPointCounts) {
  // Offsets count doubles, four a point (x, y, z, w): 0, 4, then 4 + 4 * 6 = 28, then 28 + 4 * 14
  // = 84.
  EXPECT_EQ(lebedev_sphere_offset[0], 0);
  EXPECT_EQ(lebedev_sphere_offset[1], 4);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(lebedev_sphere_offset[i + 2] - lebedev_sphere_offset[i + 1], 4 * kRules[i].points)
        << kRules[i].points;
  // The entry after the last sphere marks the table's end: the 32 rules hold 46976 points, the
  // one-point sphere adds 1.
  EXPECT_EQ(lebedev_sphere_offset[33], 4 * 46977);
}

TEST(Lebedev, OnePointSphereIsTheCentre) {
  sphere s = copy_sphere(0, 1);
  EXPECT_EQ(s.x[0], 0.0);
  EXPECT_EQ(s.y[0], 0.0);
  EXPECT_EQ(s.z[0], 0.0);
  EXPECT_EQ(s.w[0], 1.0);
}

// Every rule: unit vectors, weights summing to 1, the six axis points first
// and every real spherical harmonic up to the rule's degree integrated
// exactly.
TEST(Lebedev, EveryRuleIsExactToItsDegree) {
  // Built once for 131, the highest degree in kRules; the callbacks below cut it down to each
  // rule's own degree.
  const real_harmonics<double> h(131, [](double v) { return std::sqrt(v); });
  // The weights sum to 1, not 4 pi, so the constant harmonic integrates to its own value, and
  // those with l > 0 to zero.
  const double y00 = 1 / std::sqrt(4 * M_PI);
  for (int i = 0; i < 32; ++i) {
    const auto [n, degree] = kRules[i];
    SCOPED_TRACE(n);
    sphere s = copy_sphere(i + 1, n);
    // Sums in long double: 5810 rounded additions in double alone would
    // drift by more than the tolerance.
    long double wsum = 0;
    for (int p = 0; p < n; ++p) {
      wsum += s.w[p];
      EXPECT_NEAR(s.x[p] * s.x[p] + s.y[p] * s.y[p] + s.z[p] * s.z[p], 1.0, 4e-16);
    }
    EXPECT_NEAR((double)wsum, 1.0, 1e-15);
    const double axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int p = 0; p < 6; ++p) {
      EXPECT_EQ(s.x[p], axes[p][0]);
      EXPECT_EQ(s.y[p], axes[p][1]);
      EXPECT_EQ(s.z[p], axes[p][2]);
    }
    // Harmonic (l, m) sits at l * l + l + m: (0, 0) at 0, (1, -1) to (1, 1) at 1 to 3.
    std::vector<long double> integral((degree + 1) * (degree + 1), 0.0);
    for (int p = 0; p < n; ++p)
      h.eval(s.x[p], s.y[p], s.z[p], [&](int m) { return m <= degree; },
             [&](int l, int m, double v) {
               // The predicate above sees only m. Without this test, l = 4, m = 0 under degree 3
               // would write element 20 of 16.
               if (l <= degree) integral[l * l + l + m] += s.w[p] * v;
             });
    double worst = 0;
    for (int l = 0; l <= degree; ++l)
      for (int m = -l; m <= l; ++m)
        worst = std::max(worst, std::fabs((double)integral[l * l + l + m] - (l == 0 ? y00 : 0.0)));
    EXPECT_LT(worst, 1e-13);
  }
}

TEST(Lebedev, PublishedWeights) {
  sphere s26 = copy_sphere(3, 26);
  // Doubles of this size are about 7e-18 apart, so the tolerance admits an error of one last bit
  // and no more.
  EXPECT_NEAR(s26.w[0], 1.0 / 21, 1e-17);
  EXPECT_NEAR(s26.w[6], 4.0 / 105, 1e-17);
  sphere s230 = copy_sphere(12, 230);
  // The axis weight of this rule is negative, so a lost sign in the table shows here.
  EXPECT_LT(s230.w[0], 0.0);
}

TEST(LebedevDeathTest, InvalidValue) {
  double v[8];
  // Indices 0 to 32 are valid; 33 and -1 are the nearest values outside.
  EXPECT_EXIT(lebedev_grid_copy(kBase + 33, v, v, v, v), testing::ExitedWithCode(1),
              "invalid lebedevgrid");
  EXPECT_EXIT(lebedev_grid_copy(kBase - 1, v, v, v, v), testing::ExitedWithCode(1),
              "invalid lebedevgrid");
}

}  // namespace
