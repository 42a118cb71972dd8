#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "basis/basis.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "support/test_support.h"

namespace {

int el(int z) { return ELEMENT_BASE - 1 + z; }
int bas(const char* name) { return basis_parse(name); }

struct loaded {
    basis_set* b;
    int natm;
    int nshell() const { return b->atom_shell_loc[natm]; }
    int nao() const { return b->ao_loc[nshell()]; }
    int col(int c, int s) const { return b->shells[c * nshell() + s]; }
    ~loaded() { basis_free(b); }
};

loaded load(const std::vector<int>& z, const std::vector<int>& basis)
{
    std::vector<int> e;
    for (int zi : z)
        e.push_back(el(zi));
    return {basis_load(int(z.size()), e.data(), basis.data()), int(z.size())};
}

std::vector<int> ints(const std::int32_t* p, int n) { return std::vector<int>(p, p + n); }

std::string library_text()
{
    const std::size_t n = zstd_content_size(basis_library_zst, basis_library_zst_size);
    std::string text(n, '\0');
    const std::size_t got = zstd_decompress_checked(text.data(), n, basis_library_zst, basis_library_zst_size);
    text.resize(got);
    return text;
}

double radial_n(int l, double a)
{
    return std::sqrt(std::pow(2.0, 2 * l + 3) * std::tgamma(l + 2) * std::pow(2 * a, l + 1.5) /
                     (std::tgamma(2 * l + 3) * std::sqrt(M_PI)));
}

class BasisDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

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
    std::uint64_t bits;
    std::memcpy(&bits, &m.b->values[6], sizeof bits);
    EXPECT_EQ(bits, 0x7FF8000000000000ull);
}

TEST(Basis, WaterSto3g)
{
    const int sto3g = bas("sto3g");
    loaded m = load({8, 1, 1}, {sto3g, sto3g, sto3g});
    ASSERT_EQ(m.nshell(), 5);
    EXPECT_EQ(m.nao(), 7);
    EXPECT_EQ(ints(m.b->ao_loc, 6), (std::vector<int>{0, 1, 2, 5, 6, 7}));
    EXPECT_EQ(ints(m.b->atom_shell_loc, 4), (std::vector<int>{0, 3, 4, 5}));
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
    int general = 0;
    for (int s = 0; s < 5; ++s)
        if (o.col(SHELL_L, s) == 0 && o.col(SHELL_NPRIM, s) == 8 && o.col(SHELL_NCTR, s) == 2) {
            ++general;
            EXPECT_EQ(o.col(SHELL_NFUNC, s), 2);
        }
    EXPECT_EQ(general, 1);
}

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
    for (int j = 0; j < nc; ++j) {
        const int s = asl[0] + j;
        carbon_end = std::max(carbon_end, m.col(SHELL_OFFSET, s) +
                                              m.col(SHELL_NPRIM, s) * (1 + m.col(SHELL_NCTR, s)));
    }
    EXPECT_EQ(m.col(SHELL_OFFSET, asl[1]), carbon_end);
    // Atoms of one element with different bases are distinct pairs, stored
    // one after the other.
    loaded mixed = load({1, 1}, {svp, bas("sto3g")});
    const int last = mixed.b->atom_shell_loc[1] - 1;
    EXPECT_EQ(mixed.col(SHELL_OFFSET, last + 1),
              mixed.col(SHELL_OFFSET, last) + mixed.col(SHELL_NPRIM, last) * (1 + mixed.col(SHELL_NCTR, last)));
}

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

TEST(Basis, EmptyMolecule)
{
    basis_set* b = basis_load(0, nullptr, nullptr);
    EXPECT_EQ(b->ao_loc[0], 0);
    EXPECT_EQ(b->atom_shell_loc[0], 0);
    EXPECT_TRUE(std::isnan(b->values[0]));
    basis_free(b);
    basis_free(nullptr);
}

TEST(Basis, EveryLibraryRecordIsNormalisedAndWithinLimits)
{
    const std::string text = library_text();
    std::istringstream lines(text);
    std::string line;
    std::set<std::string> keys, names;
    std::map<std::string, std::string> body;
    int records = 0;
    while (std::getline(lines, line)) {
        ++records;
        std::istringstream in(line);
        std::string name;
        int z = 0, nshell = -1;
        in >> name >> z >> nshell;
        ASSERT_TRUE(basis_valid(name.c_str())) << name;
        ASSERT_EQ(std::string(basis_name(basis_parse(name.c_str()))), name);
        ASSERT_TRUE(z >= 1 && z <= ELEMENT_COUNT) << line.substr(0, 40);
        ASSERT_GT(nshell, 0);
        const std::string key = name + " " + std::to_string(z);
        ASSERT_TRUE(keys.insert(key).second) << "duplicate " << key;
        names.insert(name);
        body[key] = line.substr(key.size());
        for (int s = 0; s < nshell; ++s) {
            int l, np, nc;
            ASSERT_TRUE(in >> l >> np >> nc) << key;
            ASSERT_TRUE(l >= 0 && l <= 5 && np >= 1 && np <= 40 && nc >= 1 && nc <= np) << key;
            std::vector<double> a(np), c(std::size_t(np) * nc);
            for (double& x : a)
                ASSERT_TRUE(in >> x) << key;
            for (double& x : c)
                ASSERT_TRUE(in >> x) << key;
            double df = 1;
            for (int k = 2 * l + 1; k > 1; k -= 2)
                df *= k;
            const double pref = df * std::sqrt(M_PI) / std::pow(2.0, l + 2);
            for (int k = 0; k < nc; ++k) {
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
    EXPECT_EQ(records, 7861);
    // Names with two spellings of the polarisation star carry equal records.
    int pairs = 0;
    for (const auto& [key, rest] : body) {
        const auto star = key.find('*');
        if (star == std::string::npos)
            continue;
        std::string other = key;
        for (std::size_t i = 0; i < other.size() && other[i] != ' '; ++i)
            if (other[i] == '*')
                other[i] = 's';
        ASSERT_TRUE(body.count(other)) << other;
        EXPECT_EQ(body.at(other), rest) << key;
        ++pairs;
    }
    EXPECT_GT(pairs, 100);
    // The 53 names without any record: 5 without published shell data and
    // 48 without a Debian source (the README lists them).
    EXPECT_EQ(BASIS_COUNT - int(names.size()), 53);
    for (const char* n : {"dyall2zp", "dyallqz", "dyallv2z", "faegredz", "iglo", "bfdvdz",
                          "ccecpccpvdz", "crystalccpvdz", "ccpvtzdk3", "ccpvdzppnr"})
        EXPECT_FALSE(names.count(n)) << n;
}

TEST(Basis, KeysMatchWholeAtLineStarts)
{
    const char* text = "sto3g 10 1 0 1 1 1 1\nxx sto3g 1 1 0 1 1 2 2\nsto3g 1 1 0 1 1 3 3\n";
    const char* hit = basis_find_record(text, "sto3g 1 ");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(std::string(hit, 9), "sto3g 1 1");
    EXPECT_EQ(hit, std::strstr(text, "\nsto3g 1 ") + 1);
    EXPECT_EQ(basis_find_record("xx sto3g 1 1 0\n", "sto3g 1 "), nullptr);
    EXPECT_EQ(basis_find_record("sto3g 10 1\n", "sto3g 1 "), nullptr);
    EXPECT_EQ(basis_find_record("sto3g 1", "sto3g 1 "), nullptr);
    const char* first = "sto3g 1 2";
    EXPECT_EQ(basis_find_record(first, "sto3g 1 "), first);
    EXPECT_EQ(basis_find_record("", "sto3g 1 "), nullptr);
}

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

TEST_F(BasisDeath, Failures)
{
    const int sto3g = bas("sto3g");
    struct { std::vector<int> z, basis; const char* message; } cases[] = {
        {{1, 54}, {sto3g, sto3g}, "^error: no sto3g basis set for Xe\n$"},
        {{1}, {bas("dyall2zp")}, "^error: no dyall2zp basis set for H\n$"},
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

TEST_F(BasisDeath, ZstdErrors)
{
    const unsigned char junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EXIT(zstd_content_size(junk, sizeof junk), ::testing::ExitedWithCode(1),
                "^error: decompressed size\n$");
    // A frame cut short: the header reads, the data does not.
    std::vector<char> out(zstd_content_size(basis_library_zst, basis_library_zst_size));
    EXPECT_EXIT(zstd_decompress_checked(out.data(), out.size(), basis_library_zst, 4096),
                ::testing::ExitedWithCode(1), "^error: decompress\n$");
}

TEST(Basis, LibraryMatchesConverterOnDebianData)
{
    struct stat st;
    for (const char* dir : {"/usr/share/nwchem/libraries", "/usr/share/psi4/basis", "/usr/share/cp2k"})
        if (stat(dir, &st) != 0)
            GTEST_SKIP() << "Debian basis-set data packages (nwchem-data psi4-data cp2k-data) not "
                            "installed: library records not rebuilt";
    // One name per source format and per conversion rule: NWChem plain and
    // general contractions, block labels, ECP files, SP shells, one shell
    // per l, Gaussian94 merge, CP2K, multi-source names.
    const std::string names =
        "sto3g,631++gss,631++g**,ccpvdz,def2svp,lanl2dz,pc1,augccpwcvtz,minao,ccpvdpdz,"
        "def2qzvppjfit,pobtzvp,crenbs";
    const process_result r = run_command("python3 " + source_dir() + "/tools/basis_library.py --text - --names " + names);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> wanted;
    {
        std::istringstream in(names);
        std::string n;
        while (std::getline(in, n, ','))
            wanted.insert(n);
    }
    std::vector<std::string> expect;
    {
        std::istringstream in(library_text());
        std::string line;
        while (std::getline(in, line))
            if (wanted.count(line.substr(0, line.find(' '))))
                expect.push_back(line);
    }
    std::vector<std::string> got;
    {
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            got.push_back(line);
    }
    ASSERT_GT(expect.size(), 400u);
    ASSERT_EQ(got.size(), expect.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expect[i]) << "record " << i;
}
