#include "integrals/two_electron/vjk.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "io/error.h"
#include "io/node.h"

namespace {

int shell_count(const vjk* v) { return v->basis->atom_shell_loc[v->natm]; }

int ao_count(const vjk* v) { return v->basis->ao_loc[shell_count(v)]; }

// This node's even share of the unique integrals of nao functions.
std::uint64_t share_of(std::uint64_t nao)
{
    const std::uint64_t pairs = nao * (nao + 1) / 2;
    return pairs * (pairs + 1) / 2 / std::uint64_t(node_count());
}

// Number of tensors the memory limit allows: the even per-node share of the
// unique integrals, in whole MiB, must stay below the limit (twice that for
// the two tensors of range separation). A NaN omega fails both tests.
int incore_tensor_count(int memory_mb, std::uint64_t nao, double omega)
{
    const std::uint64_t share = share_of(nao);
    const std::uint64_t limit = memory_mb > 0 ? std::uint64_t(memory_mb) : 0;
    if ((share >> 17) < limit && std::fabs(omega) < 1e-12)
        return 1;
    if ((share >> 16) < limit && std::fabs(omega) >= 1e-12)
        return 2;
    return 0;
}

// Bytes that vjk_new stores for the tensor count: the tensors of this node's
// even share of the unique integrals and the pair map.
std::uint64_t stored_bytes(int ntensor, std::uint64_t nao)
{
    if (ntensor == 0)
        return 0;
    return (std::uint64_t(ntensor) * share_of(nao) + nao * nao) * sizeof(double);
}

// MiB, rounded up.
long long mib(std::uint64_t bytes) { return static_cast<long long>((bytes + (1u << 20) - 1) >> 20); }

// The -M values that take direct integrals for the job that vjk_check_memory
// last chose in-core integrals for: -M 0, and -M from direct_from (the
// direct mode's need for the whole team of threads) to incore_from - 1
// (none where direct_from >= incore_from).
struct direct_settings {
    bool known;
    int memory_mb;
    std::uint64_t nao;
    int threads;
    long long direct_from;
    long long incore_from;
};
direct_settings last_in_core_choice{};

// What a failed allocation is told about the in-core integrals: the
// tensors' own allocation (allocating), and any other while they are held
// (holding) by their owner.
char allocating_note[256];
char holding_note[256];
const vjk* note_owner = nullptr;

// Writes both notes for the in-core integrals of bytes that memory_mb
// allowed on nao functions, with the -M values that do without them;
// returns the job's thread count, which the messages offer fewer of where
// it is more than one (1 where vjk_check_memory did not choose this job).
int write_in_core_notes(int memory_mb, std::uint64_t nao, std::uint64_t bytes)
{
    const direct_settings& d = last_in_core_choice;
    const bool known = d.known && d.memory_mb == memory_mb && d.nao == nao;
    char direct[96] = "-M 0";
    if (known && d.direct_from < d.incore_from)
        std::snprintf(direct, sizeof direct, "-M 0, or an -M from %lld to %lld,", d.direct_from,
                      d.incore_from - 1);
    std::snprintf(allocating_note, sizeof allocating_note,
                  "this is the %lld MB of in-core integrals that -M %d allows: %s takes direct "
                  "integrals, which store none",
                  mib(bytes), memory_mb, direct);
    std::snprintf(holding_note, sizeof holding_note,
                  "the run holds %lld MB of in-core integrals, which -M %d allows: %s takes "
                  "direct integrals, which store none",
                  mib(bytes), memory_mb, direct);
    return known ? d.threads : 1;
}

// The tensors are written once per geometry and streamed end to end by every
// build: asking for huge pages spares most of the page faults of the fill
// and the TLB misses of the contraction. Only advice: where the system
// refuses it, ordinary pages serve.
void advise_huge_pages(void* data, std::size_t bytes)
{
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

vjk* vjk_new(int memory_mb, int natm, const basis_set* basis, const xc_exchange_params& xp)
{
    auto* v = static_cast<vjk*>(checked_calloc(1, sizeof(vjk)));
    v->natm = natm;
    v->basis = basis;
    v->omega = xp.omega;
    v->exx_lr = xp.exx_lr;
    v->exx_sr = xp.exx_sr;
    const std::size_t nshell = std::size_t(shell_count(v));
    const std::size_t nao = std::size_t(ao_count(v));
    v->Q = static_cast<double*>(checked_calloc(nshell * nshell + 1, sizeof(double)));
    const int ntensor = incore_tensor_count(memory_mb, nao, v->omega);
    if (ntensor > 0) {
        // The pair map and the tensors are what -M chose: a failed
        // allocation of them, or of anything else while they are held,
        // names the -M that does without them.
        const std::uint64_t bytes = stored_bytes(ntensor, nao);
        const int threads = write_in_core_notes(memory_mb, nao, bytes);
        {
            const allocation_note note(allocating_note, threads);
            v->pair_map = static_cast<std::int64_t*>(
                checked_malloc((nao * nao + 1) * sizeof(std::int64_t)));
            v->tensor_length = vjk_pair_map(int(nshell), basis->ao_loc, v->pair_map);
            const std::size_t len = std::size_t(v->tensor_length) + 1;
            v->tensor = static_cast<double*>(checked_malloc(len * sizeof(double)));
            advise_huge_pages(v->tensor, len * sizeof(double));
            if (ntensor > 1) {
                v->tensor_lr = static_cast<double*>(checked_malloc(len * sizeof(double)));
                advise_huge_pages(v->tensor_lr, len * sizeof(double));
            }
        }
        note_owner = v;
        set_held_memory_note(holding_note, std::size_t(bytes), threads);
    }
    return v;
}

int vjk_check_memory(int memory_mb, int limit_mb, int threads, int ncomp, int natm,
                     const basis_set* basis, const xc_exchange_params& xp,
                     std::uint64_t in_core_bytes, std::uint64_t direct_bytes)
{
    const int nshell = basis->atom_shell_loc[natm];
    const std::uint64_t nao = std::uint64_t(basis->ao_loc[nshell]);
    const int team = threads > 1 ? threads : 1;
    // Every thread touches the same most of its work area whatever the mode;
    // beside it each mode's builders hold their own buffers. Each thread's
    // share is counted in whole MB, rounded up, so that the figures named
    // add up to the need and the need is the least limit that runs.
    const std::uint64_t work = vjk_work_bytes(ncomp, nshell, basis->shells, 1);
    const long long direct_mb = mib(work + direct_bytes), in_core_mb = mib(work + in_core_bytes);
    const long long direct_need = team * direct_mb;
    const long long limit = limit_mb > 0 ? limit_mb : 0;
    // The tensors live through every build of the job; without room for
    // them beside the in-core mode's work areas and buffers the integrals
    // are recomputed instead.
    const int ntensor = incore_tensor_count(memory_mb, nao, xp.omega);
    if (ntensor > 0 && team * in_core_mb + mib(stored_bytes(ntensor, nao)) <= limit) {
        // In-core from the least -M that passes both tests (the tensor
        // count's and, with the limit at -M as a positive -M sets it, the
        // room beside the work areas); any -M below it that holds the
        // direct mode's need takes direct integrals.
        const long long tensor_mb = ntensor > 1 ? (long long)(share_of(nao) >> 16)
                                                : (long long)(share_of(nao) >> 17);
        last_in_core_choice = {true, memory_mb, nao, team, std::max<long long>(direct_need, 1),
                               std::max(tensor_mb + 1,
                                        team * in_core_mb + mib(stored_bytes(ntensor, nao)))};
        return memory_mb;
    }
    if (direct_need <= limit)
        return 0;
    // The need named is the least limit that runs. Fewer threads lower it;
    // on one thread nothing does but a smaller basis set or a larger
    // machine. Where a positive limit allows in-core integrals at all, the
    // direct need comes with the step from it to the least limit that runs
    // in-core; where in-core integrals take no more than the direct mode's
    // buffers (the response sets of a Hessian), that least limit is the need.
    const char* fewer = threads > 1 ? ": use fewer threads (-P)" : "";
    const std::uint64_t in_core = stored_bytes(incore_tensor_count(INT_MAX, nao, xp.omega), nao);
    if (memory_mb > 0 && in_core > 0) {
        const long long stored_mb = mib(in_core), in_core_need = team * in_core_mb + stored_mb;
        if (in_core_need <= direct_need)
            fatal_error("the integrals need %lld MB per node (%d thread(s) x %lld MB of work area "
                        "and %lld MB of in-core integrals), more than the %d MB memory limit%s",
                        in_core_need, team, in_core_mb, stored_mb, limit_mb, fewer);
        fatal_error("the integrals need %lld MB per node (%d thread(s) x %lld MB of work area), "
                    "more than the %d MB memory limit%s; in-core integrals take %lld MB more",
                    direct_need, team, direct_mb, limit_mb, fewer, in_core_need - direct_need);
    }
    fatal_error("the integrals need %lld MB per node (%d thread(s) x %lld MB of work area), "
                "more than the %d MB memory limit%s",
                direct_need, team, direct_mb, limit_mb, fewer);
}

std::uint64_t vjk_build_thread_bytes(bool in_core, int nset, int nspin, int nshell,
                                     const int* ao_loc, const xc_exchange_params& xp, int threads)
{
    const int nao = nshell > 0 ? ao_loc[nshell] : 0;
    if (!in_core)
        return vjk_direct_thread_bytes(nset, nspin, nao, xp, threads);
    // The contractions of vjk_build, one after the other.
    std::uint64_t bytes = vjk_incore_thread_bytes(nset, nspin, nshell, ao_loc, 1.0,
                                                  -0.5 * nspin * xp.exx_sr, threads);
    if (std::fabs(xp.omega) >= 1e-12 && eri_omega_attenuated(xp.omega))
        bytes = std::max(bytes, vjk_incore_thread_bytes(nset, nspin, nshell, ao_loc, 0.0,
                                                        -0.5 * nspin * (xp.exx_lr - xp.exx_sr),
                                                        threads));
    return bytes;
}

const char* vjk_mode_name(const vjk* v) { return v->tensor ? "in-core" : "direct"; }

void vjk_start(vjk* v, const int* element, const double* coords)
{
    if (v->coords)
        fatal_error("vjk already started");
    v->coords = coords;
    const basis_set* b = v->basis;
    const int nshell = shell_count(v);
    schwarz_matrix(v->natm, element, coords, nshell, b->shells, b->ao_loc, b->values, v->Q);
    if (v->tensor) {
        vjk_fill_incore(v->natm, nshell, b->shells, b->ao_loc, coords, b->values, 0.0, v->Q,
                        v->tensor, v->pair_map);
        if (v->tensor_lr)
            vjk_fill_incore(v->natm, nshell, b->shells, b->ao_loc, coords, b->values, v->omega,
                            v->Q, v->tensor_lr, v->pair_map);
    }
}

void vjk_build(vjk* v, int nset, int nspin, int nao, const double* densities, double* result)
{
    if (!v->coords)
        fatal_error("vjk not started");
    const basis_set* b = v->basis;
    if (v->tensor) {
        const int nshell = shell_count(v);
        vjk_incore_contract_screened(nset, nspin, nao, v->tensor, v->pair_map, densities, 1.0,
                                     -0.5 * nspin * v->exx_sr, result, nshell, b->ao_loc, v->Q);
        // At |omega| <= 1e-12 the quartet driver computes no attenuation, so
        // the second tensor would hold the full Coulomb integrals; the direct
        // build leaves the term out there, and so does this one.
        if (v->tensor_lr && eri_omega_attenuated(v->omega))
            vjk_incore_contract_screened(nset, nspin, nao, v->tensor_lr, v->pair_map,
                                         densities, 0.0, -0.5 * nspin * (v->exx_lr - v->exx_sr),
                                         result, nshell, b->ao_loc, v->Q);
        return;
    }
    const xc_exchange_params xp{v->omega, v->exx_lr, v->exx_sr};
    vjk_direct_jk(v->natm, shell_count(v), nset, nspin, b->shells, b->ao_loc, v->coords,
                  b->values, densities, xp, v->Q, result);
}

void vjk_stop(vjk* v)
{
    if (!v->coords)
        fatal_error("vjk not started");
    v->coords = nullptr;
}

void vjk_free(vjk* v)
{
    if (!v)
        return;
    std::free(v->Q);
    std::free(v->tensor);
    std::free(v->tensor_lr);
    std::free(v->pair_map);
    if (note_owner == v) {
        set_held_memory_note(nullptr, 0);
        note_owner = nullptr;
    }
    std::free(v);
}
