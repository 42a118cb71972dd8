// Test pair potential: V(r) = r^-12 - r^-6 between every pair of atoms
// (bohr, hartree), the same for every element; minimum -1/4 at r = 2^(1/6).
#pragma once

#include "driver/trajectory.h"
#include "io/json.h"

// Closest approach, in bohr, from which optimisation and dynamics on this
// potential start: closer, r^-12 exceeds 4e15 Eh, whose rounding exceeds the
// depth 1/4 of a pair's well, so that the energy no longer sees any other
// term and the optimisers take wild steps or none.
constexpr double ljtest_min_start_distance_bohr = 0.05;

// An energy function: fills the record's energy, the gradient [3N] and the
// Hessian [(3N)^2] that are given. Returns false when nothing is asked.
bool ljtest_energy(int natoms, const double* coords, step_record* record, double* grad,
                   double* hess, void* context, json_writer* json);
