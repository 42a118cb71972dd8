#!/usr/bin/env python3
"""Builds the engine's basis-set library from the published basis-set files.

Regenerate the committed library (needs the zstd program); DATA is the
basis folder of the published data (NWChem-format .dat files and two Python
data modules, laid out as in SOURCES below):

    python3 tools/basis_library.py DATA --zst basis/basis_library.txt.zst \
        --ecp-zst basis/basis_ecp.txt.zst

The library is one text line per (basis, element) record:
    name Z nshell {l nprim nctr exponents... coefficients...}
with the coefficients contraction-major, each multiplied by the radial
normalisation of its primitive and each contraction scaled to unit radial
norm. Numbers are written in the shortest form that reads back exactly.

Each basis name takes its records from the file(s) that SOURCES gives it.
Reading a file:
  - a shell line is "Sym X": an element symbol as the periodic table writes
    it and a shell letter (S P D F G H I K L M N O R T U for l = 0 to 14, in
    either case) or SP; the lines that follow hold an exponent and one
    coefficient per contraction (a Fortran D exponent marker reads as E);
    lines starting with "#" are comments, BASIS header lines carry no data,
    and the shells of symbols outside the periodic table (Uun, ...) are
    read and dropped;
  - the record of an element comes from its first block only: the block
    starts at its first shell line and ends at a "#BASIS SET" comment line
    or at END; later blocks of the same element are ignored, and reading
    stops at the first END (effective core potentials and fitting sets
    follow the orbital basis there);
  - the Python data modules hold one assignment per element,
    Sym = [[l, [exponent, c1, c2, ...], ...], ...].
Building a record:
  - an SP shell becomes an s shell (first coefficient) and a p shell
    (second coefficient) over the same exponents;
  - several coefficient columns stay one shell with several contractions;
    shells are never merged and primitives stay in file order;
  - a primitive whose coefficients are all zero is dropped, and so is a
    contraction whose coefficients are all zero (the published Ho p shell
    of cc-pVDZ-DK has one): it describes no function and cannot be
    normalised;
  - with two files the element must be in both, and the second file's
    shells follow the first's;
  - shells are sorted stably by l, then stably by ascending primitive count
    within each l;
  - a record with a shell of l > 5 or of more than 40 primitives is dropped
    whole, never truncated.
Every element a name's file(s) hold after these rules gets a record.

The core-potential list is one line "name Z" for every record whose set was
published for use with an effective core potential for that element; the
engine refuses those atoms, since it applies no such potential and the
record's shells alone leave the core electrons in valence functions. A
record is listed when
  - one of its files has an ECP section (after the orbital basis, from a
    line "ECP" to "END") with a line "Sym nelec N" for the element;
  - its file belongs to a set whose potentials are published in files of
    their own, not among the data (PUBLISHED_APART): then every element;
  - its set is cut from another set (CUT_FROM) and the element's exponents
    all come from that set's record of it, which has a core potential.

Other uses:
    python3 tools/basis_library.py DATA --text FILE [--names a,b,...]
writes the plain text (FILE "-" is standard output), optionally for a few
names only; --ecp-text FILE does the same for the core-potential list. A
test compares both texts with the embedded ones.
"""
import argparse
import ast
import fnmatch
import math
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (names, source): the names share the record content of the source, one file
# or two separated by ";" (the shells of both joined, first file first).
SOURCES = [
    ('sto3g', 'sto-3g.dat'),
    ('321++g', 'pople-basis/3-21++G.dat'),
    ('321++g* 321++gs', 'pople-basis/3-21++Gs.dat'),
    ('321g', 'pople-basis/3-21G.dat'),
    ('321g* 321gs', 'pople-basis/3-21Gs.dat'),
    ('431g', 'pople-basis/4-31G.dat'),
    ('631++g', 'pople-basis/6-31++G.dat'),
    ('631++g* 631++gs', 'pople-basis/6-31++Gs.dat'),
    ('631++g** 631++gss', 'pople-basis/6-31++Gss.dat'),
    ('631+g', 'pople-basis/6-31+G.dat'),
    ('631+g* 631+gs', 'pople-basis/6-31+Gs.dat'),
    ('631+g** 631+gss', 'pople-basis/6-31+Gss.dat'),
    ('6311++g', 'pople-basis/6-311++G.dat'),
    ('6311++g* 6311++gs', 'pople-basis/6-311++Gs.dat'),
    ('6311++g** 6311++gss', 'pople-basis/6-311++Gss.dat'),
    ('6311+g', 'pople-basis/6-311+G.dat'),
    ('6311+g* 6311+gs', 'pople-basis/6-311+Gs.dat'),
    ('6311+g** 6311+gss', 'pople-basis/6-311+Gss.dat'),
    ('6311g', 'pople-basis/6-311G.dat'),
    ('6311g* 6311gs', 'pople-basis/6-311Gs.dat'),
    ('6311g** 6311gss', 'pople-basis/6-311Gss.dat'),
    ('631g', 'pople-basis/6-31G.dat'),
    ('631g* 631gs', 'pople-basis/6-31Gs.dat'),
    ('631g** 631gss', 'pople-basis/6-31Gss.dat'),
    ('adzp', 'adzp.dat'),
    ('ahlrichs ahlrichscfit', 'ahlrichs_cfit.dat'),
    ('ano anorcc', 'ano.dat'),
    ('anoroosdz roosdz', 'roos-dz.dat'),
    ('anoroostz roostz', 'roos-tz.dat'),
    ('aqzp', 'aqzp.dat'),
    ('atzp', 'atzp.dat'),
    ('augccpv5z', 'aug-cc-pv5z.dat'),
    ('augccpv5zdk augccpv5zdkh', 'aug-cc-pv5z-dk.dat'),
    ('augccpv5zjkfit', 'aug-cc-pv5z-jkfit.dat'),
    ('augccpv5zoptri', 'f12-basis/aug-cc-pV5Z-OptRI.dat'),
    ('augccpv5zri', 'aug-cc-pv5z-ri.dat'),
    ('augccpvdpdz', 'aug-cc-pvdpdz.dat'),
    ('augccpvdz', 'aug-cc-pvdz.dat'),
    ('augccpvdzdk augccpvdzdkh', 'aug-cc-pvdz-dk.dat'),
    ('augccpvdzjkfit', 'aug-cc-pvdz-jkfit.dat'),
    ('augccpvdzoptri', 'f12-basis/aug-cc-pVDZ-OptRI.dat'),
    ('augccpvdzpjkfit', 'aug-cc-pvdzp-jkfit.dat'),
    ('augccpvdzpp', 'cc-pvdz-pp.dat;aug-cc-pVDZ-PP.dat'),
    ('augccpvdzpri', 'aug-cc-pvdzp-ri.dat'),
    ('augccpvdzri', 'aug-cc-pvdz-ri.dat'),
    ('augccpvqz', 'aug-cc-pvqz.dat'),
    ('augccpvqzdk augccpvqzdkh', 'aug-cc-pvqz-dk.dat'),
    ('augccpvqzdk3', 'aug-cc-pVQZ-DK3.dat'),
    ('augccpvqzjkfit', 'aug-cc-pvqz-jkfit.dat'),
    ('augccpvqzoptri', 'f12-basis/aug-cc-pVQZ-OptRI.dat'),
    ('augccpvqzpp', 'cc-pvqz-pp.dat;aug-cc-pVQZ-PP.dat'),
    ('augccpvqzri', 'aug-cc-pvqz-ri.dat'),
    ('augccpvtz', 'aug-cc-pvtz.dat'),
    ('augccpvtzdk augccpvtzdkh', 'aug-cc-pvtz-dk.dat'),
    ('augccpvtzdk3', 'aug-cc-pVTZ-DK3.dat'),
    ('augccpvtzjkfit', 'aug-cc-pvtz-jkfit.dat'),
    ('augccpvtzoptri', 'f12-basis/aug-cc-pVTZ-OptRI.dat'),
    ('augccpvtzpp', 'cc-pvtz-pp.dat;aug-cc-pVTZ-PP.dat'),
    ('augccpvtzri', 'aug-cc-pvtz-ri.dat'),
    ('augccpwcv5z', 'aug-cc-pwcv5z.dat'),
    ('augccpwcvdz', 'aug-cc-pwcvdz.dat'),
    ('augccpwcvqz', 'aug-cc-pwcvqz.dat'),
    ('augccpwcvqzdk', 'aug-cc-pwCVQZ-DK.dat'),
    ('augccpwcvqzdk3', 'aug-cc-pwCVQZ-DK3.dat'),
    ('augccpwcvtz', 'aug-cc-pwcvtz.dat'),
    ('augccpwcvtzdk', 'aug-cc-pwCVTZ-DK.dat'),
    ('augccpwcvtzdk3', 'aug-cc-pwCVTZ-DK3.dat'),
    ('augpc0', 'aug-pc-0.dat'),
    ('augpc1', 'aug-pc-1.dat'),
    ('augpc2', 'aug-pc-2.dat'),
    ('augpc3', 'aug-pc-3.dat'),
    ('augpc4', 'aug-pc-4.dat'),
    ('augpcseg0', 'aug-pcseg-0.dat'),
    ('augpcseg1', 'aug-pcseg-1.dat'),
    ('augpcseg2', 'aug-pcseg-2.dat'),
    ('augpcseg3', 'aug-pcseg-3.dat'),
    ('augpcseg4', 'aug-pcseg-4.dat'),
    ('bfdv5z', 'bfd_v5z.dat'),
    ('bfdvdz', 'bfd_vdz.dat'),
    ('bfdvqz', 'bfd_vqz.dat'),
    ('bfdvtz', 'bfd_vtz.dat'),
    ('ccecpaugccpv5z', 'ccecp-basis/ccECP/ccECP_aug-cc-pV5Z.dat'),
    ('ccecpaugccpv6z', 'ccecp-basis/ccECP/ccECP_aug-cc-pV6Z.dat'),
    ('ccecpaugccpvdz', 'ccecp-basis/ccECP/ccECP_aug-cc-pVDZ.dat'),
    ('ccecpaugccpvqz', 'ccecp-basis/ccECP/ccECP_aug-cc-pVQZ.dat'),
    ('ccecpaugccpvtz', 'ccecp-basis/ccECP/ccECP_aug-cc-pVTZ.dat'),
    ('ccecpccpv5z', 'ccecp-basis/ccECP/ccECP_cc-pV5Z.dat'),
    ('ccecpccpv6z', 'ccecp-basis/ccECP/ccECP_cc-pV6Z.dat'),
    ('ccecpccpvdz', 'ccecp-basis/ccECP/ccECP_cc-pVDZ.dat'),
    ('ccecpccpvqz', 'ccecp-basis/ccECP/ccECP_cc-pVQZ.dat'),
    ('ccecpccpvtz', 'ccecp-basis/ccECP/ccECP_cc-pVTZ.dat'),
    ('ccecpheaugccpv5z', 'ccecp-basis/ccECP_He_core/ccECP_aug-cc-pV5Z.dat'),
    ('ccecpheaugccpvdz', 'ccecp-basis/ccECP_He_core/ccECP_aug-cc-pVDZ.dat'),
    ('ccecpheaugccpvqz', 'ccecp-basis/ccECP_He_core/ccECP_aug-cc-pVQZ.dat'),
    ('ccecpheaugccpvtz', 'ccecp-basis/ccECP_He_core/ccECP_aug-cc-pVTZ.dat'),
    ('ccecpheccpv5z', 'ccecp-basis/ccECP_He_core/ccECP_cc-pV5Z.dat'),
    ('ccecpheccpvdz', 'ccecp-basis/ccECP_He_core/ccECP_cc-pVDZ.dat'),
    ('ccecpheccpvqz', 'ccecp-basis/ccECP_He_core/ccECP_cc-pVQZ.dat'),
    ('ccecpheccpvtz', 'ccecp-basis/ccECP_He_core/ccECP_cc-pVTZ.dat'),
    ('ccecpregaugccpv5z', 'ccecp-basis/ccECP_reg/ccECP_aug-cc-pV5Z.dat'),
    ('ccecpregaugccpvdz', 'ccecp-basis/ccECP_reg/ccECP_aug-cc-pVDZ.dat'),
    ('ccecpregaugccpvqz', 'ccecp-basis/ccECP_reg/ccECP_aug-cc-pVQZ.dat'),
    ('ccecpregaugccpvtz', 'ccecp-basis/ccECP_reg/ccECP_aug-cc-pVTZ.dat'),
    ('ccecpregccpv5z', 'ccecp-basis/ccECP_reg/ccECP_cc-pV5Z.dat'),
    ('ccecpregccpvdz', 'ccecp-basis/ccECP_reg/ccECP_cc-pVDZ.dat'),
    ('ccecpregccpvqz', 'ccecp-basis/ccECP_reg/ccECP_cc-pVQZ.dat'),
    ('ccecpregccpvtz', 'ccecp-basis/ccECP_reg/ccECP_cc-pVTZ.dat'),
    ('ccpcv5z', 'cc-pCV5Z.dat'),
    ('ccpcvdz', 'cc-pvdz.dat;cc-pCVDZ.dat'),
    ('ccpcvdzf12optri', 'f12-basis/cc-pCVDZ-F12-OptRI.dat'),
    ('ccpcvqz', 'cc-pvqz.dat;cc-pCVQZ.dat'),
    ('ccpcvqzf12optri', 'f12-basis/cc-pCVQZ-F12-OptRI.dat'),
    ('ccpcvtz', 'cc-pvtz.dat;cc-pCVTZ.dat'),
    ('ccpcvtzf12optri', 'f12-basis/cc-pCVTZ-F12-OptRI.dat'),
    ('ccpv5z', 'cc-pv5z.dat'),
    ('ccpv5zdk ccpv5zdkh', 'cc-pv5z-dk.dat'),
    ('ccpv5zf12', 'f12-basis/cc-pV5Z-F12.dat'),
    ('ccpv5zf12rev2', 'f12-basis/cc-pV5Z-F12rev2.dat'),
    ('ccpv5zjkfit', 'cc-pv5z-jkfit.dat'),
    ('ccpv5zpp', 'cc-pv5z-pp.dat'),
    ('ccpv5zri', 'cc-pv5z-ri.dat'),
    ('ccpvdpdz', 'cc-pvdpdz.dat'),
    ('ccpvdz', 'cc-pvdz.dat'),
    ('ccpvdzdk ccpvdzdkh', 'cc-pvdz-dk.dat'),
    ('ccpvdzf12nz', 'f12-basis/cc-pVDZ-F12-nZ.dat'),
    ('ccpvdzf12optri', 'f12-basis/cc-pVDZ-F12-OptRI.dat'),
    ('ccpvdzf12rev2', 'f12-basis/cc-pVDZ-F12rev2.dat'),
    ('ccpvdzfit', 'cc-pvdz_fit.dat'),
    ('ccpvdzjkfit', 'cc-pvdz-jkfit.dat'),
    ('ccpvdzpp', 'cc-pvdz-pp.dat'),
    ('ccpvdzppnr', 'cc-pVDZ-PP-NR.dat'),
    ('ccpvdzri', 'cc-pvdz-ri.dat'),
    ('ccpvqz', 'cc-pvqz.dat'),
    ('ccpvqzdk ccpvqzdkh', 'cc-pvqz-dk.dat'),
    ('ccpvqzdk3', 'cc-pVQZ-DK3.dat'),
    ('ccpvqzf12nz', 'f12-basis/cc-pVQZ-F12-nZ.dat'),
    ('ccpvqzf12optri', 'f12-basis/cc-pVQZ-F12-OptRI.dat'),
    ('ccpvqzf12rev2', 'f12-basis/cc-pVQZ-F12rev2.dat'),
    ('ccpvqzjkfit', 'cc-pvqz-jkfit.dat'),
    ('ccpvqzpp', 'cc-pvqz-pp.dat'),
    ('ccpvqzri', 'cc-pvqz-ri.dat'),
    ('ccpvtz', 'cc-pvtz.dat'),
    ('ccpvtzdk ccpvtzdkh', 'cc-pvtz-dk.dat'),
    ('ccpvtzdk3', 'cc-pVTZ-DK3.dat'),
    ('ccpvtzf12nz', 'f12-basis/cc-pVTZ-F12-nZ.dat'),
    ('ccpvtzf12optri', 'f12-basis/cc-pVTZ-F12-OptRI.dat'),
    ('ccpvtzf12rev2', 'f12-basis/cc-pVTZ-F12rev2.dat'),
    ('ccpvtzfit', 'cc-pvtz_fit.dat'),
    ('ccpvtzjkfit', 'cc-pvtz-jkfit.dat'),
    ('ccpvtzpp', 'cc-pvtz-pp.dat'),
    ('ccpvtzppnr', 'cc-pVTZ-PP-NR.dat'),
    ('ccpvtzri', 'cc-pvtz-ri.dat'),
    ('ccpwcv5z', 'cc-pwCV5Z.dat'),
    ('ccpwcvdz', 'cc-pwCVDZ.dat'),
    ('ccpwcvdzdk', 'cc-pwCVDZ-DK.dat'),
    ('ccpwcvdzpp', 'cc-pwCVDZ-PP.dat'),
    ('ccpwcvqz', 'cc-pwCVQZ.dat'),
    ('ccpwcvqzdk', 'cc-pwCVQZ-DK.dat'),
    ('ccpwcvqzdk3', 'cc-pwCVQZ-DK3.dat'),
    ('ccpwcvqzpp', 'cc-pwCVQZ-PP.dat'),
    ('ccpwcvtz', 'cc-pwCVTZ.dat'),
    ('ccpwcvtzdk', 'cc-pwCVTZ-DK.dat'),
    ('ccpwcvtzdk3', 'cc-pwCVTZ-DK3.dat'),
    ('ccpwcvtzpp', 'cc-pwCVTZ-PP.dat'),
    ('crenbl', 'crenbl.dat'),
    ('crenbs', 'crenbs.dat'),
    ('crystalccpvdz', 'crystal-cc-pvdz.dat'),
    ('def2qzvp', 'def2-qzvp.dat'),
    ('def2qzvpd', 'def2-qzvpd.dat'),
    ('def2qzvpjfit def2qzvppjfit def2svpjfit def2tzvpjfit def2tzvppjfit def2universaljfit weigend weigend+etb weigendcfit weigendjfit', 'def2-universal-jfit.dat'),
    ('def2qzvpjkfit def2qzvppjkfit def2svpjkfit def2tzvpjkfit def2tzvppjkfit def2universaljkfit weigendjkfit', 'def2-universal-jkfit.dat'),
    ('def2qzvpp', 'def2-qzvpp.dat'),
    ('def2qzvppd', 'def2-qzvppd.dat'),
    ('def2qzvppdri', 'def2-qzvppd-ri.dat'),
    ('def2qzvppri', 'def2-qzvpp-ri.dat'),
    ('def2qzvpri', 'def2-qzvp-ri.dat'),
    ('def2svp', 'def2-svp.dat'),
    ('def2svpd', 'def2-svpd.dat'),
    ('def2svpdri', 'def2-svpd-ri.dat'),
    ('def2svpri', 'def2-svp-ri.dat'),
    ('def2tzvp', 'def2-tzvp.dat'),
    ('def2tzvpd', 'def2-tzvpd.dat'),
    ('def2tzvpdri', 'def2-tzvpd-ri.dat'),
    ('def2tzvpp', 'def2-tzvpp.dat'),
    ('def2tzvppd', 'def2-tzvppd.dat'),
    ('def2tzvppdri', 'def2-tzvppd-ri.dat'),
    ('def2tzvppri', 'def2-tzvpp-ri.dat'),
    ('def2tzvpri', 'def2-tzvp-ri.dat'),
    ('demon demoncfit', 'demon_cfit.dat'),
    ('dgaussa1cfit', 'DgaussA1_dft_cfit.dat'),
    ('dgaussa1xfit', 'DgaussA1_dft_xfit.dat'),
    ('dgaussa2cfit', 'DgaussA2_dft_cfit.dat'),
    ('dgaussa2xfit', 'DgaussA2_dft_xfit.dat'),
    ('dz', 'dz.dat'),
    ('dzp', 'dzp.dat'),
    ('dzpdk dzpdkh', 'dzp-dkh.dat'),
    ('dzpdunning', 'dzp_dunning.py'),
    ('dzvp', 'dzvp.dat'),
    ('dzvp2', 'dzvp2.dat'),
    ('heavyaugccpvdzjkfit', 'heavy-aug-cc-pvdz-jkfit.dat'),
    ('heavyaugccpvdzri', 'heavy-aug-cc-pvdz-ri.dat'),
    ('heavyaugccpvtzjkfit', 'heavy-aug-cc-pvtz-jkfit.dat'),
    ('heavyaugccpvtzri', 'heavy-aug-cc-pvtz-ri.dat'),
    ('lanl08', 'lanl08.dat'),
    ('lanl2dz', 'lanl2dz.dat'),
    ('lanl2tz', 'lanl2tz.dat'),
    ('minao', 'minao.py'),
    ('pc0', 'pc-0.dat'),
    ('pc1', 'pc-1.dat'),
    ('pc2', 'pc-2.dat'),
    ('pc3', 'pc-3.dat'),
    ('pc4', 'pc-4.dat'),
    ('pcseg0', 'pcseg-0.dat'),
    ('pcseg1', 'pcseg-1.dat'),
    ('pcseg2', 'pcseg-2.dat'),
    ('pcseg3', 'pcseg-3.dat'),
    ('pcseg4', 'pcseg-4.dat'),
    ('pobtzvp', 'pob-tzvp.dat'),
    ('pobtzvpp', 'pob-tzvpp.dat'),
    ('qzp', 'qzp.dat'),
    ('qzpdk qzpdkh', 'qzp-dkh.dat'),
    ('sarcdkh', 'sarc-dkh2.dat'),
    ('sbkjc', 'sbkjc.dat'),
    ('sto6g', 'sto-6g.dat'),
    ('stuttgart stuttgartdz stuttgartrlc', 'stuttgart_dz.dat'),
    ('stuttgartrsc', 'stuttgart_rsc.dat'),
    ('tzp', 'tzp.dat'),
    ('tzpdk tzpdkh', 'tzp-dkh.dat'),
    ('tzv', 'tzv.dat'),
]

# Names the enumeration accepts without any published shell data: their
# sets exist only with spinor-labelled shells.
NO_DATA = {"dyall2zp", "dyallqz", "dyallv2z", "faegredz", "iglo"}


# Sets published for use with core potentials that come in files of their
# own, not among the data: every element they cover needs its potential.
PUBLISHED_APART = [
    "bfd_v?z.dat",             # Burkatzki-Filippi-Dolg pseudopotential sets
    "ccecp-basis/*/*.dat",     # ccECP sets, all three core choices
    "cc-pwCV?Z-PP.dat",        # Stuttgart-Koeln pseudopotentials
    "cc-pV?Z-PP-NR.dat",       # Stuttgart-Koeln ECPnnMHF pseudopotentials
]

# Sets whose shells are cut from other sets (the file header says so):
# minao takes the first functions of cc-pVTZ, or of cc-pVTZ-PP for the
# elements that set treats with a core potential.
CUT_FROM = {"minao.py": "cc-pvtz-pp.dat"}


def read_c_string_array(path, array):
    """The string literals of `array` in a C++ source file."""
    text = open(path).read()
    m = re.search(re.escape(array) + r"\[[^\]]*\]\s*=\s*\{(.*?)\};", text, re.S)
    if not m:
        sys.exit(f"basis_library: {array} not found in {path}")
    return re.findall(r'"([^"]*)"', m.group(1))


BASIS_NAMES = read_c_string_array(os.path.join(ROOT, "settings/basis_names.cpp"), "basis_names")
SYMBOLS = read_c_string_array(os.path.join(ROOT, "settings/elements.cpp"), "element_symbols")
Z_OF = {s: z for z, s in enumerate(SYMBOLS, start=1)}
SHELL_L = {c: l for l, c in enumerate("SPDFGHIKLMNORTU")}
BLOCK_END = re.compile(r"#\s*BASIS SET")


class DataError(Exception):
    pass


class Shell:
    """One shell: l, exponents, and columns of coefficients."""

    def __init__(self, l, exps, cols):
        self.l, self.exps, self.cols = l, exps, cols


def to_float(tok):
    return float(tok.replace("D", "E").replace("d", "e"))


def floats(tokens):
    try:
        return [to_float(t) for t in tokens]
    except ValueError:
        return None


def shells_from_rows(kind, rows, where):
    """The shell(s) of one shell line: rows of exponent and coefficients."""
    if not rows:
        raise DataError(f"{where}: shell without primitives")
    ncol = len(rows[0]) - 1
    if ncol < 1 or any(len(r) != ncol + 1 for r in rows):
        raise DataError(f"{where}: rows of unequal length")
    exps = [r[0] for r in rows]
    cols = [[r[1 + k] for r in rows] for k in range(ncol)]
    if kind == "SP":
        if ncol != 2:
            raise DataError(f"{where}: SP shell without two coefficient columns")
        return [Shell(0, exps, [cols[0]]), Shell(1, list(exps), [cols[1]])]
    return [Shell(SHELL_L[kind], exps, cols)]


def parse_nwchem(path):
    """{Z: [Shell]} from the first block of every element of an NWChem file."""
    records = {}
    name = os.path.basename(path)
    block = None      # Z of the open block, or None between blocks
    reading = False   # whether the open block is its element's first
    shell = None      # (kind, rows, where) of the shell being read
    pending = []

    def close_shell():
        nonlocal shell
        if shell is not None and reading:
            records[block].extend(shells_from_rows(*shell))
        shell = None

    for lineno, raw in enumerate(open(path, errors="strict"), start=1):
        line = raw.strip()
        where = f"{name}:{lineno}"
        if not line:
            continue
        if line.startswith("#"):
            if BLOCK_END.match(line):
                close_shell()
                block = None
            continue
        t = line.split()
        if len(t) == 1 and t[0].upper() == "END":
            break
        if len(t) == 2 and t[0].isalpha() and (t[1].upper() in SHELL_L or t[1].upper() == "SP"):
            close_shell()
            # Symbols outside the periodic table (Uun, ...) name no element:
            # their shells are read and dropped.
            z = Z_OF.get(t[0], 0)
            if block is not None and block != z:
                raise DataError(f"{where}: a block of another element holds {t[0]}")
            if block is None:
                block = z
                reading = z != 0 and z not in records
                if reading:
                    records[z] = []
            shell = (t[1].upper(), [], where)
            continue
        vals = floats(t)
        if vals is not None and shell is not None:
            shell[1].append(vals)
            continue
        if t[0].upper() == "BASIS" and shell is None and block is None:
            continue
        raise DataError(f"{where}: unreadable line: {line}")
    close_shell()
    return records


def parse_ecp(path):
    """{Z: core electrons} from the ECP sections of an NWChem file."""
    cores = {}
    name = os.path.basename(path)
    inside = False
    for lineno, raw in enumerate(open(path, errors="strict"), start=1):
        t = raw.split()
        if not t or t[0].startswith("#"):
            continue
        if not inside:
            inside = len(t) == 1 and t[0].upper() == "ECP"
            continue
        where = f"{name}:{lineno}"
        if len(t) == 1 and t[0].upper() == "END":
            inside = False
        elif len(t) == 3 and t[1].lower() == "nelec":
            # Symbols outside the periodic table (Uun, ...) name no element.
            z = Z_OF.get(t[0], 0)
            if not t[2].isdigit() or int(t[2]) < 1:
                raise DataError(f"{where}: bad core electron count: {raw.strip()}")
            if z and cores.setdefault(z, int(t[2])) != int(t[2]):
                raise DataError(f"{where}: second core electron count for {t[0]}")
        elif floats(t) is None and not (len(t) == 2 and t[0].isalpha() and
                                        (t[1].lower() == "ul" or t[1].upper() in SHELL_L)):
            raise DataError(f"{where}: unreadable line in ECP section: {raw.strip()}")
    if inside:
        raise DataError(f"{name}: ECP section without END")
    return cores


def parse_python(path):
    """{Z: [Shell]} from a data module: Sym = [[l, [exponent, c...], ...], ...]."""
    records = {}
    tree = ast.parse(open(path).read(), filename=path)
    for node in tree.body:
        if not (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id in Z_OF):
            raise DataError(f"{os.path.basename(path)}:{node.lineno}: not an element assignment")
        z = Z_OF[node.targets[0].id]
        where = f"{os.path.basename(path)}:{node.lineno}"
        if z in records:
            raise DataError(f"{where}: second assignment of {node.targets[0].id}")
        shells = []
        for entry in ast.literal_eval(node.value):
            l, rows = entry[0], entry[1:]
            if not isinstance(l, int) or not all(isinstance(r, list) for r in rows):
                raise DataError(f"{where}: shell entry is not [l, [exponent, c...], ...]")
            shells.extend(shells_from_rows("SPDFGHIKLMNORTU"[l], [[float(x) for x in r] for r in rows],
                                           where))
        records[z] = shells
    return records


_parsed = {}


def file_records(data_dir, fname):
    if fname not in _parsed:
        path = os.path.join(data_dir, fname)
        _parsed[fname] = parse_python(path) if fname.endswith(".py") else parse_nwchem(path)
    return _parsed[fname]


_cores = {}


def file_cores(data_dir, fname):
    """{Z: core electrons} of the ECP sections of a data file."""
    if fname not in _cores:
        _cores[fname] = {} if fname.endswith(".py") else parse_ecp(os.path.join(data_dir, fname))
    return _cores[fname]


def needs_core_potential(data_dir, source, z):
    """Whether the set of a source was published with a core potential for Z."""
    for f in source.split(";"):
        if z in file_cores(data_dir, f) or any(fnmatch.fnmatch(f, p) for p in PUBLISHED_APART):
            return True
        parent = CUT_FROM.get(f)
        if parent and z in file_cores(data_dir, parent) and z in file_records(data_dir, parent):
            taken = {(sh.l, a) for sh in file_records(data_dir, f)[z] for a in sh.exps}
            if taken <= {(sh.l, a) for sh in file_records(data_dir, parent)[z] for a in sh.exps}:
                return True
    return False


def source_records(data_dir, source):
    """{Z: [Shell]} of a source: one file, or two joined where both hold Z."""
    files = source.split(";")
    parts = [file_records(data_dir, f) for f in files]
    out = {}
    for z in parts[0]:
        if all(z in p for p in parts):
            out[z] = [s for p in parts for s in p[z]]
    return out


def clean(shells):
    """Drops primitives and contractions whose coefficients are all zero."""
    out = []
    for s in shells:
        keep = [p for p in range(len(s.exps)) if any(c[p] != 0.0 for c in s.cols)]
        cols = [[c[p] for p in keep] for c in s.cols]
        cols = [c for c in cols if any(x != 0.0 for x in c)]
        if keep and cols:
            out.append(Shell(s.l, [s.exps[p] for p in keep], cols))
    return out


def double_factorial(n):
    r = 1
    while n > 1:
        r *= n
        n -= 2
    return r


def radial_norm(l, a):
    """N(l, a) = sqrt(2^(2l+3) (l+1)! (2a)^(l+3/2) / ((2l+2)! sqrt(pi)))."""
    return math.sqrt(2.0 ** (2 * l + 3) * math.factorial(l + 1) * (2.0 * a) ** (l + 1.5)
                     / (math.factorial(2 * l + 2) * math.sqrt(math.pi)))


def normalise(shell):
    l, exps = shell.l, shell.exps
    pref = double_factorial(2 * l + 1) * math.sqrt(math.pi) / 2.0 ** (l + 2)
    cols = []
    for col in shell.cols:
        c = [ci * radial_norm(l, a) for ci, a in zip(col, exps)]
        norm = 0.0
        for p, ap in enumerate(exps):
            for q, aq in enumerate(exps):
                norm += c[p] * c[q] * pref / (ap + aq) ** (l + 1.5)
        if not norm > 0.0:
            raise DataError("contraction without norm")
        f = 1.0 / math.sqrt(norm)
        cols.append([ci * f for ci in c])
    return cols


def fmt(x):
    s = repr(float(x))
    if s.endswith(".0"):
        s = s[:-2]
    return s


def build_record(shells):
    """The normalised record, or None when a shell is beyond the limits."""
    shells = clean(shells)
    if not shells:
        return None
    for s in shells:
        if s.l > 5 or len(s.exps) > 40:
            return None
        if len(s.cols) > len(s.exps):
            raise DataError(f"{len(s.cols)} contractions over {len(s.exps)} primitives")
    # Stable: file order within l, then within equal primitive counts.
    shells = sorted(shells, key=lambda s: s.l)
    shells.sort(key=lambda s: (s.l, len(s.exps)))
    return [(s.l, s.exps, normalise(s)) for s in shells]


def record_line(name, z, record):
    parts = [name, str(z), str(len(record))]
    for l, exps, cols in record:
        parts += [str(l), str(len(exps)), str(len(cols))]
        parts += [fmt(e) for e in exps]
        for col in cols:
            parts += [fmt(c) for c in col]
    return " ".join(parts) + "\n"


def build_library(data_dir, only_names=None):
    """Library lines in the order of the basis names, then atomic number, and
    the lines of the core-potential list in the same order."""
    source_of = {}
    for names, source in SOURCES:
        for name in names.split():
            source_of[name] = source
    missing = [n for n in BASIS_NAMES if n not in source_of and n not in NO_DATA]
    if missing:
        sys.exit(f"basis_library: no source for {' '.join(missing)}")
    lines, ecp = [], []
    for name in BASIS_NAMES:
        if name in NO_DATA or (only_names is not None and name not in only_names):
            continue
        try:
            source = source_of[name]
            records = source_records(data_dir, source)
            for z in sorted(records):
                record = build_record(records[z])
                if record is not None:
                    lines.append(record_line(name, z, record))
                    if needs_core_potential(data_dir, source, z):
                        ecp.append(f"{name} {z}\n")
        except (DataError, OSError, UnicodeDecodeError, SyntaxError, ValueError) as e:
            sys.exit(f"basis_library: {name}: {e}")
    return lines, ecp


def write_outputs(text, text_path, zst_path):
    """Writes text as plain text ("-": standard output) and/or as a zstd frame."""
    if text_path == "-":
        sys.stdout.write(text)
    elif text_path:
        with open(text_path, "w") as f:
            f.write(text)
    if zst_path:
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain.txt")
            with open(plain, "w") as f:
                f.write(text)
            subprocess.run(["zstd", "-q", "-f", "-19", plain, "-o", zst_path], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data", help="the basis folder of the published data")
    ap.add_argument("--zst", help="write the zstd-compressed library to this file")
    ap.add_argument("--text", help="write the plain library text to this file ('-': stdout)")
    ap.add_argument("--ecp-zst", help="write the zstd-compressed core-potential list to this file")
    ap.add_argument("--ecp-text", help="write the plain core-potential list to this file ('-': stdout)")
    ap.add_argument("--names", help="comma-separated basis names to build (default: all)")
    args = ap.parse_args()
    if not (args.zst or args.text or args.ecp_zst or args.ecp_text):
        ap.error("give --zst, --text, --ecp-zst or --ecp-text")
    if not os.path.isdir(args.data):
        sys.exit(f"basis_library: {args.data} is not a directory")
    only = set(args.names.split(",")) if args.names else None
    lines, ecp = build_library(args.data, only)
    write_outputs("".join(lines), args.text, args.zst)
    write_outputs("".join(ecp), args.ecp_text, args.ecp_zst)


if __name__ == "__main__":
    main()
