// Primitive internal coordinates: values and Wilson B rows of the eight
// kinds, and small 3-vector helpers.
//
// Coordinates are 3N doubles, all x, then all y, then all z; a B row has 3N
// entries in the same layout. Angles are in radians.
#pragma once

enum : int {
    IC_CXYZ = 0,  // Cartesian position of one atom (weighted)
    IC_TXYZ = 1,  // centroid of a fragment
    IC_RABC = 2,  // fragment rotation, scaled by the fragment radius
    IC_DIST = 3,
    IC_ANGL = 4,
    IC_LINA = 5,  // pair of bends of a near-linear angle
    IC_OOPL = 6,
    IC_DIHE = 7,
};
inline constexpr int ic_type_count = 8;

// Names used in the printout, and number of values per primitive.
const char* ic_type_name(int type);
int ic_type_values(int type);

void vec3_cross(const double* a, const double* b, double* out);
double vec3_dot(const double* a, const double* b);
double vec3_norm(const double* a);
double vec3_norm2(const double* a);
void vec3_scale(double* a, double s);
void vec3_normalize(double* a);
// Jacobian of unit(v): I/|v| - v v^T/|v|^3, row-major.
void vec3_unit_jacobian(const double* v, double* out);

// Angle at atom j between atoms i and k: exactly pi or 0 when the cosine
// rounds to or beyond -1 or 1.
double ic_angle(int i, int j, int k, int natm, const double* coords);

// atoms points at the primitive's atom list (for txyz and rabc at the count
// n), params at its four parameters. A type outside 0..7 writes nothing.
void ic_primitive_value(int type, const int* atoms, const double* params, int natm,
                        const double* coords, const double* reference, double* out);
void ic_primitive_bmatrix(int type, const int* atoms, const double* params, int natm,
                          const double* coords, const double* reference, double* out);
