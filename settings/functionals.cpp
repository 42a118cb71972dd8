/*
 * Maps the names and libxc numbers of density functionals to the program's own integer values and
 * back. Combined, exchange and correlation functionals form three separate enumerations, each with
 * a constant table and a small descriptor; the public functions choose a descriptor and pass it to
 * shared helpers. Parsing scans the table and returns the base plus the row index, and the reverse
 * path checks the range before it reads the row. A member value is therefore not a libxc number,
 * which has to be fetched with the libxc_id function of the same enumeration.
 */
#include "settings/functionals.h"

#include "io/error.h"
#include "settings/enum_scheme.h"

namespace {

// Keeps name and number in one row, so a single index serves both and they cannot get out of step.
// The table counts must equal the number of rows: a row left out would be zero-filled, with a null
// name and number 0, and the text "0" would then match it.
struct functional_entry {
    // Matched as a whole and without regard to case: "B3LYP" finds "b3lyp", but "b3-lyp" does not,
    // because hyphens are not dropped as they are for basis names. A name is unique only within
    // its own table; "pbe" is number 101 in the exchange table and 130 in the correlation table.
    const char* name;
    // The largest number in the tables is 760, so a short is wide enough. It is widened to int
    // wherever it is compared or returned.
    short libxc_id;
};

// The tables are kept in the source rather than read from the linked libxc,
// which may be older than the functional numbering used here (a member that
// the linked libxc lacks is refused when a method names it). Members are
// ordered by libxc family code, then by libxc key.

// Combined exchange-correlation functionals.
constexpr functional_entry dftxc_table[DFTXC_COUNT] = {
    {"1d-ehwlrg-1", 536}, {"1d-ehwlrg-2", 537}, {"1d-ehwlrg-3", 538}, {"corrksdt", 318},
    {"gdsmfb", 577}, {"ksdt", 259}, {"lp-a", 547}, {"lp-b", 548}, {"teter93", 20}, {"tih", 599},
    {"zlp", 43}, {"b97-3c", 327}, {"b97-d", 170}, {"b97-gga1", 96}, {"beefvdw", 286}, {"edf1", 165},
    {"hcth-120", 162}, {"hcth-147", 163}, {"hcth-407", 164}, {"hcth-407p", 93}, {"hcth-93", 161},
    {"hcth-p14", 95}, {"hcth-p76", 94}, {"hle16", 545}, {"kt1", 167}, {"kt2", 146}, {"kt3", 587},
    {"mohlyp", 194}, {"mohlyp2", 195}, {"mpwlyp1w", 174}, {"ncap", 181}, {"oblyp-d", 67},
    {"opbe-d", 65}, {"opwlyp-d", 66}, {"pbe1w", 173}, {"pbelyp1w", 175}, {"th1", 154}, {"th2", 155},
    {"th3", 156}, {"th4", 157}, {"th-fc", 197}, {"th-fcfo", 198}, {"th-fco", 199}, {"th-fl", 196},
    {"vv10", 255}, {"xlyp", 166}, {"relpbe0", 325}, {"b97m-v", 254}, {"cc06", 229}, {"hle17", 288},
    {"lp90", 564}, {"otpss-d", 64}, {"tpsslyp1w", 242}, {"vcml-rvv10", 652}, {"zlp-mgga", 42},
    {"apbe0", 607}, {"apf", 409}, {"b1lyp", 416}, {"b1pw91", 417}, {"b1wc", 412}, {"b3lyp", 402},
    {"b3lyp3", 394}, {"b3lyp5", 475}, {"b3lyp-mcm1", 461}, {"b3lyp-mcm2", 462}, {"b3lyps", 459},
    {"b3p86", 403}, {"b3p86-nwchem", 315}, {"b3pw91", 401}, {"b5050lyp", 572}, {"b97", 407},
    {"b97-1", 408}, {"b97-1p", 266}, {"b97-2", 410}, {"b97-3", 414}, {"b97-k", 413},
    {"bhandh", 435}, {"bhandhlyp", 436}, {"blyp35", 499}, {"cam-b3lyp", 433}, {"cam-o3lyp", 395},
    {"cam-pbeh", 681}, {"cam-qtp-00", 490}, {"cam-qtp-01", 482}, {"cam-qtp-02", 491},
    {"camh-b3lyp", 614}, {"camy-b3lyp", 470}, {"camy-blyp", 455}, {"camy-pbeh", 682}, {"cap0", 477},
    {"case21", 390}, {"edf2", 476}, {"hapbe", 608}, {"hflyp", 314}, {"hjs-b88", 431},
    {"hjs-b97x", 432}, {"hjs-pbe", 429}, {"hjs-pbe-sol", 430}, {"hpbeint", 472}, {"hse03", 427},
    {"hse06", 428}, {"hse12", 479}, {"hse12s", 480}, {"hse-sol", 481}, {"kmlyp", 485},
    {"lb07", 589}, {"lc-blyp", 400}, {"lc-blyp-ea", 625}, {"lc-blypr", 639}, {"lc-bop", 636},
    {"lc-pbeop", 637}, {"lc-qtp", 492}, {"lc-vv10", 469}, {"lc-wpbe", 478}, {"lc-wpbe08-whs", 488},
    {"lc-wpbe-whs", 486}, {"lc-wpbeh-whs", 487}, {"lc-wpbesol-whs", 489}, {"lcy-blyp", 468},
    {"lcy-pbe", 467}, {"lrc-wpbe", 473}, {"lrc-wpbeh", 465}, {"mb3lyp-rc04", 437},
    {"mcam-b3lyp", 640}, {"mpw1k", 405}, {"mpw1lyp", 483}, {"mpw1pbe", 484}, {"mpw1pw", 418},
    {"mpw3lyp", 419}, {"mpw3pw", 415}, {"mpwlyp1m", 453}, {"o3lyp", 404}, {"pbe0-13", 456},
    {"pbe38", 393}, {"pbe50", 290}, {"pbe-2x", 392}, {"pbe-mol0", 273}, {"pbe-molb0", 276},
    {"pbe-sol0", 274}, {"pbeb0", 275}, {"pbeh", 406}, {"qtp17", 460}, {"rcam-b3lyp", 610},
    {"revb3lyp", 454}, {"sb98-1a", 420}, {"sb98-1b", 421}, {"sb98-1c", 422}, {"sb98-2a", 423},
    {"sb98-2b", 424}, {"sb98-2c", 425}, {"tuned-cam-b3lyp", 434}, {"wb97", 463}, {"wb97x", 464},
    {"wb97x-d", 471}, {"wb97x-d3", 399}, {"wb97x-v", 466}, {"wc04", 611}, {"whpbe0", 615},
    {"wp04", 612}, {"x3lyp", 411}, {"b0kcis", 563}, {"b86b95", 441}, {"b88b95", 440},
    {"b94-hyb", 398}, {"b98", 598}, {"bb1k", 443}, {"br3p86", 389}, {"edmggah", 695},
    {"gas22", 658}, {"lc-tmlyp", 720}, {"mpw1b95", 445}, {"mpw1kcis", 566}, {"mpwb1k", 446},
    {"mpwkcis1k", 567}, {"pbe1kcis", 568}, {"pw6b95", 451}, {"pw86b95", 442}, {"pwb6k", 452},
    {"r2scan0", 660}, {"r2scan50", 661}, {"r2scanh", 659}, {"revtpssh", 458}, {"tpss0", 396},
    {"tpss1kcis", 569}, {"tpssh", 457}, {"wb97m-v", 531}, {"x1b95", 447}, {"xb1k", 448},
    {"bn05", 588}, {"cam-lda0", 178}, {"lda0", 177},
};

// Exchange functionals.
constexpr functional_entry dftexchange_table[DFTEXCHANGE_COUNT] = {
    {"slater", 1}, {"1d-exponential", 600}, {"1d-soft", 21}, {"2d", 19}, {"erf", 546}, {"rae", 549},
    {"rel", 532}, {"sloc", 692}, {"yukawa", 641}, {"2d-b86", 128}, {"2d-b86-mgc", 124},
    {"2d-b88", 127}, {"2d-pbe", 129}, {"airy", 192}, {"ak13", 56}, {"am05", 120}, {"apbe", 184},
    {"b86", 103}, {"b86-mgc", 105}, {"b86-r", 41}, {"b88", 106}, {"b88-6311g", 179}, {"b88m", 570},
    {"bayesian", 125}, {"bcgp", 38}, {"beefvdw", 285}, {"bpccac", 98}, {"c09x", 158}, {"cap", 270},
    {"chachiyo", 298}, {"dk87-r1", 111}, {"dk87-r2", 112}, {"eb88", 271}, {"ecmv92", 215},
    {"ev93", 35}, {"fd-lb94", 604}, {"fd-revlb94", 605}, {"ft97-a", 114}, {"ft97-b", 115},
    {"g96", 107}, {"gam", 32}, {"gg99", 535}, {"hcth-a", 34}, {"hjs-b88", 527}, {"hjs-b88-v2", 46},
    {"hjs-b97x", 528}, {"hjs-pbe", 525}, {"hjs-pbe-sol", 526}, {"htbs", 191}, {"ityh", 529},
    {"ityh-optx", 622}, {"ityh-pbe", 623}, {"kgg99", 544}, {"kt1", 145}, {"lag", 193},
    {"lambda-ch-n", 44}, {"lambda-lo-n", 45}, {"lambda-oc2-n", 40}, {"lb", 160}, {"lbm", 182},
    {"lg93", 113}, {"lspbe", 168}, {"lsrpbe", 169}, {"lv-rpw86", 58}, {"mb88", 149}, {"mpbe", 122},
    {"mpw91", 119}, {"n12", 82}, {"ncap", 180}, {"ncapr", 324}, {"ol2", 183}, {"optb86b-vdw", 171},
    {"optb88-vdw", 139}, {"optpbe-vdw", 141}, {"optx", 110}, {"pbe", 101}, {"pbe-gaussian", 321},
    {"pbe-jsjr", 126}, {"pbe-mod", 320}, {"pbe-mol", 49}, {"pbe-r", 102}, {"pbe-sol", 116},
    {"pbe-tca", 59}, {"pbea", 121}, {"pbefe", 265}, {"pbeint", 60}, {"pbek1-vdw", 140},
    {"pbepow", 539}, {"pbetrans", 291}, {"pw86", 108}, {"pw91", 109}, {"pw91-mod", 316},
    {"q1d", 734}, {"q2d", 48}, {"revssb-d", 312}, {"rge2", 142}, {"rpbe", 117}, {"rpw86", 144},
    {"s12g", 495}, {"sfat", 530}, {"sfat-pbe", 601}, {"sg4", 533}, {"sogga", 150}, {"sogga11", 151},
    {"ssb", 91}, {"ssb-d", 92}, {"ssb-sw", 90}, {"vmt84-ge", 68}, {"vmt84-pbe", 69}, {"vmt-ge", 70},
    {"vmt-pbe", 71}, {"wc", 118}, {"wpbeh", 524}, {"xpbe", 123}, {"2d-js17", 609},
    {"2d-prhg07", 210}, {"2d-prhg07-prp10", 211}, {"b00", 284}, {"bj06", 207}, {"bloc", 244},
    {"br89", 206}, {"br89-1", 214}, {"br89-explicit", 586}, {"br89-explicit-1", 602},
    {"edmgga", 686}, {"ft98", 319}, {"gdme-0", 689}, {"gdme-kos", 690}, {"gdme-nv", 687},
    {"gdme-vt", 691}, {"gvt4", 204}, {"gx", 575}, {"hlta", 698}, {"jk", 256}, {"ktbm-0", 735},
    {"ktbm-1", 736}, {"ktbm-10", 745}, {"ktbm-11", 746}, {"ktbm-12", 747}, {"ktbm-13", 748},
    {"ktbm-14", 749}, {"ktbm-15", 750}, {"ktbm-16", 751}, {"ktbm-17", 752}, {"ktbm-18", 753},
    {"ktbm-19", 754}, {"ktbm-2", 737}, {"ktbm-20", 755}, {"ktbm-21", 756}, {"ktbm-22", 757},
    {"ktbm-23", 758}, {"ktbm-24", 759}, {"ktbm-3", 738}, {"ktbm-4", 739}, {"ktbm-5", 740},
    {"ktbm-6", 741}, {"ktbm-7", 742}, {"ktbm-8", 743}, {"ktbm-9", 744}, {"ktbm-gap", 760},
    {"lta", 201}, {"m06-l", 203}, {"m11-l", 226}, {"mbeef", 249}, {"mbeefvdw", 250}, {"mbr", 716},
    {"mbrxc-bg", 696}, {"mbrxh-bg", 697}, {"mcml", 644}, {"mggac", 711}, {"mk00", 230},
    {"mk00b", 243}, {"mn12-l", 227}, {"mn15-l", 260}, {"modtpss", 245}, {"ms0", 221}, {"ms1", 222},
    {"ms2", 223}, {"ms2-rev", 228}, {"ms2b", 300}, {"ms2bs", 301}, {"mtask", 724}, {"mvs", 257},
    {"mvsb", 302}, {"mvsbs", 303}, {"pbe-gx", 576}, {"pkzb", 213}, {"r2scan", 497},
    {"r2scan01", 645}, {"r2scanl", 718}, {"r4scan", 650}, {"regtm", 626}, {"regtpss", 603},
    {"revm06-l", 293}, {"revscan", 581}, {"revscanl", 701}, {"revtm", 693}, {"revtpss", 212},
    {"rlda", 688}, {"rpp09", 209}, {"rppscan", 648}, {"rscan", 493}, {"rtpss", 299},
    {"sa-tpss", 542}, {"scan", 263}, {"scanl", 700}, {"task", 707}, {"tau-hcth", 205},
    {"tb09", 208}, {"th", 225}, {"tlda", 685}, {"tm", 540}, {"tpss", 202}, {"vcml", 651},
    {"vt84", 541}, {"cam-s12g", 646}, {"cam-s12h", 647}, {"n12-sx", 81}, {"s12h", 496},
    {"sogga11-x", 426}, {"bmk", 279}, {"dldf", 36}, {"js18", 705}, {"m05", 438}, {"m05-2x", 439},
    {"m06", 449}, {"m06-2x", 450}, {"m06-hf", 444}, {"m06-sx", 310}, {"m08-hx", 295},
    {"m08-so", 296}, {"m11", 297}, {"mn12-sx", 248}, {"mn15", 268}, {"ms2h", 224}, {"mvsh", 474},
    {"pjs18", 706}, {"revm06", 305}, {"revm11", 304}, {"revscan0", 583}, {"scan0", 264},
    {"hyb-tau-hcth", 282},
};

// Correlation functionals.
constexpr functional_entry dftcorrelation_table[DFTCORRELATION_COUNT] = {
    {"1d-csc", 18}, {"1d-loos", 26}, {"2d-amgb", 15}, {"2d-prm", 16}, {"br78", 552},
    {"chachiyo", 287}, {"chachiyo-mod", 307}, {"gk72", 578}, {"gl", 5}, {"gombas", 24}, {"hl", 4},
    {"karasiev", 579}, {"karasiev-mod", 308}, {"lp96", 289}, {"mcweeny", 551}, {"ml1", 22},
    {"ml2", 23}, {"ob-pw", 14}, {"ob-pz", 11}, {"ow", 574}, {"ow-lyp", 573}, {"pk09", 554},
    {"pmgb06", 590}, {"pw", 12}, {"pw-mod", 13}, {"pw-rpa", 25}, {"pz", 9}, {"pz-mod", 10},
    {"rc04", 27}, {"rpa", 3}, {"rpw92", 684}, {"upw92", 683}, {"vbh", 17}, {"vwn", 7},
    {"vwn-1", 28}, {"vwn-2", 29}, {"vwn-3", 30}, {"vwn-4", 31}, {"vwn-rpa", 8}, {"w20", 317},
    {"wigner", 2}, {"xalpha", 6}, {"acgga", 39}, {"acggap", 176}, {"am05", 135}, {"apbe", 186},
    {"bmk", 280}, {"ccdf", 313}, {"chachiyo-gga", 309}, {"cs1", 565}, {"ft97", 88}, {"gam", 33},
    {"gapc", 555}, {"gaploc", 556}, {"hcth-a", 97}, {"hyb-tau-hcth", 283}, {"lm", 137},
    {"lyp", 131}, {"lypr", 624}, {"mggac", 712}, {"n12", 80}, {"n12-sx", 79}, {"op-b88", 87},
    {"op-g96", 85}, {"op-pbe", 86}, {"op-pw91", 262}, {"op-xalpha", 84}, {"optc", 200},
    {"p86", 132}, {"p86-ft", 217}, {"p86vwn", 252}, {"p86vwn-ft", 253}, {"pbe", 130},
    {"pbe-gaussian", 322}, {"pbe-jrgx", 138}, {"pbe-mol", 272}, {"pbe-sol", 133}, {"pbe-vwn", 216},
    {"pbefe", 258}, {"pbeint", 62}, {"pbeloc", 246}, {"pw91", 134}, {"q2d", 47}, {"regtpss", 83},
    {"revtca", 99}, {"rge2", 143}, {"scan-e0", 553}, {"sg4", 534}, {"sogga11", 152},
    {"sogga11-x", 159}, {"spbe", 89}, {"tau-hcth", 281}, {"tca", 100}, {"tm-lyp", 559},
    {"tm-pbe", 560}, {"w94", 561}, {"wi", 148}, {"wi0", 153}, {"wl", 147}, {"xpbe", 136},
    {"zpbeint", 61}, {"zpbesol", 63}, {"zvpbeint", 557}, {"zvpbeloc", 606}, {"zvpbesol", 558},
    {"b88", 571}, {"b94", 397}, {"bc95", 240}, {"cc", 387}, {"ccalda", 388}, {"cs", 72},
    {"dldf", 37}, {"hltapw", 699}, {"kcis", 562}, {"kcisk", 638}, {"m05", 237}, {"m05-2x", 238},
    {"m06", 235}, {"m06-2x", 236}, {"m06-hf", 234}, {"m06-l", 233}, {"m06-sx", 311}, {"m08-hx", 78},
    {"m08-so", 77}, {"m11", 76}, {"m11-l", 75}, {"mn12-l", 74}, {"mn12-sx", 73}, {"mn15", 269},
    {"mn15-l", 261}, {"pkzb", 239}, {"r2scan", 498}, {"r2scan01", 642}, {"r2scanl", 719},
    {"revm06", 306}, {"revm06-l", 294}, {"revm11", 172}, {"revscan", 582}, {"revscan-vv10", 585},
    {"revtm", 694}, {"revtpss", 241}, {"rmggac", 643}, {"rppscan", 649}, {"rregtm", 391},
    {"rscan", 494}, {"scan", 267}, {"scan-rvv10", 292}, {"scan-vv10", 584}, {"scanl", 702},
    {"scanl-rvv10", 703}, {"scanl-vv10", 704}, {"tm", 251}, {"tpss", 231}, {"tpss-gaussian", 323},
    {"tpssloc", 247}, {"vsxc", 232},
};

// Plays the part of enum_desc for rows with two fields. The shared scheme expects a plain array of
// names, which these tables do not have, so the three helpers below repeat its search, parse and
// check steps for this layout.
struct functional_enum {
    // Appears in the error messages only, where it tells the user which of the three kinds of
    // functional was expected.
    const char* kind;
    // Value of row 0. The values run without gaps up to base + count - 1, so a range check is
    // enough to recognise a member. Inserting a row in the middle of a table shifts the values of
    // the rows after it.
    int base;
    // Limits both the scan and the range check. The table pointer carries no length, so this count
    // is the only thing that keeps reads inside the array.
    int count;
    // Refers to one of the constant tables above; nothing is copied or owned.
    const functional_entry* table;
};

// Each descriptor must pair the base, count and table of the same enumeration. A count taken from
// a larger table would let the scan run past the end of a smaller one.
const functional_enum dftxc_enum = {"dftxc", DFTXC_BASE, DFTXC_COUNT, dftxc_table};
const functional_enum dftexchange_enum = {"dftexchange", DFTEXCHANGE_BASE, DFTEXCHANGE_COUNT,
                                          dftexchange_table};
const functional_enum dftcorrelation_enum = {"dftcorrelation", DFTCORRELATION_BASE,
                                             DFTCORRELATION_COUNT, dftcorrelation_table};

// Member index of text given as a name or as the libxc number, or -1.
int find(const functional_enum& e, const char* text)
{
    // In the combined table "teter93" and "20" both stop at row 8. No name consists of digits
    // alone, so a text cannot match one row by name and another by number. The number must be
    // written plainly: "020" and "+20" are refused. A null text matches nothing, since both
    // comparisons reject it.
    for (int i = 0; i < e.count; ++i)
        if (ascii_iequal(text, e.table[i].name) || text_is_decimal(text, e.table[i].libxc_id))
            return i;
    // The caller decides what a miss means: the valid functions report false, while parse ends the
    // run.
    return -1;
}

// Returns the base plus the row index, not the libxc number. For the combined table, "teter93"
// gives DFTXC_BASE + 8, although its libxc number is 20.
int parse(const functional_enum& e, const char* text)
{
    int i = find(e, text);
    // Null is replaced by an empty string because %s needs a real one. The text is quoted as the
    // user wrote it, since no normalising takes place.
    if (i < 0)
        fatal_error("invalid %s \"%s\"", e.kind, text ? text : "");
    return e.base + i;
}

// The single checked way from a value to its row, used by the name and number functions alike. The
// reference points into a table with static storage, so it and the name in it stay valid for the
// whole run.
const functional_entry& entry(const functional_enum& e, int value)
{
    // The index is computed in 64 bits, so even an extreme int value cannot overflow the
    // subtraction; it just falls outside the range.
    int i = member_index(value, e.base, e.count);
    // This must come before the table is read, because a miss is -1 and would index in front of
    // the first row. It relies on fatal_error not returning.
    if (i < 0)
        fatal_error("invalid %s value %d", e.kind, value);
    return e.table[i];
}

}  // namespace

// Accepts "b3lyp" or "402" with the same result. Only the combined table is searched, so "101",
// the number of PBE exchange, is refused here even though it is a known number elsewhere.
int dftxc_parse(const char* text) { return parse(dftxc_enum, text); }
// Uses the same search as the parse function, so the two agree on every text. This one does not
// end the run and can be used to test input first.
bool dftxc_valid(const char* text) { return find(dftxc_enum, text) >= 0; }
// Gives the table's spelling even when the user wrote another case or a number: a value parsed
// from "402" yields "b3lyp".
const char* dftxc_name(int value) { return entry(dftxc_enum, value).name; }
// Takes a member value and returns the number by which libxc knows the functional, such as 402 for
// "b3lyp". Passing a libxc number in place of the member value is not a shortcut, because the
// argument is checked against the value range.
int dftxc_libxc_id(int value) { return entry(dftxc_enum, value).libxc_id; }

// "slater" and "1" both select row 0 and so return DFTEXCHANGE_BASE itself.
int dftexchange_parse(const char* text) { return parse(dftexchange_enum, text); }
bool dftexchange_valid(const char* text) { return find(dftexchange_enum, text) >= 0; }
const char* dftexchange_name(int value) { return entry(dftexchange_enum, value).name; }
// Some names occur in more than one table, so the number depends on which enumeration is asked:
// "hjs-pbe" is 525 here but 429 among the combined functionals.
int dftexchange_libxc_id(int value) { return entry(dftexchange_enum, value).libxc_id; }

// An exchange functional and its correlation partner are parsed separately, even when they share a
// name. "m06-2x" gives the row with number 236 here and the one with 450 in the exchange table.
int dftcorrelation_parse(const char* text) { return parse(dftcorrelation_enum, text); }
bool dftcorrelation_valid(const char* text) { return find(dftcorrelation_enum, text) >= 0; }
// The name alone does not say which table it came from, so text written out to be parsed again has
// to go back to the parse function of this enumeration.
const char* dftcorrelation_name(int value) { return entry(dftcorrelation_enum, value).name; }
// The value must come from dftcorrelation_parse or lie in the same range; anything else ends the
// run with the "dftcorrelation" message.
int dftcorrelation_libxc_id(int value) { return entry(dftcorrelation_enum, value).libxc_id; }
