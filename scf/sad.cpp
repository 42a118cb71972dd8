#include "scf/sad.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "basis/basis.h"
#include "io/error.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using text_buffer = std::unique_ptr<char, free_deleter>;

// A table decompressed on first use within one guess.
struct lazy_table {
    const unsigned char* frame;
    std::size_t frame_size;
    std::size_t content_size;
    text_buffer text;

    const char* get()
    {
        if (!text) {
            text.reset(static_cast<char*>(checked_malloc(content_size + 1)));
            zstd_decompress_checked(text.get(), content_size, frame, frame_size);
            text.get()[content_size] = '\0';
        }
        return text.get();
    }
};

// The numbers are read with strtol/strtod rather than sscanf, whose glibc
// form measures the whole remaining text (about 200 MB) at every call.
bool scan_int(const char*& p, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

bool scan_double(const char*& p, double& out)
{
    char* end = nullptr;
    out = std::strtod(p, &end);
    if (end == p)
        return false;
    p = end;
    return true;
}

}  // namespace

void sad_read_record(const char* p, int nao_a, double* block)
{
    int n = 0, npairs = 0;
    if (!scan_int(p, n) || !scan_int(p, npairs))
        fatal_error("invalid SAD data");
    if (n != nao_a)
        fatal_error("SAD shape mismatch");
    const std::size_t total = static_cast<std::size_t>(nao_a) * nao_a;
    // A fresh block per record, and no run may reach past it: a record with
    // too many or too few elements is refused instead of writing outside the
    // block or leaving the previous atom's values in place.
    std::memset(block, 0, sizeof(double) * total);
    std::size_t filled = 0;
    for (int r = 0; r < npairs; ++r) {
        int count = 0;
        double value = 0.0;
        if (!scan_int(p, count) || !scan_double(p, value))
            fatal_error("invalid SAD data");
        if (count <= 0)
            continue;
        if (static_cast<std::size_t>(count) > total - filled)
            fatal_error("invalid SAD data");
        for (int k = 0; k < count; ++k)
            block[filled++] = value;
    }
    if (filled != total)
        fatal_error("invalid SAD data");
}

sad_tables sad_builtin_tables()
{
    return {sad_light_zst, sad_light_zst_size, sad_heavy_zst, sad_heavy_zst_size};
}

void sad_guess(int natm, const int* element, const int* basis, const int* ao_loc,
               const int* atom_shell_loc, double* D)
{
    sad_guess_from(sad_builtin_tables(), natm, element, basis, ao_loc, atom_shell_loc, D);
}

void sad_guess_from(const sad_tables& tables, int natm, const int* element, const int* basis,
                    const int* ao_loc, const int* atom_shell_loc, double* D)
{
    const int nao = natm > 0 ? ao_loc[atom_shell_loc[natm]] : 0;
    const std::size_t n = static_cast<std::size_t>(nao);
    std::vector<char> done(natm > 0 ? natm : 0, 0);
    std::vector<double> block(n * n);
    lazy_table light{tables.light, tables.light_size,
                     zstd_content_size(tables.light, tables.light_size), nullptr};
    lazy_table heavy{tables.heavy, tables.heavy_size,
                     zstd_content_size(tables.heavy, tables.heavy_size), nullptr};

    std::memset(D, 0, sizeof(double) * n * n);
    for (int i = 0; i < natm; ++i) {
        if (done[i])
            continue;
        const char* name = basis_name(basis[i]);
        const int z = element_z(element[i]);
        const char* text = z <= 20 ? light.get() : heavy.get();
        char key[32];
        const int len = std::snprintf(key, sizeof key, "%s %d ", name, z);
        const char* record = len < 0 || len >= static_cast<int>(sizeof key)
                                 ? nullptr
                                 : basis_find_record(text, key);
        if (!record)
            fatal_error("no SAD guess for %s %s", name, element_name(element[i]));
        const int first = ao_loc[atom_shell_loc[i]];
        const int nao_a = ao_loc[atom_shell_loc[i + 1]] - first;
        sad_read_record(record + len, nao_a, block.data());
        for (int j = i; j < natm; ++j) {
            if (element[j] != element[i] || basis[j] != basis[i])
                continue;
            const std::size_t off = ao_loc[atom_shell_loc[j]];
            for (int r = 0; r < nao_a; ++r)
                std::memcpy(D + (off + r) * n + off, block.data() + static_cast<std::size_t>(r) * nao_a,
                            sizeof(double) * nao_a);
            done[j] = 1;
        }
    }
}
