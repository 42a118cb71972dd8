// Notes on how far the integration grid leaves an analytic DFT gradient
// off: the gradient leaves out the grid's motion with the atoms.
#pragma once

struct scf_context;

// At every analytic DFT gradient, for a run that has had no grid note: the
// note for a functional whose measured error at the atoms' grid levels is
// above dft_gradient_note_threshold (dft/grid_error.h), whatever the net
// force of this gradient (a centre of inversion cancels it), with the net
// force where it is above the measured figure. The table's verdict does not
// depend on the geometry, so any gradient of the run may give it.
void note_functional_grid_error(scf_context* ctx, int natm, const double* grad);

// The note for a gradient whose net force is above the threshold, for a
// run that has had no grid note: what the measured table cannot know (a
// molecule that exceeds it, a grid of the atom lines' own). After the
// table's note, once, a gradient whose net force is above the figure that
// note gave. Jobs call it for the gradients that they report.
void note_dft_net_force(scf_context* ctx, int natm, const double* grad);
