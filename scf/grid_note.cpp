#include "scf/grid_note.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dft/grid_error.h"
#include "io/format.h"
#include "io/molecule.h"
#include "scf/method.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "settings/options.h"

namespace {

constexpr double threshold = dft_gradient_note_threshold;

int highest_level(unsigned levels)
{
    int top = -1;
    for (int l = 0; l < grid_error_levels; ++l)
        if (levels & (1u << l))
            top = l;
    return top;
}

// "grid level 1", "grid levels 1 and 4", "grid levels 0, 1 and 4".
std::string levels_text(unsigned levels)
{
    std::vector<int> used;
    for (int l = 0; l < grid_error_levels; ++l)
        if (levels & (1u << l))
            used.push_back(l);
    std::string text = used.size() == 1 ? "grid level " : "grid levels ";
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (i > 0)
            text += i + 1 == used.size() ? " and " : ", ";
        text += std::to_string(used[i]);
    }
    return text;
}

using member = grid_error_member;

bool named(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// Whether a name's measured error is at most the threshold at the
// given levels.
bool measured_below(grid_error_kind kind, const char* name, unsigned levels)
{
    const double f = grid_error_figure(grid_error_find(kind, name), levels);
    return f >= 0.0 && f <= threshold;
}

// What to take in place of a functional that no grid level brings below
// the threshold: r2SCAN for the SCAN family, where its measured error is
// below it, otherwise another functional.
void print_replacement(const std::vector<member>& members, unsigned levels)
{
    const member* x = members.size() == 2 ? &members[0] : nullptr;
    const member* c = members.size() == 2 ? &members[1] : nullptr;
    const member* pair =
        members.size() == 1 && members[0].row && members[0].row->kind == grid_error_kind::pair
            ? &members[0]
            : nullptr;
    const bool r2scan_x = measured_below(grid_error_kind::exchange, "r2scan", levels);
    const bool r2scan_c = measured_below(grid_error_kind::correlation, "r2scan", levels);
    const auto above = [&](const member* m) {
        return m && grid_error_figure(m->row, levels) > threshold;
    };
    const bool scan_x = above(x) && named(x->name, {"scan", "revscan"});
    const bool scan_c = above(c) && named(c->name, {"scan", "revscan"});
    if (pair && named(pair->name, {"scan", "revscan"})) {
        if (measured_below(grid_error_kind::pair, "r2scan", levels)) {
            std::printf("; -m r2scan in place of %s keeps the error below %.0e at this grid",
                        pair->name.c_str(), threshold);
            return;
        }
    }
    if (x && above(x) && named(x->name, {"scan0", "revscan0"})) {
        std::printf("; this libxc has no hybrid of r2SCAN: take a functional without SCAN-type "
                    "exchange for opt, optl and nve");
        return;
    }
    if (c && named(c->name, {"scan-vv10", "revscan-vv10"}) && (above(c) || scan_x) &&
        r2scan_c && (!scan_x || r2scan_x)) {
        if (scan_x)
            std::printf("; r2scan exchange and correlation in place of %s and %s keep the error "
                        "below %.0e at this grid, but drop the non-local VV10 correlation, which "
                        "no r2SCAN form here has",
                        x->name.c_str(), c->name.c_str(), threshold);
        else
            std::printf("; r2scan correlation in place of %s keeps the error below %.0e at this "
                        "grid, but drops the non-local VV10 correlation, which no r2SCAN form "
                        "here has",
                        c->name.c_str(), threshold);
        std::vector<const char*> keep;
        for (const char* name : {"b97m-v", "wb97m-v", "wb97x-v"})
            if (measured_below(grid_error_kind::combined, name, levels))
                keep.push_back(name);
        if (!keep.empty()) {
            std::printf("; ");
            for (std::size_t i = 0; i < keep.size(); ++i)
                std::printf("%s%s", i == 0 ? "" : i + 1 == keep.size() ? " and " : ", ", keep[i]);
            std::printf(" %s a VV10 term with an error below %.0e at this grid",
                        keep.size() == 1 ? "has" : "have", threshold);
        }
        return;
    }
    if (scan_x && scan_c && x->name == c->name && r2scan_x && r2scan_c) {
        std::printf("; -m r2scan in place of %s keeps the error below %.0e at this grid",
                    x->name.c_str(), threshold);
        return;
    }
    if (scan_x && scan_c && r2scan_x && r2scan_c) {
        std::printf("; r2scan exchange and correlation in place of %s and %s keep the error "
                    "below %.0e at this grid",
                    x->name.c_str(), c->name.c_str(), threshold);
        return;
    }
    if (scan_x && !above(c) && r2scan_x) {
        std::printf("; r2scan exchange in place of %s keeps the error below %.0e at this grid",
                    x->name.c_str(), threshold);
        return;
    }
    if (scan_c && !above(x) && r2scan_c) {
        std::printf("; r2scan correlation in place of %s keeps the error below %.0e at this "
                    "grid",
                    c->name.c_str(), threshold);
        return;
    }
    std::printf("; take another functional for opt, optl and nve");
}

// What the error means for the run's job.
void print_job_consequence(int32_t job)
{
    switch (job) {
    case JOB_GRAD:
        std::printf("; -j ngr gives the derivative of this grid's energy, at the cost of six "
                    "energies per atom");
        break;
    case JOB_OPT:
    case JOB_OPTL:
    case JOB_NVE:
        std::printf("; %s moves the atoms by this gradient and can stop short of the minimum "
                    "or end at another geometry",
                    job == JOB_NVE ? "nve" : job == JOB_OPT ? "opt" : "optl");
        break;
    case JOB_NHS:
        std::printf("; nhs differentiates these gradients, so its Hessian carries the change "
                    "of their error with the geometry (SCAN at grid level 1: O2's stretch force "
                    "constant 1.1%% off, 0.02%% at level 4)");
        break;
    default:
        break;
    }
}

}  // namespace

void note_functional_grid_error(scf_context* ctx)
{
    const options* opt = ctx->opt;
    if (ctx->grid_noted || ctx->grid_table_checked || !method_is_dft(opt->method))
        return;
    ctx->grid_table_checked = true;
    const unsigned levels = atom_grid_levels(ctx->mol);
    if (levels == 0)
        return;
    const std::vector<member> members = grid_error_members(opt->method);
    std::vector<const member*> above;
    double worst = 0.0;
    for (const member& m : members) {
        const double f = grid_error_figure(m.row, levels);
        if (f > threshold) {
            above.push_back(&m);
            worst = std::max(worst, f);
        }
    }
    if (above.empty())
        return;
    ctx->grid_noted = true;
    std::string what = above[0]->what, measured = above[0]->row->measured_as;
    if (above.size() == 2) {
        what = above[0]->name + " exchange and " + above[1]->name + " correlation";
        measured += std::string(" and ") + above[1]->row->measured_as;
    }
    std::printf("note: the analytic gradient of %s leaves out the grid's motion with the atoms, "
                "which at %s put atoms' gradients off by up to %s Eh/bohr (the largest error "
                "against -j ngr over six small molecules, measured as %s), above %.0e whatever "
                "the net force, which a centre of inversion cancels",
                what.c_str(), levels_text(levels).c_str(), figure_above(worst, threshold).c_str(),
                measured.c_str(), threshold);
    print_job_consequence(opt->job);
    // The least finer level at which every member is below the threshold.
    int finer = -1;
    for (int l = highest_level(levels) + 1; l < grid_error_levels && finer < 0; ++l) {
        const double f = grid_error_figure(members, 1u << l);
        if (f >= 0.0 && f <= threshold)
            finer = l;
    }
    if (finer >= 0) {
        const std::string f = figure_above(grid_error_figure(members, 1u << finer), 0.0);
        if (levels == (1u << (opt->grid_level - GRIDLEVEL_BASE)))
            std::printf("; -G %d brings it to %s on those molecules\n", finer, f.c_str());
        else
            std::printf("; grids of level %d on every atom (defgrid%d on the atom lines that set "
                        "their own, -G %d for the others) bring it to %s on those molecules\n",
                        finer, finer, finer, f.c_str());
        return;
    }
    const double top = grid_error_figure(members, 1u << (grid_error_levels - 1));
    if (top >= 0.0)
        std::printf("; no grid level brings it below %.0e (%s at level %d)", threshold,
                    figure_above(top, 0.0).c_str(), grid_error_levels - 1);
    print_replacement(members, levels);
    std::printf("\n");
}

// The net force of a DFT gradient (the sum of the atoms' gradients, zero
// for an exact gradient) is the sum of the atoms' errors: the largest
// atom's error against the -G 4 gradient was 0.14 to 1.4 times it, in 3 as
// in 24 to 32 atoms (M06-2X at -G 0 and -G 1; 0.14 where a 32-atom
// molecule's errors add up, 1.3 in caffeine at -G 0, 2.0e-3 against a net
// force of 1.5e-3), so a threshold scaled with the number of atoms would
// miss such atoms. A gradient whose largest component is above the
// threshold says so, once, with what helps.
void note_dft_net_force(scf_context* ctx, int natm, const double* grad)
{
    const options* opt = ctx->opt;
    if (ctx->grid_noted || !method_is_dft(opt->method))
        return;
    double net = 0.0;
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int i = 0; i < natm; ++i)
            sum += grad[c * natm + i];
        net = std::max(net, std::fabs(sum));
    }
    if (!(net > threshold))
        return;
    ctx->grid_noted = true;
    std::printf("note: this DFT gradient has a net force of %s Eh/bohr, above %.0e: the "
                "analytic gradient leaves out the grid's motion with the atoms, and the net "
                "force (the largest component of the sum of the atoms' gradients, 0 for an exact "
                "gradient) is the sum of the atoms' errors: one atom's may be smaller, where "
                "they add up, or larger, where they cancel",
                figure_above(net, threshold).c_str(), threshold);
    if (opt->job == JOB_GRAD)
        std::printf("; -j ngr gives the derivative of this grid's energy");
    const unsigned levels = atom_grid_levels(ctx->mol);
    const bool follow = levels == (1u << (opt->grid_level - GRIDLEVEL_BASE)) &&
                        levels != 0;
    const int level = highest_level(levels);
    const std::vector<member> members = grid_error_members(opt->method);
    const double here = levels ? grid_error_figure(members, levels) : -1.0;
    const double top = grid_error_figure(members, 1u << (grid_error_levels - 1));
    if (!follow) {
        std::printf("; finer grids on the atom lines that set their own (defgrid0 to "
                    "defgrid4), which -G does not change, bring it down for most functionals");
    } else if (level == grid_error_levels - 1) {
        // Already at the finest level.
    } else if (here >= 0.0 && top >= 0.0) {
        // The table knows this functional at every level it needs.
        if (top <= 0.5 * here)
            std::printf("; on the molecules measured this functional's error falls from %s at "
                        "grid level %d to %s at level %d, so a finer grid (-G %d to %d) brings "
                        "it down",
                        figure_above(here, 0.0).c_str(), level, figure_above(top, 0.0).c_str(),
                        grid_error_levels - 1, level + 1, grid_error_levels - 1);
        else
            std::printf("; a finer grid does not bring this functional's error down on the "
                        "molecules measured (%s at grid level %d, %s at level %d)",
                        figure_above(here, 0.0).c_str(), level, figure_above(top, 0.0).c_str(),
                        grid_error_levels - 1);
    } else {
        std::printf("; a finer grid (-G %d to %d) brings it down for most functionals",
                    level + 1, grid_error_levels - 1);
    }
    std::printf("\n");
}
