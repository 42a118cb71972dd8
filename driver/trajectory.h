// Trajectory of steps: step records, their text printout and JSON records.
#pragma once

#include <cstdint>
#include <cstdio>

#include "io/json.h"

struct step_record {
    double etot;       // hartree; NaN until an energy function sets it
    int32_t step;      // index in the trajectory
    bool converged;    // set by the job
    double* pos;       // [3N] bohr, or null
    double* vel;       // [3N] atomic units, or null
    double* grad;      // [3N] hartree/bohr, or null
    double* hess;      // [(3N)^2] row-major, or null
    // Combinations of basis functions that the orbitals were built in, of
    // nao; both 0 for a method without a basis (the SCF sets them).
    int32_t combinations;
    int32_t nao;
    // When above 0, the number of combinations the SCF is held to instead
    // of those its overlap threshold keeps (read by the SCF, never set).
    int32_t keep_combinations;
};

struct trajectory {
    const char* version;
    json_writer* writer;     // current step's JSON record, null once written
    memstream* buffer;       // its text, null once written
    int32_t natm;
    int32_t index;           // current step
    int32_t capacity;        // highest step index held (max_steps)
    bool keep_history;
    const int32_t* atoms;    // element values, borrowed from the molecule
    step_record** steps;     // [capacity + 1]
};

trajectory* trajectory_new(int capacity, bool keep_history);
step_record* trajectory_current(trajectory* t);
void trajectory_next_step(trajectory* t);
// Completes the current step's JSON record and writes it to out as one line
// (once; later calls write nothing). A record that cannot be built in full
// for want of memory ends the run with the limits named ("JSON record:
// unable to allocate memory under the memory limits ...") and nothing of it
// written.
void trajectory_write_json(trajectory* t, FILE* out);
void trajectory_print_step(trajectory* t, int32_t verbosity, bool final, FILE* out);
void trajectory_free(trajectory* t);
