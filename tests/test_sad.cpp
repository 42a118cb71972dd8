// SAD guess: the table reader on small hand-made tables, and the built-in
// atomic density tables against the basis library.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <zstd.h>

#include "basis/basis.h"
#include "integrals/one_electron/int1e.h"
#include "scf/sad.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "support/test_support.h"

namespace {

int el(int z) { return ELEMENT_BASE - 1 + z; }

std::string compress(const std::string& text)
{
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
    return frame;
}

// Two hand-made tables; the frames live as long as the fixture.
struct tables {
    std::string light, heavy;
    tables(const std::string& light_text, const std::string& heavy_text)
        : light(compress(light_text)), heavy(compress(heavy_text))
    {
    }
    sad_tables get() const
    {
        return {reinterpret_cast<const unsigned char*>(light.data()), light.size(),
                reinterpret_cast<const unsigned char*>(heavy.data()), heavy.size()};
    }
};

// A molecule described only by what the guess reads: per atom its element,
// basis and function count.
struct layout {
    std::vector<int> element, basis, ao_loc{0}, atom_shell_loc{0};
    void add(int z, const char* basis_name, int nao)
    {
        element.push_back(el(z));
        basis.push_back(basis_lookup(basis_name));
        ao_loc.push_back(ao_loc.back() + nao);  // one shell per atom suffices here
        atom_shell_loc.push_back(atom_shell_loc.back() + 1);
    }
    int nao() const { return ao_loc.back(); }
    std::vector<double> guess(const tables& t, double fill = 7.0) const
    {
        std::vector<double> D(nao() * nao(), fill);
        sad_guess_from(t.get(), int(element.size()), element.data(), basis.data(), ao_loc.data(),
                       atom_shell_loc.data(), D.data());
        return D;
    }
};

const std::string light_text =
    "sto3g 1 1 1 1 1.0\n"
    "sto3g 10 1 1 1 5.0\n"  // Z = 10 after Z = 1: the key's trailing blank keeps them apart
    "sto3g 3 2 3 1 1.5 2 0.25 1 1.5\n"
    "sto3g 8 2 2 1 4.0 3 0.0\n"
    "ccpvdz 1 2 2 2 0.5 2 -0.125\n";
const std::string heavy_text = "sto3g 26 1 1 1 26.0\n";

}  // namespace

TEST(SadReader, FillsAtomBlocksAndZerosTheRest)
{
    const tables t(light_text, heavy_text);
    layout m;
    m.add(3, "sto3g", 2);
    m.add(1, "sto3g", 1);
    m.add(1, "ccpvdz", 2);  // same element, other basis: its own record
    m.add(3, "sto3g", 2);   // repeats the first atom's block
    m.add(26, "sto3g", 1);
    const std::vector<double> D = m.guess(t);
    const int n = m.nao();
    std::vector<double> expect(n * n, 0.0);
    auto put = [&](int off, std::vector<double> block) {
        const int k = int(std::lround(std::sqrt(double(block.size()))));
        for (int r = 0; r < k; ++r)
            for (int c = 0; c < k; ++c)
                expect[(off + r) * n + off + c] = block[r * k + c];
    };
    put(0, {1.5, 0.25, 0.25, 1.5});
    put(2, {1.0});
    put(3, {0.5, 0.5, -0.125, -0.125});
    put(5, {1.5, 0.25, 0.25, 1.5});
    put(7, {26.0});
    EXPECT_EQ(D, expect);
}

TEST(SadReader, LightMoleculeNeverDecompressesTheHeavyTable)
{
    // A heavy frame with a valid header (the content size is still read) but
    // a damaged body: decompressing it would end the run.
    tables t(light_text, heavy_text);
    t.heavy.resize(t.heavy.size() - 4);
    layout light;
    light.add(8, "sto3g", 2);
    light.add(1, "sto3g", 1);
    EXPECT_EQ(light.guess(t)[0], 4.0);
    layout heavy = light;
    heavy.add(26, "sto3g", 1);
    EXPECT_EXIT(heavy.guess(t), ::testing::ExitedWithCode(1), "^error: decompress\n$");
}

TEST(SadReader, Errors)
{
    struct {
        const char* name;
        std::string light;
        int z, nao;
        const char* message;
    } cases[] = {
        {"no record", light_text, 2, 1, "^error: no SAD guess for sto3g He\n$"},
        {"record in mid-line", "x sto3g 2 1 1 1 2.0\n", 2, 1,
         "^error: no SAD guess for sto3g He\n$"},
        {"header of one number", "sto3g 2 1\n", 2, 1, "^error: invalid SAD data\n$"},
        {"run without value", "sto3g 2 1 1 1\n", 2, 1, "^error: invalid SAD data\n$"},
        {"run not a number", "sto3g 2 1 1 x 2.0\n", 2, 1, "^error: invalid SAD data\n$"},
        {"shape", "sto3g 2 2 1 4 2.0\n", 2, 1, "^error: SAD shape mismatch\n$"},
        // Runs that would write past the block, or leave part of it unset.
        {"too many elements", "sto3g 2 1 1 2 2.0\n", 2, 1, "^error: invalid SAD data\n$"},
        {"too many in a later run", "sto3g 2 2 2 3 1.0 2 0.0\n", 2, 2,
         "^error: invalid SAD data\n$"},
        {"too few elements", "sto3g 2 2 1 3 1.0\n", 2, 2, "^error: invalid SAD data\n$"},
        {"empty count only", "sto3g 2 1 2 0 9.0 -1 9.0\n", 2, 1, "^error: invalid SAD data\n$"},
    };
    for (const auto& c : cases) {
        const tables t(c.light, heavy_text);
        layout m;
        m.add(c.z, "sto3g", c.nao);
        EXPECT_EXIT(m.guess(t), ::testing::ExitedWithCode(1), c.message) << c.name;
    }
    // Counts of 0 or less write nothing; the rest must still cover the block.
    const tables t("sto3g 2 1 3 0 9.0 1 2.0 -4 9.0\n", heavy_text);
    layout m;
    m.add(2, "sto3g", 1);
    EXPECT_EQ(m.guess(t), std::vector<double>{2.0});
}

namespace {

std::string decompress(const unsigned char* frame, std::size_t size)
{
    std::string text(zstd_content_size(frame, size), '\0');
    zstd_decompress_checked(text.data(), text.size(), frame, size);
    return text;
}

// (basis name, Z) of every line of a table or library text.
std::vector<std::pair<std::string, int>> keys_of(const std::string& text)
{
    std::vector<std::pair<std::string, int>> keys;
    for (std::size_t p = 0; p < text.size();) {
        std::size_t e = text.find('\n', p);
        if (e == std::string::npos)
            e = text.size();
        const std::size_t sp = text.find(' ', p);
        keys.push_back({text.substr(p, sp - p), std::atoi(text.c_str() + sp + 1)});
        p = e + 1;
    }
    return keys;
}

using record_map = std::map<std::pair<std::string, int>, const char*>;

// Adds every record of a table text to out: (basis name, Z) to the record's
// body, the text after "name Z " (the text must outlive the map).
void add_records(const std::string& text, record_map& out)
{
    for (std::size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
        const std::size_t sp = text.find(' ', p);
        const char* zp = text.c_str() + sp + 1;
        out[{text.substr(p, sp - p), std::atoi(zp)}] = std::strchr(zp, ' ') + 1;
    }
}

// Removes a scratch directory when the test ends, also on a failed assertion.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char name[] = "/tmp/korvel_sad_gen_XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~scratch_dir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// The full density block of one atom from the built-in tables.
std::vector<double> builtin_atom(int z, const char* basis, int* nao_out = nullptr)
{
    const int e = el(z), b = basis_lookup(basis);
    basis_set* bs = basis_load(1, &e, &b);
    const int nao = bs->ao_loc[bs->atom_shell_loc[1]];
    std::vector<double> D(nao * nao);
    sad_guess(1, &e, &b, bs->ao_loc, bs->atom_shell_loc, D.data());
    basis_free(bs);
    if (nao_out)
        *nao_out = nao;
    return D;
}

}  // namespace

TEST(SadTables, MinimalBasisOccupations)
{
    int n = 0;
    EXPECT_EQ(builtin_atom(1, "sto3g", &n), std::vector<double>{1.0});
    EXPECT_EQ(builtin_atom(2, "sto3g"), std::vector<double>{2.0});
    // Boron and oxygen: 1s, 2s, then the three 2p functions sharing 1 or 4
    // electrons, with nothing between different functions of the p shell.
    const struct { int z; double p; } cases[] = {{5, 1.0 / 3.0}, {8, 4.0 / 3.0}};
    for (const auto& c : cases) {
        const std::vector<double> D = builtin_atom(c.z, "sto3g", &n);
        ASSERT_EQ(n, 5);
        for (int i = 2; i < 5; ++i)
            for (int j = 0; j < 5; ++j)
                EXPECT_NEAR(D[i * 5 + j], i == j ? c.p : 0.0, 1e-14) << c.z << " " << i << j;
    }
}

// Every record: a well-formed line, sorted and unique, a symmetric matrix of
// the atom's size with trace(D S) = Z. Atoms of one basis are loaded together
// (far apart) to keep basis loads few.
TEST(SadTables, EveryRecordIsAnAtomDensity)
{
    const std::string light = decompress(sad_light_zst, sad_light_zst_size);
    const std::string heavy = decompress(sad_heavy_zst, sad_heavy_zst_size);
    for (const std::string* text : {&light, &heavy}) {
        ASSERT_FALSE(text->empty());
        EXPECT_EQ(text->back(), '\n');
        EXPECT_EQ(text->find_first_of("\t\r"), std::string::npos);
        const auto keys = keys_of(*text);
        for (std::size_t k = 1; k < keys.size(); ++k)
            EXPECT_LT(keys[k - 1], keys[k]) << keys[k].first << " " << keys[k].second;
        for (const auto& key : keys)
            EXPECT_EQ(key.second <= 20, text == &light) << key.first << " " << key.second;
    }

    record_map records;
    add_records(light, records);
    add_records(heavy, records);
    std::map<std::string, std::vector<std::pair<int, const char*>>> by_basis;
    for (const auto& [key, body] : records)
        by_basis[key.first].push_back({key.second, body});
    std::size_t checked = 0;
    for (const auto& [name, atoms] : by_basis) {
        const int b = basis_lookup(name.c_str());
        for (std::size_t first = 0; first < atoms.size();) {
            // Chunks of about 1200 functions keep the overlap matrix small;
            // a record's header gives its function count.
            std::size_t end = first;
            for (long n = 0; end < atoms.size() && (end == first || n < 1200); ++end)
                n += std::atol(atoms[end].second);
            const int natm = int(end - first);
            std::vector<int> element, basis(natm, b);
            std::vector<double> coords(3 * natm, 0.0);
            for (int a = 0; a < natm; ++a) {
                element.push_back(el(atoms[first + a].first));
                coords[a] = 1000.0 * a;
            }
            basis_set* bs = basis_load(natm, element.data(), basis.data());
            const int nshell = bs->atom_shell_loc[natm], nao = bs->ao_loc[nshell];
            std::vector<double> S(std::size_t(nao) * nao), block;
            int1e(INT1E_KIND_OVLP, natm, nshell, element.data(), coords.data(), bs->shells,
                  bs->ao_loc, bs->values, S.data(), nullptr, nullptr);
            for (int a = 0; a < natm; ++a) {
                const int z = atoms[first + a].first;
                const int off = bs->ao_loc[bs->atom_shell_loc[a]];
                const int na = bs->ao_loc[bs->atom_shell_loc[a + 1]] - off;
                block.assign(std::size_t(na) * na, 0.0);
                sad_read_record(atoms[first + a].second, na, block.data());
                double trace = 0.0, asym = 0.0;
                for (int i = 0; i < na; ++i)
                    for (int j = 0; j < na; ++j) {
                        trace += block[i * na + j] * S[std::size_t(off + j) * nao + off + i];
                        asym = std::max(asym, std::fabs(block[i * na + j] - block[j * na + i]));
                    }
                EXPECT_NEAR(trace, z, 1e-8) << name << " " << z;
                EXPECT_EQ(asym, 0.0) << name << " " << z;
                ++checked;
            }
            basis_free(bs);
            first = end;
        }
    }
    EXPECT_GT(checked, 0u);
}

// Every (basis, element) pair of the basis library has a record, and the
// tables hold no pair that the library lacks.
TEST(SadTables, CoverTheBasisLibrary)
{
    std::set<std::pair<std::string, int>> present;
    for (const auto& t : {decompress(sad_light_zst, sad_light_zst_size),
                          decompress(sad_heavy_zst, sad_heavy_zst_size)})
        for (const auto& k : keys_of(t))
            present.insert(k);
    const auto library = keys_of(decompress(basis_library_zst, basis_library_zst_size));
    std::set<std::pair<std::string, int>> in_library(library.begin(), library.end());
    for (const auto& k : present)
        EXPECT_TRUE(in_library.count(k)) << k.first << " " << k.second;

    std::size_t missing = 0;
    for (const auto& k : library)
        if (!present.count(k) && ++missing <= 10)
            ADD_FAILURE() << "no SAD record for " << k.first << " " << k.second;
    EXPECT_EQ(missing, 0u) << "of " << library.size() << " library pairs";
    EXPECT_EQ(library.size(), 8923u);
    EXPECT_EQ(present.size(), 8923u);
}

// The generator reproduces the embedded tables and resumes from its own
// output: a first run computes the sto3g and 631g records; a second run
// that names more bases computes only their records, and of two names with
// the same records (631g*, 631gs) only the first; a third run recomputes a
// record whose library line changed, or copies it from a twin.
TEST(SadGenerator, ReproducesTheTablesAndResumes)
{
    const scratch_dir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string& dir = scratch.path;
    const std::string run = std::string(KORVEL_SAD_GEN) + " --out " + dir + " --work " + dir +
                            "/work.txt --threads 4 --basis sto3g --basis 631g";
    // Known records, records to compute, records copied from a known twin
    // and records to copy from a computed one.
    auto counts = [](const std::string& out) {
        std::size_t library = 0, known = 0, todo = 0, copied = 0, twins = 0;
        const std::size_t at = out.find("library records");
        if (at != std::string::npos)
            std::sscanf(out.c_str() + at,
                        "library records %zu, known %zu, to compute %zu\n"
                        "%zu records copied from a known twin, %zu to copy from a computed one",
                        &library, &known, &todo, &copied, &twins);
        return std::array<std::size_t, 4>{known, todo, copied, twins};
    };
    const process_result first = run_command(run);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const auto [known1, new1, copied1, twins1] = counts(first.out);
    EXPECT_EQ(known1, 0u);
    EXPECT_GT(new1, 80u);
    EXPECT_EQ(copied1 + twins1, 0u);
    const process_result second =
        run_command(run + " --basis def2svp --basis 631g* --basis 631gs");
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const auto [known2, new2, copied2, twins2] = counts(second.out);
    EXPECT_EQ(known2, new1);
    // 631g* and 631gs hold the same 36 records; for H and He they are also
    // those of 631g, already known.
    EXPECT_GT(new2, 34u);
    EXPECT_EQ(copied2, 4u);
    EXPECT_EQ(twins2, 34u);

    // The tables against a previous library in which two records differ:
    // they alone are renewed although the tables hold them, the sto3g one
    // computed again, the 631gs one copied from its 631g* twin.
    std::string previous = decompress(basis_library_zst, basis_library_zst_size);
    for (const std::string key : {"sto3g 1 ", "631gs 1 "}) {
        std::size_t h = previous.compare(0, key.size(), key) == 0 ? 0 : previous.find("\n" + key);
        if (h != 0) {
            ASSERT_NE(h, std::string::npos) << key;
            ++h;
        }
        previous.replace(h, previous.find('\n', h) - h, key + "1 0 1 1 1 1");
    }
    std::ofstream(dir + "/previous.zst", std::ios::binary) << compress(previous);
    std::filesystem::remove(dir + "/work.txt");
    const process_result third = run_command(run + " --basis def2svp --basis 631g* --basis 631gs" +
                                             " --previous " + dir + "/previous.zst");
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("2 table records changed with the library"), std::string::npos)
        << third.out;
    const auto [known3, new3, copied3, twins3] = counts(third.out);
    EXPECT_EQ(known3, new1 + new2 + copied2 + twins2 - 2);
    EXPECT_EQ(new3, 1u);
    EXPECT_EQ(copied3, 1u);
    EXPECT_EQ(twins3, 0u);

    // Record bodies (after "name Z ") of the embedded tables by key.
    const std::string light = decompress(sad_light_zst, sad_light_zst_size);
    const std::string heavy = decompress(sad_heavy_zst, sad_heavy_zst_size);
    record_map embedded, written;
    add_records(light, embedded);
    add_records(heavy, embedded);
    std::vector<std::string> texts;
    for (const char* table : {"/sad_light.txt.zst", "/sad_heavy.txt.zst"}) {
        std::ifstream in(dir + table, std::ios::binary);
        ASSERT_TRUE(in) << table;
        const std::string frame((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        texts.push_back(
            decompress(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
    }
    for (const std::string& text : texts)
        add_records(text, written);
    std::size_t compared = 0;
    std::set<std::string> bases;
    for (const auto& [key, body] : written) {
        bases.insert(key.first);
        const auto ref = embedded.find(key);
        ASSERT_NE(ref, embedded.end()) << key.first << " " << key.second;
        const int nao = std::atoi(body);
        std::vector<double> got(std::size_t(nao) * nao), want(got.size());
        sad_read_record(body, nao, got.data());
        sad_read_record(ref->second, nao, want.data());
        double diff = 0.0;
        for (std::size_t k = 0; k < got.size(); ++k)
            diff = std::max(diff, std::fabs(got[k] - want[k]));
        EXPECT_LT(diff, 1e-9) << key.first << " " << key.second;
        ++compared;
    }
    EXPECT_EQ(compared, new1 + new2 + copied2 + twins2);
    EXPECT_EQ(bases, (std::set<std::string>{"631g", "631g*", "631gs", "def2svp", "sto3g"}));
}

namespace {

struct scf_run {
    double etot = NAN;
    int nscfit = -1;
};

scf_run korvel_sp(const std::string& args, const std::string& atoms)
{
    const process_result p = run_command(korvel_binary() + " -Ubohr -P 2 -J -t 10 " + args, atoms);
    EXPECT_EQ(p.status, 0) << args << "\n" << p.out << p.err;
    scf_run r;
    const auto e = p.err.find("\"etot\":"), n = p.err.find("\"nscfit\":");
    if (e != std::string::npos)
        r.etot = std::strtod(p.err.c_str() + e + 7, nullptr);
    if (n != std::string::npos)
        r.nscfit = std::atoi(p.err.c_str() + n + 9);
    return r;
}

}  // namespace

// The SAD start reaches the core-Hamiltonian start's energy, in fewer cycles
// where the core guess is not already (nearly) the answer: in the minimal
// basis, the core orbitals of H2 and of the H atom are exact by symmetry,
// and water's take as many cycles as the atomic densities.
TEST(SadGuess, SameEnergyAsCoreGuessInFewerCycles)
{
    const std::string water =
        "O 0 -0.143225816552 0\n"
        "H 1.638036840407 1.136548822547 0\n"
        "H -1.638036840407 1.136548822547 0\n";
    // Where given, the reference energy is NWChem 7.0.2's RHF energy with the
    // same published basis file (spherical functions, tight thresholds).
    const struct {
        const char* name;
        std::string args, atoms;
        bool fewer;
        double reference;
    } cases[] = {
        {"H2 sto3g", "", "H 0 0 0\nH 1.4 0 0\n", false, NAN},
        {"water sto3g", "", water, false, NAN},
        {"water ccpvdz", "-b ccpvdz", water, true, NAN},
        {"water ccpvdz UHF", "-b ccpvdz -u", water, true, NAN},
        {"water crystalccpvdz", "-b crystalccpvdz", water, true, -75.987048297816},
        {"water pobtzvp", "-b pobtzvp", water, true, -76.012287673974},
        {"H atom UHF sto3g", "-u -s 1", "H 0 0 0\n", false, NAN},
    };
    for (const auto& c : cases) {
        const scf_run sad = korvel_sp("-g sad " + c.args, c.atoms);
        const scf_run core = korvel_sp("-g hcore " + c.args, c.atoms);
        EXPECT_NEAR(sad.etot, core.etot, 1e-8) << c.name;
        if (c.fewer)
            EXPECT_LT(sad.nscfit, core.nscfit) << c.name;
        if (!std::isnan(c.reference))
            EXPECT_NEAR(sad.etot, c.reference, 1e-9) << c.name;
    }
}
