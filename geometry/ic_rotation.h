// Rotation of a fragment against a reference geometry by a quaternion fit:
// the rotation vector, its Cartesian derivatives, the rule that marks a
// fragment as linear, and the difference of two rotation vectors.
//
// Coordinates are 3N doubles (all x, then all y, then all z); a fragment is
// a list of n atom indices. shift (4 doubles) is added to the diagonal of
// the fit matrix: (rabc shift, 0, 0, 0) or zeros.
#pragma once

// F (16 doubles, row-major), the unit quaternion q (qw >= 0) that best
// carries the centred current coordinates onto the centred reference, and
// the eigenvalues of F in descending order.
void ic_rotation_fit(int n, const int* list, int natm, const double* coords,
                     const double* reference, const double* shift, double* F, double* q,
                     double* eig);

// Rotation vector V (3 doubles, radians) of the fit.
void ic_rotation_vector(int n, const int* list, int natm, const double* coords,
                        const double* reference, const double* shift, double* out);

// dV/d(coordinates): 3 rows of 3N doubles, row-major; zero outside the list.
void ic_rotation_vector_deriv(int n, const int* list, int natm, const double* coords,
                              const double* reference, const double* shift, double* out);

// Decides or updates the linearity state of a fragment: state[0] is -1, 0
// (undecided) or +1 (linear), state[1] the fit shift (0.1 lambda1 of the
// self-fit when made linear, else 0).
void ic_rotation_linearity(int n, const int* list, int natm, const double* coords,
                           double* state);

// a - b with the longer vector moved by whole turns of 2 pi along itself so
// that the difference is short.
void ic_rotation_difference(const double* a, const double* b, double* out);
