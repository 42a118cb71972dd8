// Exchange-correlation energy and matrices on the molecular grid: the
// potential and the nuclear-derivative matrices against finite differences
// of the energy, spin and thread consistency, and the refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dft/functional.h"
#include "dft/xc.h"
#include "dft/xc_rows.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "support/xc_molecule.h"

namespace {

// Water in cc-pVDZ on the grid of the level.
struct water_xc : xc_molecule {
  explicit water_xc(int level = 0)
      : xc_molecule({"O", "H", "H"},
                    {0.0, 1.638036840407, -1.638036840407, -0.143225816552, 1.136548822547,
                     1.136548822547, 0.0, 0.0, 0.0},
                    "cc-pVDZ", level) {}
};

double max_abs_diff(const double* a, const double* b, std::size_t n) {
  double m = 0.0;
  for (std::size_t k = 0; k < n; ++k) m = std::max(m, std::fabs(a[k] - b[k]));
  return m;
}

// One functional per family, and VV10 on a gga and an mgga.
const char* const kMethods[] = {"slater,vwn", "pbe", "b3lyp", "tpss", "m06-l", "wb97x-v", "b97m-v"};

}  // namespace

// <V_xc, Delta> is the directional derivative of E_xc along Delta.
TEST(XcFock, PotentialIsDerivativeOfEnergy) {
  const water_xc w;
  for (const char* name : kMethods) {
    const int method = method_parse(name);
    for (int nspin = 1; nspin <= 2; ++nspin) {
      SCOPED_TRACE(std::string(name) + " nspin " + std::to_string(nspin));
      const std::vector<double> D = w.density(nspin, 11);
      const std::vector<double> d = w.change(nspin, 12);
      std::vector<double> V(nspin * w.nao2(), 0.0);
      const double E0 = w.run(DERIV_ENERGY, method, nspin, D, V.data());
      EXPECT_TRUE(std::isfinite(E0));
      double analytic = 0.0;
      for (std::size_t k = 0; k < V.size(); ++k) analytic += V[k] * d[k];
      const double h = 1e-4;
      std::vector<double> Dp(D), Dm(D);
      for (std::size_t k = 0; k < D.size(); ++k) {
        Dp[k] += h * d[k];
        Dm[k] -= h * d[k];
      }
      const double fd = (w.energy(method, nspin, Dp) - w.energy(method, nspin, Dm)) / (2 * h);
      EXPECT_NEAR(analytic, fd, 1e-6 * std::max(1.0, std::fabs(fd)));
      // The potential matrices are symmetric.
      for (int s = 0; s < nspin; ++s)
        for (int m = 0; m < w.nao; ++m)
          for (int n = 0; n < m; ++n)
            ASSERT_NEAR(V[s * w.nao2() + m * w.nao + n], V[s * w.nao2() + n * w.nao + m], 1e-12);
    }
  }
}

// The DERIV_FIRST matrices give the derivative of E_xc with respect to the
// basis-function centres at fixed density matrix and fixed grid points:
// dE/dR_{A,c} = 2 sum_s sum_{mu on A, nu} M[c][s][mu][nu] D_s[mu][nu].
TEST(XcFock, FirstDerivativeMatricesMoveTheBasis) {
  const water_xc w;
  const int* aoloc = w.b->ao_loc;
  const int* asl = w.b->atom_shell_loc;
  for (const char* name : {"slater,vwn", "pbe", "tpss", "wb97x-v"}) {
    const int method = method_parse(name);
    for (int nspin = 1; nspin <= 2; ++nspin) {
      SCOPED_TRACE(std::string(name) + " nspin " + std::to_string(nspin));
      const std::vector<double> D = w.density(nspin, 21);
      std::vector<double> M(3 * nspin * w.nao2(), 0.0);
      w.run(DERIV_FIRST, method, nspin, D, M.data());
      // Coordinates that water's symmetry does not make trivially zero.
      for (auto [A, c] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{2, 1}}) {
          double analytic = 0.0;
          for (int s = 0; s < nspin; ++s)
            for (int m = aoloc[asl[A]]; m < aoloc[asl[A + 1]]; ++m)
              for (int n = 0; n < w.nao; ++n)
                analytic += 2.0 * M[(c * nspin + s) * w.nao2() + m * w.nao + n] *
                            D[s * w.nao2() + m * w.nao + n];
          const double h = 1e-4;
          std::vector<double> cp(w.coords), cm(w.coords);
          cp[c * 3 + A] += h;
          cm[c * 3 + A] -= h;
          const double fd =
              (w.energy(method, nspin, D, cp.data()) - w.energy(method, nspin, D, cm.data())) / (2 * h);
          EXPECT_NEAR(analytic, fd, 2e-6 * std::max(1.0, std::fabs(fd))) << "atom " << A << " c " << c;
      }
    }
  }
}

// Unrestricted with alpha = beta = half the total density is the restricted
// calculation: same energy, and both spin blocks equal the restricted matrix.
TEST(XcFock, HalvedSpinDensitiesEqualRestricted) {
  const water_xc w;
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    const int method = method_parse(name);
    const std::vector<double> D = w.density(1, 31);
    std::vector<double> D2(2 * w.nao2());
    for (std::size_t k = 0; k < w.nao2(); ++k) D2[k] = D2[w.nao2() + k] = 0.5 * D[k];
    for (int deriv : {DERIV_ENERGY, DERIV_FIRST}) {
      const int nc = deriv_components(deriv);
      std::vector<double> V1(nc * w.nao2(), 0.0), V2(nc * 2 * w.nao2(), 0.0);
      const double E1 = w.run(deriv, method, 1, D, V1.data());
      const double E2 = w.run(deriv, method, 2, D2, V2.data());
      EXPECT_NEAR(E1, E2, 1e-10 * std::fabs(E1));
      double worst = 0.0;
      for (int c = 0; c < nc; ++c)
        for (int s = 0; s < 2; ++s)
          worst = std::max(worst, max_abs_diff(V1.data() + c * w.nao2(),
                                               V2.data() + (c * 2 + s) * w.nao2(), w.nao2()));
      EXPECT_LT(worst, 1e-9);
    }
  }
}

// 1 and 8 threads give the same energy and matrices up to summation order.
TEST(XcFock, ThreadCountDoesNotChangeResults) {
  const water_xc w;
  const int saved = omp_get_max_threads();
  for (const char* name : {"pbe", "tpss", "b97m-v"}) {
    SCOPED_TRACE(name);
    const int method = method_parse(name);
    const std::vector<double> D = w.density(2, 41);
    std::vector<double> V1(2 * w.nao2(), 0.0), V8(2 * w.nao2(), 0.0);
    omp_set_num_threads(1);
    const double E1 = w.run(DERIV_ENERGY, method, 2, D, V1.data());
    omp_set_num_threads(8);
    const double E8 = w.run(DERIV_ENERGY, method, 2, D, V8.data());
    EXPECT_NEAR(E1, E8, 1e-10);
    EXPECT_LT(max_abs_diff(V1.data(), V8.data(), V1.size()), 1e-10);
  }
  omp_set_num_threads(saved);
}

// A thread keeps the block functions' scratch from block to block and from
// call to call, so that it counts beside whatever the thread holds later. On
// a fresh thread, after xc_fock of each derivative on a functional of each
// family, the scratch lies within the count and the count is less than
// twice it (the count takes every block at its full size with every
// function kept).
TEST(XcFock, ScratchCountCoversWhatAThreadKeeps) {
  const water_xc w;
  struct scratch_case {
    const char* method;
    int deriv;
  };
  const scratch_case cases[] = {{"slater,vwn", DERIV_ENERGY}, {"pbe", DERIV_ENERGY},
                                {"tpss", DERIV_ENERGY},       {"pbe", DERIV_FIRST},
                                {"tpss", DERIV_FIRST},        {"slater,vwn", DERIV_SECOND}};
  for (const scratch_case& c : cases) {
    SCOPED_TRACE(c.method);
    SCOPED_TRACE(c.deriv);
    const int method = method_parse(c.method);
    const int ncomp = deriv_components(c.deriv);
    std::uint64_t held = 0;
    std::thread fresh([&] {
      omp_set_num_threads(1);
      const std::vector<double> D = w.density(2, 7);
      std::vector<double> out(ncomp * 2 * w.nao2(), 0.0);
      w.run(c.deriv, method, 2, D, out.data());
      xc_rows::block_scratch& sc = xc_rows::scratch();
      held = xc_rows::block_scratch_bytes(sc.a.cap, sc.b.cap, 0) +
             (sc.r0.cap + sc.r1.cap + sc.r2.cap + sc.r3.cap) * sizeof(const double*);
    });
    fresh.join();
    const std::uint64_t counted = xc_fock_scratch_bytes(c.deriv, method, w.nao, w.ngrid);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, counted);
    EXPECT_LT(counted, 2 * held);
  }
}

// With the same thread count every call gives the same bits: the groups of
// blocks are fixed before the loop and added in group order, whichever
// thread took which group and ended first. An SCF on a degenerate open shell
// amplifies any last-bit difference into a different solution.
TEST(XcFock, RepeatedCallsGiveTheSameBits) {
  const water_xc w;
  const int saved = omp_get_max_threads();
  struct repeat_case {
    const char* method;
    int deriv, ncomp, threads;
  };
  const repeat_case cases[] = {
      {"b3lyp", DERIV_ENERGY, 1, 4},
      {"pbe", DERIV_ENERGY, 1, 3},
      {"tpss", DERIV_ENERGY, 1, 4},
      {"wb97x-v", DERIV_ENERGY, 1, 4},
      {"b3lyp", DERIV_FIRST, 3, 4},
  };
  for (const repeat_case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " deriv " + std::to_string(c.deriv) + ", " +
                 std::to_string(c.threads) + " threads");
    const int method = method_parse(c.method);
    const std::vector<double> D = w.density(2, 43);
    omp_set_num_threads(c.threads);
    const std::size_t n = static_cast<std::size_t>(c.ncomp) * 2 * w.nao2();
    std::vector<double> first(n, 0.0);
    const double E = w.run(c.deriv, method, 2, D, first.data());
    for (int again = 0; again < 6; ++again) {
      std::vector<double> V(n, 0.0);
      const double e = w.run(c.deriv, method, 2, D, V.data());
      ASSERT_EQ(std::memcmp(&e, &E, sizeof E), 0) << "call " << again << ": " << e - E;
      ASSERT_EQ(std::memcmp(V.data(), first.data(), sizeof(double) * n), 0) << "call " << again;
    }
  }
  omp_set_num_threads(saved);
}

// No grid: 0 and out untouched, whatever deriv says; a second call adds
// again; an LDA second-derivative set is symmetric in its component pair.
TEST(XcFock, EmptyGridAccumulationAndSecondDerivatives) {
  const water_xc w;
  const int pbe = method_parse("pbe");
  std::vector<double> out(9 * w.nao2(), 3.5);
  EXPECT_EQ(xc_fock(DERIV_SECOND, pbe, 3, 1, 0, w.b->shells, w.b->ao_loc, w.b->atom_shell_loc,
                    w.coords.data(), nullptr, w.b->values, nullptr, out.data()),
            0.0);
  for (double x : out) ASSERT_EQ(x, 3.5);

  const std::vector<double> D = w.density(1, 51);
  std::vector<double> once(w.nao2(), 0.0), twice(w.nao2(), 0.0);
  w.run(DERIV_ENERGY, pbe, 1, D, once.data());
  w.run(DERIV_ENERGY, pbe, 1, D, twice.data());
  w.run(DERIV_ENERGY, pbe, 1, D, twice.data());
  for (std::size_t k = 0; k < once.size(); ++k) ASSERT_NEAR(twice[k], 2 * once[k], 1e-12);

  const int lda = method_parse("slater,vwn");
  std::vector<double> H(9 * w.nao2(), 0.0);
  w.run(DERIV_SECOND, lda, 1, D, H.data());
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(max_abs_diff(H.data() + (3 * a + b) * w.nao2(), H.data() + (3 * b + a) * w.nao2(),
                             w.nao2()),
                0.0);
  double norm = 0.0;
  for (double x : H) norm += x * x;
  EXPECT_GT(norm, 0.0);
}

// The lda DERIV_SECOND matrices by value. With a density that has no part
// on the functions of atom A, moving A changes neither the density nor the
// potential, only A's functions: the derivative of DERIV_FIRST component j,
// row mu on A, column nu elsewhere, along R_{A,i} is DERIV_SECOND (i, j).
TEST(XcFock, LdaSecondDerivativeMatricesDifferentiateFirst) {
  const skew_water w;
  const int method = method_parse("slater,vwn");
  for (int nspin = 1; nspin <= 2; ++nspin)
    for (int A = 0; A < 3; ++A) {
      SCOPED_TRACE("nspin " + std::to_string(nspin) + " atom " + std::to_string(A));
      const int lo = w.first_ao(A), hi = w.first_ao(A + 1);
      std::vector<double> D = w.density(nspin, 81 + A);
      for (int s = 0; s < nspin; ++s)
        for (int m = 0; m < w.nao; ++m)
          for (int n = lo; n < hi; ++n)
            D[s * w.nao2() + m * w.nao + n] = D[s * w.nao2() + n * w.nao + m] = 0.0;
      std::vector<double> H(9 * nspin * w.nao2(), 0.0);
      w.run(DERIV_SECOND, method, nspin, D, H.data());
      double worst = 0.0, scale = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double h = 1e-4;
        std::vector<double> cp(w.coords), cm(w.coords);
        cp[i * 3 + A] += h;
        cm[i * 3 + A] -= h;
        std::vector<double> Mp(3 * nspin * w.nao2(), 0.0), Mm(Mp);
        w.run(DERIV_FIRST, method, nspin, D, Mp.data(), cp.data());
        w.run(DERIV_FIRST, method, nspin, D, Mm.data(), cm.data());
        for (int j = 0; j < 3; ++j)
          for (int s = 0; s < nspin; ++s)
            for (int m = lo; m < hi; ++m)
              for (int n = 0; n < w.nao; ++n) {
                if (n >= lo && n < hi) continue;
                const std::size_t k = (j * nspin + s) * w.nao2() + m * w.nao + n;
                const double fd = (Mp[k] - Mm[k]) / (2 * h);
                const double an = H[((3 * i + j) * nspin + s) * w.nao2() + m * w.nao + n];
                worst = std::max(worst, std::fabs(fd - an));
                scale = std::max(scale, std::fabs(an));
              }
      }
      EXPECT_GT(scale, 1e-1);
      EXPECT_LT(worst, 2e-8);
    }
}

TEST(XcFockDeath, RefusesSecondDerivativesOfGgaAndMgga) {
  const water_xc w;
  const std::vector<double> D = w.density(1, 61);
  std::vector<double> out(9 * w.nao2());
  EXPECT_DEATH(w.run(DERIV_SECOND, method_parse("pbe"), 1, D, out.data()),
               "internal error: not implemented derivative");
  EXPECT_DEATH(w.run(DERIV_SECOND, method_parse("tpss"), 1, D, out.data()),
               "internal error: not implemented derivative");
}

// A block on which every basis function is negligible has zero density and
// adds nothing to the matrices.
TEST(XcBlocks, FarBlockAddsNothing) {
  const water_xc w;
  const int method = method_parse("pbe");
  const int np = 5;
  std::vector<double> far(4 * np);
  for (int p = 0; p < np; ++p) {
    far[p] = 200.0 + p;
    far[np + p] = far[2 * np + p] = 0.0;
    far[3 * np + p] = 1.0;
  }
  const std::vector<double> D = w.density(1, 71);
  std::vector<double> out(w.nao2(), 0.0);
  const double E = xc_fock(DERIV_ENERGY, method, 3, 1, np, w.b->shells, w.b->ao_loc,
                           w.b->atom_shell_loc, w.coords.data(), D.data(), w.b->values, far.data(),
                           out.data());
  EXPECT_EQ(E, 0.0);
  for (double x : out) ASSERT_EQ(x, 0.0);
}
