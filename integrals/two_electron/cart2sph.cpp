#include "integrals/two_electron/cart2sph.h"

#include <cstddef>

namespace {

struct sparse_row {
    const int32_t* col;
    const double* val;
    int count;
};

inline sparse_row row_of(int l, int m)
{
    const int32_t* ptr = cart2sph_coeffs.row_ptr + cart2sph_coeffs.row_block[l] + m;
    return {cart2sph_coeffs.col + ptr[0], cart2sph_coeffs.val + ptr[0], ptr[1] - ptr[0]};
}

}  // namespace

void cart2sph_quartet(const int shls[4], const int* l, const int* ncart, const int* nsph,
                      const int* nprim, const double* cart, double* sph)
{
    const int la = l[shls[0]], lb = l[shls[1]], lc = l[shls[2]], ld = l[shls[3]];
    const int nca = ncart[shls[0]], ncb = ncart[shls[1]], ncc = ncart[shls[2]],
              ncd = ncart[shls[3]];
    const int nsa = nsph[shls[0]], nsb = nsph[shls[1]], nsc = nsph[shls[2]], nsd = nsph[shls[3]];
    const std::ptrdiff_t cblock = std::ptrdiff_t(nca) * ncb * ncc * ncd;
    const std::ptrdiff_t sblock = std::ptrdiff_t(nsa) * nsb * nsc * nsd;
    const std::ptrdiff_t np = std::ptrdiff_t(nprim[shls[0]]) * nprim[shls[1]] * nprim[shls[2]] *
                              nprim[shls[3]];
    const int nbcd = nsb * nsc * nsd;

    // s and p shells only: the Cartesian order is the spherical order and
    // every row has one coefficient, so the block is scaled.
    if (la <= 1 && lb <= 1 && lc <= 1 && ld <= 1) {
        const double f = row_of(la, 0).val[0] * row_of(lb, 0).val[0] * row_of(lc, 0).val[0] *
                         row_of(ld, 0).val[0];
        for (std::ptrdiff_t i = 0; i < np * sblock; ++i)
            sph[i] = f * cart[i];
        return;
    }

    sparse_row rb[11], rc[11], rd[11];
    for (int m = 0; m < nsb; ++m)
        rb[m] = row_of(lb, m);
    for (int m = 0; m < nsc; ++m)
        rc[m] = row_of(lc, m);
    for (int m = 0; m < nsd; ++m)
        rd[m] = row_of(ld, m);
    // The rows of A that use each Cartesian component of A, with their
    // coefficients: at most 6 per component.
    // An s or p shell among B, C, D keeps its Cartesian order (one
    // coefficient per row): its transform is skipped and its coefficient
    // joins those of A.
    const bool id_b = lb <= 1, id_c = lc <= 1, id_d = ld <= 1;
    const double fold = (id_b ? rb[0].val[0] : 1.0) * (id_c ? rc[0].val[0] : 1.0) *
                        (id_d ? rd[0].val[0] : 1.0);
    int uses_n[21] = {};
    int uses_m[21][11];
    double uses_v[21][11];
    for (int m = 0; m < nsa; ++m) {
        const sparse_row r = row_of(la, m);
        for (int k = 0; k < r.count; ++k) {
            const int a = r.col[k];
            uses_m[a][uses_n[a]] = m;
            uses_v[a][uses_n[a]++] = r.val[k] * fold;
        }
    }

    // One Cartesian component of A at a time: its [b][c][d] slab goes through
    // three sparse one-index transforms (D, then C, then B) and is added to
    // every row of A that uses the component.
    double t1[21 * 21 * 11], t2[21 * 11 * 11], x[11 * 11 * 11];
    for (std::ptrdiff_t p = 0; p < np; ++p) {
        double* out = sph + p * sblock;
        for (std::ptrdiff_t i = 0; i < sblock; ++i)
            out[i] = 0.0;
        for (int a = 0; a < nca; ++a) {
            const double* slab = cart + p * cblock + std::ptrdiff_t(a) * ncb * ncc * ncd;
            // D, then C, then B: each step reads the previous one's block.
            const double* s1 = slab;  // [b][c][mD]
            if (!id_d) {
                for (int bc = 0; bc < ncb * ncc; ++bc) {
                    const double* s = slab + bc * ncd;
                    double* o = t1 + bc * nsd;
                    for (int m = 0; m < nsd; ++m) {
                        double v = 0.0;
                        for (int k = 0; k < rd[m].count; ++k)
                            v += rd[m].val[k] * s[rd[m].col[k]];
                        o[m] = v;
                    }
                }
                s1 = t1;
            }
            // Every row has at least one non-zero: the first term starts
            // each sum (no zeroing pass).
            const double* s2 = s1;  // [b][mC][mD]
            if (!id_c) {
                for (int b = 0; b < ncb; ++b)
                    for (int m = 0; m < nsc; ++m) {
                        double* o = t2 + (b * nsc + m) * nsd;
                        const double v0 = rc[m].val[0];
                        const double* s0 = s1 + (b * ncc + rc[m].col[0]) * nsd;
                        for (int md = 0; md < nsd; ++md)
                            o[md] = v0 * s0[md];
                        for (int k = 1; k < rc[m].count; ++k) {
                            const double v = rc[m].val[k];
                            const double* s = s1 + (b * ncc + rc[m].col[k]) * nsd;
                            for (int md = 0; md < nsd; ++md)
                                o[md] += v * s[md];
                        }
                    }
                s2 = t2;
            }
            const double* s3 = s2;  // [mB][mC][mD]
            if (!id_b) {
                const int ncd2 = nsc * nsd;
                for (int m = 0; m < nsb; ++m) {
                    double* o = x + m * ncd2;
                    const double v0 = rb[m].val[0];
                    const double* s0 = s2 + rb[m].col[0] * ncd2;
                    for (int i = 0; i < ncd2; ++i)
                        o[i] = v0 * s0[i];
                    for (int k = 1; k < rb[m].count; ++k) {
                        const double v = rb[m].val[k];
                        const double* s = s2 + rb[m].col[k] * ncd2;
                        for (int i = 0; i < ncd2; ++i)
                            o[i] += v * s[i];
                    }
                }
                s3 = x;
            }
            for (int u = 0; u < uses_n[a]; ++u) {
                double* o = out + uses_m[a][u] * nbcd;
                const double v = uses_v[a][u];
                for (int i = 0; i < nbcd; ++i)
                    o[i] += v * s3[i];
            }
        }
    }
}
