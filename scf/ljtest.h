// Test pair potential: V(r) = r^-12 - r^-6 between every pair of atoms
// (bohr, hartree), the same for every element; minimum -1/4 at r = 2^(1/6).
#pragma once

#include "driver/trajectory.h"
#include "io/json.h"

// An energy function: fills the record's energy, the gradient [3N] and the
// Hessian [(3N)^2] that are given. Returns false when nothing is asked.
bool ljtest_energy(int natoms, const double* coords, step_record* record, double* grad,
                   double* hess, void* context, json_writer* json);
