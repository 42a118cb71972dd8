// One shell quartet of an eri_fixture through the quartet driver and through
// an installed libcint (int2e, or int2e_ip1 for the derivative kind), both in
// the driver's layout; shared by the cross-check test and the measurement
// in tools/measure_tight_pairs.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "integrals/two_electron/eri.h"
#include "settings/elements.h"
#include "support/eri_fixture.h"
#include "support/libcint_loader.h"

struct eri_libcint_blocks {
    std::vector<double> driver;    // eri_quartet
    std::vector<double> in_order;  // the driver's path without its choice of pair order
    std::vector<double> libcint;
    double big = 0;  // largest |libcint value|

    // Largest difference from libcint relative to big (0 for a zero block).
    double error(const std::vector<double>& v) const
    {
        double d = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
            d = std::max(d, std::fabs(v[i] - libcint[i]));
        return big > 0 ? d / big : 0.0;
    }
};

inline eri_libcint_blocks eri_against_libcint(const libcint_loader& lib, const eri_fixture& f,
                                              const std::array<int, 4>& q, bool deriv)
{
    const std::vector<int> table = f.shell_table();
    const std::vector<double> coords = f.coords();
    const int ncomp = deriv ? 3 : 1, kind = deriv ? ERI_KIND_NABLA1 : ERI_KIND_PLAIN;
    std::int64_t nf[4], n = 1, np = 1, ncart = 1, nsph = 1, nk = 1;
    for (int i = 0; i < 4; ++i) {
        const int s = q[i], l = f.l[s];
        nf[i] = (2 * l + 1) * std::int64_t(f.nctr[s]);
        n *= nf[i];
        np *= f.nprim[s];
        nk *= f.nctr[s];
        ncart *= (l + 1) * (l + 2) / 2;
        nsph *= 2 * l + 1;
    }
    // The driver's work as the J/K builds size it: primitive blocks in
    // spherical and Cartesian form, the contraction's reserve and its
    // coefficient matrix when that is not huge.
    std::int64_t w = ncomp * np * (ncart + 2 * nsph) + (std::int64_t(1) << 23);
    if (nk * np <= (std::int64_t(1) << 27))
        w += nk * np;
    std::unique_ptr<double[]> work(new double[w]);
    eri_libcint_blocks b;
    b.driver.assign(ncomp * n, NAN);
    b.in_order.assign(ncomp * n, NAN);
    eri_quartet(kind, q.data(), f.natm(), f.nshell(), table.data(), coords.data(), 0.0,
                f.values.data(), b.driver.data(), work.get(), work.get() + w);
    const int l0 = f.l[q[0]], l1 = f.l[q[1]], l2 = f.l[q[2]], l3 = f.l[q[3]];
    eri_quartet_using(eri_kernel_lookup(l0, l1, l2, l3), eri_nabla1_kernel_lookup(l0, l1, l2, l3),
                      kind, q.data(), f.natm(), f.nshell(), table.data(), coords.data(), 0.0,
                      f.values.data(), b.in_order.data(), work.get(), work.get() + w);
    std::vector<int> element(f.natm(), ELEMENT_BASE);
    cint_arrays a = cint_arrays_make(f.natm(), f.nshell(), element.data(), coords.data(),
                                     table.data(), f.values.data());
    std::vector<double> theirs(ncomp * n);
    int shls[4] = {q[0], q[1], q[2], q[3]};
    lib.integral(deriv ? "int2e_ip1" : "int2e")(theirs.data(), nullptr, shls, a.atm, a.natm, a.bas,
                                                a.nshell, a.env, nullptr, nullptr);
    cint_arrays_free(a);
    // libcint's dense output runs the first index fastest.
    b.libcint.resize(ncomp * n);
    for (int c = 0; c < ncomp; ++c)
        for (std::int64_t i = 0; i < nf[0]; ++i)
            for (std::int64_t j = 0; j < nf[1]; ++j)
                for (std::int64_t k = 0; k < nf[2]; ++k)
                    for (std::int64_t l = 0; l < nf[3]; ++l) {
                        const double v = theirs[c * n + i + nf[0] * (j + nf[1] * (k + nf[2] * l))];
                        b.libcint[c * n + ((i * nf[1] + j) * nf[2] + k) * nf[3] + l] = v;
                        b.big = std::max(b.big, std::fabs(v));
                    }
    return b;
}
