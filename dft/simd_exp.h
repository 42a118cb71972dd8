// Vector exponential for the radial parts of Gaussian basis functions.
#pragma once

#include <immintrin.h>

// e^x for four non-positive x, within a few units in the last place; x below
// -700 gives 0 (such terms are far below anything a sum of Gaussians keeps).
// Range reduction x = n ln2 + r, |r| <= ln2 / 2, then the Taylor series of
// e^r to degree 13 and the scale 2^n built in the exponent bits.
inline __m256d exp_negative4(__m256d x) {
  const __m256d low = _mm256_set1_pd(-700.0);
  const __m256d xc = _mm256_max_pd(x, low);
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(xc, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), xc);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // Taylor coefficients 1/k!, k = 0 ... 13, summed by Estrin's scheme (a
  // short dependency chain instead of Horner's thirteen).
  auto c = [](double v) { return _mm256_set1_pd(v); };
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d q0 = _mm256_fmadd_pd(c(1.0), r, c(1.0));
  const __m256d q1 = _mm256_fmadd_pd(c(1.0 / 6), r, c(1.0 / 2));
  const __m256d q2 = _mm256_fmadd_pd(c(1.0 / 120), r, c(1.0 / 24));
  const __m256d q3 = _mm256_fmadd_pd(c(1.0 / 5040), r, c(1.0 / 720));
  const __m256d q4 = _mm256_fmadd_pd(c(1.0 / 362880), r, c(1.0 / 40320));
  const __m256d q5 = _mm256_fmadd_pd(c(1.0 / 39916800), r, c(1.0 / 3628800));
  const __m256d q6 = _mm256_fmadd_pd(c(1.0 / 6227020800.0), r, c(1.0 / 479001600));
  const __m256d s0 = _mm256_fmadd_pd(q1, r2, q0);
  const __m256d s1 = _mm256_fmadd_pd(q3, r2, q2);
  const __m256d s2 = _mm256_fmadd_pd(q5, r2, q4);
  const __m256d t0 = _mm256_fmadd_pd(s1, r4, s0);
  const __m256d t1 = _mm256_fmadd_pd(q6, r4, s2);
  const __m256d poly = _mm256_fmadd_pd(t1, r8, t0);
  const __m256i biased = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n)),
                                          _mm256_set1_epi64x(1023));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
  return _mm256_blendv_pd(_mm256_mul_pd(poly, scale), _mm256_setzero_pd(),
                          _mm256_cmp_pd(x, low, _CMP_LT_OQ));
}
