// The integral entry points the engine calls, with libcint's names and
// argument lists. Shared by the bundled library (cint.h) and by an installed
// libcint, whose own headers do not declare every one of them and give them
// no C++ linkage. CINTOpt must be declared before this header.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KORVEL_CINT_DECLARE(name)                                                 \
    int name##_sph(double* out, int* dims, int* shls, int* atm, int natm, int* bas, \
                   int nbas, double* env, CINTOpt* opt, double* cache);             \
    void name##_optimizer(CINTOpt** opt, int* atm, int natm, int* bas, int nbas,    \
                          double* env);

KORVEL_CINT_DECLARE(int1e_ovlp)
KORVEL_CINT_DECLARE(int1e_ipovlp)
KORVEL_CINT_DECLARE(int1e_ipipovlp)
KORVEL_CINT_DECLARE(int1e_ipovlpip)
KORVEL_CINT_DECLARE(int1e_kin)
KORVEL_CINT_DECLARE(int1e_ipkin)
KORVEL_CINT_DECLARE(int1e_ipipkin)
KORVEL_CINT_DECLARE(int1e_ipkinip)
KORVEL_CINT_DECLARE(int1e_nuc)
KORVEL_CINT_DECLARE(int1e_ipnuc)
KORVEL_CINT_DECLARE(int1e_ipipnuc)
KORVEL_CINT_DECLARE(int1e_ipnucip)
KORVEL_CINT_DECLARE(int1e_iprinv)
KORVEL_CINT_DECLARE(int1e_ipiprinv)
KORVEL_CINT_DECLARE(int1e_iprinvip)
KORVEL_CINT_DECLARE(int2e)
KORVEL_CINT_DECLARE(int2e_ip1ip2)
KORVEL_CINT_DECLARE(int2e_ipip1)
KORVEL_CINT_DECLARE(int2e_ipvip1)
KORVEL_CINT_DECLARE(int2e_ipip1ipip2)
KORVEL_CINT_DECLARE(int2e_ipvip1ipvip2)

#undef KORVEL_CINT_DECLARE

#ifdef __cplusplus
}
#endif
