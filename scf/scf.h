// The self-consistent-field iterations behind every Hartree-Fock and DFT
// energy, with the density builder and the orbital-gradient norm they use.
//
// Matrices are nao x nao row-major blocks in ao_loc order; nspin 1 holds
// one block (total density, restricted orbitals), nspin 2 an alpha and a
// beta block. Coefficients are C[spin][ao][orbital].
#pragma once

#include "dft/functional.h"

struct vjk;

// Orbital gradient that the SCF behind a Hessian reaches whatever -t asks:
// the analytic Hessian, and the gradients that the numerical Hessian
// differentiates, are off by about what the orbitals miss, which this
// norm bounds divided by the smallest orbital-Hessian eigenvalue.
constexpr double SCF_HESSIAN_GORB = 1e-10;

// Below SCF_GORB_FLOOR_FACTOR times the bound, an orbital gradient that has
// set no new minimum for SCF_GORB_FLOOR_CYCLES cycles has reached the floor
// of the Fock build: more cycles only move it about.
constexpr int SCF_GORB_FLOOR_CYCLES = 5;
constexpr double SCF_GORB_FLOOR_FACTOR = 10.0;

// Whether the orbital gradients gorb[0..n) of the cycles since the -t test
// was met, oldest first, show that floor: the last of them and the least of
// them before the last SCF_GORB_FLOOR_CYCLES are below
// SCF_GORB_FLOOR_FACTOR * bound, and none of the last SCF_GORB_FLOOR_CYCLES
// is below that least. Slow but steady convergence sets a new minimum every
// few cycles and never counts; nor does a gradient that has risen again.
bool scf_gorb_floor_reached(const double* gorb, int n, double bound);

// Whether the orbital gradients gorb[0..n) since the -t test was met have
// stalled, whatever their size: from 2 * SCF_GORB_FLOOR_CYCLES on, the least
// of the second half is not below half the least of the first half, and the
// last SCF_GORB_FLOOR_CYCLES set no new minimum. They no longer fall, and
// more cycles of the same would not bring them down.
bool scf_gorb_stalled(const double* gorb, int n);

// For orbital gradients gorb[0..n) since the -t test was met that still
// fall, but too slowly for more cycles of the same to help (from
// 2 * SCF_GORB_FLOOR_CYCLES on, the least of the second half is not below
// half the least of the first half, while the last SCF_GORB_FLOOR_CYCLES
// set a new minimum): the fraction by which they fall per cycle, from the
// least of each half over the cycles between the halves. 0 otherwise.
double scf_gorb_slow_fall(const double* gorb, int n);

// The line of an SCF whose cycles after the -t test (cycles of them, with
// the gradients tail_gorb[0..n)) ran out before the orbital gradient gorb
// reached bound: what held it up, with "raise -i" only while more cycles
// would help and -i (max_iter) takes more; for a gradient that falls too
// slowly, how much per cycle and what helps (more cycles where -i allows
// enough at that rate, else a larger DIIS subspace while -D, diis_size,
// takes one); and whether the basis set is nearly dependent (s_min, the
// smallest overlap eigenvalue).
void scf_report_tail(double gorb, double bound, double energy_change, int cycles,
                     const double* tail_gorb, int n, int max_iter, int diis_size, double s_min);

// One SCF from a fresh guess. It has converged when the energy change is
// below 10^-tol (or within a few units in the last place of the energy)
// and the orbital gradient below both the square root of that and
// gorb_max (infinite when the caller needs nothing more). With a finite
// gorb_max, the cycles after the -t test alone is met have a budget of
// max_iter cycles of their own; the first of them rebuilds the two-electron
// matrix from the full density, the others add the matrix of the density
// change screened as a build of the full density is (the change scaled up
// to the density's size), and the floor test above also ends them
// (converged). When they run out, a line says what held the gradient up: a
// floor of its own (scf_gorb_stalled), a fall too slow for the cycles
// (scf_gorb_slow_fall), the energy test where the gradient is below
// gorb_max, or the cycle budget, with "raise -i" while -i allows more; and
// whether the basis set is nearly dependent
// (SCF_NEARLY_DEPENDENT_EIGENVALUE). The J/K builder must be started and,
// when ngrid > 0, the grid points built for these coordinates. eps (nspin x nao) and C (nspin x nao x nao) receive the
// last orbitals; nscfit the cycles run, etot the last total energy.
// combinations, when not null, fixes how many combinations of basis
// functions the orbitals are built in when it holds 1 to nao (see
// scf_orthogonal_basis; 0 leaves it to the overlap threshold), and receives
// the number kept. Returns whether the SCF converged.
bool scf_iterate(int method, int guess, int verbosity, int diis_size, int max_iter, int tol,
                 double gorb_max, int natm, int nspin, int ngrid, vjk* jk, const int* element,
                 const int* basis, const int* shells, const int* ao_loc,
                 const int* atom_shell_loc, const int* nab, const double* coords,
                 const double* grid_points, const double* values,
                 const xc_exchange_params& exchange, double* eps, double* C, int* nscfit,
                 double* etot, int* combinations = nullptr);

// D_s = (2 / nspin) C_s,occ C_s,occ^T from the first nocc[s] orbitals of
// each spin.
void scf_density(int nspin, int nao, const double* C, const int* nocc, double* D);

// (2 / nspin) sqrt(sum_s |C_occ,s^T F_s C_vir,s|^2), Frobenius norm.
double scf_gorb_norm(int nspin, int nao, const int* nocc, const double* C, const double* F);

// Overlap eigenvalue below which a combination of basis functions is left
// out of the orbitals: in its orthonormal form the rounding of the
// integrals grows by the inverse square of that eigenvalue. Two O atoms
// 0.04 angstrom apart in 6-31G (a combination of tight functions at 5e-11)
// have an electron repulsion of -4e4 to -9e4 Eh in it, into which the SCF
// collapses; benzene in aug-pc-2 (diffuse functions at 1.2e-9) one of
// 854 Eh. Above the threshold the energies hold to about 1e-9 Eh.
constexpr double SCF_OVERLAP_MIN_EIGENVALUE = 1e-7;

// Below this smallest overlap eigenvalue the rounding of the Fock matrix,
// grown by about its inverse in the orbital gradient, can hold the gradient
// above the 1e-10 of a Hessian's SCF: an SCF that does not get there says
// that the basis set is nearly dependent.
constexpr double SCF_NEARLY_DEPENDENT_EIGENVALUE = 1e-6;

// Canonical orthogonalisation: the combinations of basis functions whose
// overlap eigenvalue is at least SCF_OVERLAP_MIN_EIGENVALUE, as the columns
// s^-1/2 u of X (column-major nao x nmo, nao * nao doubles of room).
// Returns nmo; smallest, when not null, receives the smallest eigenvalue.
// A keep of 1 to nao fixes nmo instead: the keep combinations of the
// largest eigenvalues, whichever side of the threshold the last of them
// lies. by_cut, when not null, receives the count the threshold keeps.
int scf_orthogonal_basis(int nao, const double* S, double* X, double* smallest, int keep = 0,
                         int* by_cut = nullptr);

// Solves F_s C_s = S C_s eps_s for every spin; F and S are left unchanged.
// With X from scf_orthogonal_basis, the equations are solved in its nmo
// combinations only: orbitals nmo to nao - 1 are zero, with energy 0.
void scf_eigen(int nspin, int nao, const double* F, const double* S, double* eps, double* C,
               int nmo = 0, const double* X = nullptr);
