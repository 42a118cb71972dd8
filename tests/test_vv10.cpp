// VV10 non-local correlation: energy against a direct double loop over the
// points, potential against finite differences of that energy, and the
// selection of points and coefficient pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dft/vv10.h"

namespace {

// Points with a density and its gradient: rho_full of nspin spins in the
// gga layout [component][spin][point], pts as x, y, z, w.
struct cloud {
  int n;
  std::vector<double> pts, rho;  // rho: total density, 4 x n (rho, gradient)

  explicit cloud(int n_, unsigned seed = 5) : n(n_), pts(4 * n_), rho(4 * n_) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.05, 1.0);
    for (int p = 0; p < n; ++p) {
      for (int k = 0; k < 3; ++k) pts[k * n + p] = 2.0 * u(gen);
      pts[3 * n + p] = pos(gen);
      rho[p] = pos(gen);
      for (int k = 1; k < 4; ++k) rho[k * n + p] = 0.5 * u(gen);
    }
  }
  // rho_full for nspin spins, the total split 30/70 between alpha and beta.
  std::vector<double> full(int nspin) const {
    if (nspin == 1) return rho;
    std::vector<double> f(8 * n);
    for (int k = 0; k < 4; ++k)
      for (int p = 0; p < n; ++p) {
        f[(2 * k) * n + p] = 0.3 * rho[k * n + p];
        f[(2 * k + 1) * n + p] = 0.7 * rho[k * n + p];
      }
    return f;
  }
};

// E_nl = sum_p w_p rho_p (beta + 1/2 sum_q w_q rho_q Phi(p, q)) straight from
// its definition, over the points with rho >= 1e-8.
double direct_energy(const cloud& c, const std::vector<double>& rho, double b, double C) {
  const int n = c.n;
  const double beta = std::pow(3.0 / (b * b), 0.75) / 32.0;
  auto g_of = [&](int p, double R2) {
    const double r = rho[p];
    const double s = rho[n + p] * rho[n + p] + rho[2 * n + p] * rho[2 * n + p] +
                     rho[3 * n + p] * rho[3 * n + p];
    const double w0 = std::sqrt(C * std::pow(s / (r * r), 2) + 4.0 * M_PI / 3.0 * r);
    const double kappa = b * 1.5 * M_PI * std::pow(r / (9.0 * M_PI), 1.0 / 6.0);
    return w0 * R2 + kappa;
  };
  double E = 0.0;
  for (int p = 0; p < n; ++p) {
    if (rho[p] < 1e-8) continue;
    double inner = 0.0;
    for (int q = 0; q < n; ++q) {
      if (rho[q] < 1e-8) continue;
      double R2 = 0.0;
      for (int k = 0; k < 3; ++k) R2 += std::pow(c.pts[k * n + p] - c.pts[k * n + q], 2);
      const double gp = g_of(p, R2), gq = g_of(q, R2);
      inner += c.pts[3 * n + q] * rho[q] * (-1.5 / (gp * gq * (gp + gq)));
    }
    E += c.pts[3 * n + p] * rho[p] * (beta + 0.5 * inner);
  }
  return E;
}

double kernel_energy(const cloud& c, int nspin, const double coefs[4], std::vector<double>* v = nullptr) {
  std::vector<double> e(c.n, -1.0), vn(4 * c.n, -1.0);
  vv10_kernel(nspin, c.n, c.full(nspin).data(), c.pts.data(), coefs, e.data(), vn.data());
  if (v) *v = vn;
  double E = 0.0;
  for (double x : e) E += x;
  return E;
}

const double kB = 6.3, kC = 0.0093;  // the VV10 parameters of the original functional

}  // namespace

TEST(Vv10Kernel, EnergyAndPotentialAgainstDoubleLoop) {
  cloud c(60);
  c.rho[7] = 1e-9;  // not selected
  const double coefs[4] = {kB, kC, 0.0, 0.0};
  for (int nspin = 1; nspin <= 2; ++nspin) {
    SCOPED_TRACE(nspin);
    std::vector<double> v;
    const double E = kernel_energy(c, nspin, coefs, &v);
    EXPECT_NEAR(E, direct_energy(c, c.rho, kB, kC), 1e-12 * std::fabs(E));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v[k * c.n + 7], 0.0);
    // dE/d rho_p = 2 v[0][p] and dE/d(d_a rho_p) = v[a][p].
    for (int p : {0, 13, 59})
      for (int k = 0; k < 4; ++k) {
        const double h = 1e-5 * std::max(1e-2, std::fabs(c.rho[k * c.n + p]));
        std::vector<double> rp(c.rho), rm(c.rho);
        rp[k * c.n + p] += h;
        rm[k * c.n + p] -= h;
        const double fd = (direct_energy(c, rp, kB, kC) - direct_energy(c, rm, kB, kC)) / (2 * h);
        const double an = (k == 0 ? 2.0 : 1.0) * v[k * c.n + p];
        EXPECT_NEAR(an, fd, 1e-6 * std::max(1e-3, std::fabs(fd))) << "point " << p << " comp " << k;
      }
  }
}

TEST(Vv10Kernel, CoefficientPairsAndSelection) {
  cloud c(30, 9);
  const double one[4] = {kB, kC, 0.0, 0.0}, other[4] = {0.0, 0.0, 5.9, 0.0093};
  const double both[4] = {kB, kC, 5.9, 0.0093};
  EXPECT_NEAR(kernel_energy(c, 1, both), kernel_energy(c, 1, one) + kernel_energy(c, 1, other),
              1e-13);
  // A pair with |b| or |C| below 1e-10 is skipped.
  const double tiny[4] = {kB, 1e-11, 1e-11, kC};
  std::vector<double> v;
  EXPECT_EQ(kernel_energy(c, 1, tiny, &v), 0.0);
  for (double x : v) ASSERT_EQ(x, 0.0);
  // No point with enough density: all zero.
  for (int p = 0; p < c.n; ++p) c.rho[p] = 1e-9;
  EXPECT_EQ(kernel_energy(c, 2, both, &v), 0.0);
  for (double x : v) ASSERT_EQ(x, 0.0);
}

// A selected point where the gradient vanishes gets no gradient terms.
TEST(Vv10Kernel, ZeroGradientPoint) {
  cloud c(20, 3);
  for (int k = 1; k < 4; ++k) c.rho[k * c.n + 4] = 0.0;
  const double coefs[4] = {kB, kC, 0.0, 0.0};
  std::vector<double> v;
  kernel_energy(c, 1, coefs, &v);
  EXPECT_NE(v[4], 0.0);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(v[k * c.n + 4], 0.0);
}
