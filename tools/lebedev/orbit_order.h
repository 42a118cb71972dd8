// The point order of the six octahedral orbit types of the Lebedev-Laikov
// generator. tools/lebedev_points.py rebuilds the engine's spheres in the
// same order; the extraction tool checks this order against the VOTCA port.
#pragma once

template <class T>
struct point3 {
  T x, y, z;
};

// Writes the points of one orbit to out (room for 48) and returns their count.
template <class T, class Sqrt>
int orbit_points(int code, T a, T b, Sqrt sqrt_fn, point3<T>* out) {
  int n = 0;
  // The eight sign patterns of (u, v, w) in generator order: x fastest.
  auto signs8 = [&](T u, T v, T w) {
    for (int sz = 0; sz < 2; ++sz)
      for (int sy = 0; sy < 2; ++sy)
        for (int sx = 0; sx < 2; ++sx)
          out[n++] = {sx ? -u : u, sy ? -v : v, sz ? -w : w};
  };
  // Four sign patterns of two non-zero coordinates, first fastest; zero
  // marks the coordinate (0, 1 or 2) that stays 0.
  auto signs4 = [&](T u, T v, int zero) {
    for (int s2 = 0; s2 < 2; ++s2)
      for (int s1 = 0; s1 < 2; ++s1) {
        const T p = s1 ? -u : u, q = s2 ? -v : v;
        if (zero == 0) out[n++] = {T(0), p, q};
        else if (zero == 1) out[n++] = {p, T(0), q};
        else out[n++] = {p, q, T(0)};
      }
  };
  switch (code) {
    case 1:
      out[n++] = {T(1), T(0), T(0)};
      out[n++] = {T(-1), T(0), T(0)};
      out[n++] = {T(0), T(1), T(0)};
      out[n++] = {T(0), T(-1), T(0)};
      out[n++] = {T(0), T(0), T(1)};
      out[n++] = {T(0), T(0), T(-1)};
      break;
    case 2: {
      const T c = sqrt_fn(T(1) / T(2));
      signs4(c, c, 0);
      signs4(c, c, 1);
      signs4(c, c, 2);
      break;
    }
    case 3: {
      const T c = sqrt_fn(T(1) / T(3));
      signs8(c, c, c);
      break;
    }
    case 4: {
      const T c = sqrt_fn(T(1) - T(2) * a * a);
      signs8(a, a, c);
      signs8(a, c, a);
      signs8(c, a, a);
      break;
    }
    case 5: {
      const T c = sqrt_fn(T(1) - a * a);
      signs4(a, c, 2);
      signs4(c, a, 2);
      signs4(a, c, 1);
      signs4(c, a, 1);
      signs4(a, c, 0);
      signs4(c, a, 0);
      break;
    }
    case 6: {
      const T c = sqrt_fn(T(1) - a * a - b * b);
      signs8(a, b, c);
      signs8(a, c, b);
      signs8(b, a, c);
      signs8(b, c, a);
      signs8(c, a, b);
      signs8(c, b, a);
      break;
    }
    default:
      break;
  }
  return n;
}
