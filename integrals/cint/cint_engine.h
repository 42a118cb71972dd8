// The one engine behind every entry point of the bundled integral library.
//
// A kind is described by its operator and the list of derivative operators
// (nabla on the electron coordinate of one function), in the order written.
// Per primitive pair or quartet and per quadrature point the engine builds one
// table per Cartesian axis (Obara-Saika for overlap and kinetic energy, Rys
// quadrature for the Coulomb kinds), derives every needed combination of
// derivatives on each centre by D f[n] = n f[n-1] - 2 alpha f[n+1], multiplies
// the three axes together, contracts one centre at a time and transforms to
// spherical functions.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "integrals/cint/cint.h"

enum cint_oper {
    CINT_OPER_OVLP,  // <a|b>
    CINT_OPER_KIN,   // <a|-1/2 nabla^2|b>
    CINT_OPER_NUC,   // <a|sum_C -Z_C/|r-R_C||b>, point nuclei from atm
    CINT_OPER_RINV,  // <a|1/|r-O||b>, O at env[PTR_RINV_ORIG]
    CINT_OPER_ERI,   // (ab|cd)
};

struct cint_kind {
    int ncentre;       // 2 for one-electron kinds, 4 for two-electron kinds
    int oper;          // cint_oper
    int nop;           // number of derivative operators (components 3^nop)
    int op_centre[4];  // the function each operator acts on, in written order
};

// The two-electron kinds of the entry points.
inline constexpr cint_kind cint_kind_int2e{4, CINT_OPER_ERI, 0, {}};
inline constexpr cint_kind cint_kind_ip1ip2{4, CINT_OPER_ERI, 2, {0, 2}};
inline constexpr cint_kind cint_kind_ipip1{4, CINT_OPER_ERI, 2, {0, 0}};
inline constexpr cint_kind cint_kind_ipvip1{4, CINT_OPER_ERI, 2, {0, 1}};
inline constexpr cint_kind cint_kind_ipip1ipip2{4, CINT_OPER_ERI, 4, {0, 0, 2, 2}};
inline constexpr cint_kind cint_kind_ipvip1ipvip2{4, CINT_OPER_ERI, 4, {0, 1, 2, 3}};

// Components of a kind: 3^nop.
int cint_ncomp(const cint_kind& kind);

// Evaluates one shell pair (ncentre 2) or quartet (ncentre 4) with libcint's
// argument conventions; see cint.h for layout and return value.
int cint_eval(const cint_kind& kind, double* out, const int* dims, const int* shls,
              const int* atm, int natm, const int* bas, int nbas, const double* env);

// The scratch that cint_eval keeps in each thread from call to call (its
// buffers grow to what the calls ask and stay, and a plan of every kind and
// angular momenta is kept, up to a few hundred of them), counted for a set of
// calls before they are made: add each shape of shells the thread may be
// asked for, then bytes() is the most the thread holds after any of them.
// Counts the paths of two-electron kinds without range separation.
class cint_scratch_count {
public:
    static constexpr int buffers = 11;
    // A call of kind on shells of angular momenta l, primitive counts nprim
    // and contraction counts nctr (entries past the kind's centres unread).
    void add(const cint_kind& kind, const int l[4], const int nprim[4], const int nctr[4]);
    std::uint64_t bytes() const;

private:
    std::uint64_t most_[buffers] = {};                      // per buffer, the most asked
    std::unordered_map<std::uint64_t, std::uint64_t> plans_;  // bytes per plan
};

// Bytes of scratch that the calling thread holds now.
std::uint64_t cint_thread_scratch_held();

// Builds and releases the (read-only, shareable) optimizer of a kind.
void cint_build_optimizer(const cint_kind& kind, CINTOpt** opt, const int* atm, int natm,
                          const int* bas, int nbas, const double* env);

// Nodes t^2 and weights of the n-point Rys rule, n = 1..13, interleaved as
// out[2i] = t_i^2, out[2i+1] = w_i.
void cint_rys_roots(int n, double x, double* out);
