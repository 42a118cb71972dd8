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
  static const double inv_factorial[14] = {
      1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320,
      1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
  __m256d poly = _mm256_set1_pd(inv_factorial[13]);
  for (int k = 12; k >= 0; --k) poly = _mm256_fmadd_pd(poly, r, _mm256_set1_pd(inv_factorial[k]));
  const __m256i biased = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n)),
                                          _mm256_set1_epi64x(1023));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
  return _mm256_blendv_pd(_mm256_mul_pd(poly, scale), _mm256_setzero_pd(),
                          _mm256_cmp_pd(x, low, _CMP_LT_OQ));
}
