// Numerical gradient and Hessian by central differences, and the no-op job.
#include <cmath>
#include <cstdio>
#include <vector>

#include "geometry/dlc.h"
#include "geometry/geometry_jobs.h"
#include "io/error.h"

// Fills the gradient from energies alone, two per coordinate, so 3 atoms cost 18 energy calls.
// Positions are displaced in place in step0.
void* job_ngr(const molecule* mol, const options*, energy_fn energy, void* context,
              step_record* step0, json_writer*)
{
    int n = mol->natm;
    step_record scratch{};
    for (int i = 0; i < n; i++)
        for (int c = 1; c <= 3; c++) {
            std::printf("numerical gradient: atom%3d coordinate %d forward+backward\n", i + 1, c);
            // Coordinates are stored by axis: with n = 3, the z of the second atom (i = 1, c = 3)
            // is at 2 * 3 + 1 = 7.
            size_t k = (c - 1) * static_cast<size_t>(n) + i;
            double x0 = step0->pos[k];
            step0->pos[k] = x0 + 0.001;
            // NaN beforehand keeps the previous point's energy from passing as this one's if the
            // callback leaves the field unset.
            scratch.etot = std::nan("");
            if (!energy(n, step0->pos, &scratch, nullptr, nullptr, context, nullptr))
                fatal_error("calculation did not converge");
            double ep = scratch.etot;
            step0->pos[k] = x0 - 0.001;
            scratch.etot = std::nan("");
            if (!energy(n, step0->pos, &scratch, nullptr, nullptr, context, nullptr))
                fatal_error("calculation did not converge");
            double em = scratch.etot;
            // Putting back the saved value, rather than undoing the shift, leaves no rounding
            // error in the geometry for later points.
            step0->pos[k] = x0;
            step0->grad[k] = (ep - em) / 0.002;
        }
    step0->converged = true;
    return nullptr;
}

// Differentiates analytic gradients, so each displaced coordinate yields a whole Hessian row from
// two calls.
void* job_nhs(const molecule* mol, const options*, energy_fn energy, void* context,
              step_record* step0, json_writer*)
{
    int n = mol->natm;
    size_t n3 = 3 * static_cast<size_t>(n);
    std::vector<double> gp(n3), gm(n3), h(n3 * n3, 0.0);
    for (int i = 0; i < n; i++)
        for (int c = 1; c <= 3; c++) {
            std::printf("numerical Hessian: atom%3d coordinate %d forward+backward\n", i + 1, c);
            size_t k = (c - 1) * static_cast<size_t>(n) + i;
            double x0 = step0->pos[k];
            step0->pos[k] = x0 + 0.001;
            // Only the gradient is wanted here; a null record is passed and the result goes to gp.
            if (!energy(n, step0->pos, nullptr, gp.data(), nullptr, context, nullptr))
                fatal_error("calculation did not converge");
            step0->pos[k] = x0 - 0.001;
            if (!energy(n, step0->pos, nullptr, gm.data(), nullptr, context, nullptr))
                fatal_error("calculation did not converge");
            step0->pos[k] = x0;
            for (size_t j = 0; j < n3; j++)
                h[k * n3 + j] += (gp[j] - gm[j]) / 0.002;
        }
    // Rows k and j come from different displacements and disagree slightly; averaging makes the
    // matrix exactly symmetric, so 0.30 and 0.32 both become 0.31.
    for (size_t r = 0; r < n3; r++)
        for (size_t j = 0; j < n3; j++)
            step0->hess[r * n3 + j] = (h[j * n3 + r] + h[r * n3 + j]) * 0.5;
    step0->converged = true;
    return nullptr;
}

void* job_nop(const molecule* mol, const options* opt, energy_fn, void*, step_record* step0,
              json_writer*)
{
    // The coordinate set serves only the printout and is freed at once; no energy is computed in
    // this job.
    if (opt->verbosity > VERBOSITY_DEFAULT && mol->natm <= ic_max_atoms) {
        std::printf("building ic...\n");
        ic_set* set = build_dlc(mol->natm, mol->element, step0->pos);
        std::printf("found %d delocalized internal coordinates\n", dlc_count(set));
        ic_print(set);
        ic_set_free(set);
    }
    std::printf("no-op job\n");
    step0->converged = true;
    return nullptr;
}
