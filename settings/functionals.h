// Names of the libxc exchange-correlation functionals a DFT method may use:
// combined functionals (dftxc), exchange (dftexchange) and correlation
// (dftcorrelation). Each member stands for one libxc functional; its name is
// the libxc key without the family prefix, with hyphens for underscores
// ("pbe" for gga_x_pbe, "b3lyp" for hyb_gga_xc_b3lyp).
//
// E_parse accepts a member's name (any ASCII case) or its libxc number in
// decimal; E_libxc_id gives the libxc number of a member.
#pragma once

constexpr int DFTXC_BASE = 7469570;
constexpr int DFTXC_COUNT = 191;
constexpr int DFTEXCHANGE_BASE = 6385632;
constexpr int DFTEXCHANGE_COUNT = 242;
constexpr int DFTCORRELATION_BASE = 1666097;
constexpr int DFTCORRELATION_COUNT = 156;

int dftxc_parse(const char* text);
bool dftxc_valid(const char* text);
const char* dftxc_name(int value);
int dftxc_libxc_id(int value);

int dftexchange_parse(const char* text);
bool dftexchange_valid(const char* text);
const char* dftexchange_name(int value);
int dftexchange_libxc_id(int value);

int dftcorrelation_parse(const char* text);
bool dftcorrelation_valid(const char* text);
const char* dftcorrelation_name(int value);
int dftcorrelation_libxc_id(int value);
