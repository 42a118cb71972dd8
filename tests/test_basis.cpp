/*
 * Checks the basis-set library end to end: names are parsed to integer values, basis_load turns
 * elements and bases into shell tables and numbers, and the embedded compressed texts are
 * decompressed and read back record by record. The small helpers wrap loading, freeing and
 * decompression, so that most tests state only atoms and expected layout. A table of the elements
 * each name covers is the reference for both the library text and the core-potential list. Errors
 * end the process, so the failure tests run in a child and match its exit status and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basis/basis.h"
#include "integrals/one_electron/int1e.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "support/child.h"
#include "support/test_support.h"

namespace {

// Element values run on from ELEMENT_BASE, which stands for hydrogen: z = 1 gives ELEMENT_BASE
// itself, z = 8 gives ELEMENT_BASE + 7.
int el(int z) { return ELEMENT_BASE - 1 + z; }
// Takes the published spelling as well as the plain one: the tests below pass both "cc-pVDZ" and
// "ccpvdz".
int bas(const char* name) { return basis_parse(name); }

// Owns the basis_set and frees it at the end of the scope. The struct has a destructor but no copy
// control of its own, so a copy would free the same set twice; hand it on only as a returned
// temporary, as load does, or by reference.
struct loaded {
    basis_set* b;
    int natm;
    // atom_shell_loc has natm + 1 entries: entry i is the first shell of atom i, and the last
    // entry is the total number of shells.
    int nshell() const { return b->atom_shell_loc[natm]; }
    // ao_loc works the same way over shells, one entry more than there are shells, so its last
    // entry is the number of functions.
    int nao() const { return b->ao_loc[nshell()]; }
    // The shell table is stored column after column: all shells' values of column 0, then of
    // column 1. With 5 shells, column 2 of shell 3 is at index 13.
    int col(int c, int s) const { return b->shells[c * nshell() + s]; }
    ~loaded() { basis_free(b); }
};

// Both vectors hold one entry per atom and must have the same length, since only the length of z
// is passed on. An element the library cannot serve ends the process instead of returning, which
// the death tests rely on.
loaded load(const std::vector<int>& z, const std::vector<int>& basis)
{
    std::vector<int> e;
    for (int zi : z)
        e.push_back(el(zi));
    return {basis_load(int(z.size()), e.data(), basis.data()), int(z.size())};
}

// The caller gives the number of entries, not of shells or atoms: for an offset array that is one
// more than the items it covers, as 3 for two shells.
std::vector<int> ints(const std::int32_t* p, int n) { return std::vector<int>(p, p + n); }

// The frame's header gives the text's length before anything is decompressed, so the buffer is
// allocated once at full size and then cut to the bytes really written. Both zstd calls end the
// process on a damaged frame, so no error value has to be handled here.
std::string frame_text(const unsigned char* frame, unsigned long size)
{
    const std::size_t n = zstd_content_size(frame, size);
    std::string text(n, '\0');
    const std::size_t got = zstd_decompress_checked(text.data(), n, frame, size);
    text.resize(got);
    return text;
}

// Decompresses the whole library again on each call, so callers keep the result in a variable when
// they need it more than once.
std::string library_text() { return frame_text(basis_library_zst, basis_library_zst_size); }
std::string ecp_list_text() { return frame_text(basis_ecp_zst, basis_ecp_zst_size); }

// Normalisation factor of the radial primitive r^l exp(-a r^2): its square times the integral of
// r^(2l+2) exp(-2a r^2) over r is 1. The gamma functions are factorials, (l+1)! above and (2l+2)!
// below. For l = 0 this comes to sqrt(4 (2a)^1.5 / sqrt(pi)), about 1.50 at a = 0.5.
double radial_n(int l, double a)
{
    return std::sqrt(std::pow(2.0, 2 * l + 3) * std::tgamma(l + 2) * std::pow(2 * a, l + 1.5) /
                     (std::tgamma(2 * l + 3) * std::sqrt(M_PI)));
}

// The elements each basis name covers (atomic-number ranges, "none" for
// names without shell data).
const struct { const char* elements; const char* names; } library_coverage[] = {
    {"1-53", "sto3g"},
    {"1-55", "321++g 321++g* 321++gs 321g 321g* 321gs"},
    {"1-10,15-17", "431g"},
    {"1-30", "631++g 631++g** 631++gss 631g 631g** 631gss anoroosdz roosdz"},
    {"1-20", "631++g* 631++gs 631+g 631+g* 631+g** 631+gs 631+gss 6311+g 6311+g* 6311+g** 6311+gs 6311+gss def2qzvppdri def2qzvppri"},
    {"1,3-20", "6311++g 6311++g* 6311++gs"},
    {"1-20,31-36,53", "6311++g** 6311++gss 6311g 6311g* 6311g** 6311gs 6311gss"},
    {"1-36", "631g* 631gs augpc1 augpc2 augpc3 augpcseg0 augpcseg1 augpcseg2 augpcseg3 ccecpccpvdz ccecpccpvqz ccecpccpvtz def2svpdri def2svpri def2tzvpdri def2tzvpri pc1 pc2 pc3 pcseg0 pcseg1 pcseg2 pcseg3 sto6g"},
    {"1,3-19,21-37,39-57,72-86", "adzp"},
    {"1-56,72-85", "ahlrichs ahlrichscfit"},
    {"1-96", "ano anorcc"},
    {"1-18,21-30", "anoroostz dgaussa2cfit dgaussa2xfit roostz"},
    {"1,3-19,21-37,39-54", "aqzp atzp"},
    {"1-2,5-10,13-18,31-36", "augccpv5z augccpv5zdk augccpv5zdkh augccpvdzpri augccpvdzri augccpvtzri heavyaugccpvdzri heavyaugccpvtzri"},
    {"1", "augccpv5zjkfit ccpv5zf12rev2 ccpv5zjkfit ccpvdzf12rev2 ccpvqzf12rev2 ccpvtzf12rev2"},
    {"1-2", "augccpv5zoptri augccpv5zri ccecpaugccpv6z ccecpccpv6z ccpv5zri"},
    {"1-18,21-36", "augccpvdpdz augccpvdz augccpvdzdk augccpvdzdkh augccpvqz augccpvtz"},
    {"1,5-10,13-18,31-36", "augccpvdzjkfit augccpvdzpjkfit augccpvqzjkfit augccpvtzjkfit ccpvdzjkfit ccpvqzjkfit ccpvtzjkfit heavyaugccpvdzjkfit heavyaugccpvtzjkfit"},
    {"1-2,5-10,13-18", "augccpvdzoptri augccpvqzoptri augccpvqzri augccpvtzoptri ccpvdzf12nz ccpvqzf12nz ccpvtzf12nz"},
    {"29-30,47-48,79-80", "augccpvdzpp augccpvqzpp augccpvtzpp ccpwcvdzpp ccpwcvqzpp ccpwcvtzpp"},
    {"1-18,21-36,49-54,81-86", "augccpvqzdk augccpvqzdkh"},
    {"49-54,81-86", "augccpvqzdk3 augccpvtzdk3 augccpwcvqzdk3 augccpwcvtzdk3 ccpvqzdk3 ccpvtzdk3 ccpwcvqzdk3 ccpwcvtzdk3"},
    {"1-18,21-36,39-46,49-54,81-86", "augccpvtzdk augccpvtzdkh"},
    {"5-10,13-18", "augccpwcv5z augccpwcvdz ccpcvdzf12optri ccpcvqzf12optri ccpcvtzf12optri ccpwcv5z"},
    {"5-10,13-18,21-30,35", "augccpwcvqz"},
    {"21-30,49-54,81-86", "augccpwcvqzdk ccpwcvqzdk"},
    {"5-10,13-18,21-30", "augccpwcvtz"},
    {"21-30,39-46,49-54,81-86", "augccpwcvtzdk"},
    {"1-20,31-36", "augpc0 augpc4 augpcseg4 ccecpccpv5z def2tzvppdri def2tzvppri pc0 pc4 pcseg4"},
    {"1-20,31-38,49-56,81-86", "bfdv5z bfdvdz"},
    {"1-38,49-56,81-86", "bfdvqz bfdvtz"},
    {"1-9,11-17,19-20,31-36", "ccecpaugccpv5z"},
    {"1-9,11-17,19-36", "ccecpaugccpvdz ccecpaugccpvqz ccecpaugccpvtz"},
    {"11-18", "ccecpheaugccpv5z ccecpheaugccpvdz ccecpheaugccpvqz ccecpheaugccpvtz ccecpheccpv5z ccecpheccpvdz ccecpheccpvqz ccecpheccpvtz"},
    {"3-4", "ccecpregaugccpv5z ccecpregaugccpvdz ccecpregaugccpvqz ccecpregaugccpvtz ccecpregccpv5z ccecpregccpvdz ccecpregccpvqz ccecpregccpvtz"},
    {"5-18,20", "ccpcv5z"},
    {"3-18,20,31-36", "ccpcvdz ccpcvqz ccpcvtz"},
    {"1-18,20,31-36", "ccpv5z"},
    {"1-18,31-36", "ccpv5zdk ccpv5zdkh ccpvdzri ccpvtzri"},
    {"1-2,5-9,13-15,17-18", "ccpv5zf12"},
    {"31-36,49-54,81-86", "ccpv5zpp"},
    {"1-18,20-36", "ccpvdpdz ccpvdz ccpvqz ccpvtz"},
    {"1-38,55-71,87-103", "ccpvdzdk ccpvdzdkh"},
    {"1,5-10,13-18", "ccpvdzf12optri ccpvqzf12optri ccpvtzf12optri"},
    {"1-10", "ccpvdzfit ccpvtzfit"},
    {"29-36,39-54,72-86", "ccpvdzpp ccpvqzpp ccpvtzpp"},
    {"29,47,79", "ccpvdzppnr ccpvtzppnr"},
    {"1-38,49-56,81-88", "ccpvqzdk ccpvqzdkh"},
    {"1-18", "ccpvqzri"},
    {"1-103", "ccpvtzdk ccpvtzdkh"},
    {"31-36", "ccpwcvdz"},
    {"21-30", "ccpwcvdzdk ccpwcvqz"},
    {"21-30,47,79", "ccpwcvtz"},
    {"21-30,47-54,79-86", "ccpwcvtzdk"},
    {"1,3-109", "crenbl"},
    {"21-30,39-48,57,72-86,104-109", "crenbs"},
    {"1,3,6,8-9,12,14", "crystalccpvdz"},
    {"1-57,72-86", "def2qzvp def2qzvpd def2qzvpjfit def2qzvpp def2qzvppd def2qzvppjfit def2svp def2svpd def2svpjfit def2tzvp def2tzvpd def2tzvpjfit def2tzvpp def2tzvppd def2tzvppjfit def2universaljfit dzp dzpdk dzpdkh weigend weigend+etb weigendcfit weigendjfit"},
    {"1-20,31-38,49-56", "def2qzvpjkfit def2qzvppjkfit def2svpjkfit def2tzvpjkfit def2tzvppjkfit def2universaljkfit weigendjkfit"},
    {"1-19", "def2qzvpri"},
    {"1-54", "demon demoncfit dgaussa1cfit dgaussa1xfit dzvp qzp qzpdk qzpdkh tzp tzpdk tzpdkh"},
    {"none", "dyall2zp dyallqz dyallv2z faegredz iglo"},
    {"1,3,5-10,13-17", "dz dzpdunning"},
    {"1-9,13-18,21-30", "dzvp2"},
    {"11-57,72-83", "lanl08"},
    {"1,3-57,72-83,92-94", "lanl2dz"},
    {"21-30,39-48,57,72-80", "lanl2tz"},
    {"1-18,20-36,39-54,72-86", "minao"},
    {"1,3-9,11-17,19-35", "pobtzvp"},
    {"1,3-4,8-9,11,14,16-17,19-20", "pobtzvpp"},
    {"57-86,89-103", "sarcdkh"},
    {"1-58,72-86", "sbkjc"},
    {"3-20,30-38,49-56,80-86,89-103", "stuttgart stuttgartdz stuttgartrlc"},
    {"19-30,37-48,55-56,58-70,72-80,89-103,105", "stuttgartrsc"},
    {"3-36", "tzv"},
};

// Expands a list of ranges, both ends included: "1-10,15-17" gives 13 elements. A part without a
// dash is a range of one.
std::set<int> element_range(const std::string& spec)
{
    std::set<int> out;
    // The word has to be caught before the loop, where std::stoi would throw on it.
    if (spec == "none")
        return out;
    std::istringstream in(spec);
    std::string part;
    while (std::getline(in, part, ',')) {
        const auto dash = part.find('-');
        // Without a dash, find gives npos and substr(0, npos) is the whole part, so lo is read
        // correctly in both cases.
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int z = lo; z <= hi; ++z)
            out.insert(z);
    }
    return out;
}

// The elements of every name, from the table above.
std::map<std::string, std::set<int>> coverage_by_name()
{
    // A name standing in two rows would silently keep only the later row's elements.
    // EveryLibraryRecordIsNormalisedAndWithinLimits asserts that no name is listed twice, which is
    // what makes this map dependable.
    std::map<std::string, std::set<int>> coverage;
    for (const auto& row : library_coverage) {
        std::istringstream names(row.names);
        std::string name;
        while (names >> name)
            coverage[name] = element_range(row.elements);
    }
    return coverage;
}

// Fixture for the tests that expect the process to end. In the "threadsafe" style each child
// starts the test program anew and runs the test from its beginning up to its own death statement,
// so whatever stands before that statement must be repeatable.
class BasisDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Two atoms of the same element and basis share one stored record, so both shells have offset 0.
// The record is 3 exponents followed by 3 coefficients, which puts the closing NaN at index 6.
TEST(Basis, HydrogenMoleculeSto3g)
{
    const int sto3g = bas("sto3g");
    loaded m = load({1, 1}, {sto3g, sto3g});
    ASSERT_EQ(m.nshell(), 2);
    EXPECT_EQ(ints(m.b->ao_loc, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ints(m.b->atom_shell_loc, 3), (std::vector<int>{0, 1, 2}));
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(m.col(SHELL_ATOM, s), s);
        EXPECT_EQ(m.col(SHELL_L, s), 0);
        EXPECT_EQ(m.col(SHELL_NPRIM, s), 3);
        EXPECT_EQ(m.col(SHELL_NCTR, s), 1);
        EXPECT_EQ(m.col(SHELL_OFFSET, s), 0);
        EXPECT_EQ(m.col(SHELL_NCART, s), 1);
        EXPECT_EQ(m.col(SHELL_NSPH, s), 1);
        EXPECT_EQ(m.col(SHELL_NFUNC, s), 1);
    }
    // Six numbers, then the quiet NaN.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isfinite(m.b->values[i]));
    // The bits are compared because a NaN is unequal even to itself, and isnan would accept a NaN
    // of any sign or payload. memcpy reads them without breaking the aliasing rules.
    std::uint64_t bits;
    std::memcpy(&bits, &m.b->values[6], sizeof bits);
    EXPECT_EQ(bits, 0x7FF8000000000000ull);
}

// Oxygen has two s shells and a p shell, each hydrogen one s shell: 1 + 1 + 3 + 1 + 1 = 7
// functions in 5 shells.
TEST(Basis, WaterSto3g)
{
    const int sto3g = bas("sto3g");
    loaded m = load({8, 1, 1}, {sto3g, sto3g, sto3g});
    ASSERT_EQ(m.nshell(), 5);
    EXPECT_EQ(m.nao(), 7);
    EXPECT_EQ(ints(m.b->ao_loc, 6), (std::vector<int>{0, 1, 2, 5, 6, 7}));
    EXPECT_EQ(ints(m.b->atom_shell_loc, 4), (std::vector<int>{0, 3, 4, 5}));
    // Each shell takes 3 exponents and 3 coefficients, so oxygen's start at 0, 6 and 12.
    // Hydrogen's record follows at 18 and serves both hydrogens, and the NaN comes after it at 24.
    const int l[] = {0, 0, 1, 0, 0}, atom[] = {0, 0, 0, 1, 2}, offset[] = {0, 6, 12, 18, 18};
    for (int s = 0; s < 5; ++s) {
        EXPECT_EQ(m.col(SHELL_L, s), l[s]) << s;
        EXPECT_EQ(m.col(SHELL_ATOM, s), atom[s]) << s;
        EXPECT_EQ(m.col(SHELL_OFFSET, s), offset[s]) << s;
        EXPECT_EQ(m.col(SHELL_NPRIM, s), 3) << s;
    }
    EXPECT_EQ(m.col(SHELL_NCART, 2), 3);
    EXPECT_EQ(m.col(SHELL_NFUNC, 2), 3);
    EXPECT_TRUE(std::isnan(m.b->values[24]));
}

// Shells come by l and, within one l, by rising primitive count, so hydrogen's single-primitive s
// shell stands before the contracted one of 3. Oxygen's 14 functions are 3 s, 2 x 3 p and 5 d: the
// d shell counts as spherical, since 6 Cartesian components would give 15.
TEST(Basis, CcpvdzHydrogenAndOxygen)
{
    const int dz = bas("cc-pVDZ");
    loaded h = load({1}, {dz});
    ASSERT_EQ(h.nshell(), 3);
    EXPECT_EQ(h.nao(), 5);
    const int hl[] = {0, 0, 1}, hp[] = {1, 3, 1};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(h.col(SHELL_L, s), hl[s]);
        EXPECT_EQ(h.col(SHELL_NPRIM, s), hp[s]);
        EXPECT_EQ(h.col(SHELL_NCTR, s), 1);
    }
    loaded o = load({8}, {dz});
    ASSERT_EQ(o.nshell(), 5);
    EXPECT_EQ(o.nao(), 14);
    // Oxygen's contracted s functions form one shell of 8 primitives with two contractions over
    // the same exponents, hence 2 functions from an l = 0 shell. The shell is searched for by its
    // shape, so the test does not depend on its position.
    int general = 0;
    for (int s = 0; s < 5; ++s)
        if (o.col(SHELL_L, s) == 0 && o.col(SHELL_NPRIM, s) == 8 && o.col(SHELL_NCTR, s) == 2) {
            ++general;
            EXPECT_EQ(o.col(SHELL_NFUNC, s), 2);
        }
    EXPECT_EQ(general, 1);
}

// Values are stored once for each distinct pair of element and basis, in the order in which the
// pairs first appear among the atoms; later atoms with the same pair point to the same offsets.
TEST(Basis, SharedPairsAndOffsets)
{
    // C H H C in def2-SVP: the second carbon reuses the first one's values.
    const int svp = bas("def2-SVP");
    loaded m = load({6, 1, 1, 6}, {svp, svp, svp, svp});
    const int* asl = m.b->atom_shell_loc;
    const int nc = asl[1] - asl[0], nh = asl[2] - asl[1];
    EXPECT_EQ(asl[4] - asl[3], nc);
    EXPECT_EQ(asl[3] - asl[2], nh);
    for (int j = 0; j < nc; ++j)
        EXPECT_EQ(m.col(SHELL_OFFSET, asl[0] + j), m.col(SHELL_OFFSET, asl[3] + j));
    for (int j = 0; j < nh; ++j)
        EXPECT_EQ(m.col(SHELL_OFFSET, asl[1] + j), m.col(SHELL_OFFSET, asl[2] + j));
    // Values hold carbon, then hydrogen, then the NaN.
    int carbon_end = 0;
    // A shell holds its exponents once and one coefficient per primitive for each contraction, so
    // it takes nprim x (1 + nctr) numbers: 8 primitives with 2 contractions take 24. The largest
    // end over carbon's shells is where hydrogen has to begin.
    for (int j = 0; j < nc; ++j) {
        const int s = asl[0] + j;
        carbon_end = std::max(carbon_end, m.col(SHELL_OFFSET, s) +
                                              m.col(SHELL_NPRIM, s) * (1 + m.col(SHELL_NCTR, s)));
    }
    EXPECT_EQ(m.col(SHELL_OFFSET, asl[1]), carbon_end);
    // Atoms of one element with different bases are distinct pairs, stored
    // one after the other.
    loaded mixed = load({1, 1}, {svp, bas("sto3g")});
    // The last shell of the first atom; shell last + 1 is therefore the first of the second atom,
    // whose record must start right where this one ends.
    const int last = mixed.b->atom_shell_loc[1] - 1;
    EXPECT_EQ(mixed.col(SHELL_OFFSET, last + 1),
              mixed.col(SHELL_OFFSET, last) + mixed.col(SHELL_NPRIM, last) * (1 + mixed.col(SHELL_NCTR, last)));
}

// The exponents must come through to the last bit. The stored coefficients already contain the
// primitive's normalisation factor, so they are divided by radial_n before the comparison with the
// published ones; the check is on the ratio, which makes the tolerance a relative one.
TEST(Basis, Sto3gHydrogenRecordNumbers)
{
    loaded m = load({1}, {bas("sto3g")});
    const double* v = m.b->values;
    const double exps[] = {3.42525091, 0.62391373, 0.1688554};
    const double published[] = {0.15432897, 0.53532814, 0.44463454};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(v[p], exps[p]);
        EXPECT_NEAR(v[3 + p] / radial_n(0, v[p]) / published[p], 1.0, 1e-8);
    }
}

// With no atoms the element and basis arrays are not needed and may be null. The offset arrays
// still have their closing entry, 0, and the values consist of the NaN alone. Freeing null has to
// be accepted too.
TEST(Basis, EmptyMolecule)
{
    basis_set* b = basis_load(0, nullptr, nullptr);
    EXPECT_EQ(b->ao_loc[0], 0);
    EXPECT_EQ(b->atom_shell_loc[0], 0);
    EXPECT_TRUE(std::isnan(b->values[0]));
    basis_free(b);
    basis_free(nullptr);
}

// Reads each line as name, atomic number and shell count, then for each shell l, the primitive
// count and the contraction count, followed by the exponents and the coefficients, one contraction
// after the other. The records are kept in two maps, elements by name and text by key, for the
// checks after the loop.
TEST(Basis, EveryLibraryRecordIsNormalisedAndWithinLimits)
{
    const std::string text = library_text();
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, std::set<int>> covered;
    std::map<std::string, std::string> body;
    int records = 0, shells = 0, general = 0, max_l = 0, max_prim = 0, max_ctr = 0,
        max_shells = 0, min_z = ELEMENT_COUNT, max_z = 0;
    while (std::getline(lines, line)) {
        ++records;
        std::istringstream in(line);
        std::string name;
        int z = 0, nshell = -1;
        in >> name >> z >> nshell;
        ASSERT_TRUE(basis_valid(name.c_str())) << name;
        // The library must be written in the spelling basis_name returns: parsing the record's
        // name and printing it again has to give the same text.
        ASSERT_EQ(std::string(basis_name(basis_parse(name.c_str()))), name);
        ASSERT_TRUE(z >= 1 && z <= ELEMENT_COUNT) << line.substr(0, 40);
        ASSERT_GT(nshell, 0);
        const std::string key = name + " " + std::to_string(z);
        ASSERT_TRUE(covered[name].insert(z).second) << "duplicate " << key;
        // The rest of the line after the name and number, starting with the blank before the shell
        // count. This cut is right only while the fields are separated by single blanks.
        body[key] = line.substr(key.size());
        shells += nshell;
        max_shells = std::max(max_shells, nshell);
        min_z = std::min(min_z, z);
        max_z = std::max(max_z, z);
        // Starting from zero lets the first shell pass the order check whatever its l and
        // primitive count are.
        int last_l = 0, last_prim = 0;
        for (int s = 0; s < nshell; ++s) {
            int l, np, nc;
            ASSERT_TRUE(in >> l >> np >> nc) << key;
            // More contractions than primitives could not be linearly independent, so nc is
            // bounded by np.
            ASSERT_TRUE(l >= 0 && l <= 5 && np >= 1 && np <= 40 && nc >= 1 && nc <= np) << key;
            // Shells by l, then by primitive count within l.
            ASSERT_TRUE(l > last_l || (l == last_l && np >= last_prim)) << key << " shell " << s;
            last_l = l;
            last_prim = np;
            general += nc > 1;
            max_l = std::max(max_l, l);
            max_prim = std::max(max_prim, np);
            max_ctr = std::max(max_ctr, nc);
            std::vector<double> a(np), c(std::size_t(np) * nc);
            for (double& x : a)
                ASSERT_TRUE(in >> x && x > 0) << key;
            for (double& x : c)
                ASSERT_TRUE(in >> x) << key;
            // Double factorial (2l + 1)!!: 5 x 3 = 15 for l = 2, and 1 for l = 0, where the loop
            // does not run.
            double df = 1;
            for (int k = 2 * l + 1; k > 1; k -= 2)
                df *= k;
            // The part of the integral of r^(2l+2) exp(-s r^2) that does not depend on s; dividing
            // it by s^(l+1.5) gives the integral itself. For l = 0 that is sqrt(pi) / (4 s^1.5).
            const double pref = df * std::sqrt(M_PI) / std::pow(2.0, l + 2);
            for (int k = 0; k < nc; ++k) {
                // The contraction's overlap with itself, summed over all pairs of primitives with
                // s = a[p] + a[q]. The stored coefficients include the primitive factors, so none
                // is applied here.
                double norm = 0;
                for (int p = 0; p < np; ++p)
                    for (int q = 0; q < np; ++q)
                        norm += c[k * np + p] * c[k * np + q] * pref / std::pow(a[p] + a[q], l + 1.5);
                ASSERT_NEAR(norm, 1.0, 1e-12) << key << " shell " << s << " contraction " << k;
            }
        }
        std::string rest;
        ASSERT_FALSE(in >> rest) << key << ": trailing data";
    }
    // Exact totals of the embedded library. A change that adds, drops or splits a record or shell
    // has to update them, along with the coverage table.
    EXPECT_EQ(records, 8923);
    EXPECT_EQ(shells, 129319);
    EXPECT_EQ(general, 9895);
    EXPECT_EQ(max_l, 5);
    EXPECT_EQ(max_prim, 37);
    EXPECT_EQ(max_ctr, 13);
    EXPECT_EQ(max_shells, 66);
    EXPECT_EQ(min_z, 1);
    EXPECT_EQ(max_z, 109);

    // Every name covers exactly its elements, and the table names every
    // member once.
    std::set<std::string> listed;
    // Compares in both directions: an element too many fails as much as one missing. A name
    // without records counts as the empty set, which is what its row "none" expands to.
    for (const auto& row : library_coverage) {
        const std::set<int> want = element_range(row.elements);
        std::istringstream names(row.names);
        std::string name;
        while (names >> name) {
            ASSERT_TRUE(listed.insert(name).second) << name;
            const auto it = covered.find(name);
            EXPECT_EQ(it == covered.end() ? std::set<int>{} : it->second, want) << name;
        }
    }
    // As the insertions above refuse repeats, this size is the number of distinct names, which
    // must equal the number of basis values.
    EXPECT_EQ(int(listed.size()), BASIS_COUNT);

    // Names with two spellings of the polarisation star carry equal records.
    int pairs = 0;
    for (const auto& [key, rest] : body) {
        const auto star = key.find('*');
        if (star == std::string::npos)
            continue;
        // Each star of the name becomes an s, so "631g** 8" is looked up as "631gss 8". The loop
        // stops at the blank and leaves the atomic number alone.
        std::string other = key;
        for (std::size_t i = 0; i < other.size() && other[i] != ' '; ++i)
            if (other[i] == '*')
                other[i] = 's';
        ASSERT_TRUE(body.count(other)) << other;
        EXPECT_EQ(body.at(other), rest) << key;
        ++pairs;
    }
    // Without this, the loop above would also pass if no name with a star were found.
    EXPECT_GT(pairs, 100);
}

// Sets built from files of every kind (composites, general contractions,
// Python data modules, sets with effective core potentials, the cc-pVDZ-DK
// holmium p shell with its empty contraction dropped) load for every element
// they cover, and each of their functions has unit overlap with itself.
TEST(Basis, SetsLoadWithUnitOverlapDiagonals)
{
    const std::map<std::string, std::set<int>> coverage = coverage_by_name();
    for (const char* name :
         {"ccecpccpvdz", "ccecpaugccpv6z", "bfdvdz", "ccpvtzdk3", "ccpvdzf12rev2", "ccpv5zf12",
          "crystalccpvdz", "augccpvdzoptri", "ccpcvtzf12optri", "pobtzvp", "pobtzvpp",
          "augccpwcvdz", "augccpwcvqz", "ccpvdpdz", "ccpvdzdk", "ccpcvdz", "augccpvtzpp",
          "minao", "dzpdunning", "crenbl"}) {
        const std::set<int>& zs = coverage.at(name);
        ASSERT_FALSE(zs.empty()) << name;
        // The basis vector is filled for all elements at once, while element grows in the loop
        // below; both end with one entry per covered element.
        std::vector<int> element, basis(zs.size(), bas(name));
        std::vector<double> coords(3 * zs.size(), 0.0);
        for (int z : zs) {
            // Puts the atoms 1000 apart along x, with y and z left at 0. The size of element is
            // the index of the atom being placed, so the coordinate has to be set before the
            // push_back.
            coords[3 * element.size()] = 1000.0 * element.size();
            element.push_back(el(z));
        }
        const int natm = int(element.size());
        loaded m{basis_load(natm, element.data(), basis.data()), natm};
        const int nao = m.nao();
        std::vector<double> S(std::size_t(nao) * nao);
        int1e(INT1E_KIND_OVLP, m.natm, m.nshell(), element.data(), coords.data(), m.b->shells,
              m.b->ao_loc, m.b->values, S.data(), nullptr, nullptr);
        // Only the diagonal is read, S[i * nao + i], and the largest deviation from 1 is kept, so
        // that one message covers the whole set.
        double worst = 0.0;
        for (int i = 0; i < nao; ++i)
            worst = std::max(worst, std::fabs(S[std::size_t(i) * nao + i] - 1.0));
        EXPECT_LT(worst, 1e-13) << name << ", " << natm << " elements, " << nao << " functions";
    }
}

// The key ends in a blank, which keeps "sto3g 1 " from matching element 10. A hit also has to
// stand at the start of the text or right after a newline, so the second line, with the key in its
// middle, is passed over.
TEST(Basis, KeysMatchWholeAtLineStarts)
{
    const char* text = "sto3g 10 1 0 1 1 1 1\nxx sto3g 1 1 0 1 1 2 2\nsto3g 1 1 0 1 1 3 3\n";
    const char* hit = basis_find_record(text, "sto3g 1 ");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(std::string(hit, 9), "sto3g 1 1");
    // The result points to the record itself, one character after the newline that precedes it.
    EXPECT_EQ(hit, std::strstr(text, "\nsto3g 1 ") + 1);
    EXPECT_EQ(basis_find_record("xx sto3g 1 1 0\n", "sto3g 1 "), nullptr);
    EXPECT_EQ(basis_find_record("sto3g 10 1\n", "sto3g 1 "), nullptr);
    // A text that ends before the key does, here by the final blank, is no match.
    EXPECT_EQ(basis_find_record("sto3g 1", "sto3g 1 "), nullptr);
    const char* first = "sto3g 1 2";
    // At the very start of the text there is no newline to find, and the text pointer itself is
    // returned.
    EXPECT_EQ(basis_find_record(first, "sto3g 1 "), first);
    EXPECT_EQ(basis_find_record("", "sto3g 1 "), nullptr);
}

// 3,999 x 5 + 5 x 1 = 20,000 functions is the largest size accepted; the Failures test goes one
// function further and is refused.
TEST(Basis, TwentyThousandFunctionsAccepted)
{
    // 3,999 hydrogens in cc-pVDZ (5 functions each) and 5 in STO-3G.
    const int n = 4004;
    std::vector<int> z(n, 1), b(n, bas("ccpvdz"));
    for (int i = 3999; i < n; ++i)
        b[i] = bas("sto3g");
    loaded m = load(z, b);
    EXPECT_EQ(m.nao(), 20000);
}

// Each message is matched from start to end of the line, so output printed before or after it
// would fail too.
TEST_F(BasisDeath, Failures)
{
    const int sto3g = bas("sto3g");
    // The first case has a hydrogen that loads, so the error must come from the second atom. In
    // the third case the first atom's value is out of range as well, yet the missing basis on the
    // second is reported. BASIS_BASE + BASIS_COUNT is the first value past the last valid one.
    struct { std::vector<int> z, basis; const char* message; } cases[] = {
        // A set the library does not hold for the element: the message
        // offers those it holds (checked in AllElectronSetsOffered).
        {{1, 54}, {sto3g, sto3g}, "^error: no sto3g basis set for Xe; all-electron sets for Xe: [^\n]+\n$"},
        {{1}, {bas("dyall2zp")}, "^error: no dyall2zp basis set for H; all-electron sets for H: [^\n]+\n$"},
        // The missing basis is found before any other value is looked at.
        {{1, 1}, {BASIS_BASE + 9999, -1}, "^error: internal error: missing basis on some atoms\n$"},
        {{1}, {BASIS_BASE + BASIS_COUNT}, "invalid basis value"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT({ load(c.z, c.basis); }, ::testing::ExitedWithCode(1), c.message) << c.message;

    const int n = 4001;  // 4,000 x 5 + 1 functions
    std::vector<int> z(n, 1), b(n, bas("ccpvdz"));
    b[n - 1] = sto3g;
    EXPECT_EXIT({ load(z, b); }, ::testing::ExitedWithCode(1), "^error: ao limit exceeded\n$");
}

// The sets that a refusal offers after head, checked: each is an orbital set
// with an all-electron record for element z (no fitting set, also none that
// the library keeps under a plain name with a fitting set's record), no two
// with the same shells; the message fits in 255 characters and, when more
// sets exist than fit (cut), ends with " ...".
std::vector<std::string> offered_sets(const std::string& message, const std::string& head, int z,
                                      bool cut)
{
    std::vector<std::string> offered;
    EXPECT_EQ(message.compare(0, head.size(), head), 0) << message;
    EXPECT_LE(message.size(), 255u);
    std::istringstream words(message.substr(head.size()));
    for (std::string w; words >> w;)
        offered.push_back(w);
    EXPECT_FALSE(offered.empty()) << message;
    // The closing dots are checked and then removed, since the rest of the function treats each
    // word as a set name.
    if (cut) {
        EXPECT_EQ(offered.back(), "...") << message;
        offered.pop_back();
    }
    const std::string library = library_text(), ecp = ecp_list_text();
    // Blanks on both sides make the number match whole: " 53 " is found neither in 5 nor in 153.
    const std::string zkey = " " + std::to_string(z) + " ";
    // The records of the fitting sets of z.
    std::set<std::string> fitting;
    // Collects the shells of the sets whose names end in "fit", without name and number, so that a
    // set under another name holding the same shells can be recognised.
    std::istringstream lines(library);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t blank = line.find(' ');
        if (line.compare(blank, zkey.size(), zkey) != 0)
            continue;
        const std::string name = line.substr(0, blank);
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "fit") == 0)
            fitting.insert(line.substr(blank + zkey.size()));
    }
    // With no fitting records collected, the comparison further down could not fail and would
    // prove nothing.
    EXPECT_FALSE(fitting.empty());
    std::set<std::string> records;
    for (const std::string& name : offered) {
        const std::string key = name + zkey;
        // The first record has no newline before it, so it is tested apart. For the others the
        // position found is that of the newline, one character before the name.
        const std::size_t at = library.compare(0, key.size(), key) == 0 ? 0 : library.find("\n" + key);
        // Leaves this name after recording the failure, because npos must not be used as a
        // position below.
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " has no record for " << z;
            continue;
        }
        // Skips two blanks, the one after the name and the one after the number, to the shell
        // count. The fitting records above are cut at the same place, which is what makes the two
        // texts comparable. Searching from at + 1 works for the newline position and for 0.
        const std::size_t from = library.find(' ', library.find(' ', at + 1) + 1) + 1;
        const std::string record = library.substr(from, library.find('\n', from) - from);
        EXPECT_TRUE(records.insert(record).second) << name << " repeats the shells of a set listed before it";
        EXPECT_EQ(fitting.count(record), 0u) << name << " holds the record of a fitting set";
        EXPECT_EQ(ecp.find(name + " " + std::to_string(z) + "\n"), std::string::npos) << name;
        EXPECT_EQ(name.find("fit"), std::string::npos) << name;
    }
    return offered;
}

TEST_F(BasisDeath, AllElectronSetsOffered)
{
    // Gold in LANL2DZ: few all-electron sets, all listed, and none of the
    // fitting sets the library also keeps as "demon", "weigend" and
    // "ahlrichs".
    const int gold[] = {el(79)}, lanl[] = {bas("lanl2dz")};
    // The expected heads carry no "error: ", unlike the patterns given to EXPECT_EXIT, because the
    // text from fatal_message is compared from its first character.
    const std::string gold_head = "lanl2dz basis set for Au needs an effective core potential, which "
                                  "korvel does not use; all-electron sets for Au:";
    const std::vector<std::string> gold_sets =
        offered_sets(fatal_message([&] { basis_refuse_core_potentials(1, gold, lanl); }), gold_head, 79,
                     false);
    // The coverage table lists gold for both "weigend" and "ahlrichs", so they are missing from
    // the offer because of what their records hold and not for want of one.
    for (const char* fitting : {"demon", "weigend", "ahlrichs"})
        EXPECT_EQ(std::find(gold_sets.begin(), gold_sets.end(), fitting), gold_sets.end()) << fitting;
    EXPECT_NE(std::find(gold_sets.begin(), gold_sets.end(), "ccpvtzdk"), gold_sets.end());

    // A set the library does not hold for the element at all: the same
    // offer, after the atoms that load.
    struct { std::vector<int> z; const char* basis; int refused; } missing[] = {
        {{1, 53}, "6-31G*", 53},
        {{8, 1, 54}, "sto3g", 54},
    };
    // Both sets end before the refused element: 631g* covers 1-36 and sto3g 1-53. Many sets remain
    // for iodine and xenon, so the list is expected to be cut.
    for (const auto& c : missing) {
        const std::string name = basis_name(bas(c.basis)), symbol = element_name(el(c.refused));
        const std::string head = "no " + name + " basis set for " + symbol + "; all-electron sets for " +
                                 symbol + ":";
        const std::vector<int> b(c.z.size(), bas(c.basis));
        offered_sets(fatal_message([&] { load(c.z, b); }), head, c.refused, true);
    }
}

// Atoms whose set was published with a core potential for their element
// are refused by name; the all-electron records of the same sets, and
// all-electron sets for the same elements, pass.
TEST_F(BasisDeath, CorePotentialSetsRefused)
{
    struct { int z; const char* basis; } refused[] = {
        {53, "def2-SVP"},       // ECP section of the set's own file
        {79, "LANL2DZ"},
        {37, "def2-TZVPP"},     // the first def2 element with one
        {29, "aug-cc-pVDZ-PP"}, // two files, the potential in the first
        {11, "ccECP-cc-pVDZ"},  // potentials published apart from the shells
        {47, "cc-pwCVTZ-PP"},
        {53, "minao"},          // cut from cc-pVTZ-PP
    };
    // The name goes into a regular expression as it stands. None of those above contains a + or *;
    // a set that does would need escaping here.
    for (const auto& c : refused) {
        const std::string message = std::string("^error: ") + basis_name(bas(c.basis)) + " basis set for " +
                                    element_name(el(c.z)) +
                                    " needs an effective core potential, which korvel does not use; "
                                    "all-electron sets for " +
                                    element_name(el(c.z)) + ": [^\n]+\n$";
        // The refused atom is found behind atoms that pass.
        const int z[] = {1, 8, c.z}, b[] = {bas("sto3g"), bas("def2svp"), bas(c.basis)};
        const int element[] = {el(z[0]), el(z[1]), el(z[2])};
        EXPECT_EXIT(basis_refuse_core_potentials(3, element, b), ::testing::ExitedWithCode(1), message)
            << c.basis << " " << c.z;
    }
    // Iodine is checked on the message text itself, because the offered names have to be read one
    // by one.
    const int iodine[] = {el(53)}, svp[] = {bas("def2-SVP")};
    const std::string head = "def2svp basis set for I needs an effective core potential, which korvel "
                             "does not use; all-electron sets for I:";
    const std::string message = fatal_message([&] { basis_refuse_core_potentials(1, iodine, svp); });
    ASSERT_EQ(message.compare(0, head.size(), head), 0) << message;
    const std::vector<std::string> offered = offered_sets(message, head, 53, true);
    for (const char* wanted : {"sto3g", "321g", "dzp", "dzvp", "ano", "tzp", "ccpvtzdk"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), wanted), offered.end()) << wanted;

    // These go through in a single call. Several are the counterpart of a refused case: def2-SVP
    // at 36, one element before its potentials begin, minao for copper but not iodine, LANL2DZ for
    // hydrogen and neon but not gold.
    struct { int z; const char* basis; } accepted[] = {
        {8, "def2-SVP"},  {36, "def2-SVP"}, {53, "cc-pVTZ-DK"}, {79, "cc-pVTZ-DK"}, {53, "sto3g"},
        {1, "lanl2dz"},   {10, "lanl2dz"},  {1, "sbkjc"},       {29, "minao"},      {1, "crenbl"},
    };
    std::vector<int> element, basis;
    for (const auto& c : accepted) {
        element.push_back(el(c.z));
        basis.push_back(bas(c.basis));
    }
    // An atom without a basis is left to basis_load.
    element.push_back(el(53));
    basis.push_back(-1);
    // Called in the test process itself: a refusal would end the process, so coming back from the
    // call is the check.
    basis_refuse_core_potentials(int(element.size()), element.data(), basis.data());
    // And basis_load itself still reads every record, those of the list too.
    loaded m = load({53, 79}, {bas("def2svp"), bas("lanl2dz")});
    EXPECT_GT(m.nao(), 0);
}

// The list holds library records only, in library order, once each: the def2
// sets from Rb on, every element of the sets published with separate
// potentials.
TEST(Basis, CorePotentialListNamesLibraryRecords)
{
    // The name and number of each library record, up to the second blank, in library order. Lines
    // of the core-potential list have just this form.
    std::vector<std::string> keys;
    {
        std::istringstream lines(library_text());
        std::string line;
        while (std::getline(lines, line))
            keys.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    std::istringstream lines(ecp_list_text());
    std::string line;
    std::size_t at = 0;
    int count = 0;
    std::map<std::string, std::set<int>> listed;
    // Walks both lists in step. The position in the library only moves forward, and past each
    // match, so a line that is unknown, out of order or repeated runs to the end of the keys and
    // fails the assertion.
    while (std::getline(lines, line)) {
        while (at < keys.size() && keys[at] != line)
            ++at;
        ASSERT_LT(at, keys.size()) << "not a library record, or out of order: " << line;
        ++at;
        ++count;
        std::istringstream in(line);
        std::string name;
        int z = 0;
        in >> name >> z;
        listed[name].insert(z);
    }
    EXPECT_EQ(count, 1706);
    const std::map<std::string, std::set<int>> coverage = coverage_by_name();
    for (const char* name : {"def2svp", "def2tzvp", "def2qzvppd"}) {
        // The expected elements come from the coverage table: those of the set from rubidium, 37,
        // upwards.
        std::set<int> heavy;
        for (int z : coverage.at(name))
            if (z >= 37)
                heavy.insert(z);
        EXPECT_EQ(listed[name], heavy) << name;
    }
    for (const char* name : {"bfdvdz", "ccecpccpvdz", "ccecpheccpvtz", "ccecpregccpvdz", "ccpwcvdzpp",
                             "ccpvdzppnr", "stuttgartrsc", "lanl2tz"})
        EXPECT_EQ(listed[name], coverage.at(name)) << name;
    // Sets without any core potential must not appear at all; count looks a name up without adding
    // an empty entry, as the index operator would.
    for (const char* name : {"ccpvdz", "ccpvtzdk", "ano", "sarcdkh", "def2svpjfit", "dzp"})
        EXPECT_EQ(listed.count(name), 0u) << name;
}

// Covers the three ways reading a frame can fail: bytes that are no frame, data that ends too
// early and, in builds without AddressSanitizer, no memory for the decompressor. The last one uses
// up the memory inside the death statement, hence in the child alone.
TEST_F(BasisDeath, ZstdErrors)
{
    const unsigned char junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EXIT(zstd_content_size(junk, sizeof junk), ::testing::ExitedWithCode(1),
                "^error: decompressed size\n$");
    // A frame cut short: the header reads, the data does not.
    std::vector<char> out(zstd_content_size(basis_library_zst, basis_library_zst_size));
    EXPECT_EXIT(zstd_decompress_checked(out.data(), out.size(), basis_library_zst, 4096),
                ::testing::ExitedWithCode(1), "^error: decompress\n$");
#ifndef __SANITIZE_ADDRESS__
    // No memory left for the decompressor's context: an allocation failure
    // that names the limit, not a damaged frame.
    EXPECT_EXIT(
        {
            use_up_memory();
            zstd_decompress_checked(out.data(), out.size(), basis_library_zst,
                                    basis_library_zst_size);
        },
        ::testing::ExitedWithCode(1),
        "^error: decompress: unable to allocate memory under the memory limits \\(ulimit -d 0 "
        "KB\\): raise them\n$");
#endif
}

// The committed library and core-potential list are exactly what the
// converter writes from the published data files (configure with
// -DKORVEL_BASIS_DATA=DIR to run this).
TEST(Basis, LibraryIsTheConverterOutput)
{
    // Skips, and does not fail, when the configured path is empty or does not exist, as the data
    // files are not needed for the other tests.
    const std::string data = KORVEL_BASIS_DATA;
    struct stat st;
    if (data.empty() || stat(data.c_str(), &st) != 0)
        GTEST_SKIP() << "KORVEL_BASIS_DATA names no basis data directory: library not rebuilt";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/basis_library_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ecp_path = std::string(dir) + "/ecp.txt";
    // The converter writes the library text to standard output, captured in r.out, and the
    // core-potential list to a file in the temporary directory.
    const process_result r = run_command("python3 " + source_dir() + "/tools/basis_library.py " + data +
                                         " --text - --ecp-text " + ecp_path);
    std::ifstream ecp_file(ecp_path);
    const std::string ecp((std::istreambuf_iterator<char>(ecp_file)), std::istreambuf_iterator<char>());
    // Removes the file and then the directory, which has to be empty for rmdir, before the
    // assertions, so that a failing one leaves nothing behind.
    std::remove(ecp_path.c_str());
    rmdir(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a plain condition: EXPECT_EQ would print both texts in full on a mismatch.
    EXPECT_TRUE(ecp == ecp_list_text()) << "core-potential list: converter output of " << ecp.size()
                                        << " bytes, embedded list of " << ecp_list_text().size();
    const std::string embedded = library_text();
    if (r.out != embedded) {
        std::size_t at = 0;
        while (at < r.out.size() && at < embedded.size() && r.out[at] == embedded[at])
            ++at;
        at = std::min(at, embedded.size() - 1);
        // Goes back from the first differing character to the start of its line. In the first
        // record rfind finds no newline, and npos + 1 wraps to 0. The message then names the
        // record by its text up to the second blank, that is the set and the atomic number.
        const std::size_t line = embedded.rfind('\n', at) + 1;
        FAIL() << "converter output of " << r.out.size() << " bytes, library of " << embedded.size()
               << "; first difference in the record starting "
               << embedded.substr(line, embedded.find(' ', embedded.find(' ', line) + 1) - line);
    }
}
