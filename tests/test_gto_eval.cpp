// Basis functions on grid blocks: values, derivatives, kernels and skipping.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/gto_eval.h"
#include "dft/simd_exp.h"
#include "dft/grid_levels.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/cart2sph.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"

namespace {

// Arguments of 1 or below give 1, which ends the recursion for odd and even n alike; 5 gives 5 * 3
// * 1 = 15.
double double_factorial(int n) { return n <= 1 ? 1.0 : n * double_factorial(n - 2); }
double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// A basis set record built by hand, with the library's coefficient
// convention: primitive radial normalisation folded in, every contraction
// normalised.
struct test_basis {
  // Each entry of ctr is one contraction and needs one raw coefficient per exponent, because
  // finish() indexes it with the primitive index of exps.
  struct shell {
    int atom, l;
    std::vector<double> exps;
    std::vector<std::vector<double>> ctr;
  };
  std::vector<shell> list;
  // Filled by finish(): shells is a table of 8 columns stored column after column, while ao_loc
  // and atom_shell_loc are running offsets with one extra entry for the end.
  std::vector<int32_t> shells, ao_loc, atom_shell_loc;
  std::vector<double> values;

  // Shells must be added in ascending atom order, because finish() describes the shells of an atom
  // as one contiguous index range.
  void add(int atom, int l, std::vector<double> exps, std::vector<std::vector<double>> ctr) {
    list.push_back({atom, l, exps, ctr});
  }
  // Turns the list into the flat arrays that gto_eval reads. Call it once, after the last add().
  void finish(int natoms) {
    const int ns = (int)list.size();
    shells.assign(8 * ns, 0);
    ao_loc.assign(ns + 1, 0);
    atom_shell_loc.assign(natoms + 1, 0);
    for (int s = 0; s < ns; ++s) {
      const shell& sh = list[s];
      const int l = sh.l, np = (int)sh.exps.size(), nc = (int)sh.ctr.size();
      // The fifth entry is the size of values before this shell is appended, so it is the offset
      // of its first exponent. In all_shells() the second shell gets {0, 1, 2, 2, 4, 3, 3, 6}: the
      // first one used two exponents and two coefficients.
      const int cols[8] = {sh.atom, l, np, nc, (int)values.size(), (l + 1) * (l + 2) / 2,
                           2 * l + 1, (2 * l + 1) * nc};
      for (int c = 0; c < 8; ++c) shells[c * ns + s] = cols[c];
      ao_loc[s + 1] = ao_loc[s] + cols[7];
      // Later shells of the same atom overwrite this, which leaves the index one past the atom's
      // last shell.
      atom_shell_loc[sh.atom + 1] = s + 1;
      values.insert(values.end(), sh.exps.begin(), sh.exps.end());
      for (const auto& c : sh.ctr) {
        std::vector<double> k(np);
        for (int p = 0; p < np; ++p) {
          const double a = sh.exps[p];
          // Scales the primitive so that its own radial integral is 1. For l = 0 the squared
          // factor is 4 (2a)^1.5 / sqrt(pi), which cancels the integral sqrt(pi) / (4 (2a)^1.5).
          k[p] = c[p] * std::sqrt(std::pow(2.0, 2 * l + 3) * factorial(l + 1) *
                                  std::pow(2 * a, l + 1.5) / (factorial(2 * l + 2) * std::sqrt(M_PI)));
        }
        // Self-overlap of the contraction, summed over primitive pairs with the closed form of the
        // integral of r^(2l+2) exp(-(a+b) r^2) from zero to infinity. Dividing by its square root
        // makes the contracted function normalised.
        double norm = 0;
        for (int p = 0; p < np; ++p)
          for (int q = 0; q < np; ++q)
            norm += k[p] * k[q] * double_factorial(2 * l + 1) * std::sqrt(M_PI) /
                    (std::pow(2.0, l + 2) * std::pow(sh.exps[p] + sh.exps[q], l + 1.5));
        for (double& v : k) values.push_back(v / std::sqrt(norm));
      }
    }
    // An atom without shells still holds 0 here, so the running maximum gives it an empty range:
    // {0, 2, 0, 3} becomes {0, 2, 2, 3}.
    for (int a = 1; a <= natoms; ++a)
      atom_shell_loc[a] = std::max(atom_shell_loc[a], atom_shell_loc[a - 1]);
    // A sentinel behind the last coefficient: if it were read and used in a sum, the result would
    // be NaN and fail the tolerance checks.
    values.push_back(NAN);
  }
  // Valid only after finish(), since ao_loc is empty before that.
  int nao() const { return ao_loc.back(); }
};

struct block {
  std::vector<double> x, y, z;
};

// The fixed seed makes a block repeatable within one standard library. Points fill a cube around
// the origin with half-width spread.
block random_points(int np, unsigned seed, double spread) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-spread, spread);
  block b;
  for (int p = 0; p < np; ++p) {
    b.x.push_back(u(gen));
    b.y.push_back(u(gen));
    b.z.push_back(u(gen));
  }
  return b;
}

// Returns values and derivatives up to the given order as [component][function][point], so an
// element sits at (c * nao + mu) * np + p. Coordinates come as all x, then all y, then all z,
// which is why natoms is a third of their count.
std::vector<double> eval(int order, const test_basis& bs, const std::vector<double>& coords,
                         const block& b) {
  const int np = (int)b.x.size();
  const int natoms = (int)coords.size() / 3;
  // Order 2 needs 10 components: 1 value, 3 first and 6 second derivatives. The NaN fill exposes
  // elements that the evaluation leaves unwritten.
  std::vector<double> out((std::size_t)ao_component_start[order + 1] * bs.nao() * np, NAN);
  std::vector<double> work(7 * np + 1);
  gto_eval(order, natoms, np, bs.shells.data(), bs.ao_loc.data(), bs.atom_shell_loc.data(),
           coords.data(), bs.values.data(), b.x.data(), b.y.data(), b.z.data(), out.data(),
           work.data(), work.data() + work.size());
  return out;
}

// Two atoms with shells s to h, one of them a general contraction.
test_basis all_shells() {
  test_basis b;
  b.add(0, 0, {3.1, 0.6}, {{0.4, 0.7}});
  b.add(0, 1, {1.7, 0.4}, {{0.5, 0.6}, {1.0, -0.3}});
  b.add(0, 2, {0.9}, {{1.0}});
  b.add(1, 3, {1.1, 0.5}, {{0.3, 0.8}});
  b.add(1, 4, {0.8}, {{1.0}});
  b.add(1, 5, {0.7}, {{1.0}});
  b.finish(2);
  return b;
}
// Read by columns, atom 0 is at (0.1, 0.2, -0.3) and atom 1 at (-0.6, 0.5, 0.7).
const std::vector<double> kTwoAtoms = {0.1, -0.6, 0.2, 0.5, -0.3, 0.7};  // x[2], y[2], z[2]

// First derivatives against central differences of the values, second
// derivatives against central differences of the first derivatives, for
// blocks that take the general (7 points) and the four-point kernels (8).
TEST(GtoEval, DerivativesMatchFiniteDifferences) {
  const test_basis bs = all_shells();
  const int nao = bs.nao();
  for (int np : {7, 8}) {
    SCOPED_TRACE(np);
    const block b = random_points(np, 11, 1.5);
    const std::vector<double> v = eval(2, bs, kTwoAtoms, b);
    // The truncation error of a central difference scales with h^2 = 1e-10 and the rounding error
    // with about 1e-16 / h = 1e-11, both well below the tolerances used here.
    const double h = 1e-5;
    for (int dir = 0; dir < 3; ++dir) {
      block plus = b, minus = b;
      auto& pc = dir == 0 ? plus.x : dir == 1 ? plus.y : plus.z;
      auto& mc = dir == 0 ? minus.x : dir == 1 ? minus.y : minus.z;
      // All points can move at once because each point's values depend on its own position only.
      for (int p = 0; p < np; ++p) {
        pc[p] += h;
        mc[p] -= h;
      }
      const std::vector<double> vp = eval(1, bs, kTwoAtoms, plus);
      const std::vector<double> vm = eval(1, bs, kTwoAtoms, minus);
      // Second-derivative components xx, xy, xz, yy, yz, zz: d/d(dir) of
      // gradient component g sits at index 4 + pair(dir, g).
      const int pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
      for (int mu = 0; mu < nao; ++mu)
        for (int p = 0; p < np; ++p) {
          auto at = [&](const std::vector<double>& a, int c) {
            return a[((std::size_t)c * nao + mu) * np + p];
          };
          const double fd = (at(vp, 0) - at(vm, 0)) / (2 * h);
          EXPECT_NEAR(at(v, 1 + dir), fd, 1e-7 * (1 + std::fabs(fd))) << mu;
          // Mixed derivatives are tested from both sides: xy is component 5 both for dir = 0, g =
          // 1 and for dir = 1, g = 0.
          for (int g = 0; g < 3; ++g) {
            const double fd2 = (at(vp, 1 + g) - at(vm, 1 + g)) / (2 * h);
            EXPECT_NEAR(at(v, 4 + pair[dir][g]), fd2, 1e-6 * (1 + std::fabs(fd2))) << mu;
          }
        }
    }
  }
}

// A block of 8 points (four-point kernels, vector exponentials) gives the
// values of the same points evaluated one by one (general kernels, scalar
// exponentials).
TEST(GtoEval, FourPointAndGeneralKernelsAgree) {
  const test_basis bs = all_shells();
  const int nao = bs.nao(), np = 8;
  for (double spread : {0.5, 2.0}) {
  const block b = random_points(np, 5, spread);
  const std::vector<double> v = eval(2, bs, kTwoAtoms, b);
  for (int p = 0; p < np; ++p) {
    const block one{{b.x[p]}, {b.y[p]}, {b.z[p]}};
    const std::vector<double> s = eval(2, bs, kTwoAtoms, one);
    for (int c = 0; c < 10; ++c)
      for (int mu = 0; mu < nao; ++mu) {
        // With a single point the stride np is 1, so the index into s has no point term.
        const double a = v[((std::size_t)c * nao + mu) * np + p], e = s[(std::size_t)c * nao + mu];
        // The two paths may round differently, so they are compared to a tolerance and not bit for
        // bit.
        EXPECT_NEAR(a, e, 1e-13 * (1 + std::fabs(e)));
      }
  }
  }
}

TEST(GtoEval, VectorExponentialIsAccurate) {
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    // Sweeps from 0 to just above -700 in steps of 0.0035. The last two lanes stay in [-2e-4, 0]
    // and [-0.5, 0] to cover arguments near zero, and the aligned load and store need the 32-byte
    // alignment.
    const double x0 = -700.0 * i / 200000.0;
    alignas(32) double x[4] = {x0, x0 - 1e-3, -1e-9 * i, -0.5 * i / 200000.0}, e[4];
    _mm256_store_pd(e, exp_negative4(_mm256_load_pd(x)));
    for (int k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(e[k] / std::exp(x[k]) - 1));
  }
  EXPECT_LT(worst, 1e-15);
  // Arguments below the swept range must give exactly zero. exp(-700.5) is about 1e-304 and still
  // a normal double, so the first zero comes from a cutoff and not from underflow.
  alignas(32) double x[4] = {-700.5, -1e4, -INFINITY, 0.0}, e[4];
  _mm256_store_pd(e, exp_negative4(_mm256_load_pd(x)));
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(e[1], 0.0);
  EXPECT_EQ(e[2], 0.0);
  EXPECT_EQ(e[3], 1.0);
}

// Each kernel writes exactly its 2l + 1 rows of its group's components and
// both variants agree, for point counts 4, 8 and 64; the general kernel also
// for odd counts.
TEST(GtoKernels, RowsWrittenAndVariantsAgree) {
  // Leaves unowned rows on both sides: even l = 5 fills only rows 7 to 17 of 30, so a write
  // outside the shell's rows would show up within the array.
  const int nao = 30, first = 7;
  for (int np : {1, 3, 4, 5, 7, 8, 64}) {
    // Random numbers suffice as input, since this test compares the two variants with each other
    // and not with a physical function.
    std::vector<double> radial(3 * np), geometry(4 * np);
    std::mt19937 gen(np);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double& v : radial) v = u(gen);
    for (double& v : geometry) v = u(gen);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l <= 5; ++l) {
        // Group k holds the components of derivative order k alone: 1, 3 or 6 of them. Both tables
        // are indexed by k * 6 + l.
        const int ncomp = ao_component_start[k + 1] - ao_component_start[k];
        // The marker -99 stands for "not written"; b starts as a copy and keeps the marker for
        // counts that are not multiples of 4.
        std::vector<double> a((std::size_t)ncomp * nao * np, -99.0), b = a;
        gto_kernel_table[k * 6 + l](nao, np, first, radial.data(), geometry.data(), a.data());
        if (np % 4 == 0)
          gto_kernel_x4_table[k * 6 + l](nao, np, first, radial.data(), geometry.data(), b.data());
        for (int c = 0; c < ncomp; ++c)
          for (int row = 0; row < nao; ++row)
            for (int p = 0; p < np; ++p) {
              const std::size_t i = ((std::size_t)c * nao + row) * np + p;
              const bool owned = row >= first && row <= first + 2 * l;
              EXPECT_EQ(a[i] != -99.0, owned) << k << " " << l << " " << row;
              if (np % 4 == 0) EXPECT_NEAR(a[i], b[i], 1e-13 * (1 + std::fabs(a[i])));
            }
      }
  }
}

// On the nucleus: s is Y00 R0 with zero gradient, p_x has d/dx = c R0.
// At unit distance the squared values of a shell sum to (2l + 1)/(4 pi) R0^2.
TEST(GtoKernels, NucleusValuesAndAdditionTheorem) {
  const int np = 1, nao = 11;
  // The second and third radial values are nonzero on purpose of the check: a term with them that
  // failed to vanish at the origin would disturb the expected zeros.
  const double radial[3] = {0.8, -0.3, 0.2};
  const double origin[4] = {0, 0, 0, 0};
  std::vector<double> out(3 * nao, 0.0);
  gto_kernel_table[0](nao, np, 0, radial, origin, out.data());
  EXPECT_DOUBLE_EQ(out[0], 0.28209479177387814 * 0.8);
  // Index 6 is the gradient of s and index 7 that of p. The s value from the call before is still
  // in out[0], so the expected zero there also proves the overwrite.
  gto_kernel_table[6](nao, np, 0, radial, origin, out.data());
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[nao], 0.0);
  EXPECT_EQ(out[2 * nao], 0.0);
  gto_kernel_table[7](nao, np, 0, radial, origin, out.data());
  EXPECT_DOUBLE_EQ(out[0], 0.4886025119029199 * 0.8);  // d/dx of p_x
  EXPECT_EQ(out[nao], 0.0);
  EXPECT_EQ(out[2 * nao], 0.0);

  const double unit[4] = {0.48, -0.6, 0.64, 1.0};  // |(x, y, z)| = 1
  for (int l = 0; l <= 5; ++l) {
    std::vector<double> v(nao);
    gto_kernel_table[l](nao, np, 0, radial, unit, v.data());
    double sum = 0;
    for (int m = 0; m <= 2 * l; ++m) sum += v[m] * v[m];
    // The factor 0.64 is radial[0] squared; for l = 1 the sum is 3 / (4 pi) * 0.64, about 0.153.
    EXPECT_NEAR(sum, (2 * l + 1) / (4 * M_PI) * 0.64, 1e-14) << l;
  }
}

// The kernels' angular factors are the rows of the Cartesian-to-spherical
// table, in its row order.
TEST(GtoKernels, ValuesFollowTheCartesianToSphericalTable) {
  const int np = 1, nao = 11;
  // With a radial factor of 1 the kernel returns the bare angular polynomial.
  const double radial[3] = {1.0, 0.0, 0.0};
  const double point[4] = {0.7, -1.3, 0.4, 0.0};
  for (int l = 0; l <= 5; ++l) {
    std::vector<double> v(nao, 0.0);
    gto_kernel_table[l](nao, np, 0, radial, point, v.data());
    for (int m = 0; m <= 2 * l; ++m) {
      // The table is in compressed row form: ptr[0] to ptr[1] spans the nonzero entries of row m
      // of the block for l.
      const int* ptr = cart2sph_coeffs.row_ptr + cart2sph_coeffs.row_block[l] + m;
      double expect = 0;
      for (int i = ptr[0]; i < ptr[1]; ++i) {
        // cart_order gives the powers of y and z, and the power of x is what remains of l. For l =
        // 2 with ly = 1 and lz = 0 the monomial is x * y = -0.91.
        const int ly = cart_order[cart2sph_coeffs.col[i]][0];
        const int lz = cart_order[cart2sph_coeffs.col[i]][1];
        expect += cart2sph_coeffs.val[i] * std::pow(point[0], l - ly - lz) *
                  std::pow(point[1], ly) * std::pow(point[2], lz);
      }
      EXPECT_NEAR(v[m], expect, 1e-14 * (1 + std::fabs(expect))) << l << " " << m;
    }
  }
}

TEST(GtoEval, DistantAtomsGetZeroRows) {
  const test_basis bs = all_shells();
  // Atom 1 is at x = 40 and the points reach at most x = 1, so the distance is at least 39. Even
  // its smallest exponent 0.5 gives exp(-760.5), beyond the cutoff of the exponential.
  const std::vector<double> coords = {0.0, 40.0, 0.0, 0.0, 0.0, 0.0};  // atom 1 far away
  const block b = random_points(8, 3, 1.0);
  const std::vector<double> v = eval(2, bs, coords, b);
  const int nao = bs.nao(), first = bs.ao_loc[bs.atom_shell_loc[1]];
  for (int c = 0; c < 10; ++c)
    for (int mu = 0; mu < nao; ++mu)
      for (int p = 0; p < 8; ++p) {
        const double x = v[((std::size_t)c * nao + mu) * 8 + p];
        // Since eval() fills the output with NaN, exact zeros show that the rows of the skipped
        // atom are written and not just passed over.
        if (mu >= first) EXPECT_EQ(x, 0.0);
        else EXPECT_FALSE(std::isnan(x));
      }
}

TEST(GtoEvalDeathTest, BadOrderAndShortWork) {
  const test_basis bs = all_shells();
  const block b = random_points(4, 1, 1.0);
  // Room for the 1 + 3 + 6 + 10 = 20 components that order 3 would have, so the order is the only
  // thing wrong in the first call. The second call has a valid order but ends its work space one
  // double short of 7 * 4.
  std::vector<double> out(20 * bs.nao() * 4), work(7 * 4);
  auto call = [&](int order, double* end) {
    gto_eval(order, 2, 4, bs.shells.data(), bs.ao_loc.data(), bs.atom_shell_loc.data(),
             kTwoAtoms.data(), bs.values.data(), b.x.data(), b.y.data(), b.z.data(), out.data(),
             work.data(), end);
  };
  EXPECT_EXIT(call(3, work.data() + 28), testing::ExitedWithCode(1),
              "internal error: unsupported derivative");
  EXPECT_EXIT(call(1, work.data() + 27), testing::ExitedWithCode(1), "out of work memory");
}

// Sum over the molecular grid of w phi_mu phi_nu (lower triangle, row-major).
std::vector<double> grid_overlap(grid_spec* spec, const std::vector<int>& elements,
                                 const std::vector<double>& coords, const int32_t* shells,
                                 const int32_t* ao_loc, const int32_t* atom_shell_loc,
                                 const double* values) {
  const int natoms = (int)elements.size(), nao = ao_loc[atom_shell_loc[natoms]];
  const int n = grid_npoints(spec);
  // Four arrays of length n one after another: x, y, z and the weights, hence the offset 3 * n in
  // the sum below.
  std::vector<double> pts(4 * (std::size_t)n);
  grid_build(spec, natoms, elements.data(), coords.data(), pts.data());
  std::vector<double> S(nao * nao, 0.0), ao(64 * nao), work(7 * 64);
  for (int p0 = 0; p0 < n; p0 += 64) {
    // The last block may be shorter, as 130 points split into 64, 64 and 2. The rows in ao are
    // then np apart and not 64.
    const int np = std::min(64, n - p0);
    gto_eval(0, natoms, np, shells, ao_loc, atom_shell_loc, coords.data(), values, &pts[p0],
             &pts[n + p0], &pts[2 * n + p0], ao.data(), work.data(), work.data() + work.size());
    for (int mu = 0; mu < nao; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        double s = 0;
        for (int p = 0; p < np; ++p) s += pts[3 * n + p0 + p] * ao[mu * np + p] * ao[nu * np + p];
        S[mu * nao + nu] += s;
      }
  }
  return S;
}

// Water in cc-pVTZ (s to f) on the level-4 grid: the grid overlap equals the
// analytic overlap matrix, which checks normalisation, row order and the
// partition weights together.
TEST(GtoEval, GridOverlapEqualsAnalyticOverlap) {
  const std::vector<int> elements = {element_parse("O"), element_parse("H"), element_parse("H")};
  const std::vector<double> coords = {0.0, 0.0, 0.0, 0.0, 1.4309, -1.4309, 0.2217, -0.8867, -0.8867};
  const std::vector<int> basis(3, basis_parse("cc-pVTZ"));
  basis_set* b = basis_load(3, elements.data(), basis.data());
  const int nshell = b->atom_shell_loc[3], nao = b->ao_loc[nshell];
  std::vector<int32_t> nrad(3), leb, buf(300);
  for (int a = 0; a < 3; ++a) {
    nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + 4, element_z(elements[a]), buf.data(), 300);
    // leb is one list for the whole molecule, with nrad[a] entries per atom in atom order; buf is
    // reused for each atom.
    leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
  }
  grid_spec* spec = grid_spec_new(3, nrad.data(), leb.data());
  // Pins the grid, so that a changed grid definition stops the test here and does not surface as a
  // shifted overlap error.
  ASSERT_EQ(grid_npoints(spec), 501816);
  const std::vector<double> S =
      grid_overlap(spec, elements, coords, b->shells, b->ao_loc, b->atom_shell_loc, b->values);
  grid_spec_free(spec);
  std::vector<double> ref((std::size_t)nao * nao);
  int1e(INT1E_KIND_OVLP, 3, nshell, elements.data(), coords.data(), b->shells, b->ao_loc,
        b->values, ref.data(), nullptr, nullptr);
  double worst = 0;
  // The overlap matrix is symmetric, so the lower triangle that grid_overlap() fills covers every
  // pair.
  for (int mu = 0; mu < nao; ++mu)
    for (int nu = 0; nu <= mu; ++nu)
      worst = std::max(worst, std::fabs(S[mu * nao + nu] - ref[(std::size_t)mu * nao + nu]));
  EXPECT_LT(worst, 1e-7);
  basis_free(b);
}

// One atom in cc-pV5Z (s to h): on the grid the functions of one centre are
// orthogonal between different l or m, and functions of equal l and m
// overlap as their radial parts do.
TEST(GtoEval, GridOverlapOfOneCentreLibraryBasis) {
  const int element = element_parse("Ne"), basis = basis_parse("cc-pV5Z");
  basis_set* b = basis_load(1, &element, &basis);
  const int ns = b->atom_shell_loc[1], nao = b->ao_loc[ns];
  const int nrad = 200;
  // The 302-point Lebedev rule integrates polynomials up to degree 29 exactly, far above the
  // degree 10 of a product of two h functions, so the angular part adds only rounding error.
  const std::vector<int> leb(nrad, lebedevgrid_parse("302"));
  grid_spec* spec = grid_spec_new(1, &nrad, leb.data());
  const std::vector<double> S = grid_overlap(spec, {element}, {0.2, -0.1, 0.3}, b->shells,
                                             b->ao_loc, b->atom_shell_loc, b->values);
  grid_spec_free(spec);
  // Shell, contraction and row of every function.
  std::vector<int> fs(nao), fc(nao), fm(nao);
  for (int s = 0; s < ns; ++s) {
    const int l = b->shells[SHELL_L * ns + s];
    for (int f = b->ao_loc[s]; f < b->ao_loc[s + 1]; ++f) {
      fs[f] = s;
      // Rows run fastest within a contraction: in a p shell starting at function 5, function 9 has
      // offset 4 and so contraction 1, row 1.
      fc[f] = (f - b->ao_loc[s]) / (2 * l + 1);
      fm[f] = (f - b->ao_loc[s]) % (2 * l + 1);
    }
  }
  int lmax = 0;
  for (int mu = 0; mu < nao; ++mu)
    for (int nu = 0; nu <= mu; ++nu) {
      const int s = fs[mu], t = fs[nu];
      const int l = b->shells[SHELL_L * ns + s];
      lmax = std::max(lmax, l);
      // Stays zero for pairs that differ in l or m, which tests the orthogonality.
      double expect = 0;
      if (l == b->shells[SHELL_L * ns + t] && fm[mu] == fm[nu]) {
        const int np_s = b->shells[SHELL_NPRIM * ns + s], np_t = b->shells[SHELL_NPRIM * ns + t];
        const double* es = b->values + b->shells[SHELL_OFFSET * ns + s];
        const double* et = b->values + b->shells[SHELL_OFFSET * ns + t];
        // The coefficients follow the shell's exponents, one run of np_s per contraction. They
        // already contain the primitive normalisation, so the sum below needs no further factor.
        const double* cs = es + np_s + fc[mu] * np_s;
        const double* ct = et + np_t + fc[nu] * np_t;
        for (int p = 0; p < np_s; ++p)
          for (int q = 0; q < np_t; ++q)
            expect += cs[p] * ct[q] * double_factorial(2 * l + 1) * std::sqrt(M_PI) /
                      (std::pow(2.0, l + 2) * std::pow(es[p] + et[q], l + 1.5));
      }
      EXPECT_NEAR(S[mu * nao + nu], expect, 1e-7) << mu << " " << nu;
    }
  // Guards the coverage: the test must fail if the loaded basis does not reach h functions.
  EXPECT_EQ(lmax, 5);
  basis_free(b);
}

}  // namespace
