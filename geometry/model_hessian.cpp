/*
 * Gives each primitive coordinate a force constant from its type and from which of its atoms are
 * bonded at the given geometry, then returns these either as a diagonal matrix or projected onto
 * the delocalized coordinates. One walk over the primitives fills the constants, with separate
 * cursors for atom lists and values because types differ in both lengths. The projection reuses
 * the same constants.
 */
#include "geometry/model_hessian.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/bond_graph.h"
#include "geometry/ic_primitives.h"
#include "io/error.h"
#include "linalg/linalg.h"

namespace {

int table_row(int element)
{
    // The offset must match the one in heavy below. A difference of 8 gives row 1; everything
    // above 10 shares row 2, the last of the offset table.
    int z = element - 3563895;
    return z <= 2 ? 0 : z <= 10 ? 1 : 2;
}

// Bond-stretch offsets (bohr) by the rows of the two atoms.
constexpr double stretch_offset[3][3] = {
    {-0.244, 0.352, 0.66}, {0.352, 1.085, 1.522}, {0.66, 1.522, 2.068}};

double distance(const double* c, int n, int a, int b)
{
    double dx = c[a] - c[b], dy = c[n + a] - c[n + b], dz = c[2 * n + a] - c[2 * n + b];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

void dlc_model_hessian(const ic_set* set, const int32_t* elements, const double* coords,
                       double* out, bool to_dlc)
{
    int n = set->natm, nv = set->nvalues;
    auto bonded = [&](int a, int b) {
        return bond_graph_bonded(elements[a], elements[b], distance(coords, n, a, b));
    };
    auto heavy = [&](int a) { return elements[a] - 3563895 > 2; };

    std::vector<double> h(nv, 0.0);
    // pos indexes the packed atom lists and k the values; both must advance by exactly what each
    // primitive occupies, or all later constants land on the wrong coordinate.
    int pos = 0, k = 0;
    for (int p = 0; p < set->count; p++) {
        int type = set->types[p];
        const int32_t* at = set->atom_lists + pos;
        switch (type) {
        case IC_CXYZ:
        case IC_TXYZ:
        case IC_RABC:
            h[k] = h[k + 1] = h[k + 2] = 0.05;
            // Fragment lists start with their atom count, so a fragment of 4 atoms takes 5
            // entries.
            pos += type == IC_CXYZ ? 1 : at[0] + 1;
            break;
        case IC_DIST: {
            double value = 0.1;
            if (bonded(at[0], at[1])) {
                double r = distance(coords, n, at[0], at[1]);
                // A bonded pair in row 0 at r = 1.4 has b = -0.244, giving 1.734 / 1.644^3, about
                // 0.39.
                double b = stretch_offset[table_row(elements[at[0]])][table_row(elements[at[1]])];
                // At or inside the offset the rule gives an infinite or
                // negative constant; keep the non-bonded value there.
                if (r > b)
                    value = 1.734 / std::pow(r - b, 3.0);
            }
            h[k] = value;
            pos += 2;
            break;
        }
        case IC_ANGL:
        case IC_LINA: {
            double value = 0.1;
            if (bonded(at[0], at[1]) && bonded(at[2], at[1]))
                value = heavy(at[0]) && heavy(at[1]) && heavy(at[2]) ? 0.25 : 0.16;
            h[k] = value;
            if (type == IC_LINA)
                h[k + 1] = value;
            pos += 3;
            break;
        }
        case IC_OOPL:
            h[k] = bonded(at[0], at[1]) && bonded(at[0], at[2]) && bonded(at[0], at[3]) ? 0.045
                                                                                      : 0.023;
            pos += 4;
            break;
        case IC_DIHE:
            h[k] = 0.023;
            pos += 4;
            break;
        default:
            fatal_error("invalid ic type %d", type);
        }
        k += ic_type_values(type);
    }

    if (!to_dlc) {
        std::memset(out, 0, static_cast<size_t>(nv) * nv * sizeof(double));
        for (int i = 0; i < nv; i++)
            out[static_cast<size_t>(i) * nv + i] = h[i];
        return;
    }
    // D diag(h) D^T: scale the columns of D, then one product. Row-major D is
    // the column-major (nv x ndlc) D^T.
    int nd = set->ndlc;
    std::vector<double> scaled(static_cast<size_t>(nd) * nv);
    for (int r = 0; r < nd; r++)
        for (int j = 0; j < nv; j++)
            scaled[static_cast<size_t>(r) * nv + j] = set->dlc[static_cast<size_t>(r) * nv + j] * h[j];
    // The result is symmetric, so the column-major output also reads correctly as row-major.
    la_gemm('T', 'N', nd, nd, nv, 1.0, set->dlc, nv, scaled.data(), nv, 0.0, out, nd);
}
