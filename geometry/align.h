// Alignment to the principal axes of inertia.
#pragma once

// Writes the input geometry (3N doubles, all x, then all y, then all z) in
// its principal-axes frame into the separate output array: centre of mass at
// the origin, x along the smallest and z along the largest moment, turned so
// that atom 0 has x <= 0 and y <= 0. Fatal for N < 1.
void align_principal_axes(int n, const double* masses, const double* in, double* out);
