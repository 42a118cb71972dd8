#include "scf/grid_note.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dft/grid_error.h"
#include "io/format.h"
#include "io/molecule.h"
#include "scf/method.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "settings/options.h"

namespace {

constexpr double threshold = dft_gradient_note_threshold;

// What the error means for the run's job.
void print_job_consequence(int32_t job, const grid_error_verdict& v)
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
    case JOB_NHS: {
        // How far that moves a force constant was measured for SCAN.
        bool scan = false;
        for (const grid_error_member* m : v.above)
            scan = scan || m->name == "scan";
        std::printf("; nhs differentiates these gradients, so its Hessian carries the change "
                    "of their error with the geometry");
        if (scan)
            std::printf(" (SCAN at grid level 1: O2's stretch force constant 1.1%% off, 0.02%% "
                        "at level 4)");
        else
            std::printf(", by an amount measured for no functional but SCAN: nhs at another grid "
                        "level shows how far this one's force constants move");
        break;
    }
    default:
        break;
    }
}

}  // namespace

namespace {

// The largest component of the sum of the atoms' gradients: 0 for an exact
// gradient, the sum of the atoms' errors for a DFT one.
double net_force(int natm, const double* grad)
{
    double net = 0.0;
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int i = 0; i < natm; ++i)
            sum += grad[c * natm + i];
        net = std::max(net, std::fabs(sum));
    }
    return net;
}

// "; this gradient's net force ... is above that figure": where the sum of
// the atoms' errors alone is more than the table's largest atom error, this
// molecule is off by more than those measured.
void print_net_force_above(double net, double figure)
{
    std::printf("this gradient's net force (the sum of the atoms' errors) is %s Eh/bohr, above "
                "the %s measured: this molecule's atoms are further off than those of the "
                "molecules measured",
                figure_above(net, figure).c_str(), grid_error_figure_text(figure).c_str());
}

}  // namespace

void note_functional_grid_error(scf_context* ctx, int natm, const double* grad)
{
    const options* opt = ctx->opt;
    if (ctx->grid_noted || ctx->grid_table_checked || !method_is_dft(opt->method))
        return;
    ctx->grid_table_checked = true;
    const grid_error_verdict v = grid_error_judge(opt->method, ctx->mol, opt->grid_level);
    if (v.above.empty())
        return;
    ctx->grid_noted = true;
    ctx->grid_noted_figure = v.figure;
    std::string what = v.above[0]->what, measured = v.above[0]->row->measured_as;
    if (v.above.size() == 2) {
        what = v.above[0]->name + " exchange and " + v.above[1]->name + " correlation";
        measured += std::string(" and ") + v.above[1]->row->measured_as;
    }
    const std::string figure = grid_error_figure_text(v.figure);
    // The molecules measured differ from row to row and level to level (a
    // screen first, every atom where it is not clearly below or above the
    // threshold, five more near it): the count is what none exceeds.
    const std::string source = format_text("the largest error against -j ngr, of an atom or of a "
                                           "net force, found on up to %d small molecules, "
                                           "measured as %s",
                                           grid_error_molecules, measured.c_str());
    const std::string where =
        v.every_level
            ? format_text("put atoms' gradients off by %s Eh/bohr or more at every grid level, 0 "
                          "to %d (%s, at the level where it is least), so also on the grids that "
                          "the atom lines set",
                          figure.c_str(), grid_error_levels - 1, source.c_str())
            : format_text("at %s put atoms' gradients off by up to %s Eh/bohr (%s)",
                          ("grid " + grid_level_list(v.levels)).c_str(), figure.c_str(), source.c_str());
    std::printf("note: the analytic gradient of %s leaves out the grid's motion with the atoms, "
                "which %s, above %.0e whatever the net force, which a centre of inversion "
                "cancels",
                what.c_str(), where.c_str(), threshold);
    const double net = net_force(natm, grad);
    if (net > v.figure) {
        std::printf("; ");
        print_net_force_above(net, v.figure);
        ctx->grid_net_told = true;
    }
    print_job_consequence(opt->job, v);
    std::printf("; %s\n", grid_error_advice(v).c_str());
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
    if (!method_is_dft(opt->method))
        return;
    const double net = net_force(natm, grad);
    if (ctx->grid_noted) {
        // After the table's note, once: a reported step whose net force is
        // above the figure that note gave.
        if (ctx->grid_noted_figure > 0.0 && !ctx->grid_net_told && net > ctx->grid_noted_figure) {
            ctx->grid_net_told = true;
            std::printf("note: ");
            print_net_force_above(net, ctx->grid_noted_figure);
            std::printf("\n");
        }
        return;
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
    const grid_error_verdict v = grid_error_judge(opt->method, ctx->mol, opt->grid_level);
    const std::string advice = grid_error_advice(v);
    if (!advice.empty())
        std::printf("; %s", advice.c_str());
    std::printf("\n");
}
