/*
 * Evaluates contracted Gaussians and their derivatives over a block of points, atom by atom.
 * Offsets and squared distances from the nucleus are computed once per atom; each contraction then
 * gets its radial sums, which the kernels combine with the offsets into the function rows of out.
 * The work area is split into four geometry and three radial arrays of np, and the radial ones are
 * overwritten for every contraction, so the kernels must run before the next radial_parts call.
 */
#include "dft/gto_eval.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "dft/simd_exp.h"
#include "io/error.h"

const int ao_component_start[5] = {0, 1, 4, 10, 20};

namespace {

// R0 = sum c e^(-a r2), R1 = -2 sum a c e^(-a r2), R2 = 4 sum a^2 c e^(-a r2).
void radial_parts(std::size_t n, int nprim, const double* alpha, const double* coef,
                  const double* r2, double* R0, double* R1, double* R2) {
  // Full groups of four go through AVX and the rest through the scalar loop: with n = 10, eight
  // points and then two. The factors -2 and 4 are applied after the sum. R1 and R2 are built so
  // that d/dx of R0 is x R1 and d2/dxdy is x y R2.
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    const __m256d mr2 = _mm256_sub_pd(_mm256_setzero_pd(), _mm256_loadu_pd(r2 + p));
    __m256d v0 = _mm256_setzero_pd(), v1 = v0, v2 = v0;
    for (int k = 0; k < nprim; ++k) {
      const __m256d a = _mm256_set1_pd(alpha[k]);
      const __m256d e =
          _mm256_mul_pd(_mm256_set1_pd(coef[k]), exp_negative4(_mm256_mul_pd(a, mr2)));
      v0 = _mm256_add_pd(v0, e);
      const __m256d ae = _mm256_mul_pd(a, e);
      v1 = _mm256_add_pd(v1, ae);
      v2 = _mm256_fmadd_pd(a, ae, v2);
    }
    _mm256_storeu_pd(R0 + p, v0);
    _mm256_storeu_pd(R1 + p, _mm256_mul_pd(_mm256_set1_pd(-2.0), v1));
    _mm256_storeu_pd(R2 + p, _mm256_mul_pd(_mm256_set1_pd(4.0), v2));
  }
  for (; p < n; ++p) {
    double v0 = 0, v1 = 0, v2 = 0;
    for (int k = 0; k < nprim; ++k) {
      const double e = coef[k] * std::exp(-alpha[k] * r2[p]);
      v0 += e;
      v1 += alpha[k] * e;
      v2 += alpha[k] * alpha[k] * e;
    }
    R0[p] = v0;
    R1[p] = -2 * v1;
    R2[p] = 4 * v2;
  }
}

}  // namespace

void gto_eval(int order, int natoms, int np, const int32_t* shells, const int32_t* ao_loc,
              const int32_t* atom_shell_loc, const double* coords, const double* values,
              const double* px, const double* py, const double* pz, double* out, double* work,
              double* work_end) {
  if (order < 0 || order > 2) fatal_error("internal error: unsupported derivative");
  // All seven arrays are needed even for order 0, because radial_parts fills R1 and R2 regardless.
  if (work_end - work < 7 * (std::ptrdiff_t)np) fatal_error("out of work memory");
  if (natoms <= 0 || np <= 0) return;
  const int nshell = atom_shell_loc[natoms];
  const int nao = ao_loc[nshell];
  const int ncomp = ao_component_start[order + 1];
  const std::size_t n = (std::size_t)np, stride = (std::size_t)nao * n;
  const int32_t* col_l = shells + nshell;
  const int32_t* col_nprim = shells + 2 * nshell;
  const int32_t* col_nctr = shells + 3 * nshell;
  const int32_t* col_offset = shells + 4 * nshell;
  double* geometry = work;  // dx, dy, dz, r^2
  double* dx = work;
  double* dy = work + n;
  double* dz = work + 2 * n;
  double* r2 = work + 3 * n;
  double* radial = work + 4 * n;  // R0, R1, R2
  double* R0 = radial;
  double* R1 = radial + n;
  double* R2 = radial + 2 * n;
  const gto_kernel* table = np % 4 == 0 ? gto_kernel_x4_table : gto_kernel_table;

  for (int a = 0; a < natoms; ++a) {
    const int s0 = atom_shell_loc[a], s1 = atom_shell_loc[a + 1];
    if (s0 == s1) continue;
    double rmin = DBL_MAX;
    for (std::size_t p = 0; p < n; ++p) {
      dx[p] = px[p] - coords[a];
      dy[p] = py[p] - coords[natoms + a];
      dz[p] = pz[p] - coords[2 * natoms + a];
      r2[p] = dx[p] * dx[p] + dy[p] * dy[p] + dz[p] * dz[p];
      if (r2[p] < rmin) rmin = r2[p];
    }
    // The smallest exponent decays slowest, so together with the nearest point it bounds the
    // exponential factor of the whole atom.
    double amin = DBL_MAX;
    for (int s = s0; s < s1; ++s)
      for (int k = 0; k < col_nprim[s]; ++k) amin = std::fmin(amin, values[col_offset[s] + k]);
    if (rmin * amin > 25) {
      // Every primitive of the atom is below e^-25 at every point.
      const std::size_t rows = (std::size_t)(ao_loc[s1] - ao_loc[s0]);
      // The kernels are skipped for this atom, so its rows must be cleared here. They are
      // contiguous within a component, hence one memset for each.
      for (int c = 0; c < ncomp; ++c)
        std::memset(out + c * stride + (std::size_t)ao_loc[s0] * n, 0, rows * n * sizeof(double));
      continue;
    }
    for (int s = s0; s < s1; ++s) {
      const int l = col_l[s], nprim = col_nprim[s], nctr = col_nctr[s];
      const double* alpha = values + col_offset[s];
      for (int j = 0; j < nctr; ++j) {
        const double* coef = alpha + nprim + (std::size_t)j * nprim;
        radial_parts(n, nprim, alpha, coef, r2, R0, R1, R2);
        // Contractions of a shell follow each other in blocks of 2l + 1: a d shell starting at 5
        // puts its second contraction at 10.
        const int first = ao_loc[s] + j * (2 * l + 1);
        for (int k = 0; k <= order; ++k)
          table[k * 6 + l](nao, np, first, radial, geometry,
                           out + (std::size_t)ao_component_start[k] * stride);
      }
    }
  }
}
