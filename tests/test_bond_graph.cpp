#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry/bond_graph.h"

namespace {

constexpr int element_of_z(int z) { return 3563895 + z; }
constexpr double ang = 1.0 / 0.529177210903;  // bohr per angstrom

// Coordinates as x-block, y-block, z-block from per-atom triples (angstrom).
std::vector<double> to_blocks(const std::vector<std::array<double, 3>>& atoms)
{
    size_t n = atoms.size();
    std::vector<double> c(3 * n);
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            c[k * n + i] = atoms[i][k] * ang;
    return c;
}

std::vector<int32_t> neighbours_of(const bond_graph* g, int atom)
{
    std::vector<int32_t> buf(bond_graph_natoms(g));
    int m = bond_graph_neighbours(g, atom, buf.data());
    buf.resize(m);
    return buf;
}

std::vector<std::vector<int32_t>> components_of(const bond_graph* g)
{
    std::vector<std::vector<int32_t>> out;
    std::vector<int32_t> buf(bond_graph_natoms(g));
    for (int c = 0; c < bond_graph_ncomp(g); c++) {
        int m = bond_graph_component(g, c, buf.data());
        out.emplace_back(buf.begin(), buf.begin() + m);
    }
    return out;
}

std::string ranges_text(const std::vector<int32_t>& v)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    print_index_ranges(f, v.data(), static_cast<int>(v.size()));
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

int find_root(std::vector<int>& parent, int a)
{
    while (parent[a] != a)
        a = parent[a] = parent[parent[a]];
    return a;
}

}  // namespace

TEST(BondGraph, RadiiTable)
{
    EXPECT_EQ(covalent_radii[0], 0.31);    // H
    EXPECT_EQ(covalent_radii[5], 0.76);    // C (sp3)
    EXPECT_EQ(covalent_radii[25], 1.52);   // Fe (high spin)
    EXPECT_EQ(covalent_radii[86], 2.60);   // Fr, the largest
    EXPECT_EQ(covalent_radii[95], 1.69);   // Cm
    for (int z = 97; z <= 118; z++)
        EXPECT_EQ(covalent_radii[z - 1], 0.0) << z;
    EXPECT_DOUBLE_EQ(bond_cutoff_bohr * 0.529177210903, 1.2 * 2 * 2.60);
}

TEST(BondGraph, BondTestThresholds)
{
    struct bond_case {
        int za, zb;
        double angstrom;
        bool bonded;
    };
    const bond_case cases[] = {
        {1, 1, 0.74, true},     // floor of 1.0 A, above 1.2 * 0.62
        {1, 1, 0.99, true},
        {1, 1, 1.3, false},
        {6, 6, 1.54, true},     // 1.2 * 1.52 = 1.824
        {6, 6, 1.83, false},
        {97, 6, 0.99, true},    // radius 0: only the floor or the partner
        {97, 6, 1.01, false},   // 1.2 * 0.76 = 0.912 < 1.0
        {97, 55, 2.9, true},    // 1.2 * 2.44 = 2.928
        {97, 55, 2.95, false},
        {118, 97, 0.99, true},  // two zero radii: floor only
        {118, 97, 1.001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bond_graph_bonded(element_of_z(c.za), element_of_z(c.zb), c.angstrom * ang),
                  c.bonded)
            << c.za << "-" << c.zb << " at " << c.angstrom;
}

TEST(BondGraph, ThresholdIsStrict)
{
    // A distance whose angstrom value is exactly the 1.0 floor is not bonded,
    // the next smaller double is.
    double d = 1.0 / 0.529177210903;
    while (0.529177210903 * d < 1.0)
        d = std::nextafter(d, 2.0 * d);
    while (0.529177210903 * d > 1.0)
        d = std::nextafter(d, 0.0);
    ASSERT_EQ(0.529177210903 * d, 1.0);
    EXPECT_FALSE(bond_graph_bonded(element_of_z(1), element_of_z(1), d));
    EXPECT_TRUE(bond_graph_bonded(element_of_z(1), element_of_z(1), std::nextafter(d, 0.0)));
}

TEST(BondGraphDeath, InvalidElementIsFatal)
{
    EXPECT_EXIT(bond_graph_bonded(element_of_z(0), element_of_z(1), 1.0),
                testing::ExitedWithCode(1), "internal error: invalid enum");
    EXPECT_EXIT(bond_graph_bonded(element_of_z(1), element_of_z(119), 1.0),
                testing::ExitedWithCode(1), "internal error: invalid enum");
}

TEST(BondGraph, RandomCloudsMatchBruteForceAndUnionFind)
{
    std::mt19937 gen(12345);
    for (int trial = 0; trial < 6; trial++) {
        int n = 200 + 60 * trial;
        // Box edge from 5 to 60 angstrom: from one dense lump to many fragments
        // spread over many cells, with a few large-radius elements.
        double box = 5.0 + 11.0 * trial;
        std::uniform_real_distribution<double> pos(-box / 2, box / 2);
        std::uniform_int_distribution<int> zdist(1, 118);
        std::vector<int32_t> el(n);
        std::vector<double> c(3 * n);
        for (int i = 0; i < n; i++) {
            el[i] = element_of_z(zdist(gen));
            for (int k = 0; k < 3; k++)
                c[k * n + i] = pos(gen) * ang;
        }
        bond_graph* g = bond_graph_new(n, el.data(), c.data(), false);
        ASSERT_EQ(bond_graph_natoms(g), n);
        cell_grid* grid = cell_grid_new(n, c.data(), bond_cutoff_bohr);

        std::vector<int> parent(n);
        std::iota(parent.begin(), parent.end(), 0);
        size_t total = 0;
        for (int i = 0; i < n; i++) {
            std::vector<int32_t> expect;
            for (int j = 0; j < n; j++) {
                if (j == i)
                    continue;
                double dx = c[i] - c[j], dy = c[n + i] - c[n + j], dz = c[2 * n + i] - c[2 * n + j];
                if (bond_graph_bonded(el[i], el[j], std::sqrt(dx * dx + dy * dy + dz * dz))) {
                    expect.push_back(j);
                    parent[find_root(parent, i)] = find_root(parent, j);
                }
            }
            // Stored order is the candidate order: by cell, then by index.
            std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) {
                return grid->cell_of_point[a] < grid->cell_of_point[b];
            });
            EXPECT_EQ(neighbours_of(g, i), expect) << "atom " << i << " trial " << trial;
            EXPECT_EQ(bond_graph_degree(g, i), static_cast<int>(expect.size()));
            total += expect.size();
        }
        EXPECT_GT(total, 0u);

        // Components: same partition as union-find, numbered by smallest atom,
        // members ascending, and consistent with the atom-to-component map.
        auto comps = components_of(g);
        std::vector<int> seen_root;
        int prev_first = -1;
        std::vector<bool> covered(n, false);
        for (size_t ci = 0; ci < comps.size(); ci++) {
            const auto& m = comps[ci];
            ASSERT_FALSE(m.empty());
            EXPECT_TRUE(std::is_sorted(m.begin(), m.end()));
            EXPECT_GT(m[0], prev_first);
            prev_first = m[0];
            int root = find_root(parent, m[0]);
            for (int a : m) {
                EXPECT_EQ(find_root(parent, a), root);
                EXPECT_EQ(bond_graph_comp_of_atom(g, a), static_cast<int>(ci));
                EXPECT_FALSE(covered[a]);
                covered[a] = true;
            }
            seen_root.push_back(root);
        }
        EXPECT_EQ(std::count(covered.begin(), covered.end(), true), n);
        std::sort(seen_root.begin(), seen_root.end());
        EXPECT_EQ(std::unique(seen_root.begin(), seen_root.end()), seen_root.end())
            << "two components share a union-find root";
        if (trial == 0)
            EXPECT_LT(comps.size(), 5u);
        if (trial == 5)
            EXPECT_GT(comps.size(), 50u);
        // Joining keeps the regular bonds first and leaves no atom isolated.
        bond_graph* joined = bond_graph_new(n, el.data(), c.data(), true);
        for (int i = 0; i < n; i++) {
            auto plain = neighbours_of(g, i);
            auto all = neighbours_of(joined, i);
            ASSERT_GE(all.size(), std::max<size_t>(plain.size(), 1));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), all.begin()));
        }
        bond_graph_free(joined);
        cell_grid_free(grid);
        bond_graph_free(g);
    }
}

TEST(CellGrid, NeighbourOrderAndCells)
{
    // Three points in a row two edges apart and one far off; the grid edge is
    // the cut-off, so cells are 0, 2 and 4 edges along x.
    const double e = bond_cutoff_bohr;
    std::vector<double> c = {0.0, 2.5 * e, 1.5 * e, 0.5 * e, 10.0 * e,  // x
                             0.0, 0.0, 0.0, 0.0, 0.0,                   // y
                             0.0, 0.0, 0.0, 0.0, 0.0};                  // z
    cell_grid* grid = cell_grid_new(5, c.data(), e);
    EXPECT_EQ(grid->cell_of_point[0], 0);
    EXPECT_EQ(grid->cell_of_point[1], 2 * 4096);
    EXPECT_EQ(grid->cell_of_point[2], 1 * 4096);
    EXPECT_EQ(grid->cell_of_point[3], 0);
    EXPECT_EQ(grid->cell_of_point[4], 10 * 4096);
    EXPECT_EQ(grid->cell_start[cell_grid_cells], 5);
    std::vector<int32_t> buf(5);
    int m = cell_grid_neighbours(grid, 2, buf.data());
    // cells 0 (points 0, 3), 1 (point 2), 2 (point 1), in cell order
    EXPECT_EQ(std::vector<int32_t>(buf.begin(), buf.begin() + m),
              (std::vector<int32_t>{0, 3, 2, 1}));
    m = cell_grid_neighbours(grid, 4, buf.data());
    EXPECT_EQ(std::vector<int32_t>(buf.begin(), buf.begin() + m), (std::vector<int32_t>{4}));
    cell_grid_free(grid);
}

TEST(CellGrid, WideExtentAndNonFiniteCoordinatesStayInGrid)
{
    // Extent far above 64 edges: edge = E/64, the farthest atom lands in 63.
    const double big = 64 * 10 * bond_cutoff_bohr;
    std::vector<double> c = {0.0, big, big / 2, 0.0, 0.0, big / 3, 0.0, 0.0, 0.0};
    cell_grid* grid = cell_grid_new(3, c.data(), bond_cutoff_bohr);
    EXPECT_EQ(grid->cell_of_point[0], 0);
    EXPECT_EQ(grid->cell_of_point[1], 63 * 4096);
    EXPECT_EQ(grid->cell_of_point[2], 32 * 4096 + 21 * 64);
    cell_grid_free(grid);

    // NaN and infinite coordinates never index outside the grid.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> inputs = {
        {nan, 1.0, 2.0, 0.0, nan, 1.0, 0.0, 0.0, nan},
        {inf, 1.0, -inf, 0.0, 1.0, 2.0, 0.0, 0.0, 0.0},
        {1.0, nan, 2.0, inf, 0.0, -inf, nan, 1e308, -1e308},
    };
    for (const auto& in : inputs) {
        grid = cell_grid_new(3, in.data(), bond_cutoff_bohr);
        for (int i = 0; i < 3; i++) {
            EXPECT_GE(grid->cell_of_point[i], 0);
            EXPECT_LT(grid->cell_of_point[i], cell_grid_cells);
        }
        EXPECT_EQ(grid->cell_start[cell_grid_cells], 3);
        cell_grid_free(grid);
        std::vector<int32_t> el(3, element_of_z(6));
        bond_graph* g = bond_graph_new(3, el.data(), in.data(), true);
        EXPECT_EQ(bond_graph_natoms(g), 3);
        bond_graph_free(g);
    }
}

TEST(CellGrid, EmptyGridAndBadPointIndex)
{
    cell_grid* grid = cell_grid_new(0, nullptr, bond_cutoff_bohr);
    EXPECT_EQ(grid->cell_start[cell_grid_cells], 0);
    int32_t buf[1];
    EXPECT_EXIT(cell_grid_neighbours(grid, 0, buf), testing::ExitedWithCode(1),
                "point index out of range: 0");
    cell_grid_free(grid);
    cell_grid_free(nullptr);
}

TEST(BondGraph, JoinAttachesIsolatedAtoms)
{
    // Water (atoms 0-2), an isolated H nearest to the O (atom 3), and two
    // isolated atoms far away that are each other's nearest (4, 5).
    auto c = to_blocks({{0.0, 0.0, 0.0},
                        {0.96, 0.0, 0.0},
                        {-0.24, 0.93, 0.0},
                        {0.0, -2.5, 0.0},
                        {20.0, 0.0, 0.0},
                        {23.0, 0.0, 0.0}});
    std::vector<int32_t> el = {element_of_z(8), element_of_z(1), element_of_z(1),
                               element_of_z(1), element_of_z(18), element_of_z(18)};
    bond_graph* plain = bond_graph_new(6, el.data(), c.data(), false);
    EXPECT_EQ(components_of(plain),
              (std::vector<std::vector<int32_t>>{{0, 1, 2}, {3}, {4}, {5}}));
    EXPECT_EQ(bond_graph_degree(plain, 3), 0);
    bond_graph_free(plain);

    bond_graph* joined = bond_graph_new(6, el.data(), c.data(), true);
    EXPECT_EQ(neighbours_of(joined, 0), (std::vector<int32_t>{1, 2, 3}));  // join bond last
    EXPECT_EQ(neighbours_of(joined, 3), (std::vector<int32_t>{0}));
    EXPECT_EQ(neighbours_of(joined, 4), (std::vector<int32_t>{5}));        // one bond only
    EXPECT_EQ(neighbours_of(joined, 5), (std::vector<int32_t>{4}));
    EXPECT_EQ(components_of(joined),
              (std::vector<std::vector<int32_t>>{{0, 1, 2, 3}, {4, 5}}));
    bond_graph_free(joined);

    // One atom: no bond even with joining, one component.
    double one[3] = {1.0, 2.0, 3.0};
    int32_t h = element_of_z(1);
    bond_graph* single = bond_graph_new(1, &h, one, true);
    EXPECT_EQ(bond_graph_degree(single, 0), 0);
    EXPECT_EQ(components_of(single), (std::vector<std::vector<int32_t>>{{0}}));
    bond_graph_free(single);
    bond_graph_free(nullptr);
}

TEST(BondGraphDeath, AccessorRangeChecks)
{
    auto c = to_blocks({{0.0, 0.0, 0.0}, {0.7, 0.0, 0.0}});
    std::vector<int32_t> el(2, element_of_z(1));
    bond_graph* g = bond_graph_new(2, el.data(), c.data(), false);
    int32_t buf[2];
    EXPECT_EXIT(bond_graph_neighbours(g, 2, buf), testing::ExitedWithCode(1),
                "atom index out of range 2");
    EXPECT_EXIT(bond_graph_degree(g, -1), testing::ExitedWithCode(1),
                "atom index out of range -1");
    EXPECT_EXIT(bond_graph_comp_of_atom(g, 5), testing::ExitedWithCode(1),
                "atom index out of range 5");
    EXPECT_EXIT(bond_graph_component(g, 1, buf), testing::ExitedWithCode(1), "index out of range 1");
    bond_graph_free(g);
}

TEST(BondGraph, IndexRanges)
{
    const std::pair<std::vector<int32_t>, std::string> cases[] = {
        {{0, 1, 2, 4, 5, 7}, " 1-3 5 6 8"},
        {{0, 1, 2, 3, 4}, " 1-5"},
        {{0, 1}, " 1 2"},
        {{6}, " 7"},
        {{}, ""},
        {{3, 4, 5, 6, 10, 11, 12, 2}, " 4-7 11-13 3"},
        {{5, 4, 3}, " 6 5 4"},
    };
    for (const auto& [values, text] : cases)
        EXPECT_EQ(ranges_text(values), text);
}

// The lowest pair by first, then second atom number is named, whatever the
// order of the groups of coincident atoms by position. A zero and a negative
// zero are the same position; the smallest non-zero offset is not.
TEST(CoincidentAtoms, LowestPairIsNamed)
{
    struct coincidence {
        std::vector<std::array<double, 3>> atoms;
        const char* message;  // null when no pair coincides
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<coincidence> cases = {
        {{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, nullptr},
        {{{0, 0, 0}, {0, 0, tiny}}, nullptr},
        {{{1, 2, 3}}, nullptr},
        {{}, nullptr},
        {{{0, 0, 0}, {0, 0, 0}}, "atoms 1 and 2 are at the same position"},
        {{{0, 0, -0.0}, {0, -0.0, 0}}, "atoms 1 and 2 are at the same position"},
        // Two groups: {2, 5} and {3, 4, 6}; sorted by position {3, 4, 6}
        // comes first.
        {{{9, 9, 9}, {5, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {5, 0, 0}, {-1, 0, 0}},
         "atoms 2 and 5 are at the same position"},
        {{{7, 7, 7}, {1, 1, 1}, {7, 7, 7}, {1, 1, 1}}, "atoms 1 and 3 are at the same position"},
        {{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {2, 0, 0}, {2, 0, 0}},
         "atoms 2 and 4 are at the same position"},
    };
    for (const auto& c : cases) {
        std::vector<double> pos = to_blocks(c.atoms);
        const int n = static_cast<int>(c.atoms.size());
        if (c.message)
            EXPECT_EXIT(refuse_coincident_atoms(n, pos.data()), testing::ExitedWithCode(1),
                        c.message);
        else
            refuse_coincident_atoms(n, pos.data());
    }
}

// A large cloud is checked by sorting, not pair by pair.
TEST(CoincidentAtoms, LargeCloud)
{
    const int n = 200000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    std::vector<double> pos(3 * static_cast<size_t>(n));
    for (double& v : pos)
        v = u(rng);
    refuse_coincident_atoms(n, pos.data());
    for (int k = 0; k < 3; k++)
        pos[k * n + 150000] = pos[k * n + 99];
    EXPECT_EXIT(refuse_coincident_atoms(n, pos.data()), testing::ExitedWithCode(1),
                "atoms 100 and 150001 are at the same position");
}

// The nearest pair against all pairs, on clouds of a few shapes: spread,
// stretched along x (where the sweep prunes least), on a line across x (where
// it prunes most), with nearly tied distances, and at distances whose squares
// underflow or overflow.
TEST(ClosestPair, MatchesAllPairs)
{
    struct cloud {
        const char* name;
        std::vector<std::array<double, 3>> atoms;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::vector<cloud> clouds = {{"spread", {}}, {"stretched", {}}, {"line", {}}};
    for (int i = 0; i < 300; i++) {
        clouds[0].atoms.push_back({u(rng), u(rng), u(rng)});
        clouds[1].atoms.push_back({100 * u(rng), 0.1 * u(rng), 0.1 * u(rng)});
        clouds[2].atoms.push_back({0.0, u(rng), 3 * u(rng)});
    }
    clouds.push_back({"ties", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}});
    clouds.push_back({"tiny", {{1, 1, 1}, {1, 1, 1 + 2.2e-16}, {0, 0, 0}, {0, 0, 1e-200}}});
    clouds.push_back({"huge", {{-1e100, 0, 0}, {1e100, 0, 0}, {0, 1e100, 1e100}}});
    for (const auto& c : clouds) {
        const int n = static_cast<int>(c.atoms.size());
        std::vector<double> pos = to_blocks(c.atoms);
        double best = HUGE_VAL;
        int bi = -1, bj = -1;
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                const double d = std::hypot(pos[j] - pos[i], pos[n + j] - pos[n + i],
                                            pos[2 * n + j] - pos[2 * n + i]);
                if (d < best) {
                    best = d;
                    bi = i;
                    bj = j;
                }
            }
        int a = -2, b = -2;
        EXPECT_EQ(closest_atom_pair(n, pos.data(), &a, &b), best) << c.name;
        EXPECT_LT(a, b) << c.name;
        const double d = std::hypot(pos[b] - pos[a], pos[n + b] - pos[n + a],
                                    pos[2 * n + b] - pos[2 * n + a]);
        EXPECT_EQ(d, best) << c.name << ": atoms " << a << " " << b << ", expected " << bi << " "
                           << bj;
    }
    int a = 0, b = 0;
    std::vector<double> one = {1, 2, 3};
    EXPECT_EQ(closest_atom_pair(1, one.data(), &a, &b), HUGE_VAL);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
}

// A pair closer than the limit ends the run naming the nearest pair, which
// need not be the first pair the sweep finds within the limit; pairs at the
// limit or beyond pass, also in a large sheet whose atoms share their x
// (the sweep runs along the widest axis) and with huge coordinates.
TEST(CloseAtoms, NearestPairBelowLimitIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct close_case {
        std::vector<std::array<double, 3>> atoms;
        const char* message;  // null when the geometry passes
    };
    const std::vector<close_case> cases = {
        {{}, nullptr},
        {{{0, 0, 0}}, nullptr},
        {{{0, 0, 0}, {0, 0, 0.01}}, nullptr},
        {{{0, 0, 0}, {0.006, 0.008, 0}}, nullptr},
        {{{-1e100, 0, 0}, {1e100, 0, 0}}, nullptr},
        {{{0, 0, 0}, {0, 0, 0.0099}}, "atoms 1 and 2 are too close \\(0.0099 bohr\\): why"},
        {{{0, 0, 0}, {0, 0, 1e-300}}, "atoms 1 and 2 are too close \\(1e-300 bohr\\): why"},
        // Atoms 1 and 3 come first along x; 2 and 4 are nearer.
        {{{0, 0, 0}, {5, 0, 0}, {0.001, 0.005, 0}, {5, 0, 1e-4}},
         "atoms 2 and 4 are too close \\(0.0001 bohr\\): why"},
        {{{3, 0, 0}, {0, 0, 0}, {1, 0, 0}, {3, 0, 0.004}},
         "atoms 1 and 4 are too close \\(0.004 bohr\\): why"},
    };
    // Coordinates in bohr, as the function takes them.
    auto blocks = [](const std::vector<std::array<double, 3>>& atoms) {
        std::vector<double> pos = to_blocks(atoms);
        for (double& v : pos)
            v /= ang;
        return pos;
    };
    for (const auto& c : cases) {
        std::vector<double> pos = blocks(c.atoms);
        const int n = static_cast<int>(c.atoms.size());
        if (c.message)
            EXPECT_EXIT(refuse_atoms_closer_than(n, pos.data(), 0.01, "why"),
                        testing::ExitedWithCode(1), c.message);
        else
            refuse_atoms_closer_than(n, pos.data(), 0.01, "why");
    }

    const int side = 300;
    std::vector<std::array<double, 3>> sheet;
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++)
            sheet.push_back({0.0, 2.6 * i, 2.6 * j});
    std::vector<double> pos = blocks(sheet);
    const int n = side * side;
    refuse_atoms_closer_than(n, pos.data(), 0.01, "why");
    pos[2 * n + 777] = pos[2 * n + 776] + 0.005;
    pos[n + 777] = pos[n + 776];
    EXPECT_EXIT(refuse_atoms_closer_than(n, pos.data(), 0.01, "why"), testing::ExitedWithCode(1),
                "atoms 777 and 778 are too close \\(0.005 bohr\\): why");
}
