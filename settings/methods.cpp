/*
 * Turns the text of a method choice into one int and back again. Parsing tries the fixed words
 * first, then a comma pair, then a combined functional, and last a single name that is both an
 * exchange and a correlation member. method_valid walks the same order without ending the run, so
 * a change to one must be made in the other. Decoding relies on the bit layout that pair_value
 * builds: the DFT bit is tested first, then the pair bit, then the two ten-bit fields are cut out.
 */
#include "settings/methods.h"

#include <cctype>
#include <cstring>

#include "io/error.h"
#include "settings/enum_scheme.h"
#include "settings/functionals.h"

namespace {

constexpr int max_exchange_part = 31;
// Ten bits hold an index up to 1023; the largest indices now are 241 for exchange and 155 for
// correlation. A list that outgrew 1024 members would spill into the next field.
constexpr int field_mask = 1023;

int pair_value(int exchange, int correlation)
{
    // The parts occupy separate bits, so adding them acts like a bitwise or. Indices X = 5 and C =
    // 3 give low bits 5 + 3072 = 3077, from which 3077 & 1023 = 5 and 3077 >> 10 = 3 come back.
    return METHOD_DFT_BIT + METHOD_PAIR_BIT + (exchange - DFTEXCHANGE_BASE) +
           1024 * (correlation - DFTCORRELATION_BASE);
}

int fixed_method(const char* text)
{
    if (ascii_iequal(text, "none"))
        return METHOD_NONE;
    if (ascii_iequal(text, "hf"))
        return METHOD_HF;
    if (ascii_iequal(text, "ljtest"))
        return METHOD_LJTEST;
    // Zero can mean "no match" because the three fixed values are all nonzero.
    return 0;
}

// Meaningful only once the DFT bit is known to be set. Combined values end at 7469760, far below 1
// << 29, so they never set this bit themselves.
bool is_pair(int value) { return (value & METHOD_PAIR_BIT) != 0; }

enum class split_result { no_comma, too_long, pair };

// Splits "exchange,correlation" at the first comma; the correlation part is
// the rest of the text, further commas included.
split_result split_pair(const char* text, char (&exchange)[max_exchange_part + 1],
                        const char** correlation)
{
    const char* comma = std::strchr(text, ',');
    if (!comma)
        return split_result::no_comma;
    size_t length = static_cast<size_t>(comma - text);
    // A part of exactly 31 characters still fits, as the buffer has one more place for the
    // terminator.
    if (length > max_exchange_part)
        return split_result::too_long;
    std::memcpy(exchange, text, length);
    exchange[length] = '\0';
    *correlation = comma + 1;
    return split_result::pair;
}

// Common names of functionals that are no member names, with the method
// that computes the same functional.
struct common_name {
    const char* name;
    const char* hint;
};
constexpr common_name common_names[] = {
    {"pbe0", "korvel names PBE0 \"pbeh\""},
    {"blyp", "korvel names BLYP \"b88,lyp\""},
    {"bp86", "korvel names BP86 \"b88,p86\""},
    {"revpbe", "korvel names revPBE \"pbe-r,pbe\""},
    {"lda", "korvel names LDA \"slater,vwn\" (SVWN5) or \"slater,pw\" (SPW92)"},
    {"svwn", "korvel names SVWN \"slater,vwn\" (VWN functional V) or \"slater,vwn-rpa\" (the "
             "RPA form of VWN)"},
    {"svwn5", "korvel names SVWN5 \"slater,vwn\""},
    {"spw92", "korvel names SPW92 \"slater,pw\""},
};

// The text without hyphens and underscores, in lower case: "M06-2X" and
// "m062x" compare equal.
std::string squeezed(const char* text)
{
    std::string s;
    // The cast matters because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    for (const char* p = text; *p; ++p)
        if (*p != '-' && *p != '_')
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return s;
}

// A member name of the given lists that differs from text only in hyphens,
// underscores or case, or null.
const char* near_name(const char* text, bool combined, bool exchange, bool correlation)
{
    const std::string t = squeezed(text);
    if (t.empty())
        return nullptr;
    if (combined)
        for (int v = DFTXC_BASE; v < DFTXC_BASE + DFTXC_COUNT; ++v)
            if (squeezed(dftxc_name(v)) == t)
                return dftxc_name(v);
    if (exchange)
        for (int v = DFTEXCHANGE_BASE; v < DFTEXCHANGE_BASE + DFTEXCHANGE_COUNT; ++v) {
            const char* name = dftexchange_name(v);
            // When both lists are asked for, the name stands alone and must be a member of both to
            // form a pair, so a match in the exchange list only is passed over.
            if (squeezed(name) == t && (!correlation || dftcorrelation_valid(name)))
                return name;
        }
    // With exchange also requested, the loop above has already covered names found in both lists.
    if (correlation && !exchange)
        for (int v = DFTCORRELATION_BASE; v < DFTCORRELATION_BASE + DFTCORRELATION_COUNT; ++v)
            if (squeezed(dftcorrelation_name(v)) == t)
                return dftcorrelation_name(v);
    return nullptr;
}

// Ends the run with the parse message of a name that is no member of kind
// ("dftexchange" or "dftcorrelation"), followed by korvel's name for a common
// name or a member name it resembles, and a pointer to -X. whole_method:
// the name stood alone, as a combined name or one naming both parts.
[[noreturn]] void refuse_name(const char* kind, const char* text, bool whole_method)
{
    std::string hint;
    if (whole_method)
        for (const auto& c : common_names)
            if (ascii_iequal(text, c.name))
                hint = c.hint;
    const bool exchange = std::strcmp(kind, "dftexchange") == 0;
    // method_parse reports a lone name as a bad correlation only after it passed as an exchange
    // name, so this hint depends on that order of checks.
    if (whole_method && !exchange)
        // The text named an exchange functional only.
        hint = std::string("\"") + text + "\" is an exchange functional: -m " + text +
               ",C pairs it with a correlation functional C";
    if (hint.empty()) {
        // Half of a pair is compared only with the list of its own kind.
        const char* near = whole_method ? near_name(text, true, true, true)
                                        : near_name(text, false, exchange, !exchange);
        if (near)
            hint = std::string("korvel names it \"") + near + "\"";
    }
    fatal_error("invalid %s \"%s\": %s%s-X lists every name", kind, text, hint.c_str(),
                hint.empty() ? "" : "; ");
}

}  // namespace

int method_parse(const char* text)
{
    const char* t = text ? text : "";
    // A null text is read as an empty one, and the fixed words win over any functional name.
    if (int fixed = fixed_method(t))
        return fixed;
    char exchange[max_exchange_part + 1];
    const char* correlation = nullptr;
    switch (split_pair(t, exchange, &correlation)) {
    case split_result::too_long:
        fatal_error("invalid DFT method \"%s\"", t);
    case split_result::pair:
        if (!dftexchange_valid(exchange))
            refuse_name("dftexchange", exchange, false);
        if (!dftcorrelation_valid(correlation))
            refuse_name("dftcorrelation", correlation, false);
        return pair_value(dftexchange_parse(exchange), dftcorrelation_parse(correlation));
    case split_result::no_comma:
        break;
    }
    // Combined names come before the pair reading, so a name found in both is taken as combined.
    if (dftxc_valid(t))
        return METHOD_DFT_BIT + dftxc_parse(t);
    if (!dftexchange_valid(t))
        refuse_name("dftexchange", t, true);
    if (!dftcorrelation_valid(t))
        refuse_name("dftcorrelation", t, true);
    // One name fills both halves: "pbe" gives the same value as "pbe,pbe".
    return pair_value(dftexchange_parse(t), dftcorrelation_parse(t));
}

bool method_valid(const char* text)
{
    const char* t = text ? text : "";
    if (fixed_method(t))
        return true;
    char exchange[max_exchange_part + 1];
    const char* correlation = nullptr;
    switch (split_pair(t, exchange, &correlation)) {
    case split_result::too_long:
        return false;
    case split_result::pair:
        return dftexchange_valid(exchange) && dftcorrelation_valid(correlation);
    case split_result::no_comma:
        break;
    }
    return dftxc_valid(t) || (dftexchange_valid(t) && dftcorrelation_valid(t));
}

std::string method_name(int value)
{
    switch (value) {
    case METHOD_NONE:
        return "none";
    case METHOD_HF:
        return "hf";
    case METHOD_LJTEST:
        return "ljtest";
    }
    if (!method_is_dft(value))
        fatal_error("invalid method enum value %d", value);
    const method_members m = method_member_names(value);
    // An empty combined name marks a pair, which is written in the form method_parse reads.
    return m.combined.empty() ? m.exchange + ',' + m.correlation : m.combined;
}

bool method_is_dft(int value) { return (value & METHOD_DFT_BIT) != 0; }

method_members method_member_names(int value)
{
    if (!method_is_dft(value))
        fatal_error("invalid DFT method: %d", value);
    if (!is_pair(value))
        return {dftxc_name(value - METHOD_DFT_BIT), "", ""};
    // The mask after the shift keeps bits 10 to 19 only, which drops the pair and DFT bits above
    // them.
    return {"", dftexchange_name(DFTEXCHANGE_BASE + (value & field_mask)),
            dftcorrelation_name(DFTCORRELATION_BASE + ((value >> 10) & field_mask))};
}

void method_xc_ids(int value, int out[2])
{
    if (!method_is_dft(value))
        fatal_error("invalid DFT method: %d", value);
    if (!is_pair(value)) {
        out[0] = dftxc_libxc_id(value - METHOD_DFT_BIT);
        // A combined functional fills one slot; -1 marks the second as unused.
        out[1] = -1;
        return;
    }
    out[0] = dftexchange_libxc_id(DFTEXCHANGE_BASE + (value & field_mask));
    out[1] = dftcorrelation_libxc_id(DFTCORRELATION_BASE + ((value >> 10) & field_mask));
}
