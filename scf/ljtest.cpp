#include "scf/ljtest.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geometry/bond_graph.h"
#include "io/error.h"
#include "io/node.h"

namespace {

// Everything one call shares between threads.
struct ljtest_shared {
    double* energy;     // energy output, or null
    double* grad;       // [3N] or null
    double* hess;       // [(3N)^2] or null
    const double* x;
    const double* y;
    const double* z;
    double accumulator;
    int natoms;
    int nodes;
    int rank;
};

void atomic_add(double* target, double value)
{
    std::atomic_ref<double> ref(*target);
    double old = ref.load();
    while (!ref.compare_exchange_weak(old, old + value)) {
    }
}

void ljtest_energy_omp(ljtest_shared* s)
{
    const int n = s->natoms;
    const size_t n3 = 3 * static_cast<size_t>(n);
    double energy = 0.0;
    double* g = s->grad ? static_cast<double*>(checked_calloc(n3, sizeof(double))) : nullptr;
    double* h = s->hess ? static_cast<double*>(checked_calloc(n3 * n3, sizeof(double))) : nullptr;

#pragma omp for schedule(dynamic, 1) nowait
    for (int i = s->rank; i < n; i += s->nodes) {
        for (int j = 0; j < i; ++j) {
            const double d[3] = {s->x[i] - s->x[j], s->y[i] - s->y[j], s->z[i] - s->z[j]};
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double r6 = r2 * r2 * r2;
            const double r12 = r6 * r6;
            if (s->energy)
                energy += 1.0 / r12 - 1.0 / r6;
            if (!g && !h)
                continue;
            const double r8 = r2 * r6;
            const double r14 = r2 * r12;
            const double f = -12.0 / r14 + 6.0 / r8;
            if (g) {
                for (int c = 0; c < 3; ++c) {
                    g[c * n + i] += f * d[c];
                    g[c * n + j] -= f * d[c];
                }
            }
            if (h) {
                const double r10 = r2 * r8;
                const double r16 = r2 * r14;
                const double gg = 168.0 / r16 - 48.0 / r10;
                for (int c = 0; c < 3; ++c)
                    for (int cc = 0; cc < 3; ++cc) {
                        const double t = gg * d[c] * d[cc] + (c == cc ? f : 0.0);
                        const size_t ri = static_cast<size_t>(c) * n + i;
                        const size_t rj = static_cast<size_t>(c) * n + j;
                        const size_t ci = static_cast<size_t>(cc) * n + i;
                        const size_t cj = static_cast<size_t>(cc) * n + j;
                        h[ri * n3 + ci] += t;
                        h[rj * n3 + cj] += t;
                        h[ri * n3 + cj] -= t;
                        h[rj * n3 + ci] -= t;
                    }
            }
        }
    }

#pragma omp critical
    {
        if (g)
            for (size_t k = 0; k < n3; ++k)
                s->grad[k] += g[k];
        if (h)
            for (size_t k = 0; k < n3 * n3; ++k)
                s->hess[k] += h[k];
    }
    std::free(g);
    std::free(h);
    atomic_add(&s->accumulator, energy);
}

}  // namespace

bool ljtest_energy(int natoms, const double* coords, step_record* record, double* grad,
                   double* hess, void* context, json_writer* json)
{
    (void)context;
    (void)json;
    if (!record && !grad && !hess)
        return false;
    const int n = natoms;
    const size_t n3 = 3 * static_cast<size_t>(n);
    ljtest_shared s{};
    s.energy = record ? &record->etot : nullptr;
    s.grad = grad;
    s.hess = hess;
    s.x = coords;
    s.y = coords + n;
    s.z = coords + 2 * static_cast<size_t>(n);
    s.accumulator = 0.0;
    s.natoms = n;
    s.nodes = node_count();
    s.rank = node_rank();
    if (grad)
        std::memset(grad, 0, sizeof(double) * n3);
    if (hess)
        std::memset(hess, 0, sizeof(double) * n3 * n3);

#pragma omp parallel
    ljtest_energy_omp(&s);

    if (record) {
        record->etot = s.accumulator;
        node_sum(&record->etot, 1);
    }
    if (grad)
        node_sum(grad, static_cast<long>(n3));
    if (hess)
        node_sum(hess, static_cast<long>(n3 * n3));

    // r^-12 and its derivatives leave the doubles only for atoms nearly on
    // top of each other (far atoms give zeros): name the nearest pair.
    bool finite = !record || std::isfinite(record->etot);
    for (size_t k = 0; grad && finite && k < n3; ++k)
        finite = std::isfinite(grad[k]);
    for (size_t k = 0; hess && finite && k < n3 * n3; ++k)
        finite = std::isfinite(hess[k]);
    if (!finite && n >= 2)
        refuse_nearest_pair(n, coords, "the ljtest energy or its derivatives are not finite");
    if (record && std::isnan(record->etot))
        fatal_error("NaN energy");
    if (grad)
        for (size_t k = 0; k < n3; ++k)
            if (std::isnan(grad[k]))
                fatal_error("NaN in gradient");
    if (hess)
        for (size_t k = 0; k < n3 * n3; ++k)
            if (std::isnan(hess[k]))
                fatal_error("NaN in Hessian");
    return true;
}
