#include "scf/diis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/error.h"
#include "linalg/linalg.h"

namespace {

// Solves the bordered system over the stored slots from the first-th oldest
// to the newest (n stored in all, the oldest at slot oldest) for the
// coefficients, written to coef[slot]. The rows and columns keep ascending
// slot order. False when the system is singular or a coefficient is not
// finite; coef is then unchanged.
bool solve_coefficients(const diis_state* d, int oldest, int first, int n, double* coef)
{
    const int m = d->m, nb = m + 1;
    std::vector<int> rows(1, 0);
    for (int k = first; k < n; ++k)
        rows.push_back((oldest + k) % m + 1);
    std::sort(rows.begin() + 1, rows.end());
    const int ns = static_cast<int>(rows.size());
    std::vector<double> A(static_cast<std::size_t>(ns) * ns);
    std::vector<double> r(ns, 0.0);
    std::vector<int> pivots(ns);
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j)
            A[static_cast<std::size_t>(i) * ns + j] = d->B[rows[i] * nb + rows[j]];
    r[0] = 1.0;
    // A is symmetric, so its row-major copy is also the column-major matrix.
    if (la_gesv(ns, 1, A.data(), ns, pivots.data(), r.data(), ns) != 0)
        return false;
    // r[0] is the Lagrange multiplier of the constraint and is not used.
    for (int i = 1; i < ns; ++i)
        if (!std::isfinite(r[i]))
            return false;
    for (int i = 1; i < ns; ++i)
        coef[rows[i] - 1] = r[i];
    return true;
}

}  // namespace

diis_state* diis_new(std::int64_t len, int m)
{
    if (m < 0)
        fatal_error("diis: expect non-negative space size");
    auto* d = static_cast<diis_state*>(checked_calloc(1, sizeof(diis_state)));
    d->m = m;
    d->len = len;
    d->count = 0;
    const std::size_t nb = static_cast<std::size_t>(m) + 1;
    d->B = static_cast<double*>(checked_calloc(nb * nb, sizeof(double)));
    for (std::size_t j = 1; j < nb; ++j) {
        d->B[j] = 1.0;
        d->B[j * nb] = 1.0;
    }
    if (m > 0) {
        const std::size_t size = static_cast<std::size_t>(m) * static_cast<std::size_t>(len);
        d->vectors = static_cast<double*>(checked_calloc(size, sizeof(double)));
        d->errors = static_cast<double*>(checked_calloc(size, sizeof(double)));
    }
    return d;
}

void diis_extrapolate(diis_state* d, const double* error, double* fock)
{
    const int m = d->m;
    if (m == 0)
        return;
    const std::int64_t len = d->len;
    // An error at rounding level (a norm below 1e-13, five orders below the
    // tightest orbital-gradient test) means the Fock matrix is already
    // self-consistent: it is kept as it is and not stored. Two such error
    // vectors make the bordered system singular or nearly so, and its huge,
    // cancelling coefficients would turn the rounding differences between
    // the stored Fock matrices into errors in the orbitals and their
    // energies.
    if (la_dot(len, error, error) < 1e-26)
        return;
    const int slot = d->count % m;
    double* vslot = d->vectors + static_cast<std::int64_t>(slot) * len;
    double* eslot = d->errors + static_cast<std::int64_t>(slot) * len;
    std::memcpy(vslot, fock, sizeof(double) * len);
    std::memcpy(eslot, error, sizeof(double) * len);
    d->count += 1;
    const int n = d->count < m ? d->count : m;
    if (n <= 0)
        fatal_error("diis: invalid value");
    // Stored slots from the oldest on: 0 .. n-1 while the ring fills, then
    // cyclically after the slot just written.
    const int oldest = d->count <= m ? 0 : (slot + 1) % m;
    const int nb = m + 1;
    for (int k = 0; k < n; ++k) {
        const int j = (oldest + k) % m;
        const double b = la_dot(len, d->errors + static_cast<std::int64_t>(j) * len, eslot);
        d->B[(slot + 1) * nb + (j + 1)] = b;
        d->B[(j + 1) * nb + (slot + 1)] = b;
    }
    // The bordered system over all stored vectors is singular when two
    // stored errors coincide (an SCF that repeats an iterate) or are
    // linearly dependent; its solution can also overflow. Then the oldest
    // vectors are left out one at a time and the system over the newer ones
    // solved again; the newest vector alone has the coefficient 1, which is
    // the plain Fock step. Left-out vectors stay stored: the ring replaces
    // them in turn.
    std::vector<double> coef(static_cast<std::size_t>(m), 0.0);
    int first = 0;
    while (first < n - 1 && !solve_coefficients(d, oldest, first, n, coef.data()))
        ++first;
    if (first == n - 1)
        coef[slot] = 1.0;
    std::memset(fock, 0, sizeof(double) * len);
    for (int k = first; k < n; ++k) {
        const int j = (oldest + k) % m;
        la_axpy(len, d->vectors + static_cast<std::int64_t>(j) * len, fock, coef[j]);
    }
}

void diis_free(diis_state* d)
{
    if (!d)
        return;
    std::free(d->vectors);
    std::free(d->errors);
    std::free(d->B);
    std::free(d);
}
