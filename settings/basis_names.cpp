/*
 * Turns the text a user gives for a basis set into an integer member value, and such a value back
 * into its canonical name. Parsing first strips and folds the text into a small local buffer, then
 * hands it to the table lookup, which adds the matching index to the base value. The direct lookup
 * and the validity test enter at that second stage, so hyphens, underscores and spaces count as
 * ordinary characters there. A name's position in the table is its identity: inserting or
 * reordering entries changes the values of other members.
 */
#include "settings/basis_names.h"

#include "io/error.h"
#include "settings/enum_scheme.h"

namespace {

// Member 0 is the default basis; the others follow in ascending byte order.
const char* const basis_names[BASIS_COUNT] = {
    "sto3g", "321++g", "321++g*", "321++gs", "321g", "321g*", "321gs", "431g", "631++g", "631++g*",
    "631++g**", "631++gs", "631++gss", "631+g", "631+g*", "631+g**", "631+gs", "631+gss", "6311++g",
    "6311++g*", "6311++g**", "6311++gs", "6311++gss", "6311+g", "6311+g*", "6311+g**", "6311+gs",
    "6311+gss", "6311g", "6311g*", "6311g**", "6311gs", "6311gss", "631g", "631g*", "631g**",
    "631gs", "631gss", "adzp", "ahlrichs", "ahlrichscfit", "ano", "anorcc", "anoroosdz",
    "anoroostz", "aqzp", "atzp", "augccpv5z", "augccpv5zdk", "augccpv5zdkh", "augccpv5zjkfit",
    "augccpv5zoptri", "augccpv5zri", "augccpvdpdz", "augccpvdz", "augccpvdzdk", "augccpvdzdkh",
    "augccpvdzjkfit", "augccpvdzoptri", "augccpvdzpjkfit", "augccpvdzpp", "augccpvdzpri",
    "augccpvdzri", "augccpvqz", "augccpvqzdk", "augccpvqzdk3", "augccpvqzdkh", "augccpvqzjkfit",
    "augccpvqzoptri", "augccpvqzpp", "augccpvqzri", "augccpvtz", "augccpvtzdk", "augccpvtzdk3",
    "augccpvtzdkh", "augccpvtzjkfit", "augccpvtzoptri", "augccpvtzpp", "augccpvtzri", "augccpwcv5z",
    "augccpwcvdz", "augccpwcvqz", "augccpwcvqzdk", "augccpwcvqzdk3", "augccpwcvtz", "augccpwcvtzdk",
    "augccpwcvtzdk3", "augpc0", "augpc1", "augpc2", "augpc3", "augpc4", "augpcseg0", "augpcseg1",
    "augpcseg2", "augpcseg3", "augpcseg4", "bfdv5z", "bfdvdz", "bfdvqz", "bfdvtz", "ccecpaugccpv5z",
    "ccecpaugccpv6z", "ccecpaugccpvdz", "ccecpaugccpvqz", "ccecpaugccpvtz", "ccecpccpv5z",
    "ccecpccpv6z", "ccecpccpvdz", "ccecpccpvqz", "ccecpccpvtz", "ccecpheaugccpv5z",
    "ccecpheaugccpvdz", "ccecpheaugccpvqz", "ccecpheaugccpvtz", "ccecpheccpv5z", "ccecpheccpvdz",
    "ccecpheccpvqz", "ccecpheccpvtz", "ccecpregaugccpv5z", "ccecpregaugccpvdz", "ccecpregaugccpvqz",
    "ccecpregaugccpvtz", "ccecpregccpv5z", "ccecpregccpvdz", "ccecpregccpvqz", "ccecpregccpvtz",
    "ccpcv5z", "ccpcvdz", "ccpcvdzf12optri", "ccpcvqz", "ccpcvqzf12optri", "ccpcvtz",
    "ccpcvtzf12optri", "ccpv5z", "ccpv5zdk", "ccpv5zdkh", "ccpv5zf12", "ccpv5zf12rev2",
    "ccpv5zjkfit", "ccpv5zpp", "ccpv5zri", "ccpvdpdz", "ccpvdz", "ccpvdzdk", "ccpvdzdkh",
    "ccpvdzf12nz", "ccpvdzf12optri", "ccpvdzf12rev2", "ccpvdzfit", "ccpvdzjkfit", "ccpvdzpp",
    "ccpvdzppnr", "ccpvdzri", "ccpvqz", "ccpvqzdk", "ccpvqzdk3", "ccpvqzdkh", "ccpvqzf12nz",
    "ccpvqzf12optri", "ccpvqzf12rev2", "ccpvqzjkfit", "ccpvqzpp", "ccpvqzri", "ccpvtz", "ccpvtzdk",
    "ccpvtzdk3", "ccpvtzdkh", "ccpvtzf12nz", "ccpvtzf12optri", "ccpvtzf12rev2", "ccpvtzfit",
    "ccpvtzjkfit", "ccpvtzpp", "ccpvtzppnr", "ccpvtzri", "ccpwcv5z", "ccpwcvdz", "ccpwcvdzdk",
    "ccpwcvdzpp", "ccpwcvqz", "ccpwcvqzdk", "ccpwcvqzdk3", "ccpwcvqzpp", "ccpwcvtz", "ccpwcvtzdk",
    "ccpwcvtzdk3", "ccpwcvtzpp", "crenbl", "crenbs", "crystalccpvdz", "def2qzvp", "def2qzvpd",
    "def2qzvpjfit", "def2qzvpjkfit", "def2qzvpp", "def2qzvppd", "def2qzvppdri", "def2qzvppjfit",
    "def2qzvppjkfit", "def2qzvppri", "def2qzvpri", "def2svp", "def2svpd", "def2svpdri",
    "def2svpjfit", "def2svpjkfit", "def2svpri", "def2tzvp", "def2tzvpd", "def2tzvpdri",
    "def2tzvpjfit", "def2tzvpjkfit", "def2tzvpp", "def2tzvppd", "def2tzvppdri", "def2tzvppjfit",
    "def2tzvppjkfit", "def2tzvppri", "def2tzvpri", "def2universaljfit", "def2universaljkfit",
    "demon", "demoncfit", "dgaussa1cfit", "dgaussa1xfit", "dgaussa2cfit", "dgaussa2xfit",
    "dyall2zp", "dyallqz", "dyallv2z", "dz", "dzp", "dzpdk", "dzpdkh", "dzpdunning", "dzvp",
    "dzvp2", "faegredz", "heavyaugccpvdzjkfit", "heavyaugccpvdzri", "heavyaugccpvtzjkfit",
    "heavyaugccpvtzri", "iglo", "lanl08", "lanl2dz", "lanl2tz", "minao", "pc0", "pc1", "pc2", "pc3",
    "pc4", "pcseg0", "pcseg1", "pcseg2", "pcseg3", "pcseg4", "pobtzvp", "pobtzvpp", "qzp", "qzpdk",
    "qzpdkh", "roosdz", "roostz", "sarcdkh", "sbkjc", "sto6g", "stuttgart", "stuttgartdz",
    "stuttgartrlc", "stuttgartrsc", "tzp", "tzpdk", "tzpdkh", "tzv", "weigend", "weigend+etb",
    "weigendcfit", "weigendjfit", "weigendjkfit",
};

// Counts the characters kept after normalising, without the terminator. The longest table name,
// "heavyaugccpvdzjkfit", has 19; a new member must stay within the limit or it could never be
// parsed.
constexpr int max_normalised_length = 31;

// There are no gaps in the values and no aliases, and the null choices pointer keeps 281 names out
// of the error message.
const enum_desc basis_enum = {"basis", BASIS_BASE, BASIS_COUNT, basis_names, nullptr, nullptr, nullptr};

// Compares against the six white-space characters of the C locale directly, so the answer does not
// change with the process locale. Unlike std::isspace, it also accepts a negative char.
bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// For example "cc-pVDZ" becomes "ccpvdz" and "6-31+G*" becomes "631+g*". Plus signs and asterisks
// are kept because they tell members apart.
int basis_parse(const char* text)
{
    // Null is treated as empty text and so ends at the length check below. The original spelling
    // stays available for the "too long" message.
    const char* user = text ? text : "";
    // The extra, zero-filled element keeps the string terminated wherever copying stops.
    char normalised[max_normalised_length + 1] = {};
    int length = 0;
    for (const char* p = user; *p; ++p) {
        char c = *p;
        if (is_c_space(c) || c == '-' || c == '_')
            continue;
        // The test comes before the store and counts kept characters only: the 32nd one ends the
        // run, while skipped hyphens and spaces cost nothing.
        if (length == max_normalised_length)
            fatal_error("basis name too long: \"%s\"", user);
        normalised[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (length == 0)
        fatal_error("empty basis name");
    // An unknown name is reported in its normalised form, so "My-Basis" appears in the message as
    // "mybasis".
    return basis_lookup(normalised);
}

int basis_lookup(const char* name) { return enum_parse(basis_enum, name); }

// "CCPVDZ" passes because the comparison ignores case, but "cc-pVDZ" fails although basis_parse
// accepts it.
bool basis_valid(const char* text) { return enum_find(basis_enum, text) >= 0; }

const char* basis_name(int value) { return enum_name(basis_enum, value); }
