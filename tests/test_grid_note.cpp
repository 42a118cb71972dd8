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
         {"as noted above): no grid level brings it below 1e-03 (7.1e-03 at level 4); -m r2scan "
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
          "no grid level brings it below"}},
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
                EXPECT_EQ(advice.rfind("no grid level brings it below 1e-03", 0) == 0 ||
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
    EXPECT_EQ(grid_error_advice(v).rfind("grids of level 1 on every atom (defgrid1 on the atom "
                                         "lines that set their own, -G 1 for the others)",
                                         0),
              0u)
        << grid_error_advice(v);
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
            EXPECT_EQ(grid_error_advice(v).rfind("no grid level brings it below", 0), 0u)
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
        const std::string figures = format_text(
            "; a finer grid (-G 2 to 4) shows how far it falls for this molecule; on the "
            "molecules measured this functional's figures were %.1e at grid level 1, %.1e at 2, "
            "%.1e at 3 and %.1e at 4\n",
            row->figure[1], row->figure[2], row->figure[3], row->figure[4]);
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
// 2.72e-3; the combined beefvdw, 1.26e-3 on CO2) and two that the five with
// fluorine, boron, chlorine and sulfur put above 1e-3 (r2SCAN, 4.6e-4 on
// the six and 1.03e-3 on carbonyl fluoride; mggac exchange, 8.1e-4 and
// 1.59e-3). Refreshed in place, the table keeps the rows and levels it
// did not measure as they were.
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
    }
    EXPECT_EQ(refreshed, 5);
}
