// Notes on how far the integration grid leaves an analytic DFT gradient
// off: the gradient leaves out the grid's motion with the atoms.
#pragma once

#include <string>

struct scf_context;

// Largest error, in Eh/bohr, at which a DFT gradient passes without a note:
// the square root of the default optimisation tolerance, which a converged
// geometry's largest gradient must stay below.
constexpr double dft_gradient_note_threshold = 1e-3;

// At every analytic DFT gradient, for a run that has had no grid note: the
// note for a functional whose measured error at the atoms' grid levels is
// above the threshold, whatever the net force of this gradient (a centre of
// inversion cancels it). Geometry plays no part, so any gradient of the run
// may give it.
void note_functional_grid_error(scf_context* ctx);

// The note for a gradient whose net force is above the threshold, for a
// run that has had no grid note: what the measured table cannot know (a
// molecule that exceeds it, a grid of the atom lines' own). Jobs call it
// for the gradients that they report.
void note_dft_net_force(scf_context* ctx, int natm, const double* grad);
