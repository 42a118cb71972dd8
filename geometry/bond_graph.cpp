/*
 * Finds bonds from interatomic distances and element radii, and groups the bonded atoms into
 * connected components. bond_graph_new drives this: a cell grid supplies candidate pairs, one scan
 * counts the bonds, a second stores them in packed neighbour lists, and a search over those lists
 * yields the components that the accessors then read. A second group of functions works on bare
 * coordinates and ends the run when atoms coincide or come too close. Coordinates are in bohr
 * throughout, stored as all x, then all y, then all z.
 */
#include "geometry/bond_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/error.h"

// Radii in angstrom, indexed by element value minus element_first. The 0.0 entries add nothing to
// a bond threshold, so a pair of such elements relies on the 1.0 floor in bond_graph_bonded.
const double covalent_radii[118] = {
    0.31, 0.28, 1.28, 0.96, 0.84, 0.76, 0.71, 0.66, 0.57, 0.58,  // 1-10
    1.66, 1.41, 1.21, 1.11, 1.07, 1.05, 1.02, 1.06, 2.03, 1.76,  // 11-20
    1.70, 1.60, 1.53, 1.39, 1.61, 1.52, 1.50, 1.24, 1.32, 1.22,  // 21-30
    1.22, 1.20, 1.19, 1.20, 1.20, 1.16, 2.20, 1.95, 1.90, 1.75,  // 31-40
    1.64, 1.54, 1.47, 1.46, 1.42, 1.39, 1.45, 1.44, 1.42, 1.39,  // 41-50
    1.39, 1.38, 1.39, 1.40, 2.44, 2.15, 2.07, 2.04, 2.03, 2.01,  // 51-60
    1.99, 1.98, 1.98, 1.96, 1.94, 1.92, 1.92, 1.89, 1.90, 1.87,  // 61-70
    1.87, 1.75, 1.70, 1.62, 1.51, 1.44, 1.41, 1.36, 1.36, 1.32,  // 71-80
    1.45, 1.46, 1.48, 1.40, 1.50, 1.50, 2.60, 2.21, 2.15, 2.06,  // 81-90
    2.00, 1.96, 1.90, 1.87, 1.80, 1.69, 0.0,  0.0,  0.0,  0.0,   // 91-100
    0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,   // 101-110
    0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,  0.0,               // 111-118
};

namespace {

// Offset between element values and table positions: 3563896 gives index 0 (radius 0.31) and
// 3563903 gives index 7 (0.66).
constexpr int element_first = 3563896;  // hydrogen
constexpr int element_count = 118;
constexpr double bohr_to_angstrom = 0.529177210903;

// Asks for at least one element, so that an empty graph or grid never requests zero bytes. The
// contents are for the caller to fill.
int32_t* alloc_ints(size_t count)
{
    return static_cast<int32_t*>(checked_malloc((count ? count : 1) * sizeof(int32_t)));
}

// Cell index along one axis. The quotient is clamped while still a double,
// so a NaN or infinite coordinate can never reach the integer conversion
// (which would be undefined) or index outside the grid.
int cell_index(double offset, double edge)
{
    double t = offset / edge;
    if (!(t >= 0.0))  // also catches NaN
        return 0;
    // The point at the far end of the widest axis can divide to exactly cell_grid_dim, one past
    // the last cell; it is put into the last cell instead.
    if (t >= cell_grid_dim - 1)
        return cell_grid_dim - 1;
    return static_cast<int>(t);
}

}  // namespace

// Sorts the points into cubic cells with a counting sort. The points of cell q are
// sorted_points[cell_start[q]] up to, but not including, sorted_points[cell_start[q + 1]]. With n
// = 0 the zeroed cell_start makes each cell empty. The caller releases the grid with
// cell_grid_free.
cell_grid* cell_grid_new(int n, const double* coords, double cutoff)
{
    auto* grid = new cell_grid;
    grid->npoints = n;
    grid->cell_start = static_cast<int32_t*>(checked_calloc(cell_grid_cells + 1, sizeof(int32_t)));
    grid->sorted_points = alloc_ints(n);
    grid->cell_of_point = alloc_ints(n);
    if (n <= 0)
        return grid;

    const double* axis[3] = {coords, coords + n, coords + 2 * static_cast<size_t>(n)};
    double lo[3], extent = 0.0;
    for (int c = 0; c < 3; c++) {
        double mn = axis[c][0], mx = axis[c][0];
        for (int i = 1; i < n; i++) {
            mn = std::min(mn, axis[c][i]);
            mx = std::max(mx, axis[c][i]);
        }
        lo[c] = mn;
        extent = std::max(extent, mx - mn);
    }
    // An edge no shorter than the cutoff is what lets cell_grid_neighbours look at adjacent cells
    // only. The second term stretches the cells when the points spread too far: with 64 cells and
    // a cutoff of 10, an extent of 320 keeps the edge at 10, while 1280 raises it to 20.
    double edge = std::max(cutoff, extent / cell_grid_dim);

    // Counting one slot ahead lets the running sum turn counts into starts in place: counts 2, 0,
    // 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
    int32_t* count = grid->cell_start + 1;
    for (int i = 0; i < n; i++) {
        int ix = cell_index(axis[0][i] - lo[0], edge);
        int iy = cell_index(axis[1][i] - lo[1], edge);
        int iz = cell_index(axis[2][i] - lo[2], edge);
        // Packs six bits per axis, which requires cell_grid_dim to be no more than 64. The shifts
        // and masks in cell_grid_neighbours undo exactly this layout.
        int cell = ix * 4096 + iy * 64 + iz;
        grid->cell_of_point[i] = cell;
        count[cell]++;
    }
    for (int q = 0; q < cell_grid_cells; q++)
        grid->cell_start[q + 1] += grid->cell_start[q];
    // The write positions advance in a copy because cell_start must keep the starts. Points are
    // placed in ascending order, so each cell lists its points by rising number.
    std::vector<int32_t> fill(grid->cell_start, grid->cell_start + cell_grid_cells);
    for (int i = 0; i < n; i++)
        grid->sorted_points[fill[grid->cell_of_point[i]]++] = i;
    return grid;
}

// Collects the points of the cell and of its up to 26 neighbours. The result includes the point
// itself and points beyond the cutoff, since no distance is tested here, so callers must filter
// it. The buffer needs room for up to npoints entries.
int cell_grid_neighbours(const cell_grid* grid, int point, int32_t* buffer)
{
    if (point < 0 || point >= grid->npoints)
        fatal_error("point index out of range: %d", point);
    int cell = grid->cell_of_point[point];
    // For example, 8259 = 2 * 4096 + 1 * 64 + 3 unpacks to the cell (2, 1, 3).
    int ix = cell >> 12, iy = (cell >> 6) & 63, iz = cell & 63;
    int count = 0;
    for (int dx = -1; dx <= 1; dx++) {
        int x = ix + dx;
        if (x < 0 || x >= cell_grid_dim)
            continue;
        for (int dy = -1; dy <= 1; dy++) {
            int y = iy + dy;
            if (y < 0 || y >= cell_grid_dim)
                continue;
            for (int dz = -1; dz <= 1; dz++) {
                int z = iz + dz;
                if (z < 0 || z >= cell_grid_dim)
                    continue;
                // The range checks above matter here: a z of -1 would otherwise alias the last
                // cell of the previous y row.
                int q = x * 4096 + y * 64 + z;
                for (int k = grid->cell_start[q]; k < grid->cell_start[q + 1]; k++)
                    buffer[count++] = grid->sorted_points[k];
            }
        }
    }
    return count;
}

void cell_grid_free(cell_grid* grid)
{
    if (!grid)
        return;
    // The arrays come from the C allocator and the struct from new, so each is released by its own
    // counterpart.
    std::free(grid->cell_start);
    std::free(grid->sorted_points);
    std::free(grid->cell_of_point);
    delete grid;
}

// Takes the distance in bohr and compares in angstrom, strictly below the threshold. Two elements
// of radius 0.76 bond below 1.2 * 1.52 = 1.824 angstrom, about 3.45 bohr; two of radius 0.31 would
// get 0.744 and are lifted to 1.0.
bool bond_graph_bonded(int element_a, int element_b, double distance)
{
    int za = element_a - element_first, zb = element_b - element_first;
    if (za < 0 || za >= element_count || zb < 0 || zb >= element_count)
        fatal_error("internal error: invalid enum");
    double threshold = std::max(1.0, 1.2 * (covalent_radii[za] + covalent_radii[zb]));
    return threshold > bohr_to_angstrom * distance;
}

namespace {

// Bonds of the cell-grid candidates. Without a target it only counts bonds
// per atom; with one it appends each bonded candidate at the atom's cursor.
// Pairs clearly beyond their threshold are rejected on the squared distance;
// the rest go through the exact test, so the result is that of the test.
void scan_bonds(int n, const int32_t* elements, const double* coords, const cell_grid* grid,
                const double* radius, int32_t* buffer, int32_t* count, int32_t* cursor,
                int32_t* target)
{
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * static_cast<size_t>(n);
    const double a2 = bohr_to_angstrom * bohr_to_angstrom;
    for (int i = 0; i < n; i++) {
        int m = cell_grid_neighbours(grid, i, buffer);
        for (int k = 0; k < m; k++) {
            int j = buffer[k];
            if (j == i)
                continue;
            double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
            double d2 = dx * dx + dy * dy + dz * dz;
            // Must stay the same formula as in bond_graph_bonded, or this shortcut could drop
            // pairs that the exact test accepts.
            double t = std::max(1.0, 1.2 * (radius[i] + radius[j]));
            // Comparing squares avoids a square root for distant pairs. The small margin keeps
            // rounding from rejecting a pair right at the threshold, which is left to the exact
            // test.
            if (a2 * d2 > t * t * (1.0 + 1e-9))
                continue;
            if (!bond_graph_bonded(elements[i], elements[j], std::sqrt(d2)))
                continue;
            // Counting and storing share this loop so that both passes meet the same bonds; a
            // difference would overrun or underfill the slots reserved from the counts. Each bond
            // is met from both of its atoms and so enters both lists.
            if (target)
                target[cursor[i]++] = j;
            else
                count[i]++;
        }
    }
}

// Join decisions: each atom without a bond at its turn is joined to its
// nearest atom (first minimum of the squared distance). Updates the counts.
std::vector<std::pair<int, int>> join_isolated(int n, const double* coords, int32_t* count)
{
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * static_cast<size_t>(n);
    std::vector<std::pair<int, int>> joins;
    for (int j = 0; j < n; j++) {
        // Counts change as joins are made, so a partner chosen earlier is no longer isolated. Two
        // lone atoms 0 and 1 give the single join (0, 1), not a second one back. An atom with no
        // bond at its turn also cannot repeat an existing bond.
        if (count[j] != 0)
            continue;
        int best = -1;
        double best_d2 = 0.0;
        for (int h = 0; h < n; h++) {
            if (h == j)
                continue;
            double dx = x[j] - x[h], dy = y[j] - y[h], dz = z[j] - z[h];
            double d2 = dx * dx + dy * dy + dz * dz;
            if (best < 0 || d2 < best_d2) {
                best = h;
                best_d2 = d2;
            }
        }
        // A single atom has no partner and stays without a bond.
        if (best < 0)
            continue;
        joins.emplace_back(j, best);
        count[j]++;
        count[best]++;
    }
    return joins;
}

// Depth-first search over the neighbour lists. Without members it only
// counts component sizes; with them it stores each atom at its
// component's cursor.
int search_components(const bond_graph* g, int32_t* comp, int32_t* sizes, int32_t* cursor,
                      int32_t* members)
{
    int n = g->natoms;
    // Resetting the marks lets the search run twice over the same array; both runs visit atoms in
    // the same order and so give the same component numbers, ordered by each component's lowest
    // atom.
    for (int i = 0; i < n; i++)
        comp[i] = -1;
    int capacity = 16, top = 0;
    auto* stack = static_cast<int32_t*>(checked_malloc(capacity * sizeof(int32_t)));
    int ncomp = 0;
    for (int u = 0; u < n; u++) {
        if (comp[u] >= 0)
            continue;
        int c = ncomp;
        stack[top++] = u;
        while (top > 0) {
            int a = stack[--top];
            // An atom can be pushed by several neighbours before it is popped, so it is checked
            // again here; otherwise it would be counted or stored twice.
            if (comp[a] >= 0)
                continue;
            comp[a] = c;
            if (members)
                members[cursor[c]++] = a;
            else
                sizes[c]++;
            for (int k = g->neighbour_start[a]; k < g->neighbour_start[a + 1]; k++) {
                int b = g->neighbours[k];
                if (comp[b] >= 0)
                    continue;
                // The stack starts at 16 entries and doubles when full, as repeated pushes can
                // make it longer than the number of atoms.
                if (top == capacity) {
                    capacity *= 2;
                    stack = static_cast<int32_t*>(
                        checked_realloc(stack, capacity * sizeof(int32_t)));
                }
                stack[top++] = b;
            }
        }
        ncomp = c + 1;
    }
    std::free(stack);
    return ncomp;
}

// Runs the search once for the sizes, turns them into start offsets, then runs it again to place
// the members. The neighbour lists must be complete before this call.
void find_components(bond_graph* g)
{
    int n = g->natoms;
    g->component_of_atom = alloc_ints(n);
    // At most n components; sizes are counted into a zeroed array of n.
    std::vector<int32_t> sizes(static_cast<size_t>(n) + 1, 0);
    int ncomp = search_components(g, g->component_of_atom, sizes.data(), nullptr, nullptr);
    g->ncomp = ncomp;
    g->component_start = alloc_ints(static_cast<size_t>(ncomp) + 1);
    g->component_start[0] = 0;
    for (int c = 0; c < ncomp; c++)
        g->component_start[c + 1] = g->component_start[c] + sizes[c];
    g->members = alloc_ints(n);
    std::vector<int32_t> cursor(g->component_start, g->component_start + ncomp + 1);
    search_components(g, g->component_of_atom, nullptr, cursor.data(), g->members);
    // The search stores atoms in visiting order; sorting gives each component its atoms in
    // ascending order.
    for (int c = 0; c < ncomp; c++)
        std::sort(g->members + g->component_start[c], g->members + g->component_start[c + 1]);
}

// Ends the run on a bad index, before an accessor reads the arrays with it.
void check_atom(const bond_graph* g, int atom)
{
    if (atom < 0 || atom >= g->natoms)
        fatal_error("atom index out of range %d", atom);
}

}  // namespace

// Builds the whole graph in a fixed order: count bonds, add joins to the counts, reserve the
// lists, fill them, then find components. A negative n is treated as an empty graph. With join
// set, atoms left without a bond are tied to their nearest atom; separate groups of bonded atoms
// stay separate.
bond_graph* bond_graph_new(int n, const int32_t* elements, const double* coords, bool join)
{
    auto* g = new bond_graph;
    g->natoms = n < 0 ? 0 : n;
    n = g->natoms;
    // The cutoff has to cover the longest possible bond, because pairs outside adjacent cells are
    // never tested: two atoms of radius 2.60 bond up to 6.24 angstrom, about 11.8 bohr.
    cell_grid* grid = cell_grid_new(n, coords, bond_cutoff_bohr);
    int32_t* buffer = alloc_ints(n);
    std::vector<double> radius(n);
    for (int i = 0; i < n; i++) {
        int z = elements[i] - element_first;
        if (z < 0 || z >= element_count)
            fatal_error("internal error: invalid enum");
        radius[i] = covalent_radii[z];
    }
    std::vector<int32_t> count(n, 0);
    scan_bonds(n, elements, coords, grid, radius.data(), buffer, count.data(), nullptr, nullptr);
    std::vector<std::pair<int, int>> joins;
    if (join)
        joins = join_isolated(n, coords, count.data());

    g->neighbour_start = alloc_ints(static_cast<size_t>(n) + 1);
    g->neighbour_start[0] = 0;
    // The counts already include the joins, so each list has room for them. Counts 1, 2, 1 give
    // the starts 0, 1, 3, 4.
    for (int i = 0; i < n; i++)
        g->neighbour_start[i + 1] = g->neighbour_start[i] + count[i];
    g->neighbours = alloc_ints(g->neighbour_start[n]);
    std::vector<int32_t> cursor(g->neighbour_start, g->neighbour_start + n);
    scan_bonds(n, elements, coords, grid, radius.data(), buffer, nullptr, cursor.data(),
               g->neighbours);
    // After the second scan each cursor stands just behind the atom's scanned bonds, so joins land
    // at the end of both lists.
    for (auto [j, h] : joins) {
        g->neighbours[cursor[j]++] = h;
        g->neighbours[cursor[h]++] = j;
    }
    std::free(buffer);
    cell_grid_free(grid);
    find_components(g);
    return g;
}

void bond_graph_free(bond_graph* graph)
{
    if (!graph)
        return;
    std::free(graph->neighbour_start);
    std::free(graph->neighbours);
    std::free(graph->component_start);
    std::free(graph->members);
    std::free(graph->component_of_atom);
    delete graph;
}

int bond_graph_natoms(const bond_graph* graph) { return graph->natoms; }

int bond_graph_ncomp(const bond_graph* graph) { return graph->ncomp; }

int bond_graph_degree(const bond_graph* graph, int atom)
{
    check_atom(graph, atom);
    return graph->neighbour_start[atom + 1] - graph->neighbour_start[atom];
}

int bond_graph_comp_of_atom(const bond_graph* graph, int atom)
{
    check_atom(graph, atom);
    return graph->component_of_atom[atom];
}

// Copies the atom's list, in scan order rather than sorted, and returns its length. The caller's
// buffer must hold the atom's degree, which is at most natoms - 1.
int bond_graph_neighbours(const bond_graph* graph, int atom, int32_t* buffer)
{
    check_atom(graph, atom);
    int first = graph->neighbour_start[atom];
    int count = graph->neighbour_start[atom + 1] - first;
    if (count >= graph->natoms)
        fatal_error("too many bonds");
    std::memcpy(buffer, graph->neighbours + first, count * sizeof(int32_t));
    return count;
}

// Copies the component's atoms in ascending order and returns how many there are; a buffer of
// natoms entries suffices for any component.
int bond_graph_component(const bond_graph* graph, int component, int32_t* buffer)
{
    if (component < 0 || component >= graph->ncomp)
        fatal_error("index out of range %d", component);
    int first = graph->component_start[component];
    int count = graph->component_start[component + 1] - first;
    if (count > graph->natoms)
        fatal_error("unexpected component size");
    std::memcpy(buffer, graph->members + first, count * sizeof(int32_t));
    return count;
}

namespace {

// The atom numbers 0 .. n - 1, to be sorted by position.
std::vector<int32_t> atom_numbers(int n)
{
    std::vector<int32_t> order(n > 0 ? n : 0);
    for (int i = 0; i < n; i++)
        order[i] = i;
    return order;
}

}  // namespace

// Ends the run if two atoms have exactly equal coordinates, naming the pair with the lowest first
// atom. Sorting makes equal positions adjacent, so no test of all pairs is needed. Groups {3, 9}
// and {1, 4} are reported as atoms 2 and 5, since messages count from 1. Coordinates must not be
// NaN, which would break the sort's ordering.
void refuse_coincident_atoms(int n, const double* coords)
{
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * n;
    std::vector<int32_t> order = atom_numbers(n);
    // Atoms at one position end up next to each other, in ascending order.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        if (x[a] != x[b])
            return x[a] < x[b];
        if (y[a] != y[b])
            return y[a] < y[b];
        if (z[a] != z[b])
            return z[a] < z[b];
        return a < b;
    });
    int first = -1, second = -1;
    for (int k = 1; k < n; k++) {
        const int a = order[k - 1], b = order[k];
        if (x[a] == x[b] && y[a] == y[b] && z[a] == z[b] && (first < 0 || a < first)) {
            // Only the first two atoms of a group can be the lowest pair.
            if (k >= 2) {
                const int c = order[k - 2];
                if (x[c] == x[a] && y[c] == y[a] && z[c] == z[a])
                    continue;
            }
            first = a;
            second = b;
        }
    }
    if (first >= 0)
        fatal_error("atoms %d and %d are at the same position", first + 1, second + 1);
}

// Returns the smallest distance and its pair, with the lower number in first. Fewer than two atoms
// give HUGE_VAL and -1 for both.
double closest_atom_pair(int n, const double* coords, int* first, int* second)
{
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * n;
    std::vector<int32_t> order = atom_numbers(n);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return x[a] < x[b]; });
    double best = HUGE_VAL;
    *first = *second = -1;
    for (int k = 0; k < n; k++) {
        const int a = order[k];
        // A pair is at least as far apart as its x gap, so the sweep stops once the gap exceeds
        // the best distance. For atoms at x = 0, 1 and 5 on a line, the pair at distance 1 rules
        // out the gap of 4 untested. Equal gaps still pass, so that ties can be settled by atom
        // number.
        for (int m = k + 1; m < n && x[order[m]] - x[a] <= best; m++) {
            const int b = order[m];
            const double d = std::hypot(x[b] - x[a], y[b] - y[a], z[b] - z[a]);
            if (d < best || (d == best && std::min(a, b) < *first)) {
                best = d;
                *first = std::min(a, b);
                *second = std::max(a, b);
            }
        }
    }
    return best;
}

namespace {

[[noreturn]] void refuse_pair(int first, int second, double r, const char* reason)
{
    fatal_error("atoms %d and %d are too close (%.3g bohr): %s", first + 1, second + 1, r, reason);
}

}  // namespace

// Does not return: the caller has already found the geometry unusable, and this only names the
// likely pair. Without a pair the reason is printed alone, through "%s" so that a percent sign in
// it is not taken as a format.
void refuse_nearest_pair(int n, const double* coords, const char* reason)
{
    int a = -1, b = -1;
    const double r = closest_atom_pair(n, coords, &a, &b);
    if (a < 0)
        fatal_error("%s", reason);
    refuse_pair(a, b, r, reason);
}

// Returns normally when no pair is closer than the limit; a pair at exactly the limit is accepted.
void refuse_atoms_closer_than(int n, const double* coords, double limit, const char* reason)
{
    if (n < 2)
        return;
    // Sorting along the axis with the widest spread tends to leave the fewest atoms in each
    // window, for instance for a long chain lying along z.
    int axis = 0;
    double widest = -1.0;
    for (int c = 0; c < 3; c++) {
        const double* v = coords + static_cast<size_t>(c) * n;
        const auto [lo, hi] = std::minmax_element(v, v + n);
        if (*hi - *lo > widest) {
            widest = *hi - *lo;
            axis = c;
        }
    }
    const double* x = coords;
    const double* y = coords + n;
    const double* z = coords + 2 * static_cast<size_t>(n);
    const double* key = coords + static_cast<size_t>(axis) * n;
    std::vector<int32_t> order = atom_numbers(n);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key[a] < key[b]; });
    // Every pair closer than the limit is within the window; the nearest of
    // them (lowest numbers among ties) is the nearest pair of all.
    double best = limit;
    int first = -1, second = -1;
    for (int k = 0; k < n; k++) {
        const int a = order[k];
        // With a limit of 0.5 and keys 0, 0.3 and 0.9, only the first two atoms are compared, as
        // the next gap is 0.6.
        for (int m = k + 1; m < n && key[order[m]] - key[a] < limit; m++) {
            const int b = order[m];
            const double d = std::hypot(x[b] - x[a], y[b] - y[a], z[b] - z[a]);
            const int lo = std::min(a, b), hi = std::max(a, b);
            // Requires an earlier find, so a distance equal to the initial limit does not count as
            // a tie.
            const bool lower = first >= 0 && (lo < first || (lo == first && hi < second));
            if (d < best || (d == best && lower)) {
                best = d;
                first = lo;
                second = hi;
            }
        }
    }
    if (first >= 0)
        refuse_pair(first, second, best, reason);
}

// Prints numbers counted from 0 as counted from 1, shortening runs of three or more: 0, 1, 2, 4,
// 6, 7 prints " 1-3 5 7 8". Only neighbouring entries that rise by one are merged, so the values
// should be sorted; an empty list prints nothing.
void print_index_ranges(FILE* out, const int32_t* values, int count)
{
    int i = 0;
    while (i < count) {
        int j = i;
        while (j + 1 < count && values[j + 1] == values[j] + 1)
            j++;
        if (j - i >= 2) {
            std::fprintf(out, " %d-%d", values[i] + 1, values[j] + 1);
        } else {
            for (int k = i; k <= j; k++)
                std::fprintf(out, " %d", values[k] + 1);
        }
        i = j + 1;
    }
}
