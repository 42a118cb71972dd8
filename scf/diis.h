// Direct inversion in the iterative subspace: keeps the last m (Fock, error)
// vector pairs in a ring together with the matrix of error inner products
// and replaces a Fock vector by the combination of the stored ones whose
// coefficients sum to 1 and minimise the combined error.
#pragma once

#include <cstdint>

struct diis_state {
    double* vectors;     // m x len stored Fock vectors (null when m = 0)
    double* errors;      // m x len stored error vectors (null when m = 0)
    double* B;           // (m + 1) x (m + 1) bordered matrix, row-major
    std::int32_t m;      // ring size
    std::int32_t count;  // vectors stored so far (never reset)
    std::int64_t len;    // vector length
};

// m < 0 ends the run with "diis: expect non-negative space size"; m = 0
// gives a space on which extrapolation does nothing.
diis_state* diis_new(std::int64_t len, int m);
// Stores fock and error in the next slot, then overwrites fock with the
// extrapolation. A zero error vector leaves fock as it is and stores
// nothing. When the system over all stored vectors is singular or its
// solution is not finite, the oldest vectors are left out until it can be
// solved, down to the newest alone (fock then stays as given).
void diis_extrapolate(diis_state* d, const double* error, double* fock);
// Null does nothing.
void diis_free(diis_state* d);
