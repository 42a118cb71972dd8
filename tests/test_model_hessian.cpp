#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "geometry/dlc.h"
#include "geometry/ic_primitives.h"
#include "geometry/model_hessian.h"
#include "linalg/linalg.h"

namespace {

constexpr int el(int z) { return 3563895 + z; }

// An empty set over the given geometry, for hand-made primitive lists.
ic_set* empty_set(int n, const std::vector<double>& coords)
{
    auto* s = static_cast<ic_set*>(calloc(1, sizeof(ic_set)));
    s->natm = n;
    s->reference = static_cast<double*>(malloc(coords.size() * sizeof(double)));
    std::copy(coords.begin(), coords.end(), s->reference);
    return s;
}

std::vector<double> diagonal(const ic_set* s, const std::vector<int32_t>& e,
                             const std::vector<double>& c)
{
    int nv = ic_value_count(s);
    std::vector<double> h(nv * nv, -1.0), d(nv);
    dlc_model_hessian(s, e.data(), c.data(), h.data(), false);
    for (int i = 0; i < nv; i++)
        for (int j = 0; j < nv; j++)
            if (i != j)
                EXPECT_EQ(h[i * nv + j], 0.0);
    for (int i = 0; i < nv; i++)
        d[i] = h[i * nv + i];
    return d;
}

}  // namespace

TEST(ModelHessian, StretchConstants)
{
    // Pairs along x: H-H 1.4, C-C 2.9, H-C 2.0 bohr; two Cl at 2.0 bohr,
    // bonded but inside the stretch offset of 2.068 bohr, and at exactly the
    // offset; an H-H pair far apart.
    struct stretch_case {
        int za, zb;
        double r, expect;
    };
    const stretch_case cases[] = {
        // 1.734 / (r - b)^3 with the offsets b of H-H -0.244, C-C 1.085 and
        // H-C 0.352 bohr.
        {1, 1, 1.4, 0.39025066656434276},
        {6, 6, 2.9, 0.29001416139651853},
        {1, 6, 2.0, 0.3874159270796824},
        {17, 17, 2.0, 0.1},
        {17, 17, 2.068, 0.1},
        {1, 1, 5.0, 0.1},
    };
    for (const auto& sc : cases) {
        std::vector<double> c = {0.0, sc.r, 0, 0, 0, 0};
        std::vector<int32_t> e = {el(sc.za), el(sc.zb)};
        ic_set* s = empty_set(2, c);
        const int32_t list[2] = {0, 1};
        ic_add(s, IC_DIST, 2, list, nullptr);
        auto d = diagonal(s, e, c);
        EXPECT_NEAR(d[0], sc.expect, 1e-12) << sc.za << "-" << sc.zb << " at " << sc.r;
        EXPECT_TRUE(std::isfinite(d[0]) && d[0] > 0.0);
        ic_set_free(s);
    }
}

TEST(ModelHessian, BendsTorsionsAndFragments)
{
    // Atoms: 0 C, 1 C, 2 O, 3 H, 4 H (bonded to 0), 5 H far away.
    std::vector<int32_t> e = {el(6), el(6), el(8), el(1), el(1), el(1)};
    std::vector<double> c = {0.0, 2.9, 3.9, -0.7, -0.7, 9.0,   // x
                             0.0, 0.0, 2.2, 1.8, -0.9, 9.0,    // y
                             0.0, 0.0, 0.0, 0.0, 1.6, 9.0};    // z
    ic_set* s = empty_set(6, c);
    const int32_t hch[3] = {3, 0, 4}, cco[3] = {0, 1, 2}, far[3] = {5, 0, 1},
                  oop[4] = {0, 1, 3, 4}, oop2[4] = {0, 1, 3, 5}, dih[4] = {5, 2, 3, 4},
                  frag[4] = {3, 0, 1, 2}, one[1] = {5};
    ic_add(s, IC_ANGL, 3, hch, nullptr);
    ic_add(s, IC_ANGL, 3, cco, nullptr);
    ic_add(s, IC_ANGL, 3, far, nullptr);
    ic_add(s, IC_LINA, 3, cco, nullptr);
    ic_add(s, IC_OOPL, 4, oop, nullptr);
    ic_add(s, IC_OOPL, 4, oop2, nullptr);
    ic_add(s, IC_DIHE, 4, dih, nullptr);
    ic_add(s, IC_TXYZ, 4, frag, nullptr);
    ic_add(s, IC_CXYZ, 1, one, nullptr);
    auto d = diagonal(s, e, c);
    const std::vector<double> expect = {0.16, 0.25, 0.1, 0.25, 0.25, 0.045, 0.023,
                                        0.023, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};
    ASSERT_EQ(d.size(), expect.size());
    for (size_t k = 0; k < d.size(); k++)
        EXPECT_DOUBLE_EQ(d[k], expect[k]) << k;
    ic_set_free(s);
}

TEST(ModelHessian, DlcFormHasTheModelEigenvalues)
{
    // Water: ndlc equals nvalues, so D is orthogonal and D diag(h) D^T keeps
    // the diagonal entries as its eigenvalues.
    const double a = 1.0 / 0.529177210903;
    std::vector<int32_t> e = {el(8), el(1), el(1)};
    std::vector<double> c = {0, 0, 0, 0, 0.757 * a, -0.757 * a, 0.117 * a, -0.467 * a, -0.467 * a};
    ic_set* s = build_dlc(3, e.data(), c.data());
    int nv = ic_value_count(s), nd = dlc_count(s);
    ASSERT_EQ(nv, nd);
    auto d = diagonal(s, e, c);
    std::vector<double> h(nd * nd), w(nd);
    dlc_model_hessian(s, e.data(), c.data(), h.data(), true);
    for (int i = 0; i < nd; i++)
        for (int j = 0; j < nd; j++)
            EXPECT_NEAR(h[i * nd + j], h[j * nd + i], 1e-15);
    la_syevd(nd, h.data(), w.data());
    std::sort(d.begin(), d.end());
    for (int i = 0; i < nd; i++)
        EXPECT_NEAR(w[i], d[i], 1e-12);
    ic_set_free(s);

    // One atom: 0.05 times the identity.
    std::vector<int32_t> he = {el(2)};
    std::vector<double> p = {1, 2, 3};
    s = build_dlc(1, he.data(), p.data());
    auto one = diagonal(s, he, p);
    EXPECT_EQ(one, (std::vector<double>{0.05, 0.05, 0.05}));
    ic_set_free(s);
}
