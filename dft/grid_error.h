// The measured grid error of analytic DFT gradients, per functional name.
//
// The analytic gradient leaves out the motion of the integration grid with
// the atoms. How far off that leaves an atom depends on the functional and
// the grid level far more than on the molecule, and a centre of inversion
// cancels the net force that would otherwise show it in a run. So the error
// of every name that -X accepts was measured once, against -j ngr, and kept
// in grid_error_table.cpp (tools/measure_grid_error.py makes it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct molecule;

// Largest error, in Eh/bohr, at which a DFT gradient passes without a note:
// the square root of the default optimisation tolerance, which a converged
// geometry's largest gradient must stay below.
constexpr double dft_gradient_note_threshold = 1e-3;

// combined: a combined functional name; exchange and correlation: a name of
// that kind, measured with a partner of small error; pair: a name that is
// both, measured as the pair of the two, which is what -m with it alone runs.
enum class grid_error_kind { combined, exchange, correlation, pair };

constexpr int grid_error_levels = 5;

// What a figure of the table is the largest over: the screen (the net
// forces of water, HCN and the NH2 radical and, where one of them is above
// 2e-5, every atom of N2), which found the functional well below 1e-3, or
// far above it; every atom of the six molecules (those three, N2, CO2 and
// acetylene); every atom of the six and of some of the five with fluorine,
// boron, chlorine and sulfur (part: the comparison ended at the first that
// put the figure above 1e-3, or some did not run); or every atom of all
// eleven.
enum class grid_error_basis : unsigned char { screen, six, part, all };

struct grid_error_row {
    grid_error_kind kind;
    const char* name;         // as -m spells it
    const char* measured_as;  // the method the figures are of ("mvs,tpss")
    // Largest error of an atom's gradient component, Eh/bohr, per grid
    // level; negative where nothing was measured.
    double figure[grid_error_levels];
    // What each figure is the largest over.
    grid_error_basis basis[grid_error_levels];
};

extern const grid_error_row grid_error_rows[];
extern const int grid_error_row_count;
// How many molecules the figures are the largest over.
extern const int grid_error_molecules;

// The row of a name of the given kind, or null.
const grid_error_row* grid_error_find(grid_error_kind kind, std::string_view name);

// The grid level of each atom's grid (its radial shells and spheres are
// that level's for its element), -1 where it is none of the levels, such as
// shells that an atom line gives.
std::vector<int> atom_grid_level_of(const molecule* mol);
// Bit l set for each grid level l that some atom's grid has; the atoms
// whose grid is no level are left out (0 where every atom's is none).
unsigned atom_grid_levels(const molecule* mol);

// One functional of a DFT method with its row (null when the table has
// none) and its name as a note gives it ("mvs exchange", "b3lyp").
struct grid_error_member {
    const grid_error_row* row;
    std::string name;
    std::string what;
};
// The combined functional, the pair of one name where the table measured
// it, or the exchange and the correlation.
std::vector<grid_error_member> grid_error_members(int method);

// The largest figure of a row over the levels of a mask; negative when the
// row is missing or has no figure at one of them.
double grid_error_figure(const grid_error_row* row, unsigned levels);
// The largest figure of the members, negative when one is not known there.
double grid_error_figure(const std::vector<grid_error_member>& members, unsigned levels);

// What the table says of a DFT method at a molecule's grids. The atoms whose
// grid is a level are judged at their levels; those whose atom lines give
// shells of no level are grids the table did not measure. Where every
// atom's grid is such shells, a member above the threshold at every level
// is above it on any grid, so it is judged there too.
struct grid_error_verdict {
    std::vector<grid_error_member> members;
    unsigned levels = 0;   // atom_grid_levels of the molecule
    // Every atom whose grid is a level is on -G's (no atom line sets one).
    bool follow = false;
    int natm = 0;
    int own = 0;           // atoms whose grid their atom line sets
    int shells = 0;        // of those, atoms whose grid is no level
    // Those atoms by element, as the notes name them ("the O atom", "the O
    // and 2 H atoms"); empty where there are none.
    std::string shell_atoms;
    int bottom = -1;       // the coarsest of the levels, -1 for none
    // The members above the threshold: at the atoms' levels, or at every
    // level (every_level) where no atom's grid is one of the table's; and
    // the largest of their figures there (at every level: the smallest
    // over the levels, what the finest measured grid gives).
    std::vector<const grid_error_member*> above;
    bool every_level = false;
    double figure = -1.0;
};
grid_error_verdict grid_error_judge(int method, const molecule* mol, int32_t grid_level);

// What helps, as the table shows it. For a method that the verdict finds
// above the threshold: the least level, from the coarsest atom's on, that
// brings every member below it with that level on every atom ("-G 4 brings
// it to 8.2e-04 on those molecules"; on the coarser atom lines alone where
// the finer grids of the others keep it below), or "no grid level brings
// it below",
// with what to take in place of the functional for jobs that move the
// atoms. For one below it at the run's grid, whose error on a molecule
// outside the table's may be larger: the finer grids, with the figures the
// table has at them; empty at the finest grid. Where some atoms' grids are
// shells of no level, the advice is for the others, and names those atoms
// as grids the table did not measure, with -j ngr as their check.
std::string grid_error_advice(const grid_error_verdict& v);
// A figure of the table as the notes print it: in the digits that keep it
// above the threshold where it is ("1.03e-03", not "1.0e-03").
std::string grid_error_figure_text(double figure);
// The levels of a mask: "level 2", "levels 1 and 3", "levels 0, 1 and 3".
std::string grid_level_list(unsigned levels);
// What the largest figure of the members at the levels of a mask is over,
// as an advice quotes it ("on all 11 molecules measured", "on a screen of 4
// small molecules (...)").
std::string grid_error_over(const std::vector<grid_error_member>& members, unsigned levels);
