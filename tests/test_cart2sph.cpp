// Cartesian-to-spherical coefficients and the quartet transform.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "integrals/two_electron/cart2sph.h"
#include "support/integral_reference.h"

namespace {

// Pins the sparse coefficient tables to literal values, then tests them by orthonormality on the
// unit sphere, which needs no literals. The quartet transform is compared with a brute-force sum
// over dense rows, the same rows the orthonormality test uses, so that test also vouches for the
// reference. Small hand-checkable blocks cover the edge cases. Degree l has (l + 1)(l + 2) / 2
// monomials but 2l + 1 spherical rows, e.g. 6 and 5 for d.
int ncart_of(int l) { return (l + 1) * (l + 2) / 2; }

double double_factorial(int n)
{
    double r = 1;
    // Arguments of 1 or less skip the loop and give 1; sphere_monomial needs this for -1, which a
    // zero exponent produces.
    for (; n > 1; n -= 2)
        r *= n;
    return r;
}

// Integral of x^a y^b z^c over the unit sphere.
double sphere_monomial(int a, int b, int c)
{
    // An odd power cancels between opposite halves of the sphere, and the formula below holds for
    // even powers only.
    if (a % 2 || b % 2 || c % 2)
        return 0;
    // For x^2 this is 4 pi / 3, for x^2 y^2 it is 4 pi / 15.
    return 4 * M_PI * double_factorial(a - 1) * double_factorial(b - 1) *
           double_factorial(c - 1) / double_factorial(a + b + c + 1);
}

TEST(Cart2Sph, TableLayout)
{
    // Nonzeros per degree. Their running sums place the d values at 4 (1 + 3) and the f values at
    // 12 (4 + 8), the offsets used below.
    const int nnz[6] = {1, 3, 8, 16, 28, 46};
    for (int l = 0; l <= 5; ++l) {
        // Each degree keeps 2l + 2 pointers, its rows plus an end marker, so the blocks start at
        // 0, 2, 6, 12, 20, 30.
        EXPECT_EQ(cart2sph_coeffs.row_block[l], l * (l + 1));
        const int32_t* ptr = cart2sph_coeffs.row_ptr + cart2sph_coeffs.row_block[l];
        EXPECT_EQ(ptr[2 * l + 1] - ptr[0], nnz[l]);
        for (int m = 0; m <= 2 * l; ++m)
            for (int k = ptr[m] + 1; k < ptr[m + 1]; ++k)
                EXPECT_LT(cart2sph_coeffs.col[k - 1], cart2sph_coeffs.col[k]);
        // Components of degree l, ordered by ly + lz, then ly descending.
        const int32_t(*co)[2] = cart_order;
        // Every degree reads the same list from its start, so a lower degree's components are a
        // prefix of a higher one's. For d the order is xx, xy, xz, yy, yz, zz.
        for (int i = 1; i < ncart_of(l); ++i) {
            const int s0 = co[i - 1][0] + co[i - 1][1], s1 = co[i][0] + co[i][1];
            EXPECT_TRUE(s0 < s1 || (s0 == s1 && co[i - 1][0] > co[i][0]));
        }
    }
    // p rows are x, y, z.
    const int32_t* p = cart2sph_coeffs.row_ptr + 2;
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(p[m + 1] - p[m], 1);
        EXPECT_EQ(cart2sph_coeffs.col[p[m]], m);
        EXPECT_EQ(cart2sph_coeffs.val[p[m]], 0.4886025119029199);
    }
    EXPECT_EQ(cart2sph_coeffs.val[0], 0.28209479177387814);
    const double d[] = {1.0925484305920792, 1.0925484305920792, -0.31539156525252,
                        -0.31539156525252, 0.63078313050504, 1.0925484305920792,
                        0.5462742152960396, -0.5462742152960396};
    // Compared exactly, so a change in even the last bit of a table value fails.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(cart2sph_coeffs.val[4 + k], d[k]);
    // f, m = -3 and m = 0; h, m = +5.
    EXPECT_EQ(cart2sph_coeffs.val[12], 1.7701307697799304);
    EXPECT_EQ(cart2sph_coeffs.val[13], -0.5900435899266435);
    // Row m of degree l has its pointer at l(l + 1) + l + m: 12 + 3 here, 30 + 10 for the h row
    // below.
    const int f0 = cart2sph_coeffs.row_ptr[12 + 3];
    EXPECT_EQ(cart2sph_coeffs.val[f0], -1.1195289977703462);
    EXPECT_EQ(cart2sph_coeffs.val[f0 + 1], -1.1195289977703462);
    EXPECT_EQ(cart2sph_coeffs.val[f0 + 2], 0.7463526651802308);
    const int h5 = cart2sph_coeffs.row_ptr[30 + 10];
    EXPECT_EQ(cart2sph_coeffs.val[h5], 0.6563820568401701);
    EXPECT_EQ(cart2sph_coeffs.val[h5 + 1], -6.563820568401701);
    EXPECT_EQ(cart2sph_coeffs.val[h5 + 2], 3.2819102842008507);
    // Entry n is the product of n p factors and 4 - n s factors: 0.28209^4 = 0.0063326 for n = 0,
    // 0.48860^4 = 0.056993 for n = 4.
    const double sp[] = {0.006332573977646109, 0.010968339871971603, 0.01899772193293833,
                         0.03290501961591481, 0.056993165798815};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(sp_angular_scale[n], sp[n]);
}

// C S C^T = I with S the overlap of the monomials on the unit sphere.
TEST(Cart2Sph, RowsOrthonormalOnTheSphere)
{
    for (int l = 0; l <= 5; ++l) {
        const int nc = ncart_of(l), ns = 2 * l + 1;
        const std::vector<double> c = cart2sph_dense_rows(l);
        const int32_t(*co)[2] = cart_order;
        for (int m = 0; m < ns; ++m)
            for (int n = 0; n < ns; ++n) {
                double s = 0;
                for (int i = 0; i < nc; ++i)
                    for (int j = 0; j < nc; ++j) {
                        // The product of two degree l monomials has degree 2l, so the power of x
                        // is what ly and lz leave. For xx times yy, ly = 2 and lz = 0 leave x^2.
                        const int ly = co[i][0] + co[j][0], lz = co[i][1] + co[j][1];
                        s += c[m * nc + i] * c[n * nc + j] * sphere_monomial(2 * l - ly - lz, ly, lz);
                    }
                EXPECT_NEAR(s, m == n ? 1.0 : 0.0, 2e-13) << "l " << l << " rows " << m << " " << n;
            }
    }
}

struct quartet_cols {
    int l[4], ncart[4], nsph[4], nprim[4];
};

// Fills the arrays in list order. Positions a shorter list does not reach stay zero; neither list
// may exceed four entries, since the index is not checked.
quartet_cols make_cols(std::initializer_list<int> ls, std::initializer_list<int> nps)
{
    quartet_cols q{};
    int i = 0;
    for (int l : ls) {
        q.l[i] = l;
        q.ncart[i] = ncart_of(l);
        q.nsph[i] = 2 * l + 1;
        ++i;
    }
    i = 0;
    for (int n : nps)
        q.nprim[i++] = n;
    return q;
}

// The quartet transform equals four dense one-index transforms.
TEST(Cart2Sph, QuartetEqualsDenseTransform)
{
    const int shls[4] = {0, 1, 2, 3};
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (auto ls : {std::array<int, 4>{2, 1, 3, 0}, std::array<int, 4>{5, 4, 0, 2},
                    std::array<int, 4>{0, 0, 1, 5}}) {
        const quartet_cols q = make_cols({ls[0], ls[1], ls[2], ls[3]}, {2, 1, 1, 2});
        // Must equal the product of the nprim list above, 2 * 1 * 1 * 2, because it sizes both
        // buffers.
        const int np = 4;
        const int nc = q.ncart[0] * q.ncart[1] * q.ncart[2] * q.ncart[3];
        const int ns = q.nsph[0] * q.nsph[1] * q.nsph[2] * q.nsph[3];
        // The NaN fill makes any element the transform leaves unwritten fail the comparison.
        std::vector<double> cart(np * nc), sph(np * ns, NAN);
        for (double& v : cart)
            v = dist(gen);
        cart2sph_quartet(shls, q.l, q.ncart, q.nsph, q.nprim, cart.data(), sph.data());
        std::vector<double> c[4];
        for (int s = 0; s < 4; ++s)
            c[s] = cart2sph_dense_rows(ls[s]);
        for (int p = 0; p < np; ++p)
            for (int a = 0; a < q.nsph[0]; ++a)
                for (int b = 0; b < q.nsph[1]; ++b)
                    for (int cc = 0; cc < q.nsph[2]; ++cc)
                        for (int d = 0; d < q.nsph[3]; ++d) {
                            double ref = 0;
                            for (int i = 0; i < q.ncart[0]; ++i)
                                for (int j = 0; j < q.ncart[1]; ++j)
                                    for (int k = 0; k < q.ncart[2]; ++k)
                                        for (int m = 0; m < q.ncart[3]; ++m)
                                            ref += c[0][a * q.ncart[0] + i] * c[1][b * q.ncart[1] + j] *
                                                   c[2][cc * q.ncart[2] + k] * c[3][d * q.ncart[3] + m] *
                                                   cart[p * nc + ((i * q.ncart[1] + j) * q.ncart[2] + k) *
                                                                     q.ncart[3] + m];
                            // Primitive blocks vary slowest and the last shell fastest. For {2, 1,
                            // 3, 0}, ns is 105, and p = 1, a = 2, b = 1, cc = 4, d = 0 gives 105 +
                            // (2 * 3 + 1) * 7 + 4 = 158.
                            const int idx = p * ns + ((a * q.nsph[1] + b) * q.nsph[2] + cc) * q.nsph[3] + d;
                            EXPECT_NEAR(sph[idx], ref, 1e-12);
                        }
    }
}

TEST(Cart2Sph, QuartetEdgeCases)
{
    const int shls[4] = {0, 1, 2, 3};
    // All s: v times s^4.
    {
        const quartet_cols q = make_cols({0, 0, 0, 0}, {1, 1, 1, 1});
        double cart = 2.0, sph = 0;
        cart2sph_quartet(shls, q.l, q.ncart, q.nsph, q.nprim, &cart, &sph);
        EXPECT_NEAR(sph, 2.0 * 0.0063325739776461, 1e-16);
    }
    // p keeps x, y, z.
    {
        const quartet_cols q = make_cols({0, 0, 0, 1}, {1, 1, 1, 1});
        // Three different values, so a permuted p output would show.
        const double cart[3] = {1, 2, 3};
        double sph[3];
        cart2sph_quartet(shls, q.l, q.ncart, q.nsph, q.nprim, cart, sph);
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(sph[i], (i + 1) * 0.4886025119029199 * 0.28209479177387814 *
                                         0.28209479177387814 * 0.28209479177387814);
    }
    // A d block symmetric in xx, yy, zz vanishes in every row.
    {
        const quartet_cols q = make_cols({2, 0, 0, 0}, {1, 1, 1, 1});
        // The ones sit at xx, yy and zz. The m = 0 row then sums -0.3154 - 0.3154 + 0.6308 and the
        // last row 0.5463 - 0.5463, while the other rows meet only zeros.
        const double cart[6] = {1, 0, 0, 1, 0, 1};
        double sph[5];
        cart2sph_quartet(shls, q.l, q.ncart, q.nsph, q.nprim, cart, sph);
        for (double v : sph)
            EXPECT_NEAR(v, 0.0, 1e-16);
    }
    // No primitives: nothing written.
    {
        // A single zero count empties the whole product of primitives. The null input must then go
        // unread, and sph has room for one value rather than the 81 of a pppp block.
        const quartet_cols q = make_cols({1, 1, 1, 1}, {1, 0, 1, 1});
        double sph = 42;
        cart2sph_quartet(shls, q.l, q.ncart, q.nsph, q.nprim, nullptr, &sph);
        EXPECT_EQ(sph, 42);
    }
}

}  // namespace
