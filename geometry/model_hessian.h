// Diagonal model Hessian over the primitive internal coordinates of a set,
// by primitive type, bonding at the given geometry and, for stretches, the
// periodic-table rows of the two atoms.
#pragma once

#include <cstdint>

#include "geometry/dlc.h"

// With to_dlc false, out (nvalues^2) receives the diagonal model; otherwise
// out (ndlc^2) receives D diag(h) D^T with D the set's DLC matrix.
void dlc_model_hessian(const ic_set* set, const int32_t* elements, const double* coords,
                       double* out, bool to_dlc);
