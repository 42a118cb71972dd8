// The libcint entry points: each is one kind description handed to the one
// engine, the overlap, kinetic and 1/r kinds to their own path.
#include "integrals/cint/cint.h"
#include "integrals/cint/cint_1e_gauss.h"
#include "integrals/cint/cint_engine.h"

namespace {

// Turns each integral name into a pair of C-linkage functions, one that evaluates a shell pair or
// quartet and one that builds the optimizer. The constants below describe the one-electron kinds,
// while the two-electron ones come from the engine header. Macros bind a name, a kind and an
// evaluator, so the wrappers hold no state and do no arithmetic of their own.
constexpr cint_kind kind_ovlp{2, CINT_OPER_OVLP, 0, {}};
constexpr cint_kind kind_ipovlp{2, CINT_OPER_OVLP, 1, {0}};
constexpr cint_kind kind_ipipovlp{2, CINT_OPER_OVLP, 2, {0, 0}};
// One nabla on each function, against both on the first in the kind above. Either way nop is 2, so
// the caller's buffer needs 3^2 = 9 components.
constexpr cint_kind kind_ipovlpip{2, CINT_OPER_OVLP, 2, {0, 1}};
constexpr cint_kind kind_kin{2, CINT_OPER_KIN, 0, {}};
constexpr cint_kind kind_ipkin{2, CINT_OPER_KIN, 1, {0}};
constexpr cint_kind kind_ipipkin{2, CINT_OPER_KIN, 2, {0, 0}};
constexpr cint_kind kind_ipkinip{2, CINT_OPER_KIN, 2, {0, 1}};
constexpr cint_kind kind_nuc{2, CINT_OPER_NUC, 0, {}};
constexpr cint_kind kind_ipnuc{2, CINT_OPER_NUC, 1, {0}};
constexpr cint_kind kind_ipipnuc{2, CINT_OPER_NUC, 2, {0, 0}};
constexpr cint_kind kind_ipnucip{2, CINT_OPER_NUC, 2, {0, 1}};
// The list has one entry and the rest of op_centre is zero-filled, which would also read as centre
// 0. So nop alone says how many entries count, and must match the list.
constexpr cint_kind kind_iprinv{2, CINT_OPER_RINV, 1, {0}};
constexpr cint_kind kind_ipiprinv{2, CINT_OPER_RINV, 2, {0, 0}};
constexpr cint_kind kind_iprinvip{2, CINT_OPER_RINV, 2, {0, 1}};

}  // namespace

// The ## pastes the suffixes, so int2e yields int2e_sph and int2e_optimizer. Any evaluator passed
// as eval must take cint_eval's argument list; opt and cache are not forwarded to it.
#define KORVEL_CINT_DEFINE_WITH(name, kind, eval)                                         \
    extern "C" int name##_sph(double* out, int* dims, int* shls, int* atm, int natm,      \
                              int* bas, int nbas, double* env, CINTOpt* opt, double* cache) \
    {                                                                                     \
        return eval(kind, out, dims, shls, atm, natm, bas, nbas, env);                    \
    }                                                                                     \
    extern "C" void name##_optimizer(CINTOpt** opt, int* atm, int natm, int* bas, int nbas, \
                                     double* env)                                         \
    {                                                                                     \
        cint_build_optimizer(kind, opt, atm, natm, bas, nbas, env);                       \
    }
#define KORVEL_CINT_DEFINE(name, kind) KORVEL_CINT_DEFINE_WITH(name, kind, cint_eval)
// Only evaluation differs from the macro above: the optimizer still comes from
// cint_build_optimizer.
#define KORVEL_CINT_DEFINE_GAUSS(name, kind) KORVEL_CINT_DEFINE_WITH(name, kind, cint_eval_gauss_1e)

// Name and kind are paired by hand and the compiler cannot check the match.
KORVEL_CINT_DEFINE_GAUSS(int1e_ovlp, kind_ovlp)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipovlp, kind_ipovlp)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipipovlp, kind_ipipovlp)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipovlpip, kind_ipovlpip)
KORVEL_CINT_DEFINE_GAUSS(int1e_kin, kind_kin)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipkin, kind_ipkin)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipipkin, kind_ipipkin)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipkinip, kind_ipkinip)
KORVEL_CINT_DEFINE_GAUSS(int1e_nuc, kind_nuc)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipnuc, kind_ipnuc)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipipnuc, kind_ipipnuc)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipnucip, kind_ipnucip)
KORVEL_CINT_DEFINE_GAUSS(int1e_iprinv, kind_iprinv)
KORVEL_CINT_DEFINE_GAUSS(int1e_ipiprinv, kind_ipiprinv)
KORVEL_CINT_DEFINE_GAUSS(int1e_iprinvip, kind_iprinvip)
KORVEL_CINT_DEFINE(int2e, cint_kind_int2e)
KORVEL_CINT_DEFINE(int2e_ip1ip2, cint_kind_ip1ip2)
KORVEL_CINT_DEFINE(int2e_ipip1, cint_kind_ipip1)
KORVEL_CINT_DEFINE(int2e_ipvip1, cint_kind_ipvip1)
KORVEL_CINT_DEFINE(int2e_ipip1ipip2, cint_kind_ipip1ipip2)
KORVEL_CINT_DEFINE(int2e_ipvip1ipvip2, cint_kind_ipvip1ipvip2)
