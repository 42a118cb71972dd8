// Offline tool: recovers the orbit parameters of the Lebedev-Laikov spheres
// from the VOTCA port of the published generator, polishes them against the
// rules' moment conditions in quadruple precision and prints the orbit table
// dft/lebedev_orbits.txt. The engine build never uses it.
//
// Needs libvotca-dev, libeigen3-dev, libfftw3-dev and libhdf5-dev. Regenerate:
//   g++ -O2 -fopenmp -std=gnu++17 tools/lebedev/extract_orbits.cpp -I. \
//     -I/usr/include/eigen3 -I/usr/include/hdf5/serial -lvotca_xtp -lvotca_tools \
//     -lquadmath -o /tmp/extract_orbits && /tmp/extract_orbits > dft/lebedev_orbits.txt
//
// Orbit codes (the six orbit types of the octahedral group, each orbit listed
// from its representative with all coordinates non-negative):
//   1: (1,0,0), 6 points        2: (0,a,a), a = 1/sqrt2, 12 points
//   3: (a,a,a), a = 1/sqrt3, 8  4: (a,a,b), b = sqrt(1 - 2a^2), 24
//   5: (a,b,0), b = sqrt(1 - a^2), 24
//   6: (a,b,c), c = sqrt(1 - a^2 - b^2), 48
#include <votca/xtp/sphere_lebedev_rule.h>

#include <quadmath.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/lebedev/orbit_order.h"
#include "tools/lebedev/real_harmonics.h"

using quad = __float128;

namespace {

struct orbit {
  int code;
  quad a, b, v;
};

const int kSizes[32] = {6,    14,   26,   38,   50,   74,   86,   110,  146,  170,  194,
                        230,  266,  302,  350,  434,  590,  770,  974,  1202, 1454, 1730,
                        2030, 2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};
const int kDegrees[32] = {3,  5,  7,  9,  11, 13, 15, 17, 19, 21,  23,  25,  27,  29,  31,  35,
                          41, 47, 53, 59, 65, 71, 77, 83, 89, 95, 101, 107, 113, 119, 125, 131};

quad qsqrt(quad v) { return sqrtq(v); }

int nparams(int code) { return code <= 3 ? 1 : (code <= 5 ? 2 : 3); }

// Points of one orbit with the given parameters, in the published order.
std::vector<point3<quad>> orbit_points_q(int code, quad a, quad b) {
  std::vector<point3<quad>> p(48);
  const int n = orbit_points<quad>(code, a, b, qsqrt, p.data());
  p.resize(n);
  return p;
}

// Orbit sums of the moment functions: the cos(m phi) harmonics with even l
// and m a multiple of 4, the only ones an octahedral rule can fail on.
struct moments {
  real_harmonics<quad> h;
  int count = 0;
  std::vector<int> index;  // (l, m) -> row, -1 for unused
  explicit moments(int lmax) : h(lmax, qsqrt), index((lmax + 1) * (lmax + 1), -1) {
    for (int m = 0; m <= lmax; m += 4)
      for (int l = m; l <= lmax; l += 2) index[l * (lmax + 1) + m] = count++;
  }
  void orbit_sum(int code, quad a, quad b, quad* out) const {
    for (int i = 0; i < count; ++i) out[i] = 0;
    for (const auto& p : orbit_points_q(code, a, b))
      h.eval(p.x, p.y, p.z, [](int m) { return m % 4 == 0; },
             [&](int l, int m, quad val) {
               if (m < 0 || (l & 1)) return;
               out[index[l * (h.lmax + 1) + m]] += val;
             });
  }
};

// Least-squares solve of the m x n system J d = r by Householder QR in long
// double (J column-major); returns false when J is numerically rank deficient.
bool lstsq(int m, int n, std::vector<long double> J, std::vector<long double> r,
           std::vector<long double>& d) {
  long double rmax = 0;
  for (int k = 0; k < n; ++k) {
    long double* col = &J[(size_t)k * m];
    long double norm = 0;
    for (int i = k; i < m; ++i) norm += col[i] * col[i];
    norm = sqrtl(norm);
    if (k == 0) rmax = norm;
    if (norm < 1e-14L * rmax) return false;
    const long double alpha = col[k] > 0 ? -norm : norm;
    col[k] -= alpha;
    long double vnorm2 = 0;
    for (int i = k; i < m; ++i) vnorm2 += col[i] * col[i];
    for (int j = k + 1; j < n; ++j) {
      long double* cj = &J[(size_t)j * m];
      long double dot = 0;
      for (int i = k; i < m; ++i) dot += col[i] * cj[i];
      const long double f = 2 * dot / vnorm2;
      for (int i = k; i < m; ++i) cj[i] -= f * col[i];
    }
    long double dot = 0;
    for (int i = k; i < m; ++i) dot += col[i] * r[i];
    const long double f = 2 * dot / vnorm2;
    for (int i = k; i < m; ++i) r[i] -= f * col[i];
    col[k] = alpha;  // the diagonal of R
  }
  d.assign(n, 0);
  for (int k = n - 1; k >= 0; --k) {
    long double s = r[k];
    for (int j = k + 1; j < n; ++j) s -= J[(size_t)j * m + k] * d[j];
    d[k] = s / J[(size_t)k * m + k];
  }
  return true;
}

// Splits the VOTCA sphere into orbits and reads each orbit's parameters off
// its representative point.
std::vector<orbit> recover(int n) {
  votca::xtp::LebedevGrid g;
  const auto s = g.CalculateUnitSphereGrid(n);
  const double pi4 = 4 * M_PI;
  std::vector<point3<double>> pts(n);
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) {
    pts[i] = {std::sin(s.phi[i]) * std::cos(s.theta[i]),
              std::sin(s.phi[i]) * std::sin(s.theta[i]), std::cos(s.phi[i])};
    w[i] = s.weight[i] / pi4;
  }
  const double tol = 1e-10;
  auto zero = [&](double v) { return std::fabs(v) < tol; };
  auto same = [&](double u, double v) { return std::fabs(u - v) < tol; };
  std::vector<orbit> orbits;
  int i = 0;
  while (i < n) {
    const auto p = pts[i];
    orbit o{};
    if (zero(p.y) && zero(p.z)) o.code = 1;
    else if (zero(p.x) && same(p.y, p.z)) o.code = 2;
    else if (same(p.x, p.y) && same(p.y, p.z)) o.code = 3;
    else if (same(p.x, p.y)) o.code = 4;
    else if (zero(p.z)) o.code = 5;
    else o.code = 6;
    o.a = p.x;
    o.b = p.y;
    o.v = w[i];
    // The rebuilt orbit must reproduce VOTCA's points in VOTCA's order.
    point3<double> q[48];
    const int m = orbit_points<double>(o.code, p.x, p.y, [](double v) { return std::sqrt(v); }, q);
    if (i + m > n) {
      fprintf(stderr, "rule %d: orbit at %d overruns the sphere\n", n, i);
      exit(1);
    }
    for (int k = 0; k < m; ++k) {
      const auto& r = pts[i + k];
      if (std::fabs(r.x - q[k].x) + std::fabs(r.y - q[k].y) + std::fabs(r.z - q[k].z) > 1e-12 ||
          std::fabs(w[i + k] - w[i]) > 1e-14) {
        fprintf(stderr, "rule %d: point %d does not follow orbit code %d\n", n, i + k, o.code);
        exit(1);
      }
    }
    orbits.push_back(o);
    i += m;
  }
  return orbits;
}

// Gauss-Newton on the moment conditions: sum_p w_p Y_lm(p) = delta_l0 Y_00.
quad polish(std::vector<orbit>& orbits, int degree) {
  const moments mom(degree);
  const int neq = mom.count;
  int nunk = 0;
  for (const auto& o : orbits) nunk += nparams(o.code);
  const quad y00 = 1 / sqrtq(4 * M_PIq);
  quad worst = 0;
  for (int iter = 0; iter < 8; ++iter) {
    std::vector<long double> J((size_t)neq * nunk);
    std::vector<quad> res(neq, 0);
    res[0] = -y00;
    std::vector<int> col0(orbits.size());
    int c = 0;
    for (size_t k = 0; k < orbits.size(); ++k) {
      col0[k] = c;
      c += nparams(orbits[k].code);
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (size_t k = 0; k < orbits.size(); ++k) {
      const orbit& o = orbits[k];
      std::vector<quad> s0(neq), sp(neq), sm(neq);
      mom.orbit_sum(o.code, o.a, o.b, s0.data());
      for (int e = 0; e < neq; ++e) J[(size_t)col0[k] * neq + e] = (long double)s0[e];
      const quad h = 1e-12Q;
      for (int p = 1; p < nparams(o.code); ++p) {
        const quad da = p == 1 ? h : 0, db = p == 2 ? h : 0;
        mom.orbit_sum(o.code, o.a + da, o.b + db, sp.data());
        mom.orbit_sum(o.code, o.a - da, o.b - db, sm.data());
        for (int e = 0; e < neq; ++e)
          J[(size_t)(col0[k] + p) * neq + e] = (long double)(o.v * (sp[e] - sm[e]) / (2 * h));
      }
#pragma omp critical
      for (int e = 0; e < neq; ++e) res[e] += o.v * s0[e];
    }
    worst = 0;
    for (int e = 0; e < neq; ++e) worst = fmaxq(worst, fabsq(res[e]));
    fprintf(stderr, "  degree %d iteration %d: %d conditions, %d unknowns, max residual %.3e\n",
            degree, iter, neq, nunk, (double)worst);
    if (worst < 1e-30Q) break;
    std::vector<long double> r(neq), d;
    for (int e = 0; e < neq; ++e) r[e] = (long double)res[e];
    if (!lstsq(neq, nunk, J, r, d)) {
      fprintf(stderr, "degree %d: moment conditions do not fix the orbit parameters\n", degree);
      exit(1);
    }
    for (size_t k = 0; k < orbits.size(); ++k) {
      orbit& o = orbits[k];
      o.v -= d[col0[k]];
      if (nparams(o.code) > 1) o.a -= d[col0[k] + 1];
      if (nparams(o.code) > 2) o.b -= d[col0[k] + 2];
    }
  }
  return worst;
}

}  // namespace

int main() {
  printf("# Lebedev-Laikov spheres as orbit tables: for each rule a line\n");
  printf("#   rule <points> <degree> <orbits>\n");
  printf("# then one line per orbit in the published order: <code> <a> <b> <weight>\n");
  printf("# (codes as in tools/lebedev/orbit_order.h; a and b are 0 where the code fixes\n");
  printf("# them; weights sum to 1). Generated by tools/lebedev/extract_orbits.cpp, whose\n");
  printf("# header gives the command that regenerates this file.\n");
  for (int r = 0; r < 32; ++r) {
    std::vector<orbit> orbits = recover(kSizes[r]);
    for (auto& o : orbits) {
      if (o.code <= 3) o.a = o.b = 0;
      if (o.code <= 5) o.b = 0;
    }
    const quad worst = polish(orbits, kDegrees[r]);
    if (worst > 1e-28Q) {
      fprintf(stderr, "rule %d did not converge\n", kSizes[r]);
      return 1;
    }
    printf("rule %d %d %zu\n", kSizes[r], kDegrees[r], orbits.size());
    for (const auto& o : orbits)
      printf("%d %.17g %.17g %.17g\n", o.code, (double)o.a, (double)o.b, (double)o.v);
  }
  return 0;
}
