// The small enumerated settings: guess, unit, job, deriv, xcifamily,
// gridlevel and lebedevgrid. Values are plain ints; each enumeration has its
// own base so that a value of one is never a member of another.
//
// E_parse ends the run with E's message when the text names no member,
// E_valid tells whether E_parse would succeed, and E_name gives the
// canonical (static) name or ends the run for a value that is no member.
#pragma once

// Initial guess of the SCF.
constexpr int GUESS_SAD = 7618656;
constexpr int GUESS_HCORE = 7618657;
int guess_parse(const char* text);
bool guess_valid(const char* text);
const char* guess_name(int value);

// Unit of the input coordinates.
constexpr int UNIT_ANG = 8763999;
constexpr int UNIT_BOHR = 8764000;
int unit_parse(const char* text);
bool unit_valid(const char* text);
const char* unit_name(int value);

// Job of the run. The values have gaps (7568310, 7568317, 7568318): a value
// inside the range is not necessarily a member.
constexpr int JOB_SP = 7568305;
constexpr int JOB_GRAD = 7568306;
constexpr int JOB_NGR = 7568307;
constexpr int JOB_OPT = 7568308;
constexpr int JOB_OPTL = 7568309;
constexpr int JOB_NVE = 7568311;
constexpr int JOB_VEL = 7568312;
constexpr int JOB_HS = 7568313;
constexpr int JOB_NHS = 7568314;
constexpr int JOB_ALIGN = 7568315;
constexpr int JOB_BOND = 7568316;
constexpr int JOB_NOP = 7568319;
int job_parse(const char* text);
bool job_valid(const char* text);
const char* job_name(int value);

// Derivative order asked of the exchange-correlation code (no names).
constexpr int DERIV_ENERGY = 17925;
constexpr int DERIV_FIRST = 17926;
constexpr int DERIV_SECOND = 17927;
// Number of components: 1, 3 or 9.
int deriv_components(int value);

// Family class of an exchange-correlation functional.
constexpr int XCIFAMILY_LDA = 1609819;
constexpr int XCIFAMILY_GGA = 1609820;
constexpr int XCIFAMILY_MGGA = 1609821;
int xcifamily_parse(const char* text);
bool xcifamily_valid(const char* text);
const char* xcifamily_name(int value);

// Built-in DFT grid levels "0" to "4" (aliases "defgrid0" to "defgrid4").
constexpr int GRIDLEVEL_BASE = 9325129;
constexpr int GRIDLEVEL_COUNT = 5;
int gridlevel_parse(const char* text);
bool gridlevel_valid(const char* text);
const char* gridlevel_name(int value);

// The 33 Lebedev spheres, named by their point counts ("1" to "5810").
constexpr int LEBEDEVGRID_BASE = 3229986;
constexpr int LEBEDEVGRID_COUNT = 33;
int lebedevgrid_parse(const char* text);
bool lebedevgrid_valid(const char* text);
const char* lebedevgrid_name(int value);
// Number of points of the sphere.
int lebedev_points(int value);
