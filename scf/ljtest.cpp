#include "scf/ljtest.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "geometry/bond_graph.h"
#include "io/error.h"
#include "io/node.h"
#include "io/thread_sum.h"

namespace {

// What one call shares between threads.
struct ljtest_shared {
    const double* x;
    const double* y;
    const double* z;
    bool energy, grad, hess;
    int natoms;
    int nodes;
    int rank;
};

// Adds the terms of the atoms i = rank + t nodes for the tasks t = first,
// first + stride, ... below last, each with every atom before it, into out:
// the energy at out[0], the gradient behind it (where asked) and the
// Hessian behind that.
void ljtest_rows(const ljtest_shared* s, std::size_t first, std::size_t last, std::size_t stride,
                 double* out)
{
    const int n = s->natoms;
    const size_t n3 = 3 * static_cast<size_t>(n);
    // The buffer is the thread's own and apart from the coordinates: saying
    // so lets the compiler keep atom i's coordinates and the energy in
    // registers over the loop over j.
    const double* __restrict x = s->x;
    const double* __restrict y = s->y;
    const double* __restrict z = s->z;
    double* __restrict g = s->grad ? out + 1 : nullptr;
    double* __restrict h = s->hess ? out + 1 + (s->grad ? n3 : 0) : nullptr;
    const bool want_energy = s->energy;
    const int rank = s->rank, nodes = s->nodes;
    double energy = 0.0;
    for (std::size_t t = first; t < last; t += stride) {
        const int i = rank + static_cast<int>(t) * nodes;
        for (int j = 0; j < i; ++j) {
            const double d[3] = {x[i] - x[j], y[i] - y[j], z[i] - z[j]};
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double r6 = r2 * r2 * r2;
            const double r12 = r6 * r6;
            if (want_energy)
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
    out[0] += energy;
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
    s.energy = record != nullptr;
    s.grad = grad != nullptr;
    s.hess = hess != nullptr;
    s.x = coords;
    s.y = coords + n;
    s.z = coords + 2 * static_cast<size_t>(n);
    s.natoms = n;
    s.nodes = node_count();
    s.rank = node_rank();

    // The node's atoms i = rank + t nodes are tasks that cost i pairs each,
    // summed in task order into buffers that are added in a fixed order:
    // the same bits on every run with the same thread count. One thread's
    // buffer is the plain loop's sums.
    const size_t ntotal = 1 + (grad ? n3 : 0) + (hess ? n3 * n3 : 0);
    const size_t ngrad = grad ? n3 : 0;
    const int ntask = n > s.rank ? (n - s.rank + s.nodes - 1) / s.nodes : 0;
    double energy = 0.0;
    // Puts the element e of the summed total where it belongs.
    const auto put = [&](size_t e, double sum) {
        if (e == 0)
            energy = sum;
        else if (e <= ngrad)
            grad[e - 1] = sum;
        else
            hess[e - 1 - ngrad] = sum;
    };
    if (!hess) {
        // Energy and gradient: contiguous groups of tasks, taken by the
        // threads as they come free (so that a thread slowed by another
        // process on its core holds up no fixed share), each summed into a
        // buffer of its own and added in group order.
        std::vector<double> cost(static_cast<size_t>(ntask));
        for (int t = 0; t < ntask; ++t)
            cost[static_cast<size_t>(t)] = double(s.rank + t * s.nodes) + 1.0;
        const std::vector<std::size_t> first = guided_group_bounds(cost, omp_get_max_threads());
        std::vector<double> total(ntotal, 0.0);
        ordered_group_sum sum(total.data(), ntotal, static_cast<int>(first.size()) - 1);
#pragma omp parallel
        sum.run([&](int k, double* out) {
            ljtest_rows(&s, first[static_cast<size_t>(k)], first[static_cast<size_t>(k) + 1], 1,
                        out);
        });
        for (size_t e = 0; e < ntotal; ++e)
            put(e, total[e]);
    } else {
        // With the Hessian a buffer is (3N)^2: one a thread, as the groups'
        // buffers would be several. Thread k of the team takes the tasks k,
        // k + team, ... (shares of the triangle within a row of each
        // other), and the buffers are added element by element in thread
        // order.
        const int nthread = std::max(1, std::min(omp_get_max_threads(), ntask));
        std::vector<double> partial;
        {
            // One buffer a thread: fewer threads need less.
            const allocation_threads buffers(nthread);
            partial.assign(ntotal * static_cast<size_t>(nthread), 0.0);
        }
#pragma omp parallel num_threads(nthread)
        {
            // The team the runtime gave, which can be smaller than asked
            // for (OMP_DYNAMIC, thread limits): the shares follow it.
            const int team = omp_get_num_threads();
            const int k = omp_get_thread_num();
            ljtest_rows(&s, static_cast<size_t>(k), static_cast<size_t>(ntask),
                        static_cast<size_t>(team),
                        partial.data() + ntotal * static_cast<size_t>(k));
#pragma omp barrier
#pragma omp for schedule(static)
            for (size_t e = 0; e < ntotal; ++e) {
                double sum = 0.0;
                for (int t = 0; t < team; ++t)
                    sum += partial[ntotal * static_cast<size_t>(t) + e];
                put(e, sum);
            }
        }
    }

    if (record) {
        record->etot = energy;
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
