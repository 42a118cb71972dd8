// Shell tables laid out by hand for the electron-repulsion tests and
// benchmarks: the eight columns of the basis shell table, the values array
// (exponents, then contraction-major coefficients, one NaN at the end) and
// coordinates as x[natm], y[natm], z[natm].
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

struct eri_fixture {
    std::vector<double> xyz;  // atom after atom, x y z
    std::vector<int> atom, l, nprim, nctr, offset;
    std::vector<double> values;

    int add_atom(double x, double y, double z)
    {
        xyz.push_back(x);
        xyz.push_back(y);
        xyz.push_back(z);
        return natm() - 1;
    }

    // coefs: nctr rows of nprim coefficients.
    int add_shell(int at, int lq, const std::vector<double>& exps,
                  const std::vector<std::vector<double>>& coefs)
    {
        if (!values.empty() && std::isnan(values.back()))
            values.pop_back();
        atom.push_back(at);
        l.push_back(lq);
        nprim.push_back(int(exps.size()));
        nctr.push_back(int(coefs.size()));
        offset.push_back(int(values.size()));
        values.insert(values.end(), exps.begin(), exps.end());
        for (const auto& c : coefs)
            values.insert(values.end(), c.begin(), c.end());
        values.push_back(NAN);
        return nshell() - 1;
    }

    int natm() const { return int(xyz.size() / 3); }
    int nshell() const { return int(l.size()); }

    std::vector<int> shell_table() const
    {
        const int n = nshell();
        std::vector<int> t(8 * n);
        for (int s = 0; s < n; ++s) {
            t[s] = atom[s];
            t[n + s] = l[s];
            t[2 * n + s] = nprim[s];
            t[3 * n + s] = nctr[s];
            t[4 * n + s] = offset[s];
            t[5 * n + s] = (l[s] + 1) * (l[s] + 2) / 2;
            t[6 * n + s] = 2 * l[s] + 1;
            t[7 * n + s] = (2 * l[s] + 1) * nctr[s];
        }
        return t;
    }

    std::vector<double> coords() const
    {
        const int n = natm();
        std::vector<double> c(3 * n);
        for (int a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k)
                c[k * n + a] = xyz[3 * a + k];
        return c;
    }

    std::vector<int> ao_loc() const
    {
        std::vector<int> loc{0};
        for (int s = 0; s < nshell(); ++s)
            loc.push_back(loc.back() + (2 * l[s] + 1) * nctr[s]);
        return loc;
    }
};
