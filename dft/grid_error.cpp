#include "dft/grid_error.h"

#include <algorithm>
#include <cstdint>

#include "dft/grid_levels.h"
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

unsigned atom_grid_levels(const molecule* mol)
{
    int32_t shells[MAX_RADIAL_SHELLS];
    unsigned mask = 0;
    const int32_t* angular = mol->angular;
    for (int i = 0; i < mol->natm; angular += mol->nrad[i], ++i) {
        int found = -1;
        for (int l = 0; l < grid_error_levels && found < 0; ++l) {
            const int n = gridlevel_shells(GRIDLEVEL_BASE + l, element_z(mol->element[i]), shells,
                                           MAX_RADIAL_SHELLS);
            if (n == mol->nrad[i] && std::equal(shells, shells + n, angular))
                found = l;
        }
        if (found < 0)
            return 0;
        mask |= 1u << found;
    }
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
