#include "dft/grid_error.h"

#include <algorithm>
#include <cstdint>

#include "dft/grid_levels.h"
#include "io/format.h"
#include "io/molecule.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"

const grid_error_row* grid_error_find(grid_error_kind kind, std::string_view name)
{
    for (int i = 0; i < grid_error_row_count; ++i)
        if (grid_error_rows[i].kind == kind && name == grid_error_rows[i].name)
            return &grid_error_rows[i];
    return nullptr;
}

std::vector<int> atom_grid_level_of(const molecule* mol)
{
    int32_t shells[MAX_RADIAL_SHELLS];
    std::vector<int> level(std::size_t(mol->natm), -1);
    const int32_t* angular = mol->angular;
    for (int i = 0; i < mol->natm; angular += mol->nrad[i], ++i)
        for (int l = 0; l < grid_error_levels && level[i] < 0; ++l) {
            const int n = gridlevel_shells(GRIDLEVEL_BASE + l, element_z(mol->element[i]), shells,
                                           MAX_RADIAL_SHELLS);
            if (n == mol->nrad[i] && std::equal(shells, shells + n, angular))
                level[i] = l;
        }
    return level;
}

unsigned atom_grid_levels(const molecule* mol)
{
    unsigned mask = 0;
    for (int l : atom_grid_level_of(mol))
        if (l >= 0)
            mask |= 1u << l;
    return mask;
}

std::vector<grid_error_member> grid_error_members(int method)
{
    const method_members m = method_member_names(method);
    if (!m.combined.empty())
        return {{grid_error_find(grid_error_kind::combined, m.combined), m.combined, m.combined}};
    if (m.exchange == m.correlation)
        if (const grid_error_row* row = grid_error_find(grid_error_kind::pair, m.exchange))
            return {{row, m.exchange, m.exchange}};
    return {{grid_error_find(grid_error_kind::exchange, m.exchange), m.exchange,
             m.exchange + " exchange"},
            {grid_error_find(grid_error_kind::correlation, m.correlation), m.correlation,
             m.correlation + " correlation"}};
}

double grid_error_figure(const grid_error_row* row, unsigned levels)
{
    if (!row)
        return -1.0;
    double f = 0.0;
    for (int l = 0; l < grid_error_levels; ++l)
        if (levels & (1u << l)) {
            if (row->figure[l] < 0.0)
                return -1.0;
            f = std::max(f, row->figure[l]);
        }
    return f;
}

double grid_error_figure(const std::vector<grid_error_member>& members, unsigned levels)
{
    double f = 0.0;
    for (const grid_error_member& m : members) {
        const double g = grid_error_figure(m.row, levels);
        if (g < 0.0)
            return -1.0;
        f = std::max(f, g);
    }
    return f;
}

namespace {

constexpr double threshold = dft_gradient_note_threshold;

bool named(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// Whether a name's measured error is at most the threshold at the given
// levels.
bool measured_below(grid_error_kind kind, const char* name, unsigned levels)
{
    const double f = grid_error_figure(grid_error_find(kind, name), levels);
    return f >= 0.0 && f <= threshold;
}

// What to take in place of a functional that no grid level brings below
// the threshold: r2SCAN for the SCAN family, where its measured error is
// below it at these levels (grid says where that is); empty where nothing
// here replaces it there.
std::string replacement(const std::vector<grid_error_member>& members, unsigned levels,
                        const char* grid)
{
    const grid_error_member* x = members.size() == 2 ? &members[0] : nullptr;
    const grid_error_member* c = members.size() == 2 ? &members[1] : nullptr;
    const grid_error_member* pair =
        members.size() == 1 && members[0].row && members[0].row->kind == grid_error_kind::pair
            ? &members[0]
            : nullptr;
    const bool r2scan_x = measured_below(grid_error_kind::exchange, "r2scan", levels);
    const bool r2scan_c = measured_below(grid_error_kind::correlation, "r2scan", levels);
    const auto above = [&](const grid_error_member* m) {
        return m && grid_error_figure(m->row, levels) > threshold;
    };
    const bool scan_x = above(x) && named(x->name, {"scan", "revscan"});
    const bool scan_c = above(c) && named(c->name, {"scan", "revscan"});
    if (pair && named(pair->name, {"scan", "revscan"}) &&
        measured_below(grid_error_kind::pair, "r2scan", levels))
        return format_text("-m r2scan in place of %s keeps the error below %.0e %s",
                           pair->name.c_str(), threshold, grid);
    if (x && above(x) && named(x->name, {"scan0", "revscan0"}))
        return "this libxc has no hybrid of r2SCAN: take a functional without SCAN-type "
               "exchange for opt, optl and nve";
    if (c && named(c->name, {"scan-vv10", "revscan-vv10"}) && (above(c) || scan_x) &&
        r2scan_c && (!scan_x || r2scan_x)) {
        std::string out =
            scan_x ? format_text("r2scan exchange and correlation in place of %s and %s keep the "
                                 "error below %.0e %s, but drop the non-local VV10 correlation, "
                                 "which no r2SCAN form here has",
                                 x->name.c_str(), c->name.c_str(), threshold, grid)
                   : format_text("r2scan correlation in place of %s keeps the error below %.0e "
                                 "%s, but drops the non-local VV10 correlation, which no r2SCAN "
                                 "form here has",
                                 c->name.c_str(), threshold, grid);
        std::vector<const char*> keep;
        for (const char* name : {"b97m-v", "wb97m-v", "wb97x-v"})
            if (measured_below(grid_error_kind::combined, name, levels))
                keep.push_back(name);
        if (!keep.empty()) {
            out += "; ";
            for (std::size_t i = 0; i < keep.size(); ++i)
                out += std::string(i == 0 ? "" : i + 1 == keep.size() ? " and " : ", ") + keep[i];
            out += format_text(" %s a VV10 term with an error below %.0e %s",
                               keep.size() == 1 ? "has" : "have", threshold, grid);
        }
        return out;
    }
    if (scan_x && scan_c && x->name == c->name && r2scan_x && r2scan_c)
        return format_text("-m r2scan in place of %s keeps the error below %.0e %s",
                           x->name.c_str(), threshold, grid);
    if (scan_x && scan_c && r2scan_x && r2scan_c)
        return format_text("r2scan exchange and correlation in place of %s and %s keep the error "
                           "below %.0e %s",
                           x->name.c_str(), c->name.c_str(), threshold, grid);
    if (scan_x && !above(c) && r2scan_x)
        return format_text("r2scan exchange in place of %s keeps the error below %.0e %s",
                           x->name.c_str(), threshold, grid);
    if (scan_c && !above(x) && r2scan_c)
        return format_text("r2scan correlation in place of %s keeps the error below %.0e %s",
                           c->name.c_str(), threshold, grid);
    return "";
}

// "the O atom", "the 2 H atoms", "the O and 2 H atoms": the atoms of the
// marked ones, by element in the order of their first atom.
std::string atoms_by_element(const molecule* mol, const std::vector<bool>& marked)
{
    std::vector<std::pair<int32_t, int>> counts;
    for (int i = 0; i < mol->natm; ++i) {
        if (!marked[std::size_t(i)])
            continue;
        auto at = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == mol->element[i]; });
        if (at == counts.end())
            counts.emplace_back(mol->element[i], 1);
        else
            ++at->second;
    }
    int total = 0;
    std::string out = "the ";
    for (std::size_t k = 0; k < counts.size(); ++k) {
        out += k == 0 ? "" : k + 1 == counts.size() ? " and " : ", ";
        if (counts[k].second > 1)
            out += std::to_string(counts[k].second) + " ";
        out += element_name(counts[k].first);
        total += counts[k].second;
    }
    return out + (total > 1 ? " atoms" : " atom");
}

}  // namespace

grid_error_verdict grid_error_judge(int method, const molecule* mol, int32_t grid_level)
{
    grid_error_verdict v;
    v.members = grid_error_members(method);
    v.natm = mol->natm;
    const std::vector<int> level = atom_grid_level_of(mol);
    std::vector<bool> unmeasured(level.size());
    for (int i = 0; i < mol->natm; ++i) {
        if (level[std::size_t(i)] >= 0)
            v.levels |= 1u << level[std::size_t(i)];
        else
            unmeasured[std::size_t(i)] = true, ++v.shells;
        v.own += mol->own_grid && mol->own_grid[i] != 0;
    }
    if (v.shells > 0)
        v.shell_atoms = atoms_by_element(mol, unmeasured);
    // -G alone changes the grids only where no atom line sets its own; the
    // atoms whose grid is no level set theirs, and -G leaves them as they
    // are.
    v.follow = v.levels != 0 && v.own == v.shells &&
               v.levels == 1u << (grid_level - GRIDLEVEL_BASE);
    for (int l = grid_error_levels - 1; l >= 0; --l)
        if (v.levels & (1u << l))
            v.bottom = l;
    const unsigned every = (1u << grid_error_levels) - 1;
    for (const grid_error_member& m : v.members) {
        double f = grid_error_figure(m.row, v.levels);
        if (v.levels == 0) {
            // No atom's grid is one the table knows: above at every level,
            // or not judged.
            f = -1.0;
            if (m.row && grid_error_figure(m.row, every) >= 0.0) {
                f = m.row->figure[0];
                for (int l = 1; l < grid_error_levels; ++l)
                    f = std::min(f, m.row->figure[l]);
            }
        }
        if (f > threshold) {
            v.above.push_back(&m);
            v.figure = std::max(v.figure, f);
        }
    }
    v.every_level = v.levels == 0 && !v.above.empty();
    return v;
}

std::string grid_error_figure_text(double figure)
{
    return figure > threshold ? figure_above(figure, threshold) : format_text("%.1e", figure);
}

std::string grid_level_list(unsigned levels)
{
    std::vector<int> used;
    for (int l = 0; l < grid_error_levels; ++l)
        if (levels & (1u << l))
            used.push_back(l);
    std::string text = used.size() == 1 ? "level " : "levels ";
    for (std::size_t i = 0; i < used.size(); ++i)
        text += (i == 0 ? "" : i + 1 == used.size() ? " and " : ", ") + std::to_string(used[i]);
    return text;
}

namespace {

// How many molecules a figure of this basis is over, at the fewest and the
// most; the screen's are not counted.
struct molecule_count {
    int fewest, most;
};
molecule_count molecules_of(grid_error_basis b)
{
    switch (b) {
    case grid_error_basis::six: return {6, 6};
    case grid_error_basis::part: return {7, grid_error_molecules - 1};
    case grid_error_basis::all: return {grid_error_molecules, grid_error_molecules};
    default: return {grid_error_molecules, 0};
    }
}

}  // namespace

std::string grid_error_over(const std::vector<grid_error_member>& members, unsigned levels)
{
    // The fewest and the most molecules that the figures are over, apart
    // from the screen's.
    bool screen = false;
    int fewest = grid_error_molecules, most = 0;
    for (const grid_error_member& m : members)
        for (int l = 0; m.row && l < grid_error_levels; ++l)
            if ((levels & (1u << l)) && m.row->figure[l] >= 0.0) {
                const molecule_count n = molecules_of(m.row->basis[l]);
                screen |= m.row->basis[l] == grid_error_basis::screen;
                fewest = std::min(fewest, n.fewest);
                most = std::max(most, n.most);
            }
    const char* screened = "a screen of small molecules (the net forces of water, HCN and NH2, "
                           "and N2's atoms where one of those is above 2e-5)";
    if (screen && most > 0) {
        // Which of the figures are the screen's: by member where there are
        // two, by level where the mask has more than one.
        const bool by_level = members.size() == 1 || (levels & (levels - 1)) != 0;
        std::string which;
        int screened_figures = 0;
        for (const grid_error_member& m : members) {
            unsigned at = 0;
            for (int l = 0; m.row && l < grid_error_levels; ++l)
                if ((levels & (1u << l)) && m.row->figure[l] >= 0.0 &&
                    m.row->basis[l] == grid_error_basis::screen)
                    at |= 1u << l, ++screened_figures;
            if (at == 0)
                continue;
            std::string part = members.size() > 1 ? "of " + m.what : "";
            if (by_level)
                part += (part.empty() ? "at " : " at ") + grid_level_list(at);
            which += (which.empty() ? "" : ", and ") + part;
        }
        return format_text("on up to %d small molecules measured, the figure%s %s by %s",
                           grid_error_molecules, screened_figures > 1 ? "s" : "", which.c_str(),
                           screened);
    }
    if (screen)
        return std::string("on ") + screened;
    if (fewest == grid_error_molecules)
        return format_text("on all %d small molecules measured", grid_error_molecules);
    if (fewest == most)
        return format_text("on %d of the %d small molecules measured", fewest,
                           grid_error_molecules);
    return most == grid_error_molecules
               ? format_text("on %d to %d small molecules measured", fewest, most)
               : format_text("on %d to %d of the %d small molecules measured", fewest, most,
                             grid_error_molecules);
}

namespace {

// "-G 3" where the atoms' grids follow -G, else the grid of that level on
// every atom, as the atom lines and -G each set it: -G leaves the grid of a
// line that sets its own as it is. Atoms whose grid is shells of no level
// are left out (unmeasured_atoms names them).
std::string level_everywhere(const grid_error_verdict& v, int level)
{
    if (v.follow)
        return format_text("-G %d", level);
    // Where no atom's grid is a level, every line is told the level.
    const bool beside_shells = v.shells > 0 && v.levels != 0;
    if (v.own == v.natm)
        return beside_shells
                   ? format_text("defgrid%d on every atom line without shells of its own", level)
                   : format_text("defgrid%d on every atom line", level);
    if (!beside_shells)
        return format_text("grids of level %d on every atom (defgrid%d on the atom lines that set "
                           "their own, -G %d for the others)",
                           level, level, level);
    return format_text("grids of level %d on every atom without shells of its own (defgrid%d on "
                       "the atom lines that set a level, -G %d for the others)",
                       level, level, level);
}

// What the advice adds where some atoms' grids are shells of no level:
// their error is not measured, and -j ngr shows it.
std::string unmeasured_atoms(const grid_error_verdict& v)
{
    if (v.shells == 0 || v.levels == 0)
        return "";
    return format_text("the table did not measure the shells given for %s: -j ngr checks %s",
                       v.shell_atoms.c_str(), v.shells > 1 ? "their gradients" : "its gradient");
}

// An advice with unmeasured_atoms after it.
std::string with_unmeasured(const grid_error_verdict& v, const std::string& advice)
{
    const std::string shells = unmeasured_atoms(v);
    if (shells.empty())
        return advice;
    return advice.empty() ? shells : advice + "; " + shells;
}

// The verb that goes with level_everywhere's text.
const char* brings(const grid_error_verdict& v)
{
    return v.follow || v.own == v.natm ? "brings" : "bring";
}

// What the table gives a functional below the threshold at the run's grid,
// for a molecule whose own error may be larger (a net force above the
// threshold shows that it is): the finer grids and their figures on the
// molecules measured, as the table has them.
std::string finer_grids(const grid_error_verdict& v)
{
    const int finest = grid_error_levels - 1;
    if (v.levels == 0)
        return format_text("finer grids on the atom lines that set their own (up to defgrid%d; "
                           "-G does not change them)",
                           finest);
    if (v.bottom == finest)
        return "";
    const int lo = v.bottom + 1;
    const std::string range =
        lo == finest ? format_text("%d", lo) : format_text("%d to %d", lo, finest);
    std::string finer;
    if (v.follow)
        finer = format_text("a finer grid (-G %s) shows", range.c_str());
    else if (v.own == v.natm)
        finer = format_text("a finer grid (%s on every atom line%s) shows",
                            lo == finest ? format_text("defgrid%d", lo).c_str()
                                         : format_text("defgrid%d to defgrid%d", lo, finest).c_str(),
                            v.shells ? " without shells of its own" : "");
    else if (v.shells == 0)
        finer = format_text("finer grids on every atom (level%s %s, as defgrid on the atom lines "
                            "that set their own and -G for the others) show",
                            lo == finest ? "" : "s", range.c_str());
    else
        finer = format_text("finer grids on every atom without shells of its own (level%s %s, as "
                            "defgrid on the atom lines that set a level and -G for the others) "
                            "show",
                            lo == finest ? "" : "s", range.c_str());
    // The figures from the run's level on, each run of levels whose figures
    // are over the same molecules followed by what they are over.
    std::string figures;
    for (int l = v.bottom; l <= finest; ++l) {
        const double f = grid_error_figure(v.members, 1u << l);
        if (f < 0.0)
            return finer + " how far it falls for this molecule; the table lacks this "
                           "functional's figure at some of those levels";
        const std::string over = grid_error_over(v.members, 1u << l);
        const bool last = l == finest || over != grid_error_over(v.members, 1u << (l + 1));
        figures += format_text("%s%s at %s%d%s%s", l == v.bottom ? "" : last ? " and " : ", ",
                               grid_error_figure_text(f).c_str(), l == v.bottom ? "grid level " : "",
                               l, last ? " " : "", last ? over.c_str() : "");
    }
    return finer + " how far it falls for this molecule; this functional's figures were " +
           figures;
}

// The advice for the atoms whose grid is a level.
std::string advice_at_levels(const grid_error_verdict& v)
{
    if (v.above.empty())
        return finer_grids(v);
    // The least level that brings every member below the threshold with
    // that level on every atom, counted from the coarsest atom's level: an
    // atom already on a finer grid than that keeps a figure below it too.
    for (int l = v.bottom + 1; v.levels != 0 && l < grid_error_levels; ++l) {
        const double f = grid_error_figure(v.members, 1u << l);
        if (f < 0.0 || f > threshold)
            continue;
        // Where some atoms are on finer grids already and stay below the
        // threshold there, only the coarser atom lines need to change.
        const unsigned raised = (v.levels & ~((1u << l) - 1)) | 1u << l;
        const double kept = grid_error_figure(v.members, raised);
        if (!v.follow && raised != 1u << l && kept >= 0.0 && kept <= threshold)
            return format_text("defgrid%d on the atom lines whose grid is coarser, with the other "
                               "atoms' grids as they are, brings it to %s %s",
                               l, grid_error_figure_text(kept).c_str(),
                               grid_error_over(v.members, raised).c_str());
        return format_text("%s %s it to %s %s", level_everywhere(v, l).c_str(), brings(v),
                           grid_error_figure_text(f).c_str(),
                           grid_error_over(v.members, 1u << l).c_str());
    }
    const int finest = grid_error_levels - 1;
    const double top = grid_error_figure(v.members, 1u << finest);
    std::string out;
    if (top >= 0.0)
        out = format_text("on the molecules measured, no grid level brought it below %.0e (%s at "
                          "level %d); ",
                          threshold, grid_error_figure_text(top).c_str(), finest);
    // r2SCAN at the run's grid, or at the least level from the coarsest
    // atom's on where it is below the threshold; with the atoms' levels
    // unknown, at the finest.
    std::string instead = v.levels ? replacement(v.members, v.levels, "at this grid") : "";
    for (int l = v.levels ? v.bottom + 1 : finest; instead.empty() && l < grid_error_levels; ++l)
        instead = replacement(v.members, 1u << l,
                              ((v.follow ? "at " : "with ") + level_everywhere(v, l)).c_str());
    return out + (instead.empty() ? "take another functional for opt, optl and nve" : instead);
}

}  // namespace

std::string grid_error_advice(const grid_error_verdict& v)
{
    return with_unmeasured(v, advice_at_levels(v));
}
