// Sets of primitive internal coordinates and their delocalised internal
// coordinates (DLCs): orthonormal combinations of the primitive values that
// span the non-redundant part of the Wilson B matrix.
//
// Coordinates are 3N doubles in bohr, all x, then all y, then all z. B
// matrices are row-major, one row of 3N doubles per value or per DLC.
#pragma once

#include <cstdint>

inline constexpr int ic_max_atoms = 2000;
inline constexpr int ic_max_values = 12000;

struct ic_set {
    int32_t count = 0;           // primitives
    int32_t nvalues = 0;         // primitive values
    int32_t ndlc = 0;            // delocalised coordinates, 0 until formed
    int32_t natm = 0;
    int32_t atom_lists_len = 0;
    int32_t* types = nullptr;       // [count]
    int32_t* atom_lists = nullptr;  // [atom_lists_len], concatenated
    double* params = nullptr;       // [4 * count]
    double* reference = nullptr;    // [3 * natm]
    double* dlc = nullptr;          // [ndlc * nvalues], row k = DLC k
};

// Primitives from the bond graph (with joining) and the DLCs of the
// geometry. Fatal "ic limit exceeded" outside 1..2000 atoms.
ic_set* build_dlc(int natm, const int32_t* element, const double* coords);
// The same set, or null where build_dlc would end the run with "ic: too
// many degrees of freedom".
ic_set* build_dlc_within_limit(int natm, const int32_t* element, const double* coords);
// A set of one cxyz per atom: the DLCs are the Cartesian coordinates.
ic_set* build_cartesian_dlc(int natm, const double* coords);
void ic_set_free(ic_set* set);

// Appends one primitive; null params mean zeros.
void ic_add(ic_set* set, int type, int n, const int32_t* list, const double* params);
// Appends oopl (a, b, c, d) when the four atoms are coplanar at the reference.
bool ic_add_oopl(ic_set* set, int a, int b, int c, int d);

int dlc_count(const ic_set* set);
int ic_value_count(const ic_set* set);

void ic_values(const ic_set* set, const double* coords, double* out, bool to_dlc);
void ic_bmatrix(const ic_set* set, const double* coords, double* out, bool to_dlc);
// Generalised-inverse transform with T = (B B^T)^+ B: out = T in when
// to_internal, else out = T^T in.
void ic_transform(const ic_set* set, const double* coords, const double* in, double* out,
                  bool to_dlc, bool to_internal);
void ic_gradient_from_cart(const ic_set* set, const double* coords, const double* gradient,
                           double* out, bool to_dlc);
void ic_step_to_cart(const ic_set* set, const double* coords, const double* step, double* out,
                     bool to_dlc);
// Value differences a - b, torsions wrapped into [-pi, pi], rotations by
// whole turns; per primitive value or projected onto the DLCs.
void ic_difference(const ic_set* set, const double* coords_a, const double* coords_b,
                   double* out, bool to_dlc);
// Moves coords by a finite internal step (at most 50 linear steps). False
// when the iteration did not converge in those steps or left non-finite
// coordinates: the coordinate set no longer suits the geometry.
bool ic_step_to_cart_iterative(const ic_set* set, const double* step, double* coords,
                               bool to_dlc);
// New reference geometry; updates the rabc linearity and lina directions.
void ic_set_reference(ic_set* set, const double* coords);
// Lists the primitives with their values at the reference, on stdout.
void ic_print(const ic_set* set);
