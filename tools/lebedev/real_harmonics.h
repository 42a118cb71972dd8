// Real spherical harmonics normalised on the unit sphere, evaluated at a unit
// vector by the stable three-term recurrence of the normalised associated
// Legendre functions. Used by the Lebedev table tool (in extended precision)
// and by the sphere tests (in double).
#pragma once

#include <vector>

template <class T>
struct real_harmonics {
  int lmax;
  std::vector<T> diag;  // normalised P_m^m / sin^m(theta), per m
  std::vector<T> up;    // sqrt(2m + 3), per m
  std::vector<T> ca;    // recurrence coefficients, per (m, l), l >= m + 2
  std::vector<T> cb;
  T root2;

  template <class Sqrt>
  real_harmonics(int lmax_, Sqrt sqrt_fn)
      : lmax(lmax_), diag(lmax_ + 1), up(lmax_ + 1),
        ca((lmax_ + 1) * (lmax_ + 1)), cb((lmax_ + 1) * (lmax_ + 1)) {
    const T pi4 = T(4) * T(3.14159265358979323846264338327950288L);
    root2 = sqrt_fn(T(2));
    T qmm = T(1) / sqrt_fn(pi4);
    for (int m = 0; m <= lmax; ++m) {
      if (m > 0) qmm = qmm * sqrt_fn(T(2 * m + 1) / T(2 * m));
      diag[m] = qmm;
      up[m] = sqrt_fn(T(2 * m + 3));
      for (int l = m + 2; l <= lmax; ++l) {
        ca[m * (lmax + 1) + l] = sqrt_fn(T(4 * l * l - 1) / T(l * l - m * m));
        cb[m * (lmax + 1) + l] =
            sqrt_fn(T((l - 1) * (l - 1) - m * m) / T(4 * (l - 1) * (l - 1) - 1));
      }
    }
  }

  // Calls visit(l, m, value) for every l <= lmax and every m in -l ... l
  // whose |m| passes keep(|m|): positive m are the cos(m phi) harmonics,
  // negative m the sin(|m| phi) ones. (x, y, z) must be a unit vector.
  template <class Keep, class Visit>
  void eval(T x, T y, T z, Keep keep, Visit visit) const {
    // c + i s = (x + i y)^m = sin^m(theta) e^{i m phi}: no division by
    // sin(theta) is needed near the poles.
    T c = T(1), s = T(0);
    std::vector<T> q(lmax + 1);
    for (int m = 0; m <= lmax; ++m) {
      if (m > 0) {
        const T cn = c * x - s * y;
        s = c * y + s * x;
        c = cn;
      }
      if (!keep(m)) continue;
      q[m] = diag[m];
      if (m + 1 <= lmax) q[m + 1] = up[m] * z * diag[m];
      for (int l = m + 2; l <= lmax; ++l)
        q[l] = ca[m * (lmax + 1) + l] * (z * q[l - 1] - cb[m * (lmax + 1) + l] * q[l - 2]);
      for (int l = m; l <= lmax; ++l) {
        if (m == 0) {
          visit(l, 0, q[l]);
        } else {
          visit(l, m, root2 * q[l] * c);
          visit(l, -m, root2 * q[l] * s);
        }
      }
    }
  }
};
