// The engine's main routine and the method interface through which every
// job reaches the chemistry.
#pragma once

#include "driver/trajectory.h"
#include "io/json.h"
#include "io/molecule.h"
#include "settings/options.h"

// Fills the record's energy (when a record is given), the gradient [3N] and
// the Hessian [(3N)^2] (when given) for coordinates [3N] (all x, all y,
// all z, bohr); may add keys to the step's JSON record. Returns whether the
// calculation converged.
using energy_fn = bool (*)(int natoms, const double* coords, step_record* record, double* grad,
                           double* hess, void* context, json_writer* json);
// coords: the input geometry (3N, bohr), which ngr and nhs displace.
using method_init_fn = void* (*)(const molecule* mol, const options* opt, const double* coords);
using method_free_fn = void (*)(void* context);

struct method_ops {
    method_init_fn init;
    energy_fn energy;
    method_free_fn free;
};

// The operations of a method value.
method_ops method_operations(int32_t method);

void* null_method_init(const molecule* mol, const options* opt, const double* coords);
void null_method_free(void* context);
// The energy function of the method none: ends the run.
[[noreturn]] bool energy_unavailable(int natoms, const double* coords, step_record* record,
                                     double* grad, double* hess, void* context, json_writer* json);

// Memory limit in MB from the physical memory: pages x page size x 0.85 / 2^20.
int memory_limit_mb(long pages, long page_size);

// Runs one calculation; returns the process status: 0, or 1 when the job's
// final step did not converge. Errors end the process inside with status 1.
int engine_main(int argc, char** argv);
