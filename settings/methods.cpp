#include "settings/methods.h"

#include <cstring>

#include "io/error.h"
#include "settings/enum_scheme.h"
#include "settings/functionals.h"

namespace {

constexpr int max_exchange_part = 31;
constexpr int field_mask = 1023;

int pair_value(int exchange, int correlation)
{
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
    return 0;
}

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
    if (length > max_exchange_part)
        return split_result::too_long;
    std::memcpy(exchange, text, length);
    exchange[length] = '\0';
    *correlation = comma + 1;
    return split_result::pair;
}

}  // namespace

int method_parse(const char* text)
{
    const char* t = text ? text : "";
    if (int fixed = fixed_method(t))
        return fixed;
    char exchange[max_exchange_part + 1];
    const char* correlation = nullptr;
    switch (split_pair(t, exchange, &correlation)) {
    case split_result::too_long:
        fatal_error("invalid DFT method \"%s\"", t);
    case split_result::pair: {
        int x = dftexchange_parse(exchange);
        int c = dftcorrelation_parse(correlation);
        return pair_value(x, c);
    }
    case split_result::no_comma:
        break;
    }
    if (dftxc_valid(t))
        return METHOD_DFT_BIT + dftxc_parse(t);
    int x = dftexchange_parse(t);
    int c = dftcorrelation_parse(t);
    return pair_value(x, c);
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
    if (!is_pair(value))
        return dftxc_name(value - METHOD_DFT_BIT);
    std::string name = dftexchange_name(DFTEXCHANGE_BASE + (value & field_mask));
    name += ',';
    name += dftcorrelation_name(DFTCORRELATION_BASE + ((value >> 10) & field_mask));
    return name;
}

bool method_is_dft(int value) { return (value & METHOD_DFT_BIT) != 0; }

void method_xc_ids(int value, int out[2])
{
    if (!method_is_dft(value))
        fatal_error("invalid DFT method: %d", value);
    if (!is_pair(value)) {
        out[0] = dftxc_libxc_id(value - METHOD_DFT_BIT);
        out[1] = -1;
        return;
    }
    out[0] = dftexchange_libxc_id(DFTEXCHANGE_BASE + (value & field_mask));
    out[1] = dftcorrelation_libxc_id(DFTCORRELATION_BASE + ((value >> 10) & field_mask));
}
