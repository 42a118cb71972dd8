// One-electron primitive kernels: overlap, its bra derivative and the kinetic
// energy of one pair of unnormalised Cartesian Gaussian primitives, over all
// Cartesian components of the two shells (bra component slowest:
// out[x * ncart_j + y]). Component c of a multi-component kernel starts at
// out + c * stride. All tables come from [scratch, scratch_end); "int1e: out
// of work memory" when they do not fit. No state, no allocation.
#pragma once

#include <cstdint>

void int1e_overlap_kernel(int li, int lj, const double* A, const double* B, std::int64_t stride,
                          double* out, double alpha, double beta, double* scratch,
                          double* scratch_end);
// <d a / d r_d | b>, d = x, y, z.
void int1e_overlap_grad_kernel(int li, int lj, const double* A, const double* B,
                               std::int64_t stride, double* out, double alpha, double beta,
                               double* scratch, double* scratch_end);
// <a| -1/2 nabla^2 |b>.
void int1e_kinetic_kernel(int li, int lj, const double* A, const double* B, std::int64_t stride,
                          double* out, double alpha, double beta, double* scratch,
                          double* scratch_end);
