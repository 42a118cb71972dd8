// The grid error of analytic DFT gradients: the measured table covers every
// functional name the program accepts and agrees with -j ngr where it is
// measured again, and runs are noted from it whatever their net force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dft/functional.h"
#include "dft/grid_error.h"
#include "io/format.h"
#include "io/molecule.h"
#include "scf/grid_note.h"
#include "scf/method.h"
#include "settings/basis_names.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "settings/options.h"
#include "support/korvel_json.h"
#include "support/molecule_text.h"

namespace {

std::vector<double> gradient(const korvel_result& r) { return json_numbers(r.p.err, "grad"); }

// Molecules with a centre of inversion, turned off the axes (bohr), and a
// water without one.
const std::string n2 = "N 1.437310 -0.203796 0.325739\nN -0.681439 -0.174148 0.808072\n";
const std::string diazene =
    "N 0.311897 1.114196 -0.246376\nN -0.311897 -1.114196 0.246376\n"
    "H -0.099555 1.392995 -2.124359\nH 0.099555 -1.392995 2.124359\n";
const std::string water =
    "O 0 -0.143225816552 0\nH 1.638036840407 1.136548822547 0\n"
    "H -1.638036840407 1.136548822547 0.3\n";

std::string with_grid(const std::string& atoms, const std::string& grid)
{
    std::istringstream in(atoms);
    std::string line, out;
    while (std::getline(in, line))
        out += line + " " + grid + "\n";
    return out;
}

// The atoms with a grid of their own on the first line only.
std::string with_grid_on_first(const std::string& atoms, const std::string& grid)
{
    const std::size_t end = atoms.find('\n');
    return atoms.substr(0, end) + " " + grid + atoms.substr(end);
}

// A molecule read from atom lines (bohr, def2-SVP) with -G at this level.
struct read_molecule_text : molecule_text {
    read_molecule_text(const std::string& text, int level)
        : molecule_text(text, UNIT_BOHR, basis_parse("def2svp"), GRIDLEVEL_BASE + level)
    {
    }
};

// What the notes print for a run of this method, job and -G level on the
// molecule, with a gradient of the given net force (component by component,
// as the SCF passes it).
struct note_run {
    read_molecule_text molecule;
    options* opt = options_new();
    scf_context ctx{};
    std::vector<double> grad;
    note_run(const std::string& method, int32_t job, int level, const std::string& atoms)
        : molecule(atoms, level)
    {
        opt->method = method_parse(method.c_str());
        opt->job = job;
        opt->grid_level = GRIDLEVEL_BASE + level;
        ctx.opt = opt;
        ctx.mol = molecule.mol;
        grad.assign(3 * std::size_t(molecule.mol->natm), 0.0);
    }
    ~note_run() { options_free(opt); }
    // Sets the sum of the atoms' x components.
    double* with_net_force(double net)
    {
        std::fill(grad.begin(), grad.end(), 0.0);
        grad[0] = net;
        return grad.data();
    }
    int natm() const { return molecule.mol->natm; }
};

}  // namespace

// Every functional name that -X lists as accepted has its measured row, with
// a figure at each grid level (those with VV10 up to level 2); a name or
// level without one runs with the net force as its only check.
TEST(GridNote, TableCoversEveryAcceptedName)
{
    const process_result p = run_command(korvel_binary() + " -X");
    std::istringstream in(p.out);
    std::string line;
    grid_error_kind kind = grid_error_kind::combined;
    bool listing = false;
    int names = 0;
    while (std::getline(in, line)) {
        if (line.rfind("valid XC names", 0) == 0) {
            kind = grid_error_kind::combined, listing = true;
        } else if (line.rfind("valid X names", 0) == 0) {
            kind = grid_error_kind::exchange, listing = true;
        } else if (line.rfind("valid C names", 0) == 0) {
            kind = grid_error_kind::correlation, listing = true;
        } else if (line.empty() || line[0] != ' ') {
            listing = false;
        } else if (listing) {
            std::istringstream words(line);
            std::string name;
            while (words >> name) {
                ++names;
                const grid_error_row* row = grid_error_find(kind, name);
                ASSERT_NE(row, nullptr) << name;
                // VV10's pair sum, which grows with the square of the grid,
                // is measured up to level 2; hjs-b88's SCF converges on none
                // of the molecules above level 0, th's at level 0.
                const bool vv10 = method_has_vv10(method_parse(row->measured_as));
                for (int l = 0; l < grid_error_levels; ++l) {
                    const bool unconverged = (name == "hjs-b88" && l > 0) || (name == "th" && l == 0);
                    if ((l <= 2 || !vv10) && !unconverged)
                        EXPECT_GE(row->figure[l], 0.0) << name << " level " << l;
                }
            }
        }
    }
    EXPECT_GT(names, 400);
}

// A few rows measured again against -j ngr on a molecule the table was not
// made from (trans-diazene, def2-SVP): each within a factor of 3 of its
// figure where that is above 1e-3, below 1e-3 where the figure is.
TEST(GridNote, TableAgreesWithNumericalGradient)
{
    const struct {
        grid_error_kind kind;
        const char* name;
        int level;
    } cases[] = {
        {grid_error_kind::exchange, "mvs", 1},
        {grid_error_kind::exchange, "scan", 1},
        {grid_error_kind::correlation, "scan", 0},
        {grid_error_kind::combined, "b3lyp", 1},
    };
    for (const auto& c : cases) {
        const grid_error_row* row = grid_error_find(c.kind, c.name);
        ASSERT_NE(row, nullptr) << c.name;
        SCOPED_TRACE(row->measured_as);
        const std::string options = std::string("-Ubohr -bdef2svp -P 4 -m") + row->measured_as +
                                    " -G" + std::to_string(c.level);
        const korvel_result a = korvel_json(options + " -jgrad", diazene);
        const korvel_result n = korvel_json(options + " -jngr", diazene);
        ASSERT_EQ(a.p.status, 0) << a.p.err;
        ASSERT_EQ(n.p.status, 0) << n.p.err;
        const double error = max_abs_difference(gradient(a), gradient(n));
        const double figure = row->figure[c.level];
        if (figure > 1e-3) {
            EXPECT_GT(error, figure / 3) << figure;
            EXPECT_LT(error, figure * 3) << figure;
        } else {
            EXPECT_LT(error, 1e-3) << figure;
        }
        // A centre of inversion leaves no net force to show it.
        EXPECT_LT(net_force(gradient(a)), 1e-9);
    }
}

// Which runs are noted, once, and what the note says for the run: the table
// decides whatever the net force (N2 and trans-diazene have none), at the
// levels of the atoms' own grids; the net force decides where the table
// cannot (grids that the atom lines give as shells); energies alone and
// functionals below 1e-3 at the run's grid say nothing.
TEST(GridNote, RunsAreNoted)
{
    const std::string table_note = "note: the analytic gradient of ";
    const std::string net_note = "note: this DFT gradient has a net force of ";
    struct {
        const char* options;
        std::string atoms;
        int table_notes, net_notes;
        std::vector<const char*> present, absent;
        int status = 0;  // optl stopped by -I ends short of convergence
    } cases[] = {
        {"-mscan -G1 -jgrad", water, 1, 0,
         {"of scan leaves out", "at grid level 1 ", "measured as scan,scan",
          "; -j ngr gives the derivative", "; -m r2scan in place of scan"}},
        {"-mscan -jgrad", n2, 1, 0, {"of scan leaves out", "whatever the net force"}},
        {"-mscan,tpss -G1 -jgrad", n2, 1, 0,
         {"of scan exchange", "measured as scan,tpss", "r2scan exchange in place of scan"}},
        {"-mmvsbs,tpss -G1 -jgrad", n2, 1, 0, {"of mvsbs exchange", "measured as mvsbs,tpss"}},
        // revSCAN from the core guess ends in libxc's NaN ("sygvd").
        {"-mrevscan0,revscan -gsad -G4 -jgrad", n2, 1, 0,
         {"of revscan0 exchange", "at grid level 4 ", "no hybrid of r2SCAN"}},
        {"-mtpss,scan -G4 -jgrad", with_grid(water, "defgrid0"), 1, 0,
         {"of scan correlation", "at grid level 0 "}, {"-G 4 brings"}},
        {"-mtpss,scan -G1 -jgrad", with_grid(water, "defgrid4"), 0, 0},
        // The oxygen on level 0, the hydrogens on level 4: level 4 on every
        // atom brings SCAN correlation below 1e-3.
        {"-mtpss,scan -G4 -jgrad", with_grid_on_first(water, "defgrid0"), 1, 0,
         {"at grid levels 0 and 4 ", "; grids of level 4 on every atom (defgrid4 on the atom "
                                     "lines that set their own, -G 4 for the others) bring it to"},
         {"no grid level"}},
        // optl's closing line gives the note's figure and advice.
        {"-mscan -joptl", n2, 1, 0,
         {"as noted above): on the molecules measured, no grid level brought it below 1e-03 (7.1e-03 at level 4); -m r2scan "
          "in place of scan keeps the error below 1e-03 at -G 2\n"},
         {},
         1},
        {"-mscan,scan-vv10 -G1 -jgrad", water, 1, 0,
         {"drop the non-local VV10 correlation, which no r2SCAN form here has"}},
        {"-mscan -G1 -joptl -I2", water, 1, 0, {"; optl moves the atoms by this gradient"},
         {"; -j ngr gives"}, 1},
        {"-mscan -G1 -jnve -I2", water, 1, 0, {"; nve moves the atoms"}, {"; -j ngr gives"}},
        {"-mscan -G1 -jnhs", n2, 1, 0,
         {"; nhs differentiates these gradients", "O2's stretch force constant"},
         {"; -j ngr gives"}},
        {"-mmvs,tpss -G1 -jnhs", n2, 1, 0, {"measured for no functional but SCAN"},
         {"O2's stretch"}},
        // Shells of the atom lines' own: SCAN is above 1e-3 at every level.
        {"-mscan -jgrad", with_grid(n2, "60/302 30/590"), 1, 0,
         {"at every grid level, 0 to 4", "so also on the grids that the atom lines set",
          "no grid level brought it below"}},
        // The O line's shells beside H atoms on -G: the H atoms are judged
        // at level 0, and the O atom named as a grid the table did not
        // measure.
        {"-mm06-2x -G0 -jgrad", with_grid_on_first(water, "50/302"), 1, 0,
         {"at grid level 0 put atoms' gradients off by up to 3.2e-03 ",
          "; -G 1 brings it to 4.9e-04 on all 11 small molecules measured; the table did not "
          "measure the shells given for the O atom: -j ngr checks its gradient\n"}},
        {"-mm06-2x -jgrad", with_grid(water, "10/26"), 0, 1,
         {"; -j ngr gives the derivative", "finer grids on the atom lines"}},
        {"-mb3lyp -G1 -jgrad", water, 0, 0},
        {"-mb3lyp -G1 -joptl -I3", water, 0, 0, {}, {}, 1},
        {"-mscan -G1 -jngr", water, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const korvel_result r =
            korvel_json(std::string("-Ubohr -ghcore -t11 -b631g -P 4 ") + c.options, c.atoms);
        EXPECT_EQ(r.p.status, c.status) << r.p.err;
        EXPECT_EQ(count_occurrences(r.p.out, table_note), c.table_notes) << r.p.out;
        EXPECT_EQ(count_occurrences(r.p.out, net_note), c.net_notes) << r.p.out;
        for (const char* p : c.present)
            EXPECT_NE(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        for (const char* p : c.absent)
            EXPECT_EQ(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        // One figure, printed one way, in the note and in optl's line.
        const std::string up_to = "off by up to ";
        const std::size_t noted = r.p.out.find(up_to), again = r.p.out.find(up_to, noted + 1);
        if (noted != std::string::npos && again != std::string::npos)
            EXPECT_EQ(r.p.out.substr(noted, r.p.out.find(' ', noted + up_to.size()) - noted),
                      r.p.out.substr(again, r.p.out.find(' ', again + up_to.size()) - again));
        if (c.net_notes == 0 || std::string(c.options).find("-jgrad") == std::string::npos)
            continue;
        // The figure is the largest column sum of the gradient printed.
        const double net = net_force(gradient(r));
        EXPECT_GT(net, 1e-3);
        const std::size_t at = r.p.out.find(net_note);
        ASSERT_NE(at, std::string::npos);
        const double figure = std::strtod(r.p.out.c_str() + at + net_note.size(), nullptr);
        EXPECT_NEAR(figure, net, 0.06 * net);
    }
}

// optl evaluates line-search trial points that no step shows (the first is
// a whole bohr along the gradient); the net force of such a point gives no
// note where every reported step's is below 1e-3 (r2SCAN water, def2-SVP:
// a trial point 0.148 Eh above the start had 1.1e-3).
TEST(GridNote, TrialPointsOfOptlAreNotNoted)
{
    const std::string start = "O 0 0 0.369372944\nH -0.783975899 0 -0.184666472\n"
                              "H 0.783975899 0 -0.184686472\n";
    const korvel_result r = korvel_json("-mr2scan -bdef2svp -joptl -P 4 -JJ", start);
    ASSERT_EQ(r.p.status, 0) << r.p.err;
    std::istringstream records(r.p.err);
    std::string record;
    double largest = 0.0;
    int steps = 0;
    while (std::getline(records, record))
        if (record.rfind("{", 0) == 0) {
            largest = std::max(largest, net_force(json_numbers(record, "grad")));
            ++steps;
        }
    EXPECT_GT(steps, 2);
    EXPECT_LT(largest, 1e-3);
    EXPECT_EQ(r.p.out.find("note: this DFT gradient"), std::string::npos) << r.p.out;
}

// The advice follows the table for every row: at each level where a member
// is above 1e-3, the least finer level that brings every member below it,
// as -G where the atoms' grids follow it and as grids on every atom where
// the atom lines set their own, or that no grid level does.
TEST(GridNote, AdviceNamesTheLeastFinerLevel)
{
    int finer = 0, none = 0;
    for (int r = 0; r < grid_error_row_count; ++r) {
        const grid_error_row& row = grid_error_rows[r];
        const int method = method_parse(row.measured_as);
        for (int level = 0; level + 1 < grid_error_levels; ++level) {
            const read_molecule_text water(water_bohr, level);
            const grid_error_verdict v = grid_error_judge(method, water.mol, GRIDLEVEL_BASE + level);
            if (v.above.empty())
                continue;
            SCOPED_TRACE(std::string(row.measured_as) + " level " + std::to_string(level));
            EXPECT_TRUE(v.follow);
            int least = -1;
            for (int l = level + 1; l < grid_error_levels && least < 0; ++l) {
                const double f = grid_error_figure(v.members, 1u << l);
                if (f >= 0.0 && f <= dft_gradient_note_threshold)
                    least = l;
            }
            const std::string advice = grid_error_advice(v);
            if (least < 0) {
                ++none;
                EXPECT_EQ(advice.rfind("on the molecules measured, no grid level brought it below 1e-03", 0) == 0 ||
                              advice.find("brings it") == std::string::npos,
                          true)
                    << advice;
            } else {
                ++finer;
                EXPECT_EQ(advice.rfind("-G " + std::to_string(least) + " brings it to ", 0), 0u)
                    << advice;
            }
        }
    }
    EXPECT_GT(finer, 20);
    EXPECT_GT(none, 20);

    // The oxygen's line with a level's grid of its own, which -G does not
    // change, and the hydrogens on -G, at every pair of levels: the advice
    // counts from the coarsest atom's level, and the level it names, on
    // every atom, leaves no member above 1e-3.
    int mixed = 0, some = 0;
    for (int own = 0; own < grid_error_levels; ++own)
        for (int level = 0; level < grid_error_levels; ++level) {
            if (own == level)
                continue;
            const read_molecule_text water(
                with_grid_on_first(water_bohr, "defgrid" + std::to_string(own)), level);
            for (int r = 0; r < grid_error_row_count; ++r) {
                const grid_error_row& row = grid_error_rows[r];
                const int method = method_parse(row.measured_as);
                const grid_error_verdict v =
                    grid_error_judge(method, water.mol, GRIDLEVEL_BASE + level);
                if (v.above.empty())
                    continue;
                SCOPED_TRACE(std::string(row.measured_as) + " defgrid" + std::to_string(own) +
                             " -G " + std::to_string(level));
                ASSERT_FALSE(v.follow);
                int least = -1;
                for (int l = std::min(own, level) + 1; l < grid_error_levels && least < 0; ++l) {
                    const double f = grid_error_figure(v.members, 1u << l);
                    if (f >= 0.0 && f <= dft_gradient_note_threshold)
                        least = l;
                }
                const std::string advice = grid_error_advice(v);
                if (least < 0) {
                    EXPECT_EQ(advice.find("brings it to"), std::string::npos) << advice;
                    EXPECT_EQ(advice.find(" bring it to"), std::string::npos) << advice;
                    continue;
                }
                ++mixed;
                // The atoms on a level below the least are raised to it; the
                // others keep theirs where that is below 1e-3 too.
                const int o = std::max(own, least), h = std::max(level, least);
                const double kept = grid_error_figure(v.members, 1u << o | 1u << h);
                const bool some_kept = (o != least || h != least) && kept >= 0.0 &&
                                       kept <= dft_gradient_note_threshold;
                const std::string l = std::to_string(least);
                EXPECT_EQ(advice.rfind(some_kept ? "defgrid" + l +
                                                       " on the atom lines whose grid is coarser, "
                                                       "with the other atoms' grids as they are, "
                                                       "brings it to "
                                                 : "grids of level " + l + " on every atom (defgrid" +
                                                       l + " on the atom lines that set their own, "
                                                       "-G " + l + " for the others) bring it to ",
                                       0),
                          0u)
                    << advice;
                some += some_kept;
                const read_molecule_text advised(
                    with_grid_on_first(water_bohr, "defgrid" + std::to_string(some_kept ? o : least)),
                    some_kept ? h : least);
                EXPECT_TRUE(grid_error_judge(method, advised.mol,
                                             GRIDLEVEL_BASE + (some_kept ? h : least))
                                .above.empty());
            }
        }
    EXPECT_GT(mixed, 100);
    EXPECT_GT(some, 20);
    EXPECT_GT(mixed - some, 20);

    // Every atom line with level 0 of its own, -G 4: PBE is above 1e-3 at
    // level 0 only.
    const read_molecule_text own(with_grid(water_bohr, "defgrid0"), 4);
    const grid_error_verdict v = grid_error_judge(method_parse("pbe"), own.mol,
                                                  GRIDLEVEL_BASE + 4);
    ASSERT_FALSE(v.above.empty());
    EXPECT_FALSE(v.follow);
    EXPECT_EQ(grid_error_advice(v).rfind("defgrid1 on every atom line brings it to ", 0), 0u)
        << grid_error_advice(v);
}

namespace {

// Water's three atom lines, each with a grid level of its own (defgridN),
// none (-1: -G's) or shells of its own that are no level (shells: 50/302),
// and -G.
constexpr int shells = -2;
struct grid_input {
    int line[3];
    int g;
    std::string text() const
    {
        std::istringstream in(water_bohr);
        std::string out, atom;
        for (int i = 0; std::getline(in, atom); ++i)
            out += atom +
                   (line[i] >= 0        ? " defgrid" + std::to_string(line[i])
                    : line[i] == shells ? std::string(" 50/302")
                                        : std::string()) +
                   "\n";
        return out;
    }
    // The level of a line's grid, -1 for shells.
    int level(int i) const { return line[i] == shells ? -1 : line[i] >= 0 ? line[i] : g; }
    bool has_shells() const
    {
        return std::find(std::begin(line), std::end(line), shells) != std::end(line);
    }
};

// The integer that text holds at pos.
int number_at(const std::string& text, std::size_t pos)
{
    return std::atoi(text.c_str() + pos);
}

// Where an advice says to put the grids ("-G 2", "grids of level 2 on every
// atom (defgrid2 on the atom lines that set their own, -G 2 for the
// others)", "defgrid2 on every atom line", "defgrid2 on the atom lines whose
// grid is coarser, with the other atoms' grids as they are"), applied to the
// input as it stands; the length of the text read is set in used, 0 where
// the text is none of those.
grid_input apply_grids(grid_input in, const std::string& text, std::size_t& used)
{
    used = 0;
    const auto starts = [&](const std::string& lead) { return text.rfind(lead, 0) == 0; };
    if (starts("-G ")) {
        in.g = number_at(text, 3);
        used = 4;
    } else if (starts("grids of level ")) {
        const int n = number_at(text, 15);
        const std::string form =
            in.has_shells() ? format_text("grids of level %d on every atom without shells of its "
                                          "own (defgrid%d on the atom lines that set a level, -G "
                                          "%d for the others)",
                                          n, n, n)
                            : format_text("grids of level %d on every atom (defgrid%d on the "
                                          "atom lines that set their own, -G %d for the "
                                          "others)",
                                          n, n, n);
        if (!starts(form))
            return in;
        for (int& l : in.line)
            if (l >= 0)
                l = n;
        in.g = n;
        used = form.size();
    } else if (starts("defgrid")) {
        const int n = number_at(text, 7);
        const std::string every =
            format_text("defgrid%d on every atom line%s", n,
                        in.has_shells() ? " without shells of its own" : "");
        const std::string coarser = format_text("defgrid%d on the atom lines whose grid is "
                                                "coarser, with the other atoms' grids as they are",
                                                n);
        if (starts(every)) {
            for (int& l : in.line)
                if (l != shells)
                    l = n;
            used = every.size();
        } else if (starts(coarser)) {
            grid_input out = in;
            for (int i = 0; i < 3; ++i)
                if (in.level(i) >= 0 && in.level(i) < n)
                    out.line[i] = n;
            in = out;
            used = coarser.size();
        }
    }
    return in;
}

}  // namespace

// Every advice, applied as it stands to the atom lines and -G, gives what
// it says: the grids it names leave no member above 1e-3, with the figure
// it quotes the table's at the levels the atoms then have, over the
// molecules it names; r2SCAN in place of a functional keeps the error below
// 1e-3 where it says; the finer grids of a functional below it are the
// levels named, on every atom. Atom lines with a level of their own
// (defgridN, which -G does not change) are mixed with lines on -G, on the
// same level as -G or on another.
TEST(GridNote, AdviceAppliedAsItStandsGivesWhatItSays)
{
    std::vector<grid_input> inputs;
    for (int g = 0; g < grid_error_levels; ++g) {
        inputs.push_back({{-1, -1, -1}, g});
        for (int o = 0; o < grid_error_levels; ++o) {
            inputs.push_back({{o, -1, -1}, g});
            inputs.push_back({{o, o, o}, g});
            inputs.push_back({{-1, o, o}, g});
            for (int h = 0; h < grid_error_levels; ++h)
                if (h != o)
                    inputs.push_back({{o, h, h}, g});
            // Lines with shells of their own beside lines on levels.
            inputs.push_back({{shells, o, o}, g});
            inputs.push_back({{o, shells, shells}, g});
        }
        inputs.push_back({{shells, -1, -1}, g});
        inputs.push_back({{-1, shells, shells}, g});
    }
    int raised = 0, coarser = 0, replaced = 0, finer = 0, every_line = 0, beside_shells = 0;
    for (int r = 0; r < grid_error_row_count; ++r) {
        const grid_error_row& row = grid_error_rows[r];
        const int method = method_parse(row.measured_as);
        for (const grid_input& in : inputs) {
            const read_molecule_text mol(in.text(), in.g);
            const grid_error_verdict v = grid_error_judge(method, mol.mol, GRIDLEVEL_BASE + in.g);
            const std::string advice = grid_error_advice(v);
            SCOPED_TRACE(std::string(row.measured_as) + " -G " + std::to_string(in.g) + "\n" +
                         in.text() + advice);
            // The atoms whose grid is shells are named once, at the end,
            // and kept as they are.
            std::string unmeasured;
            if (in.has_shells()) {
                const std::string named = in.line[0] == shells
                                              ? "the table did not measure the shells given for "
                                                "the O atom: -j ngr checks its gradient"
                                              : "the table did not measure the shells given for "
                                                "the 2 H atoms: -j ngr checks their gradients";
                unmeasured = advice == named ? named : "; " + named;
                ASSERT_GE(advice.size(), unmeasured.size());
                ASSERT_EQ(advice.substr(advice.size() - unmeasured.size()), unmeasured);
            }
            std::size_t used = 0;
            const grid_input out = apply_grids(in, advice, used);
            if (!v.above.empty() && used > 0) {
                // "... brings it to F on ...".
                ++raised;
                beside_shells += in.has_shells();
                const bool coarser_form =
                    advice.rfind("defgrid", 0) == 0 && advice.find("coarser") != advice.npos;
                coarser += coarser_form;
                every_line += advice.find("on every atom line") != advice.npos;
                const read_molecule_text advised(out.text(), out.g);
                const unsigned levels = atom_grid_levels(advised.mol);
                const grid_error_verdict after =
                    grid_error_judge(method, advised.mol, GRIDLEVEL_BASE + out.g);
                EXPECT_TRUE(after.above.empty());
                const std::string says =
                    std::string(coarser_form ? ", " : " ") +
                    (advice.find(" bring it to ", used) == used ? "bring" : "brings") +
                    " it to " + grid_error_figure_text(grid_error_figure(v.members, levels)) +
                    " " + grid_error_over(v.members, levels) + unmeasured;
                EXPECT_EQ(advice.substr(used), says);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(out.line[i] == shells, in.line[i] == shells);
                continue;
            }
            if (!v.above.empty()) {
                // r2SCAN in place of the functional, where it says so.
                const std::string keep = " the error below 1e-03 ";
                const std::size_t at = advice.find(keep);
                if (at == advice.npos || advice.find("r2scan") > at)
                    continue;
                std::string where = advice.substr(at + keep.size());
                where = where.substr(0, std::min(where.find(", but"), where.find(';')));
                grid_input put = in;
                if (where.rfind("at ", 0) == 0 && where != "at this grid")
                    put = apply_grids(in, where.substr(3), used);
                else if (where.rfind("with ", 0) == 0)
                    put = apply_grids(in, where.substr(5), used);
                else
                    ASSERT_EQ(where, "at this grid");
                ASSERT_TRUE(where == "at this grid" || used + 3 == where.size() ||
                            used + 5 == where.size());
                const std::string x = v.members.size() == 2 ? v.members[0].name : "",
                                  c = v.members.size() == 2 ? v.members[1].name : "";
                std::string r2 = "r2scan";
                if (advice.find("r2scan exchange and correlation") != advice.npos)
                    r2 = "r2scan,r2scan";
                else if (advice.find("r2scan exchange in place") != advice.npos)
                    r2 = "r2scan," + c;
                else if (advice.find("r2scan correlation in place") != advice.npos)
                    r2 = x + ",r2scan";
                ++replaced;
                const read_molecule_text advised(put.text(), put.g);
                EXPECT_TRUE(grid_error_judge(method_parse(r2.c_str()), advised.mol,
                                             GRIDLEVEL_BASE + put.g)
                                .above.empty())
                    << r2;
                continue;
            }
            // Finer grids for a functional below 1e-3: "(-G 2 to 4)",
            // "(defgrid2 to defgrid4 on every atom line)" or "(levels 2 to
            // 4, as defgrid on ...)", each level on every atom that has a
            // level.
            if (advice.size() == unmeasured.size())
                continue;
            ++finer;
            const std::size_t open = advice.find('(') + 1;
            const std::string inside = advice.substr(open, advice.find(')') - open);
            const int lo = v.bottom + 1;
            const std::string range = lo == grid_error_levels - 1
                                          ? std::to_string(lo)
                                          : format_text("%d to %d", lo, grid_error_levels - 1);
            for (int l = lo; l < grid_error_levels; ++l) {
                grid_input put = in;
                if (inside.rfind("-G ", 0) == 0) {
                    EXPECT_EQ(inside, "-G " + range);
                    put.g = l;
                } else if (inside.find("on every atom line") != inside.npos) {
                    const char* lines = in.has_shells() ? "on every atom line without shells of "
                                                          "its own"
                                                        : "on every atom line";
                    EXPECT_EQ(inside, lo == l && l == grid_error_levels - 1
                                          ? format_text("defgrid%d %s", l, lines)
                                          : format_text("defgrid%d to defgrid4 %s", lo, lines));
                    for (int& o : put.line)
                        if (o != shells)
                            o = l;
                } else {
                    EXPECT_EQ(inside, (lo == grid_error_levels - 1 ? "level " : "levels ") +
                                          range +
                                          (in.has_shells()
                                               ? ", as defgrid on the atom lines that set a level "
                                                 "and -G for the others"
                                               : ", as defgrid on the atom lines that set their "
                                                 "own and -G for the others"));
                    for (int& o : put.line)
                        if (o >= 0)
                            o = l;
                    put.g = l;
                }
                const read_molecule_text advised(put.text(), put.g);
                EXPECT_EQ(atom_grid_levels(advised.mol), 1u << l);
            }
        }
    }
    EXPECT_GT(raised, 1000);
    EXPECT_GT(coarser, 100);
    EXPECT_GT(every_line, 100);
    EXPECT_GT(replaced, 100);
    EXPECT_GT(finer, 1000);
    EXPECT_GT(beside_shells, 300);
}

// The advice and what its figures are over, as printed, for each form of
// the table's labels: the lines below are the table's figures written out.
TEST(GridNote, AdviceAsPrinted)
{
    const std::string screen = "a screen of small molecules (the net forces of water, HCN and "
                               "NH2, and N2's atoms where one of those is above 2e-5)";
    const struct {
        const char* method;
        grid_input in;
        std::string advice;
    } cases[] = {
        {"m06-2x", {{-1, -1, -1}, 0}, "-G 1 brings it to 4.9e-04 on all 11 small molecules measured"},
        // Lines with shells of their own: the others are judged at their
        // levels and told what to change.
        {"m06-2x", {{-1, shells, shells}, 0},
         "-G 1 brings it to 4.9e-04 on all 11 small molecules measured; the table did not "
         "measure the shells given for the 2 H atoms: -j ngr checks their gradients"},
        {"m06-2x", {{shells, 0, 0}, 3},
         "defgrid1 on every atom line without shells of its own brings it to 4.9e-04 on all 11 "
         "small molecules measured; the table did not measure the shells given for the O atom: "
         "-j ngr checks its gradient"},
        {"m06-2x", {{-1, 0, shells}, 0},
         "grids of level 1 on every atom without shells of its own (defgrid1 on the atom lines "
         "that set a level, -G 1 for the others) bring it to 4.9e-04 on all 11 small molecules "
         "measured; the table did not measure the shells given for the H atom: -j ngr checks its "
         "gradient"},
        // Every line with shells of its own: judged at every level, and
        // every line told the grid to take.
        {"scan", {{shells, shells, shells}, 1},
         "on the molecules measured, no grid level brought it below 1e-03 (7.1e-03 at level 4); "
         "-m r2scan in place of scan keeps the error below 1e-03 with defgrid4 on every atom "
         "line"},
        // Each run of levels whose figures are over the same molecules, then
        // what they are over.
        {"hse06", {{-1, -1, -1}, 1},
         "a finer grid (-G 2 to 4) shows how far it falls for this molecule; this functional's "
         "figures were 3.9e-04 at grid level 1 on all 11 small molecules measured, 1.3e-05 at 2, "
         "1.2e-05 at 3 and 1.3e-05 at 4 on " + screen},
        // Two members at a level, one of them the screen's.
        {"rscan,tpss", {{-1, -1, -1}, 1},
         "a finer grid (-G 2 to 4) shows how far it falls for this molecule; this functional's "
         "figures were 6.3e-04 at grid level 1 on up to 11 small molecules measured, the figure "
         "of tpss correlation by " + screen + ", 5.8e-05 at 2, 4.0e-05 at 3 and 1.9e-05 at 4 on " +
             screen},
    };
    for (const auto& c : cases) {
        const read_molecule_text mol(c.in.text(), c.in.g);
        const grid_error_verdict v =
            grid_error_judge(method_parse(c.method), mol.mol, GRIDLEVEL_BASE + c.in.g);
        EXPECT_EQ(grid_error_advice(v), c.advice) << c.method << "\n" << c.in.text();
    }

    // What the figures of one member at several levels are over, for each
    // mix of labels (the table's hse06, and made-up rows for the others).
    using b = grid_error_basis;
    const struct {
        grid_error_basis basis[2];
        std::string over;
    } mixes[] = {
        {{b::all, b::all}, "on all 11 small molecules measured"},
        {{b::six, b::six}, "on 6 of the 11 small molecules measured"},
        {{b::part, b::part}, "on 7 to 10 of the 11 small molecules measured"},
        {{b::six, b::all}, "on 6 to 11 small molecules measured"},
        {{b::part, b::all}, "on 7 to 11 small molecules measured"},
        {{b::six, b::part}, "on 6 to 10 of the 11 small molecules measured"},
        {{b::screen, b::screen}, "on " + screen},
        {{b::part, b::screen},
         "on up to 11 small molecules measured, the figure at level 1 by " + screen},
    };
    for (const auto& m : mixes) {
        const grid_error_row row{grid_error_kind::combined, "made-up", "made-up",
                                 {1e-4, 2e-4, -1.0, -1.0, -1.0},
                                 {m.basis[0], m.basis[1], b::screen, b::screen, b::screen}};
        EXPECT_EQ(grid_error_over({{&row, "made-up", "made-up"}}, 0b11), m.over);
    }
    const std::vector<grid_error_member> hse06 = grid_error_members(method_parse("hse06"));
    EXPECT_EQ(grid_error_over(hse06, 0b110),
              "on up to 11 small molecules measured, the figure at level 2 by " + screen);
    EXPECT_EQ(grid_error_over(hse06, 0b11100), "on " + screen);
}

// Atom lines that give their own shells match no level: a functional above
// 1e-3 at every level is judged at the least of its figures, the others
// are left to the net force.
TEST(GridNote, ShellGridsAreJudgedAtEveryLevel)
{
    const read_molecule_text shells(with_grid(n2, "60/302 30/590"), 1);
    EXPECT_EQ(atom_grid_levels(shells.mol), 0u);
    int above = 0;
    for (int r = 0; r < grid_error_row_count; ++r) {
        const grid_error_row& row = grid_error_rows[r];
        double least = 1e300;
        for (double f : row.figure)
            least = f < 0.0 ? -1.0 : std::min(least, f);
        const grid_error_verdict v =
            grid_error_judge(method_parse(row.measured_as), shells.mol, GRIDLEVEL_BASE + 1);
        bool any = false;
        for (const grid_error_member& m : v.members) {
            double f = m.row ? 1e300 : -1.0;
            for (int l = 0; m.row && l < grid_error_levels; ++l)
                f = m.row->figure[l] < 0.0 || f < 0.0 ? -1.0 : std::min(f, m.row->figure[l]);
            any = any || f > dft_gradient_note_threshold;
        }
        EXPECT_EQ(!v.above.empty(), any) << row.measured_as;
        EXPECT_EQ(v.every_level, any) << row.measured_as;
        above += any;
        if (any)
            EXPECT_EQ(grid_error_advice(v).rfind("on the molecules measured, no grid level brought it below", 0), 0u)
                << row.measured_as << ": " << grid_error_advice(v);
    }
    EXPECT_GT(above, 5);
    const grid_error_verdict b3lyp =
        grid_error_judge(method_parse("b3lyp"), shells.mol, GRIDLEVEL_BASE + 1);
    EXPECT_TRUE(b3lyp.above.empty());
}

// The table's note gives the gradient's net force where it is above the
// figure, and a reported step with such a net force says so once after it;
// the net-force note's advice says whether the table finds that a finer
// grid brings the functional's error down.
TEST(GridNote, NetForceIsWeighedAgainstTheFigure)
{
    const std::string told = "this gradient's net force (the sum of the atoms' errors) is ";
    {
        note_run run("scan", JOB_NVE, 1, water_bohr);
        const std::string out = capture_stdout(
            [&] { note_functional_grid_error(&run.ctx, run.natm(), run.with_net_force(0.0)); });
        EXPECT_EQ(count_occurrences(out, "note: the analytic gradient of scan"), 1) << out;
        EXPECT_EQ(out.find(told), std::string::npos) << out;
        const double figure = run.ctx.grid_noted_figure;
        EXPECT_GT(figure, 1e-3);
        const std::string below = capture_stdout(
            [&] { note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(0.9 * figure)); });
        EXPECT_EQ(below, "");
        const std::string later = capture_stdout([&] {
            note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(2 * figure));
            note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(3 * figure));
        });
        EXPECT_EQ(count_occurrences(later, "note: " + told), 1) << later;
    }
    {
        note_run run("scan", JOB_GRAD, 1, water_bohr);
        const std::string out = capture_stdout(
            [&] { note_functional_grid_error(&run.ctx, run.natm(), run.with_net_force(0.5)); });
        EXPECT_NE(out.find(told + "5.0e-01 Eh/bohr, above the "), std::string::npos) << out;
        const std::string later = capture_stdout(
            [&] { note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(0.6)); });
        EXPECT_EQ(later, "");
    }
    // Beside a line with shells of its own, the net force is weighed
    // against the figure at the other atoms' level (SCAN at level 2,
    // 1.89e-2), not against the least over all levels.
    for (const double net : {1.5e-2, 2.5e-2}) {
        note_run run("scan", JOB_GRAD, 2, with_grid_on_first(water_bohr, "50/302"));
        const std::string out = capture_stdout(
            [&] { note_functional_grid_error(&run.ctx, run.natm(), run.with_net_force(net)); });
        EXPECT_NE(out.find("which at grid level 2 put atoms' gradients off by up to 1.9e-02 "),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(told) != std::string::npos, net > 1.89e-2) << out;
    }
    // Functionals below 1e-3 at level 1: the net-force note gives the
    // finer grids with the table's figures at each, as they are, whether
    // they fall to level 4 by half or more or not.
    const grid_error_row* falls = nullptr;
    const grid_error_row* stays = nullptr;
    for (int r = 0; r < grid_error_row_count; ++r) {
        const grid_error_row& row = grid_error_rows[r];
        if (row.kind != grid_error_kind::combined || row.figure[1] < 0.0 ||
            row.figure[1] > 1e-3 || row.figure[2] < 0.0 || row.figure[3] < 0.0 ||
            row.figure[4] < 0.0)
            continue;
        (row.figure[4] <= 0.5 * row.figure[1] ? falls : stays) = &row;
    }
    ASSERT_NE(falls, nullptr);
    ASSERT_NE(stays, nullptr);
    for (const grid_error_row* row : {falls, stays}) {
        note_run run(row->name, JOB_GRAD, 1, water_bohr);
        const std::string out = capture_stdout([&] {
            note_functional_grid_error(&run.ctx, run.natm(), run.with_net_force(2e-3));
            note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(2e-3));
        });
        SCOPED_TRACE(row->name);
        EXPECT_EQ(count_occurrences(out, "note: this DFT gradient has a net force of 2.0e-03"), 1)
            << out;
        const std::vector<grid_error_member> members = {{row, row->name, row->name}};
        std::string figures = "; a finer grid (-G 2 to 4) shows how far it falls for this "
                              "molecule; this functional's figures were ";
        for (int l = 1; l < grid_error_levels; ++l) {
            const std::string over = grid_error_over(members, 1u << l);
            const bool last = l == 4 || over != grid_error_over(members, 1u << (l + 1));
            figures += format_text("%s%.1e at %s%d", l == 1 ? "" : last ? " and " : ", ",
                                   row->figure[l], l == 1 ? "grid level " : "", l);
            if (last)
                figures += " " + over;
        }
        figures += "\n";
        EXPECT_NE(out.find(figures), std::string::npos) << out;
    }
    // At the finest level there is no finer grid to give; on the atom
    // lines' own shells the finer grids are theirs.
    {
        note_run run("b3lyp", JOB_GRAD, 4, water_bohr);
        const std::string out = capture_stdout(
            [&] { note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(2e-3)); });
        EXPECT_NE(out.find("; -j ngr gives the derivative of this grid's energy\n"),
                  std::string::npos)
            << out;
    }
    {
        note_run run("b3lyp", JOB_GRAD, 1, with_grid(water_bohr, "30/302"));
        const std::string out = capture_stdout(
            [&] { note_dft_net_force(&run.ctx, run.natm(), run.with_net_force(2e-3)); });
        EXPECT_NE(out.find("; finer grids on the atom lines that set their own (up to "
                           "defgrid4; -G does not change them)\n"),
                  std::string::npos)
            << out;
    }
}

// The tool that makes the table gives its digits again, at the default
// grid level alone, for rows the note there turns on: two that the six
// molecules decide (beefvdw exchange, 1.25e-3, and SCAN correlation,
// 2.72e-3; the combined beefvdw, 1.26e-3 on CO2), one that the five with
// fluorine, boron, chlorine and sulfur put above 1e-3 (mggac exchange,
// 8.1e-4 on the six and 1.59e-3), and r2SCAN, which the tool compares on
// every atom of all eleven. Refreshed in place, the table keeps the rows
// and levels it did not measure as they were, and what each figure is
// over.
TEST(GridNote, ToolMeasuresTheTableAgain)
{
    const int level = 1;
    const grid_error_row* rows[] = {
        grid_error_find(grid_error_kind::exchange, "beefvdw"),
        grid_error_find(grid_error_kind::correlation, "scan"),
        grid_error_find(grid_error_kind::combined, "beefvdw"),
        grid_error_find(grid_error_kind::pair, "r2scan"),
        grid_error_find(grid_error_kind::exchange, "mggac"),
    };
    const char* kinds[] = {"XC", "X", "C", "P"};
    const char* kind_names[] = {"combined", "exchange", "correlation", "pair"};
    char folder_template[] = "/tmp/korvel_grid_table_XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    const std::string committed = source_dir() + "/dft/grid_error_table.cpp";
    run_command("cp " + committed + " " + folder + "/table.cpp");
    std::string only;
    for (const grid_error_row* row : rows) {
        ASSERT_NE(row, nullptr);
        only += std::string(" ") + kinds[int(row->kind)] + ":" + row->name;
    }
    const process_result p =
        run_command("python3 " + source_dir() + "/tools/measure_grid_error.py " +
                    korvel_binary() + " --jobs 5 --levels " + std::to_string(level) +
                    " --output " + folder + "/table.cpp --cache " + folder +
                    "/cache.jsonl --only" + only);
    ASSERT_EQ(p.status, 0) << p.err;
    const auto lines = [](const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("    {grid_error_kind::", 0) == 0)
                out.push_back(line);
        return out;
    };
    const std::vector<std::string> before = lines(committed), after = lines(folder + "/table.cpp");
    run_command("rm -rf " + folder);
    ASSERT_EQ(after.size(), before.size());
    int refreshed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const grid_error_row* row = nullptr;
        for (const grid_error_row* r : rows)
            if (before[i].rfind(std::string("    {grid_error_kind::") + kind_names[int(r->kind)] +
                                    ", \"" + r->name + "\", \"" + r->measured_as + "\", {",
                                0) == 0)
                row = r;
        if (!row) {
            EXPECT_EQ(after[i], before[i]);
            continue;
        }
        ++refreshed;
        SCOPED_TRACE(row->measured_as);
        const char* figures = after[i].c_str() + after[i].find(", {") + 3;
        char* end = nullptr;
        for (int l = 0; l < grid_error_levels; ++l, figures = end + 1) {
            const double measured = std::strtod(figures, &end);
            if (l == level)
                EXPECT_NEAR(measured, row->figure[l], 0.01 * row->figure[l]);
            else
                EXPECT_EQ(measured, row->figure[l]) << "level " << l;
        }
        // What each figure is over, the measured level's too.
        EXPECT_EQ(after[i].substr(after[i].rfind("}, {")), before[i].substr(before[i].rfind("}, {")));
    }
    EXPECT_EQ(refreshed, 5);
}
