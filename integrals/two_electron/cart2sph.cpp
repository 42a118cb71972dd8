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
    const int nsa = nsph[shls[0]], nsb = nsph[shls[1]], nsc = nsph[shls[2]],
              nsd = nsph[shls[3]];
    const std::ptrdiff_t ncb = ncart[shls[1]], ncc = ncart[shls[2]], ncd = ncart[shls[3]];
    const std::ptrdiff_t cblock = ncart[shls[0]] * ncb * ncc * ncd;
    const std::ptrdiff_t sblock = static_cast<std::ptrdiff_t>(nsa) * nsb * nsc * nsd;
    const std::ptrdiff_t np = static_cast<std::ptrdiff_t>(nprim[shls[0]]) * nprim[shls[1]] *
                              nprim[shls[2]] * nprim[shls[3]];

    sparse_row rows_d[11];
    for (int m = 0; m < nsd; ++m)
        rows_d[m] = row_of(ld, m);

    for (std::ptrdiff_t p = 0; p < np; ++p) {
        const double* cb = cart + p * cblock;
        double* out = sph + p * sblock;
        for (int ma = 0; ma < nsa; ++ma) {
            const sparse_row ra = row_of(la, ma);
            for (int mb = 0; mb < nsb; ++mb) {
                const sparse_row rb = row_of(lb, mb);
                for (int mc = 0; mc < nsc; ++mc) {
                    const sparse_row rc = row_of(lc, mc);
                    double acc[11] = {};
                    for (int ia = 0; ia < ra.count; ++ia) {
                        for (int ib = 0; ib < rb.count; ++ib) {
                            const double ab = ra.val[ia] * rb.val[ib];
                            const double* cab = cb + (ra.col[ia] * ncb + rb.col[ib]) * ncc * ncd;
                            for (int ic = 0; ic < rc.count; ++ic) {
                                const double abc = ab * rc.val[ic];
                                const double* base = cab + rc.col[ic] * ncd;
                                for (int md = 0; md < nsd; ++md) {
                                    const sparse_row& rd = rows_d[md];
                                    double s = 0.0;
                                    for (int id = 0; id < rd.count; ++id)
                                        s += rd.val[id] * base[rd.col[id]];
                                    acc[md] += abc * s;
                                }
                            }
                        }
                    }
                    for (int md = 0; md < nsd; ++md)
                        *out++ = acc[md];
                }
            }
        }
    }
}
