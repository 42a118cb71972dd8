// Helpers shared by the J/K builds and their derivative terms: checked double
// buffers, the function ranges of a shell quartet, the node's shell pairs,
// J and K buffers folded into one partial for the shared accumulator, the
// spin-summed Coulomb density and the first-derivative blocks of one quartet.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basis/basis.h"
#include "integrals/two_electron/eri.h"
#include "io/error.h"

// n doubles from the checked allocation (one spare, so that an empty basis
// still allocates), zeroed on request, freed with the object.
class double_buffer {
public:
    double_buffer(std::int64_t n, bool zero)
        : data_(static_cast<double*>(zero ? checked_calloc(std::size_t(n) + 1, sizeof(double))
                                          : checked_malloc((std::size_t(n) + 1) * sizeof(double))))
    {
    }
    ~double_buffer() { std::free(data_); }
    double_buffer(const double_buffer&) = delete;
    double_buffer& operator=(const double_buffer&) = delete;
    double* get() const { return data_; }

private:
    double* data_;
};

// Function ranges [p0, p1), [q0, q1), [r0, r1), [s0, s1) of the four shells
// of a quartet.
struct quartet_ranges {
    int p0, p1, q0, q1, r0, r1, s0, s1;
};

inline quartet_ranges quartet_function_ranges(const int quartet[4], const int* ao_loc)
{
    return {ao_loc[quartet[0]], ao_loc[quartet[0] + 1], ao_loc[quartet[1]],
            ao_loc[quartet[1] + 1], ao_loc[quartet[2]], ao_loc[quartet[2] + 1],
            ao_loc[quartet[3]], ao_loc[quartet[3] + 1]};
}

// The node's shell-pair indices rank, rank + count, ... below npair, taken
// from the last: the loops over them run their costliest pairs (largest i)
// first, so that the cheap ones even out the threads at the end.
struct node_pairs_descending {
    std::int64_t npair;
    int rank, count;
    std::int64_t size() const { return npair > rank ? (npair - rank + count - 1) / count : 0; }
    std::int64_t operator[](std::int64_t t) const { return rank + (size() - 1 - t) * count; }
};

// The node's shell pairs ij = i nshell + j with i >= j among rank,
// rank + count, ... below nshell^2, largest ij first: the tasks of the
// loops that visit one of (i j) and (j i) only, without the empty turns of
// the pairs i < j.
inline std::vector<std::int64_t> node_lower_pairs_descending(int nshell, int rank, int count)
{
    std::vector<std::int64_t> pairs;
    pairs.reserve(std::size_t(nshell) * (nshell + 1) / 2 / std::size_t(count) + 1);
    const std::int64_t n = nshell;
    for (std::int64_t i = n - 1; i >= 0; --i)
        for (std::int64_t j = i; j >= 0; --j)
            if ((i * n + j) % count == rank)
                pairs.push_back(i * n + j);
    return pairs;
}

// K[o][s] += J[o] for every outer block o (density set or gradient
// component) and spin s; blocks of n2 doubles: a thread's or a group's J
// and K as one partial, which the caller then adds into the shared
// accumulator in a fixed order.
inline void vjk_fold_j(int nouter, int nspin, std::int64_t n2, const double* J, double* K)
{
    for (int o = 0; o < nouter; ++o)
        for (int s = 0; s < nspin; ++s) {
            double* kb = K + (o * nspin + s) * n2;
            const double* jb = J + o * n2;
            for (std::int64_t x = 0; x < n2; ++x)
                kb[x] += jb[x];
        }
}

// Dj += sign sum over the nspin densities of D, or, folded for loops that
// visit one of the pairs (r s) and (s r) only, of D + D^T off the diagonal
// and D on it.
inline void vjk_coulomb_density(int nspin, std::int64_t nao, const double* densities, double sign,
                                bool fold, double* Dj)
{
    for (int s = 0; s < nspin; ++s) {
        const double* D = densities + s * nao * nao;
        for (std::int64_t p = 0; p < nao; ++p)
            for (std::int64_t q = 0; q < nao; ++q)
                Dj[p * nao + q] +=
                    sign * (fold && p != q ? D[p * nao + q] + D[q * nao + p] : D[p * nao + q]);
    }
}

// The x, y and z blocks of (nabla p q|r s) for quartet at the start of the
// work area, the driver's scratch behind room for their primitive form.
// Returns the number of doubles of one block.
inline std::int64_t vjk_nabla1_quartet(const int quartet[4], int natm, int nshell,
                                       const int* shells, const int* ao_loc,
                                       const double* coords, double omega, const double* values,
                                       double* work, double* work_end)
{
    const int* nprim = shells + SHELL_NPRIM * nshell;
    const int* nsph = shells + SHELL_NSPH * nshell;
    std::int64_t np = 1, ns = 1, nf = 1;
    for (int x = 0; x < 4; ++x) {
        np *= nprim[quartet[x]];
        ns *= nsph[quartet[x]];
        nf *= ao_loc[quartet[x] + 1] - ao_loc[quartet[x]];
    }
    eri_quartet(ERI_KIND_NABLA1, quartet, natm, nshell, shells, coords, omega, values, work,
                work + 3 * np * ns, work_end);
    return nf;
}
