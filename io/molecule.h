// Molecule input (atom lines) and the geometry printout.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr double BOHR_IN_ANGSTROM = 0.529177210903;
constexpr double DALTON_PER_ELECTRON_MASS = 0.0005485799090649074;
constexpr int MAX_RADIAL_SHELLS = 300;
// Largest coordinate magnitude accepted, in bohr: squared distances, and
// mass-weighted sums of them over any number of atoms (inertia tensors),
// stay far below overflow.
constexpr double MAX_COORDINATE_BOHR = 1e100;
// Largest atom mass accepted, in dalton: with coordinates within the bound
// above, a mass times a squared distance stays below 1e265 and the moments
// of inertia and mass-weighted sums of any input stay finite. Masses of
// 1e10 dalton, which hold atoms in place in dynamics, are far inside it.
constexpr double MAX_MASS_DALTON = 1e60;

// One atom line while reading.
struct atom_line {
    int32_t element;                      // element value
    double x, y, z;                       // input units while reading, bohr afterwards
    int32_t basis;                        // basis value, -1 when the line names none
    int32_t nrad;                         // radial shells, 0 when the line gives none
    int32_t angular[MAX_RADIAL_SHELLS];   // lebedevgrid value of each shell
    bool own_grid;                        // the grid is the line's (defgridN or shells), not -G's
    double mass;                          // dalton while reading, electron masses afterwards
    double velocity[3];                   // atomic units, never converted
};

// The molecule without its coordinates.
struct molecule {
    int32_t natm;
    int32_t* element;   // [natm] element values
    int32_t* basis;     // [natm] basis values, null for methods without a basis
    int32_t* nrad;      // [natm] radial shell counts
    int32_t* angular;   // [sum of nrad] lebedevgrid values, atom after atom
    double* mass;       // [natm] electron masses
    // [natm] 1 where the atom's grid is one that its line, or a line of its
    // element, sets (defgridN or shells), which -G does not change; null
    // where every atom's grid is -G's.
    uint8_t* own_grid;
};

// Removes a UTF-8 byte-order mark at the start of line (editors write one
// at the start of a file).
void skip_byte_order_mark(char* line);
void read_atom_line(const char* line, int32_t grid_level, atom_line* out);
// Reads the atoms from first_line (when given) and the rest of standard
// input. Coordinates and velocities come back as 3N doubles each, all x,
// then all y, then all z (bohr, atomic units).
molecule* read_molecule(const char* first_line, int32_t units, int32_t default_basis,
                        int32_t grid_level, double** coords, double** velocities);
void print_molecule(const molecule* mol, int32_t units, const double* coords);
// Width of a column of "%.*lf" numbers (values times scale): min_width, or
// wider so that the widest number keeps one space before it. Non-finite
// values print as nan or inf and never widen the column.
int fixed_column_width(const double* values, size_t count, double scale, int precision,
                       int min_width);
void free_molecule(molecule* mol);
