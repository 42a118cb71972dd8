// Names of the 281 basis sets a run may ask for. The canonical name of a
// member (lower case, without hyphens) is also the key of the basis library
// and of the atomic-density tables.
#pragma once

constexpr int BASIS_BASE = 9562656;
constexpr int BASIS_COUNT = 281;
constexpr int BASIS_STO3G = BASIS_BASE;  // the default basis

// Normalises user text (drops white space, hyphens and underscores, folds
// ASCII letters to lower case) and looks the result up. Ends the run with
// "basis name too long: \"%s\"" when more than 31 characters remain,
// "empty basis name" when none remain, or the basis_lookup message.
int basis_parse(const char* text);
// Looks up an already normalised name; "invalid basis \"%s\"" when unknown.
int basis_lookup(const char* name);
// True when basis_lookup would accept text as it stands (not normalised).
bool basis_valid(const char* text);
// The canonical name; "invalid basis value %d" for a value that is no member.
const char* basis_name(int value);
