#include "basis/basis.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <zstd.h>

#include "io/error.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

std::size_t zstd_content_size(const void* frame, std::size_t frame_size)
{
    const unsigned long long size = ZSTD_getFrameContentSize(frame, frame_size);
    if (size == 0 || size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
        fatal_error("decompressed size");
    return static_cast<std::size_t>(size);
}

std::size_t zstd_decompress_checked(void* dst, std::size_t capacity, const void* frame,
                                    std::size_t frame_size)
{
    // The context is made here rather than inside ZSTD_decompress, whose
    // failure to allocate it reads as a damaged frame.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!context)
        allocation_failed("decompress");
    const std::size_t n = ZSTD_decompressDCtx(context, dst, capacity, frame, frame_size);
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(n))
        fatal_error("decompress");
    return n;
}

const char* basis_find_record(const char* text, const char* key)
{
    const std::size_t len = std::strlen(key);
    const char* p = text;
    while (true) {
        if (std::strncmp(p, key, len) == 0)
            return p;
        p = std::strchr(p, '\n');
        if (!p)
            return nullptr;
        ++p;
    }
}

namespace {

// The text of an embedded zstd frame, decompressed into a new NUL-terminated
// buffer that the caller releases with free.
char* decompress_text(const unsigned char* frame, std::size_t frame_size)
{
    const std::size_t size = zstd_content_size(frame, frame_size);
    char* text = static_cast<char*>(checked_malloc(size + 1));
    const std::size_t produced = zstd_decompress_checked(text, size, frame, frame_size);
    text[produced < size ? produced : size] = '\0';
    return text;
}

// A growable array on the checked allocator.
template <class T>
struct grow_buffer {
    T* data = nullptr;
    std::size_t size = 0, capacity = 0;

    void push(T v)
    {
        if (size == capacity) {
            capacity = capacity ? 2 * capacity : 256;
            data = static_cast<T*>(checked_realloc(data, capacity * sizeof(T)));
        }
        data[size++] = v;
    }
    // Hands the array to the caller, trimmed to size (at least one element).
    T* release()
    {
        T* out = static_cast<T*>(checked_realloc(data, (size ? size : 1) * sizeof(T)));
        data = nullptr;
        size = capacity = 0;
        return out;
    }
    ~grow_buffer() { std::free(data); }
};

struct shell_entry {
    int l, nprim, nctr, offset;
};

// The shells of one distinct (element, basis) pair: a range of the shell list.
struct pair_entry {
    int element, basis;
    std::size_t first, count;
};

int read_int(const char*& p)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
        fatal_error("invalid basis data");
    p = end;
    return static_cast<int>(v);
}

double read_double(const char*& p)
{
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p)
        fatal_error("invalid basis data");
    p = end;
    return v;
}

void all_electron_sets(int z, const char* ecp_list, char* out, std::size_t room);

// Ends the run for a basis set that the library does not hold for the
// element, with the sets it holds for it (those that need no core
// potential), as many as the message has room for.
[[noreturn]] void refuse_missing_pair(const char* name, int element)
{
    char head[96];
    const int len = std::snprintf(head, sizeof head, "no %s basis set for %s; all-electron sets for %s:",
                                  name, element_name(element), element_name(element));
    char* ecp_list = decompress_text(basis_ecp_zst, basis_ecp_zst_size);
    char sets[256];
    all_electron_sets(element_z(element), ecp_list, sets,
                      len > 0 && len < 255 ? std::size_t(256 - len) : 1);
    std::free(ecp_list);
    if (sets[0] == '\0')
        fatal_error("no %s basis set for %s", name, element_name(element));
    fatal_error("%s%s", head, sets);
}

// Reads the record of one (element, basis) pair from the library text,
// appending its shells and values.
void read_pair(const char* text, int element, int basis, grow_buffer<shell_entry>& shells,
               grow_buffer<double>& values)
{
    const char* name = basis_name(basis);
    const int z = element_z(element);
    char key[32];
    const int len = std::snprintf(key, sizeof key, "%s %d ", name, z);
    const char* p = (len > 0 && len <= 31) ? basis_find_record(text, key) : nullptr;
    if (!p)
        refuse_missing_pair(name, element);
    p += len;
    const int nshell = read_int(p);
    if (nshell < 0)
        fatal_error("invalid basis data");
    for (int s = 0; s < nshell; ++s) {
        shell_entry e;
        e.l = read_int(p);
        e.nprim = read_int(p);
        e.nctr = read_int(p);
        if (e.l > BASIS_MAX_L || e.nctr > e.nprim || e.nprim > BASIS_MAX_NPRIM || e.l < 0 ||
            e.nctr < 1)
            fatal_error("unexpected shell dimensions");
        e.offset = static_cast<int>(values.size);
        const int count = e.nprim + e.nprim * e.nctr;
        for (int i = 0; i < count; ++i)
            values.push(read_double(p));
        shells.push(e);
    }
}

}  // namespace

basis_set* basis_load(int natm, const int* element, const int* basis)
{
    basis_set* b = static_cast<basis_set*>(checked_malloc(sizeof(basis_set)));
    if (natm <= 0) {
        b->shells = static_cast<std::int32_t*>(checked_malloc(sizeof(std::int32_t)));
        b->values = static_cast<double*>(checked_malloc(sizeof(double)));
        b->values[0] = std::numeric_limits<double>::quiet_NaN();
        b->ao_loc = static_cast<std::int32_t*>(checked_calloc(1, sizeof(std::int32_t)));
        b->atom_shell_loc = static_cast<std::int32_t*>(checked_calloc(1, sizeof(std::int32_t)));
        return b;
    }
    for (int i = 0; i < natm; ++i)
        if (basis[i] < 0)
            fatal_error("internal error: missing basis on some atoms");

    char* text = decompress_text(basis_library_zst, basis_library_zst_size);

    grow_buffer<shell_entry> shells;
    grow_buffer<double> values;
    grow_buffer<pair_entry> pairs;
    // Per atom, the distinct pair whose shells it takes.
    std::size_t* atom_pair = static_cast<std::size_t*>(checked_malloc(sizeof(std::size_t) * natm));
    for (int i = 0; i < natm; ++i) {
        std::size_t k = 0;
        while (k < pairs.size && !(pairs.data[k].element == element[i] && pairs.data[k].basis == basis[i]))
            ++k;
        if (k == pairs.size) {
            const std::size_t first = shells.size;
            read_pair(text, element[i], basis[i], shells, values);
            pairs.push({element[i], basis[i], first, shells.size - first});
        }
        atom_pair[i] = k;
    }
    std::free(text);
    values.push(std::numeric_limits<double>::quiet_NaN());

    std::size_t nshell = 0;
    for (int i = 0; i < natm; ++i)
        nshell += pairs.data[atom_pair[i]].count;
    if (nshell > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / SHELL_COLUMNS)
        fatal_error("ao limit exceeded");

    std::int32_t* table = static_cast<std::int32_t*>(
        checked_malloc(sizeof(std::int32_t) * SHELL_COLUMNS * (nshell ? nshell : 1)));
    std::int32_t* ao_loc = static_cast<std::int32_t*>(checked_malloc(sizeof(std::int32_t) * (nshell + 1)));
    std::int32_t* atom_shell_loc =
        static_cast<std::int32_t*>(checked_malloc(sizeof(std::int32_t) * (std::size_t(natm) + 1)));
    std::size_t s = 0;
    long long nao = 0;
    for (int i = 0; i < natm; ++i) {
        atom_shell_loc[i] = static_cast<std::int32_t>(s);
        const pair_entry& pe = pairs.data[atom_pair[i]];
        for (std::size_t j = 0; j < pe.count; ++j, ++s) {
            const shell_entry& e = shells.data[pe.first + j];
            const int nsph = 2 * e.l + 1;
            table[SHELL_ATOM * nshell + s] = i;
            table[SHELL_L * nshell + s] = e.l;
            table[SHELL_NPRIM * nshell + s] = e.nprim;
            table[SHELL_NCTR * nshell + s] = e.nctr;
            table[SHELL_OFFSET * nshell + s] = e.offset;
            table[SHELL_NCART * nshell + s] = (e.l + 1) * (e.l + 2) / 2;
            table[SHELL_NSPH * nshell + s] = nsph;
            table[SHELL_NFUNC * nshell + s] = nsph * e.nctr;
            ao_loc[s] = static_cast<std::int32_t>(nao);
            nao += nsph * e.nctr;
        }
    }
    atom_shell_loc[natm] = static_cast<std::int32_t>(s);
    std::free(atom_pair);
    if (nao > BASIS_MAX_AO)
        fatal_error("ao limit exceeded");
    ao_loc[nshell] = static_cast<std::int32_t>(nao);

    b->shells = table;
    b->values = values.release();
    b->ao_loc = ao_loc;
    b->atom_shell_loc = atom_shell_loc;
    return b;
}

namespace {

// Auxiliary sets for density fitting ("...fit", "...ri", "...optri", the
// even-tempered "...+etb") are no orbital basis.
bool fitting_set(const char* name, std::size_t len)
{
    return (len >= 3 && std::strncmp(name + len - 3, "fit", 3) == 0) ||
           (len >= 2 && std::strncmp(name + len - 2, "ri", 2) == 0) ||
           (len >= 4 && std::strncmp(name + len - 4, "+etb", 4) == 0);
}

// The library's orbital sets that describe element z with all its
// electrons, for the refusal of a set that needs a core potential: one
// name per distinct record (3-21G and 3-21G* often hold the same shells for
// a heavy element; the shorter name is kept), shortest names first, which
// puts the base sets of the families before their augmented and
// core-valence variants, as many as fit the rest of the message's room
// (out), then " ..." when some had to be left out. A name whose record is
// that of a fitting set (the library keeps some fitting sets under a second,
// plain name, "demon" for "demoncfit") is a fitting set too.
void all_electron_sets(int z, const char* ecp_list, char* out, std::size_t room)
{
    struct candidate {
        const char* name;  // in the library text, ended by a blank
        std::size_t len;
        const char* data;  // the record after "name z ", ended by a newline
        std::size_t data_len;
    };
    char* text = decompress_text(basis_library_zst, basis_library_zst_size);
    char zkey[16];
    const int zlen = std::snprintf(zkey, sizeof zkey, " %d ", z);
    // Every record of z in one pass: the fitting sets' apart from the rest.
    grow_buffer<candidate> fitting, orbital;
    for (const char* line = text; *line;) {
        const char* end = std::strchr(line, '\n');
        if (!end)
            end = line + std::strlen(line);
        const char* blank = static_cast<const char*>(std::memchr(line, ' ', end - line));
        if (blank && end - blank > zlen && std::strncmp(blank, zkey, zlen) == 0) {
            const char* data = blank + zlen;
            const candidate c{line, std::size_t(blank - line), data, std::size_t(end - data)};
            (fitting_set(line, c.len) ? fitting : orbital).push(c);
        }
        line = *end ? end + 1 : end;
    }
    const auto same_record = [](const candidate& a, const candidate& b) {
        return a.data_len == b.data_len && std::memcmp(a.data, b.data, a.data_len) == 0;
    };
    const auto is_fitting_record = [&](const candidate& c) {
        for (std::size_t k = 0; k < fitting.size; ++k)
            if (same_record(fitting.data[k], c))
                return true;
        return false;
    };
    // Sets with core potentials and copies of fitting sets are left out;
    // of several names for one record, the shortest is offered.
    grow_buffer<candidate> found;
    for (std::size_t i = 0; i < orbital.size; ++i) {
        const candidate& c = orbital.data[i];
        char key[48];
        std::snprintf(key, sizeof key, "%.*s %d\n", static_cast<int>(c.len), c.name, z);
        if (basis_find_record(ecp_list, key) || is_fitting_record(c))
            continue;
        std::size_t k = 0;
        while (k < found.size && !same_record(found.data[k], c))
            ++k;
        if (k == found.size)
            found.push(c);
        else if (c.len < found.data[k].len)
            found.data[k] = c;
    }
    // Stable by length, the library's order within one length.
    for (std::size_t i = 1; i < found.size; ++i)
        for (std::size_t j = i; j > 0 && found.data[j].len < found.data[j - 1].len; --j) {
            const candidate t = found.data[j];
            found.data[j] = found.data[j - 1];
            found.data[j - 1] = t;
        }
    std::size_t used = 0;
    out[0] = '\0';
    constexpr std::size_t ellipsis = 4;  // " ..."
    for (std::size_t i = 0; i < found.size; ++i) {
        const std::size_t need = found.data[i].len + 1;
        const std::size_t keep = i + 1 < found.size ? ellipsis : 0;
        if (used + need + keep >= room) {
            std::snprintf(out + used, room - used, " ...");
            break;
        }
        std::snprintf(out + used, room - used, " %.*s", static_cast<int>(found.data[i].len),
                      found.data[i].name);
        used += need;
    }
    std::free(text);
}

}  // namespace

void basis_refuse_core_potentials(int natm, const int* element, const int* basis)
{
    char* list = decompress_text(basis_ecp_zst, basis_ecp_zst_size);
    for (int i = 0; i < natm; ++i) {
        if (basis[i] < 0)
            continue;
        char key[48];
        std::snprintf(key, sizeof key, "%s %d\n", basis_name(basis[i]), element_z(element[i]));
        if (!basis_find_record(list, key))
            continue;
        // The message holds at most 255 characters; the sets take what
        // the fixed part leaves.
        char head[160];
        const int len = std::snprintf(
            head, sizeof head,
            "%s basis set for %s needs an effective core potential, which korvel does not use; "
            "all-electron sets for %s:",
            basis_name(basis[i]), element_name(element[i]), element_name(element[i]));
        char sets[256];
        all_electron_sets(element_z(element[i]), list, sets,
                          len > 0 && len < 255 ? std::size_t(256 - len) : 1);
        if (sets[0] == '\0')
            fatal_error("%s basis set for %s needs an effective core potential, which korvel does not use",
                        basis_name(basis[i]), element_name(element[i]));
        fatal_error("%s%s", head, sets);
    }
    std::free(list);
}

void basis_free(basis_set* b)
{
    if (!b)
        return;
    std::free(b->shells);
    std::free(b->values);
    std::free(b->ao_loc);
    std::free(b->atom_shell_loc);
    std::free(b);
}
