// Schwarz screening matrices: nshell x nshell, row-major, entry [i][j] the
// square root of the largest |(ab|ab)| (a of shell i, b of shell j) over the
// components read, from the integral library on the quartet {i, j, i, j}.
#pragma once

#include <cstdint>

// Q from (ab|cd): symmetric, computed for j <= i.
void schwarz_q(int natm, int nshell, const int* element, const double* coords, const int* shells,
               const int* ao_loc, const double* values, double* Q);
// From (nabla a b|nabla c d), components xx, yy, zz; every (i, j).
void schwarz_q_ip1ip2(int natm, int nshell, const int* element, const double* coords,
                      const int* shells, const int* ao_loc, const double* values, double* Q);
// From (nabla nabla a b|nabla nabla c d), the nine components (p, p).
void schwarz_q_ipip1ipip2(int natm, int nshell, const int* element, const double* coords,
                          const int* shells, const int* ao_loc, const double* values, double* Q);
// From (nabla a nabla b|nabla c nabla d), the nine components (p, p).
void schwarz_q_ipvip1ipvip2(int natm, int nshell, const int* element, const double* coords,
                            const int* shells, const int* ao_loc, const double* values, double* Q);

// schwarz_q with the arguments in this order.
void schwarz_matrix(int natm, const int* element, const double* coords, int nshell,
                    const int* shells, const int* ao_loc, const double* values, double* Q);
// Q, then Q' (schwarz_q_ip1ip2) in the nshell^2 doubles behind it.
void schwarz_matrix_grad(int natm, const int* element, const double* coords, int nshell,
                         const int* shells, const int* ao_loc, const double* values, double* Q);

// Bytes of the integral block that one thread of the Schwarz loops holds for
// a job of derivative order 0 (schwarz_q), 1 (also schwarz_q_ip1ip2) or 2
// (also schwarz_q_ipvip1ipvip2), beside the integral library's scratch
// (cint_thread_scratch_bytes).
std::uint64_t schwarz_thread_bytes(int order, int nshell, const int* ao_loc);
