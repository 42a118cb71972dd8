// Measures what the electron-repulsion quartets lose on the basis library's
// tight high-l shells. The recurrences build on the first shell of each pair
// and transfer to the second, and a transfer to a tight shell of high l from
// a diffuse partner cancels large terms; this program finds, for each l, the
// records whose l shells reach the tightest exponents, pairs that shell with
// the most diffuse shell of each l of the same record, and compares the
// quartets against libcint (which builds on the shell of higher l) at pair
// distances of 2, 4 and 8 bohr, in both pair orders and on the bra and the
// ket, plain and with the derivative on the first shell. It then runs the
// same comparison on a few hand-made quartets with tighter shells than any
// record holds.
//
// Run from the build directory, with an installed libcint:
//     ./tools/measure_tight_pairs /path/to/libcint.so [records per l] [--dump DIR]
// --dump writes each hand-made quartet with the three results to
// DIR/handmade<k>.json, for tools/eri_reference_mp.py to check all three
// against 50-digit values.
// Errors are the largest difference over a block relative to the block's
// largest value, once through the driver and once through its path in the
// order given, without the driver's choice of pair order. A build with the
// generated kernels measures them where the quartets have one; a build
// without (-DKORVEL_ERI_KERNELS=OFF) measures the generic Rys path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "basis/basis.h"
#include "support/cint_entry_table.h"
#include "support/eri_libcint.h"

namespace {

struct shell {
    int l;
    std::vector<double> exps;
    std::vector<std::vector<double>> coefs;  // nctr rows of nprim
    double tightest() const { return *std::max_element(exps.begin(), exps.end()); }
    double most_diffuse() const { return *std::min_element(exps.begin(), exps.end()); }
};

struct record {
    std::string name;
    int Z;
    std::vector<shell> shells;
};

std::vector<record> read_library()
{
    const std::size_t n = zstd_content_size(basis_library_zst, basis_library_zst_size);
    std::string text(n, '\0');
    zstd_decompress_checked(text.data(), n, basis_library_zst, basis_library_zst_size);
    std::vector<record> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        record r;
        int nshell;
        in >> r.name >> r.Z >> nshell;
        for (int s = 0; s < nshell; ++s) {
            shell sh;
            int nprim, nctr;
            in >> sh.l >> nprim >> nctr;
            sh.exps.resize(nprim);
            for (double& e : sh.exps)
                in >> e;
            sh.coefs.assign(nctr, std::vector<double>(nprim));
            for (auto& row : sh.coefs)
                for (double& c : row)
                    in >> c;
            r.shells.push_back(sh);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// A shell of one contraction over the given primitives, each at unit norm.
shell contracted(int l, std::vector<double> exps)
{
    shell s{l, exps, {{}}};
    for (double a : exps)
        s.coefs[0].push_back(cint_radial_norm(l, a));
    return s;
}

struct errors {
    double driver = 0, given = 0;
};

// The quartet (s0 s1|s2 s3) at the given centres through the driver, through
// the driver's path in the order given (the kernels of that order where the
// build has them) and through libcint; the blocks kept when asked for.
errors measure(const libcint_loader& cint, const shell* s[4], const double (*centre)[3], bool deriv,
               eri_libcint_blocks* keep = nullptr)
{
    eri_fixture f;
    for (int i = 0; i < 4; ++i) {
        f.add_atom(centre[i][0], centre[i][1], centre[i][2]);
        f.add_shell(i, s[i]->l, s[i]->exps, s[i]->coefs);
    }
    const eri_libcint_blocks b = eri_against_libcint(cint, f, {0, 1, 2, 3}, deriv);
    if (keep)
        *keep = b;
    return {b.error(b.driver), b.error(b.in_order)};
}

// Centres of a quartet whose pair (0, 1) or (2, 3) is R apart, the other
// pair a fixed one nearby.
void place(bool on_ket, double R, double (*centre)[3])
{
    const double u[3] = {0.48, -0.6, 0.64};  // unit length
    const double pair0[3] = {0.3, -0.2, 0.5}, other[2][3] = {{-1.1, 0.7, 0.2}, {0.2, 1.3, -0.9}};
    const int p = on_ket ? 2 : 0, o = on_ket ? 0 : 2;
    for (int x = 0; x < 3; ++x) {
        centre[p][x] = pair0[x];
        centre[p + 1][x] = pair0[x] + R * u[x];
        centre[o][x] = other[0][x];
        centre[o + 1][x] = other[1][x];
    }
}

void run_library(const libcint_loader& cint, int per_l)
{
    const std::vector<record> lib = read_library();
    std::printf("Library records: the tightest shells of each l beside the most diffuse shells of "
                "their record\n");
    std::printf("(errors: worst over partners and R = 2, 4, 8 bohr; tight shell second in its "
                "pair, 'first' when it leads)\n");
    std::printf("%-2s %-22s %4s %14s %12s | %-19s | %-19s | %-19s | %-19s | %-19s\n", "l", "record",
                "Z", "tight exp", "partner", "ket plain drv/ord", "bra plain drv/ord",
                "ket nabla drv/ord", "bra nabla drv/ord", "first, nabla drv/ord");
    for (int l = 1; l <= 5; ++l) {
        // Records by their tightest exponent on an l shell, one per basis name.
        struct hit {
            double e;
            int rec, sh;
        };
        std::vector<hit> hits;
        for (int r = 0; r < int(lib.size()); ++r) {
            hit h{0, r, -1};
            for (int s = 0; s < int(lib[r].shells.size()); ++s)
                if (lib[r].shells[s].l == l && lib[r].shells[s].tightest() > h.e)
                    h = {lib[r].shells[s].tightest(), r, s};
            if (h.sh >= 0)
                hits.push_back(h);
        }
        std::sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) { return a.e > b.e; });
        std::vector<std::string> seen;
        for (const hit& h : hits) {
            if (int(seen.size()) == per_l)
                break;
            const record& rec = lib[h.rec];
            if (std::find(seen.begin(), seen.end(), rec.name) != seen.end())
                continue;
            seen.push_back(rec.name);
            const shell& tight = rec.shells[h.sh];
            // The bra (ket) of the other pair: the record's most diffuse s
            // shell twice; partners: the most diffuse shell of each l.
            const shell* s_shell = nullptr;
            std::vector<const shell*> partners(6, nullptr);
            double diffuse = 1e300;
            for (const shell& sh : rec.shells) {
                if (!partners[sh.l] || sh.most_diffuse() < partners[sh.l]->most_diffuse())
                    partners[sh.l] = &sh;
                diffuse = std::min(diffuse, sh.most_diffuse());
            }
            s_shell = partners[0];
            errors worst[5];
            for (const shell* x : partners) {
                // libcint builds on the shell of higher l, so that it is a
                // sound reference only where the tight shell has it.
                if (!x || x == &tight || x->l > tight.l)
                    continue;
                for (double R : {2.0, 4.0, 8.0}) {
                    double centre[4][3];
                    const shell* q[5][4] = {{s_shell, s_shell, x, &tight},
                                            {x, &tight, s_shell, s_shell},
                                            {s_shell, s_shell, x, &tight},
                                            {x, &tight, s_shell, s_shell},
                                            {&tight, x, s_shell, s_shell}};
                    for (int k = 0; k < 5; ++k) {
                        // With the derivative on a diffuse A, libcint builds
                        // on A unless B's l is the higher by more than one.
                        if (k == 3 && x->l + 1 > tight.l)
                            continue;
                        place(k == 0 || k == 2, R, centre);
                        const errors e = measure(cint, q[k], centre, k >= 2);
                        worst[k].driver = std::max(worst[k].driver, e.driver);
                        worst[k].given = std::max(worst[k].given, e.given);
                    }
                }
            }
            std::printf("%-2d %-22s %4d %14.6g %12.6g |", l, rec.name.c_str(), rec.Z, h.e, diffuse);
            for (const errors& e : worst)
                std::printf(" %9.2e %9.2e |", e.driver, e.given);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
}

void write_array(FILE* f, const char* key, const std::vector<double>& v)
{
    std::fprintf(f, "\"%s\": [", key);
    for (std::size_t i = 0; i < v.size(); ++i)
        std::fprintf(f, "%s%.17g", i ? ", " : "", v[i]);
    std::fprintf(f, "]");
}

void dump(const char* path, const char* label, const shell* s[4], const double (*centre)[3],
          bool deriv, const eri_libcint_blocks& b)
{
    FILE* f = std::fopen(path, "w");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    std::fprintf(f, "{\"label\": \"%s\", \"deriv\": %s, \"shells\": [", label,
                 deriv ? "true" : "false");
    for (int i = 0; i < 4; ++i) {
        std::fprintf(f, "%s{\"l\": %d, \"centre\": [%.17g, %.17g, %.17g], ", i ? ", " : "",
                     s[i]->l, centre[i][0], centre[i][1], centre[i][2]);
        write_array(f, "exps", s[i]->exps);
        std::fprintf(f, ", \"coefs\": [");
        for (std::size_t k = 0; k < s[i]->coefs.size(); ++k) {
            std::fprintf(f, "%s[", k ? ", " : "");
            for (std::size_t p = 0; p < s[i]->coefs[k].size(); ++p)
                std::fprintf(f, "%s%.17g", p ? ", " : "", s[i]->coefs[k][p]);
            std::fprintf(f, "]");
        }
        std::fprintf(f, "]}");
    }
    std::fprintf(f, "], ");
    write_array(f, "driver", b.driver);
    std::fprintf(f, ", ");
    write_array(f, "in_order", b.in_order);
    std::fprintf(f, ", ");
    write_array(f, "libcint", b.libcint);
    std::fprintf(f, "}\n");
    std::fclose(f);
}

void run_handmade(const libcint_loader& cint, const char* dump_dir)
{
    struct handmade {
        const char* label;
        shell s[4];
        bool deriv;
    };
    const handmade cases[] = {
        {"(fp|dd), p 3000 + 0.2, d 4000 on D", {contracted(3, {0.04}), contracted(1, {3000.0, 0.2}),
                                                contracted(2, {0.06}), contracted(2, {4000.0})}, false},
        {"(ph|dg), h 40 + 0.3, g 90 on D", {contracted(1, {0.1}), contracted(5, {40.0, 0.3}),
                                            contracted(2, {0.08, 1.1}), contracted(4, {90.0})}, false},
        {"(ss|ph), h 2890 on D", {contracted(0, {0.8}), contracted(0, {0.45}), contracted(1, {0.3}),
                                  contracted(5, {2890.0})}, false},
        {"(sg|sf), g 320 on B, f 240 on D", {contracted(0, {0.2}), contracted(4, {320.0}),
                                             contracted(0, {0.15}), contracted(3, {240.0})}, false},
        {"nabla (ds|sg), g 500 on D", {contracted(2, {0.9}), contracted(0, {0.5}), contracted(0, {0.04}),
                                       contracted(4, {500.0})}, true},
    };
    const double centre[4][3] = {{0.1, -0.2, 0.3}, {1.2, 0.4, -0.5}, {-0.7, 1.1, 0.6},
                                 {-0.2, 0.5, 1.0}};
    std::printf("Hand-made quartets                 driver  in order\n");
    int k = 0;
    for (const handmade& h : cases) {
        const shell* s[4] = {&h.s[0], &h.s[1], &h.s[2], &h.s[3]};
        eri_libcint_blocks b;
        const errors e = measure(cint, s, centre, h.deriv, &b);
        if (dump_dir)
            dump((std::string(dump_dir) + "/handmade" + std::to_string(k++) + ".json").c_str(),
                 h.label, s, centre, h.deriv, b);
        std::printf("%-34s %9.2e %9.2e\n", h.label, e.driver, e.given);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* dump_dir = nullptr;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dump" && i + 1 < argc)
            dump_dir = argv[++i];
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: %s LIBCINT.so [records per l] [--dump DIR]\n", argv[0]);
        return 2;
    }
    const libcint_loader cint(args[0]);
    run_handmade(cint, dump_dir);
    std::printf("\n");
    run_library(cint, args.size() > 1 ? std::atoi(args[1]) : 3);
    return 0;
}
