// The LDA exchange-correlation kernel terms of the analytic Hessian against
// finite differences of xc_fock over the same grid: the first-order
// potential of a moved atom, the potential of a response density, and the
// second-order terms as derivatives of the gradient matrices; restricted and
// unrestricted, threads, the empty grid and the refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "dft/xc_kernel.h"
#include "io/node.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "support/xc_molecule.h"

namespace {

const double kStep = 1e-4;
const int kLda = method_parse("slater,vwn");

// An oxygen atom off the origin: one atom owns every function.
struct oxygen_atom : xc_molecule {
  oxygen_atom() : xc_molecule({"O"}, {0.1, -0.2, 0.05}) {}
};

// Water and a helium atom 18 bohr away: on the blocks around either part
// the other part's atoms keep no function.
struct water_and_helium : xc_molecule {
  water_and_helium()
      : xc_molecule({"H", "O", "H", "He"},
                    {1.638036840407, 0.0, -1.638036840407, 0.5, 1.136548822547, -0.143225816552,
                     1.136548822547, 18.0, 0.0, 0.0, 0.3, 0.2}) {}
};

std::vector<double> kernel(const xc_molecule& m, int deriv, int nspin, const std::vector<double>& D,
                           const double* resp = nullptr) {
  const int ncomp = deriv_components(deriv);
  std::vector<double> out(m.natm * ncomp * nspin * m.nao2(), 0.0);
  xc_kernel(deriv, kLda, m.natm, nspin, m.ngrid, m.b->shells, m.b->ao_loc, m.b->atom_shell_loc,
            m.coords.data(), D.data(), m.b->values, m.pts.data(), resp, out.data());
  return out;
}

// Fourth-order central difference d/dh of f(h) (n values each): f(h) and
// f(-h), f(2h) and f(-2h) combined so that the h^2 error cancels; the
// low-density tails make the plain two-point rule too coarse for LDA.
template <typename F>
std::vector<double> central_difference(std::size_t n, double h, F f) {
  std::vector<double> d(n, 0.0), p(n), q(n);
  for (auto [step, weight] : {std::pair{1.0, 8.0}, std::pair{2.0, -1.0}}) {
    std::fill(p.begin(), p.end(), 0.0);
    std::fill(q.begin(), q.end(), 0.0);
    f(step * h, p.data());
    f(-step * h, q.data());
    for (std::size_t k = 0; k < n; ++k) d[k] += weight * (p[k] - q[k]) / (12 * h);
  }
  return d;
}

// The derivative of the xc_fock matrices for deriv when atom A's basis
// functions move along c (grid and density fixed).
std::vector<double> moved_atom_difference(const xc_molecule& m, int deriv, int nspin,
                                          const std::vector<double>& D, int A, int c) {
  const std::size_t n = deriv_components(deriv) * nspin * m.nao2();
  return central_difference(n, kStep, [&](double h, double* out) {
    std::vector<double> moved(m.coords);
    moved[c * m.natm + A] += h;
    m.run(deriv, kLda, nspin, D, out, moved.data());
  });
}

// The largest |a - b| over n values, and the largest |b|.
struct deviation {
  double worst = 0.0, scale = 0.0;
  void add(double a, double b) {
    worst = std::max(worst, std::fabs(a - b));
    scale = std::max(scale, std::fabs(b));
  }
};

// Unrestricted densities whose alpha and beta parts differ, so that the
// cross kernel f_ab matters.
std::vector<double> ground_density(const xc_molecule& m, int nspin) {
  if (nspin == 1) return m.density(1, 7);
  std::vector<double> D = m.density(1, 7, 0.6);
  const std::vector<double> Db = m.density(1, 8, 0.4, 4);
  D.insert(D.end(), Db.begin(), Db.end());
  return D;
}

// Calls body(m, nspin, D) for every molecule and both spin counts, with the
// ground-state density D of the molecule and a trace naming the case.
template <typename F>
void for_each_case(std::initializer_list<const xc_molecule*> mols, F body) {
  for (const xc_molecule* m : mols)
    for (int nspin = 1; nspin <= 2; ++nspin) {
      SCOPED_TRACE("natm " + std::to_string(m->natm) + " nspin " + std::to_string(nspin));
      body(*m, nspin, ground_density(*m, nspin));
    }
}

}  // namespace

// Mode 1: out + out^T is the derivative of the xc potential matrix when atom
// A moves along c; for a single atom the kernel part out - V1 is symmetric.
TEST(XcKernel, FirstOrderPotentialOfMovedAtom) {
  const skew_water water;
  const oxygen_atom atom;
  const water_and_helium apart;
  for_each_case({&water, &atom, &apart}, [](const xc_molecule& m, int nspin,
                                            const std::vector<double>& D) {
    const std::vector<double> out = kernel(m, DERIV_FIRST, nspin, D);
    const std::size_t set = nspin * m.nao2();
    deviation dev;
    for (int A = 0; A < m.natm; ++A)
      for (int c = 0; c < 3; ++c) {
        const std::vector<double> fd = moved_atom_difference(m, DERIV_ENERGY, nspin, D, A, c);
        const double* o = out.data() + (A * 3 + c) * set;
        for (int s = 0; s < nspin; ++s)
          for (int i = 0; i < m.nao; ++i)
            for (int j = 0; j < m.nao; ++j)
              dev.add(o[s * m.nao2() + i * m.nao + j] + o[s * m.nao2() + j * m.nao + i],
                      fd[s * m.nao2() + i * m.nao + j]);
      }
    // A lone atom on its own grid hardly feels the move (the exact
    // integral would not change at all), while the two terms that cancel
    // are of order 0.1.
    EXPECT_GT(dev.scale, m.natm == 1 ? 1e-4 : 1e-1);
    EXPECT_LT(dev.worst, 2e-11);
    if (m.natm != 1) return;
    std::vector<double> V1(3 * set, 0.0);
    m.run(DERIV_FIRST, kLda, nspin, D, V1.data());
    double asym = 0.0;
    for (std::size_t k = 0; k < 3 * set; k += m.nao2())
      for (int i = 0; i < m.nao; ++i)
        for (int j = 0; j < i; ++j)
          asym = std::max(asym, std::fabs((out[k + i * m.nao + j] - V1[k + i * m.nao + j]) -
                                          (out[k + j * m.nao + i] - V1[k + j * m.nao + i])));
    EXPECT_LT(asym, 1e-12);
  });
}

// Mode 3: the potential of response density R is the derivative of the xc
// potential along D + h R; R is not symmetric and enters as R + R^T.
TEST(XcKernel, ResponsePotentialIsDerivativeAlongDensity) {
  const skew_water water;
  for_each_case({&water}, [](const xc_molecule& m, int nspin, const std::vector<double>& D) {
    const std::size_t set = nspin * m.nao2();
    const std::vector<double> R = m.random_matrices(9 * nspin, 91, false);
    const std::vector<double> out = kernel(m, DERIV_FIRST, nspin, D, R.data());
    deviation dev;
    for (int k = 0; k < 9; ++k) {
      const std::vector<double> fd = central_difference(set, kStep, [&](double h, double* V) {
        std::vector<double> Dh(D);
        for (std::size_t i = 0; i < set; ++i) Dh[i] += h * R[k * set + i];
        m.run(DERIV_ENERGY, kLda, nspin, Dh, V);
      });
      for (std::size_t i = 0; i < set; ++i) dev.add(out[k * set + i], fd[i]);
    }
    // The difference is coarsest where the small beta density meets R.
    EXPECT_GT(dev.scale, 1e-2);
    EXPECT_LT(dev.worst, nspin == 1 ? 3e-11 : 5e-8);
  });
}

// Mode 2 with the lda DERIV_SECOND matrices: the derivative of the gradient
// matrix V1_j along R_{A,i} is [mu on A] DERIV_SECOND (i, j) + out[A][(i, j)].
TEST(XcKernel, SecondOrderTermsDifferentiateGradientMatrices) {
  const skew_water water;
  const water_and_helium apart;
  for_each_case({&water, &apart}, [](const xc_molecule& m, int nspin,
                                     const std::vector<double>& D) {
    const std::size_t set = nspin * m.nao2();
    const std::vector<double> out = kernel(m, DERIV_SECOND, nspin, D);
    std::vector<double> H(9 * set, 0.0);
    m.run(DERIV_SECOND, kLda, nspin, D, H.data());
    deviation dev;
    for (int A = 0; A < m.natm; ++A)
      for (int i = 0; i < 3; ++i) {
        const std::vector<double> fd = moved_atom_difference(m, DERIV_FIRST, nspin, D, A, i);
        for (int j = 0; j < 3; ++j)
          for (int s = 0; s < nspin; ++s)
            for (int mu = 0; mu < m.nao; ++mu)
              for (int nu = 0; nu < m.nao; ++nu) {
                const std::size_t e = s * m.nao2() + mu * m.nao + nu;
                const bool on_a = mu >= m.first_ao(A) && mu < m.first_ao(A + 1);
                const double an = (on_a ? H[(3 * i + j) * set + e] : 0.0) +
                                  out[(A * 9 + 3 * i + j) * set + e];
                dev.add(an, fd[j * set + e]);
              }
      }
    EXPECT_GT(dev.scale, 1e-1);
    EXPECT_LT(dev.worst, 2e-9);
  });
}

// Every mode gives the same matrices on 1 and on 8 threads, up to rounding.
TEST(XcKernel, ThreadCountDoesNotChangeResults) {
  const skew_water m;
  const std::vector<double> D = ground_density(m, 2);
  const std::vector<double> R = m.random_matrices(9 * 2, 92, false);
  const int saved = omp_get_max_threads();
  for (auto [deriv, resp] : {std::pair{DERIV_FIRST, (const double*)nullptr},
                             std::pair{DERIV_SECOND, (const double*)nullptr},
                             std::pair{DERIV_FIRST, R.data()}}) {
    omp_set_num_threads(1);
    const std::vector<double> one = kernel(m, deriv, 2, D, resp);
    omp_set_num_threads(8);
    const std::vector<double> eight = kernel(m, deriv, 2, D, resp);
    deviation dev;
    for (std::size_t k = 0; k < one.size(); ++k) dev.add(eight[k], one[k]);
    EXPECT_LT(dev.worst, 1e-13 * dev.scale) << "deriv " << deriv << (resp ? " response" : "");
  }
  omp_set_num_threads(saved);
}

// Split over two nodes, the two shares of the blocks add up to the whole.
TEST(XcKernel, NodeSharesAddUpToWhole) {
  const skew_water m;
  const std::vector<double> D = ground_density(m, 2);
  const std::vector<double> R = m.random_matrices(9 * 2, 95, false);
  for (auto [deriv, resp] : {std::pair{DERIV_FIRST, (const double*)nullptr},
                             std::pair{DERIV_SECOND, (const double*)nullptr},
                             std::pair{DERIV_FIRST, R.data()}}) {
    const std::vector<double> whole = kernel(m, deriv, 2, D, resp);
    node_fake_for_tests(0, 2);
    const std::vector<double> first = kernel(m, deriv, 2, D, resp);
    node_fake_for_tests(1, 2);
    const std::vector<double> second = kernel(m, deriv, 2, D, resp);
    node_fake_for_tests(0, 1);
    deviation dev, part;
    for (std::size_t k = 0; k < whole.size(); ++k) {
      dev.add(first[k] + second[k], whole[k]);
      part.add(first[k], whole[k]);
    }
    EXPECT_LT(dev.worst, 1e-13 * dev.scale) << "deriv " << deriv << (resp ? " response" : "");
    EXPECT_GT(part.worst, 1e-3 * part.scale);
  }
}

// Blocks of every length take the plain loops or the vector paths of the
// row products; 192 points in three blocks of 64 must give the sum of the
// same points cut into pieces of other lengths.
TEST(XcKernel, BlockLengthsGiveTheSameSums) {
  const skew_water m;
  const std::vector<double> D = ground_density(m, 2);
  const std::vector<double> R = m.random_matrices(9 * 2, 96, false);
  const int start = m.ngrid / 3, total = 192;
  auto points = [&](int first, int n) {
    std::vector<double> p(4 * n);
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < n; ++k)
        p[c * n + k] = m.pts[c * (std::size_t)m.ngrid + start + first + k];
    return p;
  };
  for (auto [deriv, resp] : {std::pair{DERIV_FIRST, (const double*)nullptr},
                             std::pair{DERIV_SECOND, (const double*)nullptr},
                             std::pair{DERIV_FIRST, R.data()}}) {
    const std::size_t n = 3 * deriv_components(deriv) * 2 * m.nao2();
    auto run = [&](int first, int count, std::vector<double>& out) {
      const std::vector<double> p = points(first, count);
      xc_kernel(deriv, kLda, 3, 2, count, m.b->shells, m.b->ao_loc, m.b->atom_shell_loc,
                m.coords.data(), D.data(), m.b->values, p.data(), resp, out.data());
    };
    std::vector<double> whole(n, 0.0), pieces(n, 0.0);
    run(0, total, whole);
    int first = 0;
    for (int len : {5, 12, 59, 20, 3, 29, 64}) {
      run(first, len, pieces);
      first += len;
    }
    ASSERT_EQ(first, total);
    deviation dev;
    for (std::size_t k = 0; k < n; ++k) dev.add(pieces[k], whole[k]);
    EXPECT_GT(dev.scale, 1e-5);
    EXPECT_LT(dev.worst, 1e-13 * dev.scale) << "deriv " << deriv << (resp ? " response" : "");
  }
}

// Results are added to out; with no grid nothing is checked and out keeps
// its values; points far from every atom add nothing.
TEST(XcKernel, AddsIntoOutAndIgnoresEmptyOrFarGrids) {
  const skew_water m;
  const std::vector<double> D = ground_density(m, 1);
  const std::size_t n = 3 * 3 * m.nao2();
  std::vector<double> out(n, 0.0);
  const std::vector<double> once = kernel(m, DERIV_FIRST, 1, D);
  std::vector<double> twice(n, 1.0);
  for (int k = 0; k < 2; ++k)
    xc_kernel(DERIV_FIRST, kLda, 3, 1, m.ngrid, m.b->shells, m.b->ao_loc, m.b->atom_shell_loc,
              m.coords.data(), D.data(), m.b->values, m.pts.data(), nullptr, twice.data());
  for (std::size_t k = 0; k < n; ++k) ASSERT_NEAR(twice[k], 1.0 + 2 * once[k], 1e-12);

  std::vector<double> kept(9 * 3 * m.nao2(), 2.5);
  xc_kernel(DERIV_ENERGY, method_parse("pbe"), 3, 1, 0, m.b->shells, m.b->ao_loc,
            m.b->atom_shell_loc, m.coords.data(), nullptr, m.b->values, nullptr, nullptr,
            kept.data());
  for (double x : kept) ASSERT_EQ(x, 2.5);

  const int np = 5;
  std::vector<double> far(4 * np, 0.0);
  for (int p = 0; p < np; ++p) {
    far[p] = 300.0 + p;
    far[3 * np + p] = 1.0;
  }
  const std::vector<double> R = m.random_matrices(9, 93, false);
  for (auto [deriv, resp] : {std::pair{DERIV_FIRST, (const double*)nullptr},
                             std::pair{DERIV_SECOND, (const double*)nullptr},
                             std::pair{DERIV_FIRST, R.data()}}) {
    std::vector<double> zero(9 * 3 * m.nao2(), 0.0);
    xc_kernel(deriv, kLda, 3, 1, np, m.b->shells, m.b->ao_loc, m.b->atom_shell_loc,
              m.coords.data(), D.data(), m.b->values, far.data(), resp, zero.data());
    for (double x : zero) ASSERT_EQ(x, 0.0);
  }
}

// The block operations leave other families alone and refuse gga and mgga.
TEST(XcKernelDeath, RefusesWhatItCannotDo) {
  const skew_water m;
  const std::vector<double> D = ground_density(m, 1);
  const std::vector<double> R = m.random_matrices(9, 94, false);
  std::vector<double> out(9 * 3 * m.nao2(), 0.0);
  auto call = [&](int deriv, const char* method, const double* resp) {
    xc_kernel(deriv, method_parse(method), 3, 1, m.ngrid, m.b->shells, m.b->ao_loc,
              m.b->atom_shell_loc, m.coords.data(), D.data(), m.b->values, m.pts.data(), resp,
              out.data());
  };
  const struct {
    int deriv;
    const char* method;
    const double* resp;
    const char* message;
  } cases[] = {
      {DERIV_ENERGY, "slater,vwn", nullptr, "internal error: invalid deriv=0"},
      {DERIV_ENERGY, "pbe", nullptr, "internal error: invalid deriv=0"},
      {DERIV_SECOND, "slater,vwn", R.data(), "internal error: invalid parameters"},
      {DERIV_FIRST, "pbe", nullptr, "internal error: not implemented"},
      {DERIV_SECOND, "tpss", nullptr, "internal error: not implemented"},
      {DERIV_FIRST, "wb97x-v", R.data(), "internal error: not implemented"},
      {17, "slater,vwn", nullptr, "invalid deriv value 17"},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(call(c.deriv, c.method, c.resp), c.message) << c.method;

  const int32_t kept[1] = {0};
  std::vector<double> block(10 * m.nao, 0.1), small(9 * m.nao2(), 0.0);
  for (int family : {XCIFAMILY_GGA, XCIFAMILY_MGGA}) {
    EXPECT_DEATH(xc_kernel_lda_weight(family, 1, m.nao, 1, 1, kept, block.data(), block.data(),
                                      small.data()),
                 "internal error: not implemented");
    EXPECT_DEATH(xc_kernel_lda_atom_d1(family, 1, m.nao, 1, 1, kept, block.data(), block.data(),
                                       block.data(), small.data()),
                 "internal error: not implemented");
    EXPECT_DEATH(xc_kernel_lda_atom_d2(family, 1, m.nao, 1, 1, kept, block.data(), block.data(),
                                       block.data(), small.data()),
                 "internal error: not implemented");
  }
  xc_kernel_lda_weight(0, 1, m.nao, 1, 1, kept, block.data(), block.data(), small.data());
  xc_kernel_lda_atom_d1(0, 1, m.nao, 1, 1, kept, block.data(), block.data(), block.data(),
                        small.data());
  xc_kernel_lda_atom_d2(0, 1, m.nao, 1, 1, kept, block.data(), block.data(), block.data(),
                        small.data());
  for (double x : small) ASSERT_EQ(x, 0.0);
}
