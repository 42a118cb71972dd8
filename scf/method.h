// The Hartree-Fock/DFT method: set-up, energy function and release, as the
// engine's method table hands them to every job.
#pragma once

#include <cstdint>
#include <string>

#include "dft/functional.h"

struct molecule;
struct options;
struct basis_set;
struct grid_spec;
struct vjk;
struct step_record;
struct json_writer;

struct scf_context {
    const molecule* mol;        // borrowed
    const options* opt;         // borrowed
    std::int32_t n_alpha;       // with n_beta, the two-element nab array
    std::int32_t n_beta;
    xc_exchange_params exchange;
    basis_set* basis;           // owned
    grid_spec* grid;            // owned; 0 points unless the method is DFT
    vjk* jk;                    // owned
    // ngr and nhs: the input geometry (owned copy, else null) and the
    // number of combinations of basis functions that the overlap there
    // keeps (0 until the first SCF), which every displaced SCF keeps.
    double* reference_coords;
    std::int32_t reference_combinations;
    // Whether the run has given its note on the grid error of a DFT
    // gradient, and whether its functional has been looked up in the
    // measured table (once per run: the result does not change); the
    // figure the table's note gave (0 for none), and whether a net force
    // above it has been told.
    bool grid_noted;
    bool grid_table_checked;
    double grid_noted_figure;
    bool grid_net_told;
};

// Counts the electrons, loads the basis, prepares grid and J/K builder and
// prints the run summary. Ends the run with "inconsistent charge/spin",
// "number a/b electrons not equal for RHF: add -u" or "basis set too small".
// coords, the input geometry, is copied for ngr and nhs (may be null for
// other jobs).
scf_context* scf_init(const molecule* mol, const options* opt, const double* coords);
// One SCF (and the derivatives asked for) at coords (3N, all x, all y,
// all z, bohr). Writes the record's etot and the combinations of basis
// functions kept (its combinations and nao), holding the SCF to the
// record's keep_combinations when that is set; adds "ndm", "nelec", "nao",
// "ngrid" and "nscfit" to the JSON record. A non-finite energy ends the run
// with "NaN energy". Returns whether the SCF converged.
bool scf_energy(int natoms, const double* coords, step_record* record, double* grad,
                double* hess, scf_context* ctx, json_writer* json);
// Null does nothing.
void scf_free(scf_context* ctx);

// Largest coordinate magnitude, in bohr, that the integrals take without
// losing digits that matter: they form Gaussian product centres from
// absolute coordinates, whose rounding grows with the distance from the
// origin. Moved away from the origin, two Rn atoms in dzp change their
// energy by 1e-10 Eh at 1e4 bohr, 5e-10 at 3e4 and 2e-9 at 1e5; lighter
// atoms later (water 5e-10 at 1e6 bohr).
constexpr double scf_max_coordinate_bohr = 1e4;
// Ends the run when an input coordinate is beyond scf_max_coordinate_bohr:
// the input, not the geometries a job derives from it, decides.
void scf_refuse_far_input(int natm, const double* coords);

// The three operations with the engine's untyped context.
void* scf_method_init(const molecule* mol, const options* opt, const double* coords);
bool scf_method_energy(int natoms, const double* coords, step_record* record, double* grad,
                       double* hess, void* context, json_writer* json);
void scf_method_free(void* context);

