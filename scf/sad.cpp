#include "scf/sad.h"

#include "io/error.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

// This build carries no atomic density tables yet, so no (basis, element)
// pair has a record and the first atom ends the run with the reader's own
// message. The default guess thus fails clearly instead of falling back to
// another guess.
void sad_guess(int natm, const int* element, const int* basis, const int*, const int*, double*)
{
    if (natm <= 0)
        return;
    fatal_error("no SAD guess for %s %s", basis_name(basis[0]), element_name(element[0]));
}
