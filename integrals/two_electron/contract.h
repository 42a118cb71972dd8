// Contraction of primitive integral blocks and the per-thread work area of
// the electron-repulsion loops.
#pragma once

#include <cstdint>

// Contracts ncomp component blocks of NP primitive blocks of NS values (prim)
// into ncomp blocks of NK contracted blocks (out), with the coefficient of
// contraction quartet k and primitive quartet p the product of the four
// shells' coefficients times scale. Needs 32 MiB of [work, work_end) free
// ("internal error: out of work memory"). Contracts one shell at a time when
// two intermediate blocks fit beside that; otherwise a scaled sum when every
// shell has one contraction, one matrix product per component when the
// coefficient matrix fits beside the 32 MiB, and 32 x 32 chunks when not.
// The columns are those of the shell table.
void eri_contract(int ncomp, const int shls[4], const int* nprim, const int* nctr,
                  const int* nsph, const int* offset, double scale, const double* values,
                  const double* prim, double* out, double* work, double* work_end);

// One component in 32 x 32 chunks of the coefficient matrix; work holds the
// matrix product's 32 MiB.
void eri_contract_chunked(const int shls[4], const int* nprim, const int* nctr,
                          const int* nsph, const int* offset, const double* values,
                          double scale, const double* prim, double* out, double* work);

// Doubles of work area per thread for the electron-repulsion loops with
// ncomp components: the drivers' output block in front, then everything the
// quartet driver and the contraction take, for the largest shell four times.
std::int64_t vjk_work_size(int ncomp, int nshell, const int* shells);

// How far into a work area of room doubles eri_contract writes for the
// quartet shls (the strategy it chooses for that room, nsph the column of
// the blocks' sizes): the rest of the area it leaves untouched.
std::int64_t eri_contract_work_reach(const int shls[4], const int* nprim, const int* nctr,
                                     const int* nsph, std::int64_t room);

// Bytes of work area that the electron-repulsion loops of a job touch at
// most on one node, each of threads threads writing the same most into its
// own area: for every builder up to ncomp components (1 for energies, 3 for
// gradients, 9 for Hessians), the most of its area that the quartets of the
// basis write. The areas reserve vjk_work_size doubles of address space
// each, but the pages that no quartet writes never take memory.
std::uint64_t vjk_work_bytes(int ncomp, int nshell, const int* shells, int threads);
