// Covalent bond graph, connected fragments and the uniform cell grid that
// supplies the candidate pairs.
//
// Coordinates are 3N doubles in bohr, all x, then all y, then all z.
// Elements are values of the element enumeration (atomic number + 3563895).
#pragma once

#include <cstdint>
#include <cstdio>

// Single-bond covalent radii in angstrom, indexed by atomic number minus one;
// 0.0 for Z = 97 to 118.
extern const double covalent_radii[118];

// Candidate cut-off of the bond graph's cell grid: 6.24 angstrom in bohr,
// 1.2 times twice the largest radius, so no bonded pair is farther apart.
inline constexpr double bond_cutoff_bohr = 11.791891017664806;

inline constexpr int cell_grid_dim = 64;
inline constexpr int cell_grid_cells = cell_grid_dim * cell_grid_dim * cell_grid_dim;

struct cell_grid {
    int32_t npoints = 0;
    int32_t* cell_start = nullptr;     // [cell_grid_cells + 1] prefix sums
    int32_t* sorted_points = nullptr;  // [npoints] grouped by cell, ascending within
    int32_t* cell_of_point = nullptr;  // [npoints] ix*4096 + iy*64 + iz
};

cell_grid* cell_grid_new(int n, const double* coords, double cutoff);
// Points of the 27 cells around the point's cell (itself included), in
// ascending cell number and ascending index within a cell. The buffer must
// hold n entries.
int cell_grid_neighbours(const cell_grid* grid, int point, int32_t* buffer);
void cell_grid_free(cell_grid* grid);

struct bond_graph {
    int32_t natoms = 0;
    int32_t ncomp = 0;
    int32_t* neighbour_start = nullptr;    // [natoms + 1]
    int32_t* neighbours = nullptr;         // every bond stored in both lists
    int32_t* component_start = nullptr;    // [ncomp + 1]
    int32_t* members = nullptr;            // [natoms] ascending within a component
    int32_t* component_of_atom = nullptr;  // [natoms]
};

// True when max(1.0, 1.2 (r_a + r_b)) angstrom exceeds the distance (bohr).
bool bond_graph_bonded(int element_a, int element_b, double distance);

// With join set, every atom that has no bond at its turn is bonded to its
// nearest atom, so no atom stays isolated (for N >= 2).
bond_graph* bond_graph_new(int n, const int32_t* elements, const double* coords, bool join);
void bond_graph_free(bond_graph* graph);

int bond_graph_natoms(const bond_graph* graph);
int bond_graph_ncomp(const bond_graph* graph);
int bond_graph_degree(const bond_graph* graph, int atom);
int bond_graph_comp_of_atom(const bond_graph* graph, int atom);
// Copies the atom's neighbours in stored order; the buffer holds N entries.
int bond_graph_neighbours(const bond_graph* graph, int atom, int32_t* buffer);
// Copies the component's members (ascending); the buffer holds N entries.
int bond_graph_component(const bond_graph* graph, int component, int32_t* buffer);

// Ends the run with "atoms %d and %d are at the same position" when two
// atoms share their coordinates, naming the pair with the lowest first and
// then second number. Sorting makes it O(N log N) for any atom count.
void refuse_coincident_atoms(int n, const double* coords);

// The two nearest atoms (first < second, 0-based) and their distance in
// bohr, formed without underflow or overflow; for N < 2 both are -1 and the
// distance is infinite. A sweep along x, quick for real geometries; meant
// for naming the atoms behind a failure.
double closest_atom_pair(int n, const double* coords, int* first, int* second);

// Ends the run with "atoms %d and %d are too close (%.3g bohr): <reason>",
// naming the nearest pair (closest_atom_pair); with fewer than two atoms
// the reason alone.
[[noreturn]] void refuse_nearest_pair(int n, const double* coords, const char* reason);

// Refuses, as refuse_nearest_pair, a geometry with a pair of atoms closer
// than limit bohr. A sweep along the axis of largest extent with a window
// of limit: quick for any real geometry, planar ones included.
void refuse_atoms_closer_than(int n, const double* coords, double limit, const char* reason);

// Prints 0-based indices 1-based: runs of three or more consecutive values
// as " a-b", every other value as " a". No newline.
void print_index_ranges(FILE* out, const int32_t* values, int count);
