// Coulomb (J) and exchange (K) matrices from electron-repulsion integrals.
//
// The vjk object is created once per method set-up, started once per
// geometry, asked for any number of builds while started, stopped and freed.
// At creation it picks one of two modes from the memory limit:
//   "in-core": every unique integral of this node's rows is computed once at
//              start and kept in a packed tensor (a second tensor holds the
//              erf-attenuated integrals with range separation); a build only
//              contracts the stored rows with the densities;
//   "direct":  nothing is stored; every build recomputes the screened shell
//              quartets and contracts them at once.
//
// Densities and results are nset x nspin blocks of nao x nao row-major
// matrices, set-major (block set * nspin + spin); nspin 1 is the total
// density, 2 the alpha and beta densities. A build adds, for every block,
//     J(s) - 0.5 nspin (exx_sr K(s, spin) + (exx_lr - exx_sr) Komega(s, spin))
// on the lower triangle and the same values mirrored on the upper one, with
//     J(s)[p][q]      = sum_rt (pq|rt) Dt(s)[r][t],  Dt(s) = sum over spins,
//     K(s, spin)[p][q] = sum_rt (pr|qt) D(s, spin)[r][t],
// and Komega the same as K with erf(omega r12)/r12.
#pragma once

#include <cstdint>

#include "basis/basis.h"
#include "dft/functional.h"

struct vjk {
    int natm;
    const double* coords;    // caller's x[natm], y[natm], z[natm]; null while stopped
    const basis_set* basis;  // not owned
    double omega;
    double exx_lr;
    double exx_sr;
    double* Q;                // nshell x nshell Schwarz bounds, refilled at every start
    double* tensor;           // in-core: integrals with the full Coulomb operator
    double* tensor_lr;        // in-core with range separation: erf-attenuated integrals
    std::int64_t* pair_map;   // in-core: nao x nao row offsets into the tensors
    std::int64_t tensor_length;
};

// Creates the object and chooses its mode from the per-node memory limit in
// MB; in-core mode allocates the pair map and the tensors. Out of memory ends
// the run. Where the pair map or a tensor cannot be had, or any allocation
// fails under memory limits of which the tensors hold a tenth or more while
// the object holds them, the message names them, their size, the -M that
// allowed them, and the -M values that take direct integrals: -M 0, and the
// range below the in-core mode's need that vjk_check_memory last found for
// this -M and basis size, when it did; on that job's team of more than one
// thread it offers fewer threads (-P) as well.
vjk* vjk_new(int memory_mb, int natm, const basis_set* basis, const xc_exchange_params& xp);

// The memory limit that vjk_new is to choose its mode with, so that the
// integrals of a job fit in limit_mb MiB per node: memory_mb when what
// vjk_new(memory_mb, ...) stores (its in-core tensors and pair map) fits
// beside what threads threads hold in the in-core mode, else 0, direct,
// where the direct mode's threads fit. What a thread holds is the most of
// its work area that the job's quartets touch with ncomp components
// (vjk_work_bytes) and the job's buffers beside it in each mode
// (in_core_bytes, direct_bytes), in whole MB per thread, rounded up. When
// neither mode fits, the run ends with the memory needed, the least limit
// that runs, and how it is made up; it names -P on more than one thread,
// which lowers it, and, where memory_mb is positive and in-core integrals
// take more than the direct mode, how much more. Called before any
// integral is computed.
int vjk_check_memory(int memory_mb, int limit_mb, int threads, int ncomp, int natm,
                     const basis_set* basis, const xc_exchange_params& xp,
                     std::uint64_t in_core_bytes, std::uint64_t direct_bytes);
// Bytes that one thread of a build of nset density sets holds beside its
// work area on a team of threads threads, in-core (the contractions of the
// stored rows) or direct: the figure of each mode, for the memory count
// that decides between them.
std::uint64_t vjk_build_thread_bytes(bool in_core, int nset, int nspin, int nshell,
                                     const int* ao_loc, const xc_exchange_params& xp,
                                     int threads);
// "in-core" when the object holds an integral tensor, else "direct".
const char* vjk_mode_name(const vjk* v);
// Fills the Schwarz bounds for these coordinates (kept by pointer until
// vjk_stop) and, in in-core mode, the tensors. "vjk already started" when
// started.
void vjk_start(vjk* v, const int* element, const double* coords);
// Adds the two-electron matrices of the densities to result; "vjk not
// started" when stopped.
void vjk_build(vjk* v, int nset, int nspin, int nao, const double* densities, double* result);
// "vjk not started" when stopped; the buffers stay for the next start.
void vjk_stop(vjk* v);
// Null does nothing.
void vjk_free(vjk* v);

// In-core tensor. Function pair p >= q has index pq = p(p + 1)/2 + q; the
// tensor holds one row per function pair of this node's shell pairs, row pq
// holding (pq|rs) for every rs <= pq at position rs. map[p][q] is the offset
// of row pq, -1 for q > p and for the rows of other nodes. Returns the
// tensor length.
std::int64_t vjk_pair_map(int nshell, const int* ao_loc, std::int64_t* map);
// Overwrites every stored position of this node's rows with the integrals
// of operator omega (0: full Coulomb); screened quartets store zeros.
void vjk_fill_incore(int natm, int nshell, const int* shells, const int* ao_loc,
                     const double* coords, const double* values, double omega, const double* Q,
                     double* tensor, const std::int64_t* map);
// Adds wJ J(s) + wK K(s, spin) from the stored rows to result (K only for
// nspin 1 or 2; a weight of magnitude 1e-12 or less is left out).
void vjk_incore_contract(int nset, int nspin, int nao, const double* tensor,
                         const std::int64_t* map, const double* densities, double wJ, double wK,
                         double* result);
// The same, skipping the blocks of every shell quartet {i, j, k, l} that
// eri_screen skips with these Schwarz bounds Q and the shell-pair maxima of
// the densities: screened-out quartets (stored as zeros) and quartets whose
// density (the change of an incremental build) cannot contribute above the
// integral threshold. One set is screened with its own maxima; several sets
// are contracted together, eight K lanes (sets times spins) per pass over
// the stored rows, and screened with the largest maxima of all sets. Q null:
// every block is contracted.
void vjk_incore_contract_screened(int nset, int nspin, int nao, const double* tensor,
                                  const std::int64_t* map, const double* densities, double wJ,
                                  double wK, double* result, int nshell, const int* ao_loc,
                                  const double* Q);

// Bytes that one thread of vjk_incore_contract_screened with these weights
// holds on a team of threads threads (its Q given: block screening).
std::uint64_t vjk_incore_thread_bytes(int nset, int nspin, int nshell, const int* ao_loc,
                                      double wJ, double wK, int threads);

// Direct build: adds J - 0.5 nspin (exx_sr K + (exx_lr - exx_sr) Komega) of
// the densities to result, recomputing every quartet that survives screening
// (with the largest density maxima of all sets) once for all sets.
void vjk_direct_jk(int natm, int nshell, int nset, int nspin, const int* shells,
                   const int* ao_loc, const double* coords, const double* values,
                   const double* densities, const xc_exchange_params& xp, const double* Q,
                   double* result);
// Bytes that one thread of vjk_direct_jk holds beside its work area on a
// team of threads threads.
std::uint64_t vjk_direct_thread_bytes(int nset, int nspin, int nao, const xc_exchange_params& xp,
                                      int threads);
// Coulomb part of one quartet block (shells i >= j, k >= l, (k, l) not
// after (i, j)) into the lower triangle of J, with Dj the pair-folded
// density (off-diagonal D[p][q] + D[q][p]).
void vjk_contract_j(int nao, const int quartet[4], const int* ao_loc, const double* block,
                    const double* Dj, double* J);
// Exchange part of one quartet block with exchange density D into K; only
// the lower triangle of K is meaningful after the caller mirrors it.
void vjk_contract_k(int nao, const int quartet[4], const int* ao_loc, const double* block,
                    const double* D, double* K);
