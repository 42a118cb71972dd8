#!/usr/bin/env python3
"""Builds the engine's basis-set library from the Debian data packages.

Regenerate the committed library (needs nwchem-data, psi4-data and cp2k-data
installed, and the zstd program):

    python3 tools/basis_library.py --zst basis/basis_library.txt.zst

The library is one text line per (basis, element) record:
    name Z nshell {l nprim nctr exponents... coefficients...}
with the coefficients contraction-major, each multiplied by the radial
normalisation of its primitive and each contraction scaled to unit radial
norm. Numbers are written in the shortest form that reads back exactly.

Each basis name takes its shells from the published set of that name in the
Debian files listed in SOURCES; the first source that holds an element
supplies its record, and only the elements listed for the name are kept.
Shells are taken as the file has them, with these rules:
  - only orbital basis blocks are read (effective core potentials and
    spin-orbit blocks are skipped); in NWChem files the first block of the
    element (with the given label, where a file holds several sets) is used;
  - SP shells become an s and a p shell over the same exponents, and the
    shells are then ordered by l, keeping the file's order within each l;
  - general contractions (several coefficient columns) stay one shell;
  - transform M merges consecutive shells of one l over identical exponent
    lists (Gaussian94 writes general contractions that way);
  - transform G makes one shell per l: the exponents of that l in order of
    first appearance (a repeated exponent shares its row), the contractions
    side by side with zeros where a contraction lacks an exponent;
  - primitives whose coefficients are zero in every contraction are dropped;
  - a record with l > 5 or more than 40 primitives in a shell is dropped
    whole, never truncated;
  - within each l the shells are sorted stably by ascending primitive count.
Lines the parsers cannot read are reported on standard error and skipped.

Other uses:
    python3 tools/basis_library.py --text FILE [--names a,b,...]
writes the plain text (FILE "-" is standard output), optionally for a few
names only; the tests use this to compare records with the embedded library.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NWCHEM_DIR = "/usr/share/nwchem/libraries"
PSI4_DIR = "/usr/share/psi4/basis"
CP2K_DIR = "/usr/share/cp2k"

# (names, elements kept, transforms, sources). A source is kind:file with an
# optional #label (the block label in a file holding several sets) and an
# optional @elements (the elements this source supplies).
SOURCES = [
    ('sto3g', '1-53', '', 'nw:sto-3g'),
    ('321++g', '1-55', '', 'nw:3-21++g@1,3-20 nw:3-21g@2,21-55'),
    ('321++g* 321++gs', '1-55', '', 'nw:3-21++gs@1-18 nw:3-21++g@19-20 nw:3-21g@21-55'),
    ('321g', '1-55', '', 'nw:3-21g'),
    ('321g* 321gs', '1-55', '', 'nw:3-21gs@1-18 nw:3-21g@19-55'),
    ('431g', '1-10,15-17', '', 'nw:4-31g'),
    ('631++g', '1-30', '', 'nw:6-31++g@1,3-20 nw:6-31g@2,21-30'),
    ('631++g* 631++gs', '1-20', '', 'nw:6-31++gs'),
    ('631++g** 631++gss', '1-30', '', 'nw:6-31++gss@1,3-20 nw:6-31gss@2,21-30'),
    ('631+g', '1-20', '', 'nw:6-31+g'),
    ('631+g* 631+gs', '1-20', '', 'nw:6-31+gs'),
    ('631+g** 631+gss', '1-20', '', 'nw:6-31+gss'),
    ('6311++g', '1,3-20', '', 'nw:6-311++g'),
    ('6311++g* 6311++gs', '1,3-20', '', 'nw:6-311++gs'),
    ('6311++g** 6311++gss', '1-20,31-36,53', '', 'nw:6-311++gss@1-20 nw:6-311gss@31-36,53'),
    ('6311+g', '1-20', '', 'nw:6-311+g'),
    ('6311+g* 6311+gs', '1-20', '', 'nw:6-311+gs'),
    ('6311+g** 6311+gss', '1-20', '', 'nw:6-311+gss'),
    ('6311g', '1-20,31-36,53', '', 'nw:6-311g'),
    ('6311g* 6311gs', '1-20,31-36,53', '', 'nw:6-311gs'),
    ('6311g** 6311gss', '1-20,31-36,53', '', 'nw:6-311gss'),
    ('631g', '1-30', '', 'nw:6-31g'),
    ('631g* 631gs', '1-36', '', 'nw:6-31gs'),
    ('631g** 631gss', '1-30', '', 'nw:6-31gss'),
    ('adzp', '1,3-19,21-37,39-57,72-86', '', 'nw:adzp'),
    ('ahlrichs ahlrichscfit', '1-56,72-85', '', 'nw:ahlrichs_coulomb_fitting'),
    ('ano anorcc', '1-96', '', 'nw:ano-rcc'),
    ('anoroosdz roosdz', '1-30', '', 'nw:roos_augmented_double_zeta_ano'),
    ('anoroostz roostz', '1-18,21-30', '', 'nw:roos_augmented_triple_zeta_ano'),
    ('aqzp', '1,3-19,21-37,39-54', '', 'nw:aqzp'),
    ('atzp', '1,3-19,21-37,39-54', '', 'nw:atzp'),
    ('augccpv5z', '1-2,5-10,13-18,31-36', '', 'nw:aug-cc-pv5z'),
    ('augccpv5zdk augccpv5zdkh', '1-2,5-10,13-18,31-36', '', 'nw:aug-cc-pv5z-dk'),
    ('augccpv5zjkfit', '1', '', 'p4:aug-cc-pv5z-jkfit.gbs'),
    ('augccpv5zoptri', '1-2', 'G', 'nw:aug-cc-pv5z_optri'),
    ('augccpv5zri', '1-2', '', 'p4:aug-cc-pv5z-ri.gbs'),
    ('augccpvdpdz', '1-18,21-36', 'MG', 'p4:aug-cc-pv_dpd_z.gbs'),
    ('augccpvdz', '1-18,21-36', '', 'nw:aug-cc-pvdz'),
    ('augccpvdzdk augccpvdzdkh', '1-18,21-36', '', 'nw:aug-cc-pvdz-dk'),
    ('augccpvdzjkfit', '1,5-10,13-18,31-36', '', 'p4:aug-cc-pvdz-jkfit.gbs'),
    ('augccpvdzoptri', '1-2,5-10,13-18', 'G', 'nw:aug-cc-pvdz_optri'),
    ('augccpvdzpjkfit', '1,5-10,13-18,31-36', '', 'p4:aug-cc-pvdzp-jkfit.gbs'),
    ('augccpvdzpp', '29-30,47-48,79-80', '', 'nw:aug-cc-pvdz-pp'),
    ('augccpvdzpri', '1-2,5-10,13-18,31-36', '', 'p4:aug-cc-pvdzp-ri.gbs'),
    ('augccpvdzri', '1-2,5-10,13-18,31-36', '', 'p4:aug-cc-pvdz-ri.gbs'),
    ('augccpvqz', '1-18,21-36', '', 'nw:aug-cc-pvqz'),
    ('augccpvqzdk augccpvqzdkh', '1-18,21-36,49-54,81-86', '', 'nw:aug-cc-pvqz-dk'),
    ('augccpvqzdk3 augccpvtzdk3 augccpwcvqzdk3 augccpwcvtzdk3 ccpvqzdk3 ccpvtzdk3 ccpwcvqzdk3 ccpwcvtzdk3', '49-54,81-86', '', ''),
    ('augccpvqzjkfit', '1,5-10,13-18,31-36', '', 'p4:aug-cc-pvqz-jkfit.gbs'),
    ('augccpvqzoptri', '1-2,5-10,13-18', 'G', 'nw:aug-cc-pvqz_optri'),
    ('augccpvqzpp', '29-30,47-48,79-80', '', 'nw:aug-cc-pvqz-pp'),
    ('augccpvqzri', '1-2,5-10,13-18', '', 'p4:aug-cc-pvqz-ri.gbs'),
    ('augccpvtz', '1-18,21-36', '', 'nw:aug-cc-pvtz'),
    ('augccpvtzdk augccpvtzdkh', '1-18,21-36,39-46,49-54,81-86', '', 'nw:aug-cc-pvtz-dk'),
    ('augccpvtzjkfit', '1,5-10,13-18,31-36', '', 'p4:aug-cc-pvtz-jkfit.gbs'),
    ('augccpvtzoptri', '1-2,5-10,13-18', 'G', 'nw:aug-cc-pvtz_optri'),
    ('augccpvtzpp', '29-30,47-48,79-80', '', 'nw:aug-cc-pvtz-pp'),
    ('augccpvtzri', '1-2,5-10,13-18,31-36', '', 'p4:aug-cc-pvtz-ri.gbs'),
    ('augccpwcv5z', '5-10,13-18', 'G', 'nw:aug-cc-pwcv5z'),
    ('augccpwcvdz', '5-10,13-18', 'G', 'nw:aug-cc-pwcvdz'),
    ('augccpwcvqz', '5-10,13-18,21-30,35', 'G', 'nw:aug-cc-pwcvqz@5-10,13-18,35 nw:aug-cc-pwcvqz-nr@21-30'),
    ('augccpwcvqzdk', '21-30,49-54,81-86', 'G', 'nw:aug-cc-pwcvqz-dk'),
    ('augccpwcvtz', '5-10,13-18,21-30', 'G', 'nw:aug-cc-pwcvtz@5-10,13-18 nw:aug-cc-pwcvtz-nr@21-30'),
    ('augccpwcvtzdk', '21-30,39-46,49-54,81-86', 'G', 'nw:aug-cc-pwcvtz-dk'),
    ('augpc0', '1-20,31-36', 'G', 'nw:aug-pc-0'),
    ('augpc1', '1-36', 'G', 'nw:aug-pc-1'),
    ('augpc2', '1-36', 'G', 'nw:aug-pc-2'),
    ('augpc3', '1-36', 'G', 'nw:aug-pc-3'),
    ('augpc4', '1-20,31-36', 'G', 'nw:aug-pc-4'),
    ('augpcseg0', '1-36', 'G', 'nw:aug-pcseg-0'),
    ('augpcseg1', '1-36', 'G', 'nw:aug-pcseg-1'),
    ('augpcseg2', '1-36', 'G', 'nw:aug-pcseg-2'),
    ('augpcseg3', '1-36', 'G', 'nw:aug-pcseg-3'),
    ('augpcseg4', '1-20,31-36', 'G', 'nw:aug-pcseg-4'),
    ('bfdv5z bfdvdz', '1-20,31-38,49-56,81-86', '', ''),
    ('bfdvqz bfdvtz', '1-38,49-56,81-86', '', ''),
    ('ccecpaugccpv5z', '1-9,11-17,19-20,31-36', '', ''),
    ('ccecpaugccpv6z ccecpccpv6z', '1-2', '', ''),
    ('ccecpaugccpvdz ccecpaugccpvqz ccecpaugccpvtz', '1-9,11-17,19-36', '', ''),
    ('ccecpccpv5z', '1-20,31-36', '', ''),
    ('ccecpccpvdz ccecpccpvqz ccecpccpvtz', '1-36', '', ''),
    ('ccecpheaugccpv5z ccecpheaugccpvdz ccecpheaugccpvqz ccecpheaugccpvtz ccecpheccpv5z ccecpheccpvdz ccecpheccpvqz ccecpheccpvtz', '11-18', '', ''),
    ('ccecpregaugccpv5z ccecpregaugccpvdz ccecpregaugccpvqz ccecpregaugccpvtz ccecpregccpv5z ccecpregccpvdz ccecpregccpvqz ccecpregccpvtz', '3-4', '', ''),
    ('ccpcv5z', '5-18,20', 'G', 'nw:cc-pcv5z'),
    ('ccpcvdz', '3-18,20,31-36', '', 'nw:cc-pcvdz'),
    ('ccpcvdzf12optri', '5-10,13-18', 'G', 'nw:cc-pcvdz-f12_optri'),
    ('ccpcvqz', '3-18,20,31-36', '', 'nw:cc-pcvqz'),
    ('ccpcvqzf12optri', '5-10,13-18', 'G', 'nw:cc-pcvqz-f12_optri'),
    ('ccpcvtz', '3-18,20,31-36', '', 'nw:cc-pcvtz'),
    ('ccpcvtzf12optri', '5-10,13-18', 'G', 'nw:cc-pcvtz-f12_optri'),
    ('ccpv5z', '1-18,20,31-36', '', 'nw:cc-pv5z'),
    ('ccpv5zdk ccpv5zdkh', '1-18,31-36', '', 'nw:cc-pv5z-dk'),
    ('ccpv5zf12', '1-2,5-9,13-15,17-18', '', ''),
    ('ccpv5zf12rev2 ccpvdzf12rev2 ccpvqzf12rev2 ccpvtzf12rev2', '1', '', ''),
    ('ccpv5zjkfit', '1', '', 'p4:cc-pv5z-jkfit.gbs'),
    ('ccpv5zpp', '31-36,49-54,81-86', '', 'nw:cc-pv5z-pp'),
    ('ccpv5zri', '1-2', '', 'nw:cc-pv5z-ri'),
    ('ccpvdpdz', '1-18,20-36', 'MG', 'p4:cc-pv_dpd_z.gbs'),
    ('ccpvdz', '1-18,20-36', '', 'nw:cc-pvdz'),
    ('ccpvdzdk ccpvdzdkh', '1-38,55-71,87-103', '', 'nw:cc-pvdz-dk'),
    ('ccpvdzf12nz', '1-2,5-10,13-18', '', 'p4:cc-pvdz-f12.gbs'),
    ('ccpvdzf12optri', '1,5-10,13-18', 'G', 'nw:cc-pvdz-f12_optri'),
    ('ccpvdzfit', '1-10', '', 'nw:cc-pvdz-fit2-1'),
    ('ccpvdzjkfit', '1,5-10,13-18,31-36', '', 'p4:cc-pvdz-jkfit.gbs'),
    ('ccpvdzpp', '29-36,39-54,72-86', '', 'nw:cc-pvdz-pp'),
    ('ccpvdzppnr ccpvtzppnr', '29,47,79', '', ''),
    ('ccpvdzri', '1-18,31-36', '', 'nw:cc-pvdz-ri'),
    ('ccpvqz', '1-18,20-36', '', 'nw:cc-pvqz'),
    ('ccpvqzdk ccpvqzdkh', '1-38,49-56,81-88', '', 'nw:cc-pvqz-dk'),
    ('ccpvqzf12nz', '1-2,5-10,13-18', '', 'p4:cc-pvqz-f12.gbs'),
    ('ccpvqzf12optri', '1,5-10,13-18', 'G', 'nw:cc-pvqz-f12_optri'),
    ('ccpvqzjkfit', '1,5-10,13-18,31-36', '', 'p4:cc-pvqz-jkfit.gbs'),
    ('ccpvqzpp', '29-36,39-54,72-86', '', 'nw:cc-pvqz-pp'),
    ('ccpvqzri', '1-18', '', 'nw:cc-pvqz-ri'),
    ('ccpvtz', '1-18,20-36', '', 'nw:cc-pvtz'),
    ('ccpvtzdk ccpvtzdkh', '1-103', '', 'nw:cc-pvtz-dk'),
    ('ccpvtzf12nz', '1-2,5-10,13-18', '', 'p4:cc-pvtz-f12.gbs'),
    ('ccpvtzf12optri', '1,5-10,13-18', 'G', 'nw:cc-pvtz-f12_optri'),
    ('ccpvtzfit', '1-10', '', 'nw:cc-pvtz-fit2-1'),
    ('ccpvtzjkfit', '1,5-10,13-18,31-36', '', 'p4:cc-pvtz-jkfit.gbs'),
    ('ccpvtzpp', '29-36,39-54,72-86', '', 'nw:cc-pvtz-pp'),
    ('ccpvtzri', '1-18,31-36', '', 'nw:cc-pvtz-ri'),
    ('ccpwcv5z', '5-10,13-18', 'G', 'nw:cc-pwcv5z'),
    ('ccpwcvdz', '31-36', '', ''),
    ('ccpwcvdzdk', '21-30', '', ''),
    ('ccpwcvdzpp', '29-30,47-48,79-80', '', 'nw:cc-pwcvdz-pp'),
    ('ccpwcvqz', '21-30', '', 'nw:cc-pwcvqz-nr'),
    ('ccpwcvqzdk', '21-30,49-54,81-86', '', 'nw:cc-pwcvqz-dk'),
    ('ccpwcvqzpp', '29-30,47-48,79-80', '', 'nw:cc-pwcvqz-pp'),
    ('ccpwcvtz', '21-30,47,79', '', 'nw:cc-pwcvtz-nr'),
    ('ccpwcvtzdk', '21-30,47-54,79-86', '', 'nw:cc-pwcvtz-dk'),
    ('ccpwcvtzpp', '29-30,47-48,79-80', '', 'nw:cc-pwcvtz-pp'),
    ('crenbl', '1,3-109', '', 'nw:crenbl_ecp'),
    ('crenbs', '21-30,39-48,57,72-86,104-109', '', 'nw:crenbs_ecp'),
    ('crystalccpvdz', '1,3,6,8-9,12,14', '', ''),
    ('def2qzvp', '1-57,72-86', '', 'nw:def2-qzvp'),
    ('def2qzvpd', '1-57,72-86', '', 'nw:def2-qzvpd'),
    ('def2qzvpjfit def2qzvppjfit def2svpjfit def2tzvpjfit def2tzvppjfit def2universaljfit weigend weigend+etb weigendcfit weigendjfit', '1-57,72-86', '', 'p4:def2-qzvpp-jfit.gbs'),
    ('def2qzvpjkfit def2qzvppjkfit def2svpjkfit def2tzvpjkfit def2tzvppjkfit def2universaljkfit weigendjkfit', '1-20,31-38,49-56', '', 'p4:def2-qzvpp-jkfit.gbs'),
    ('def2qzvpp', '1-57,72-86', '', 'nw:def2-qzvpp'),
    ('def2qzvppd', '1-57,72-86', '', 'nw:def2-qzvppd'),
    ('def2qzvppdri', '1-20', '', 'p4:def2-qzvppd-ri.gbs'),
    ('def2qzvppri', '1-20', '', 'p4:def2-qzvpp-ri.gbs'),
    ('def2qzvpri', '1-19', '', 'p4:def2-qzvp-ri.gbs'),
    ('def2svp', '1-57,72-86', '', 'nw:def2-svp#Def2-SVP'),
    ('def2svpd', '1-57,72-86', '', 'nw:def2-svpd'),
    ('def2svpdri', '1-36', '', 'p4:def2-svpd-ri.gbs'),
    ('def2svpri', '1-36', '', 'p4:def2-svp-ri.gbs'),
    ('def2tzvp', '1-57,72-86', '', 'nw:def2-tzvp'),
    ('def2tzvpd', '1-57,72-86', '', 'nw:def2-tzvpd'),
    ('def2tzvpdri', '1-36', '', 'p4:def2-tzvpd-ri.gbs'),
    ('def2tzvpp', '1-57,72-86', '', 'nw:def2-tzvpp'),
    ('def2tzvppd', '1-57,72-86', '', 'nw:def2-tzvppd'),
    ('def2tzvppdri', '1-20,31-36', '', 'p4:def2-tzvppd-ri.gbs'),
    ('def2tzvppri', '1-20,31-36', '', 'p4:def2-tzvpp-ri.gbs'),
    ('def2tzvpri', '1-36', '', 'p4:def2-tzvp-ri.gbs'),
    ('demon demoncfit', '1-54', '', 'nw:demon_coulomb_fitting'),
    ('dgaussa1cfit', '1-54', '', 'nw:dgauss_a1_dft_coulomb_fitting'),
    ('dgaussa1xfit', '1-54', '', 'nw:dgauss_a1_dft_exchange_fitting'),
    ('dgaussa2cfit', '1-18,21-30', '', 'nw:dgauss_a2_dft_coulomb_fitting'),
    ('dgaussa2xfit', '1-18,21-30', '', 'nw:dgauss_a2_dft_exchange_fitting'),
    ('dyall2zp dyallqz dyallv2z faegredz iglo', 'none', '', ''),
    ('dz', '1,3,5-10,13-17', '', 'nw:dz_dunning'),
    ('dzp', '1-57,72-86', '', 'nw:dzp'),
    ('dzpdk dzpdkh', '1-57,72-86', '', 'nw:dzp-dkh'),
    ('dzpdunning', '1,3,5-10,13-17', '', 'nw:dzp_dunning'),
    ('dzvp', '1-54', '', 'nw:dzvp_dft_orbital'),
    ('dzvp2', '1-9,13-18,21-30', '', 'nw:dzvp2_dft_orbital'),
    ('heavyaugccpvdzjkfit', '1,5-10,13-18,31-36', '', 'p4:heavy-aug-cc-pvdz-jkfit.gbs'),
    ('heavyaugccpvdzri', '1-2,5-10,13-18,31-36', '', 'p4:heavy-aug-cc-pvdz-ri.gbs'),
    ('heavyaugccpvtzjkfit', '1,5-10,13-18,31-36', '', 'p4:heavy-aug-cc-pvtz-jkfit.gbs'),
    ('heavyaugccpvtzri', '1-2,5-10,13-18,31-36', '', 'p4:heavy-aug-cc-pvtz-ri.gbs'),
    ('lanl08', '11-57,72-83', '', 'nw:lanl08'),
    ('lanl2dz', '1,3-57,72-83,92-94', '', 'nw:lanl2dz_ecp'),
    ('lanl2tz', '21-30,39-48,57,72-80', '', 'nw:lanl2tz'),
    ('minao', '1-18,20-36,39-54,72-86', 'M', 'p4:cc-pvtz-minao.gbs'),
    ('pc0', '1-20,31-36', 'G', 'nw:pc-0'),
    ('pc1', '1-36', 'G', 'nw:pc-1'),
    ('pc2', '1-36', 'G', 'nw:pc-2'),
    ('pc3', '1-36', 'G', 'nw:pc-3'),
    ('pc4', '1-20,31-36', 'G', 'nw:pc-4'),
    ('pcseg0', '1-36', 'G', 'nw:pcseg-0'),
    ('pcseg1', '1-36', 'G', 'nw:pcseg-1'),
    ('pcseg2', '1-36', 'G', 'nw:pcseg-2'),
    ('pcseg3', '1-36', 'G', 'nw:pcseg-3'),
    ('pcseg4', '1-20,31-36', 'G', 'nw:pcseg-4'),
    ('pobtzvp', '1,3-9,11-17,19-35', '', 'cp2k:BASIS_pob#pob-TZVP'),
    ('pobtzvpp', '1,3-4,8-9,11,14,16-17,19-20', '', 'cp2k:BASIS_pob#pob-TZVPP'),
    ('qzp', '1-54', '', 'nw:qzp'),
    ('qzpdk qzpdkh', '1-54', '', 'nw:qzp-dkh'),
    ('sarcdkh', '57-86,89-103', '', 'nw:sarc-dkh'),
    ('sbkjc', '1-58,72-86', '', 'nw:sbkjc_vdz_ecp'),
    ('sto6g', '1-36', '', 'nw:sto-6g'),
    ('stuttgart stuttgartdz stuttgartrlc', '3-20,30-38,49-56,80-86,89-103', '', 'nw:stuttgart_rlc_ecp'),
    ('stuttgartrsc', '19-30,37-48,55-56,58-70,72-80,89-103,105', '', 'nw:stuttgart_rsc_1997_ecp'),
    ('tzp', '1-54', '', 'nw:tzp'),
    ('tzpdk tzpdkh', '1-54', '', 'nw:tzp-dkh'),
    ('tzv', '3-36', '', 'nw:ahlrichs_tzv'),
]


def read_c_string_array(path, array):
    """The string literals of `array` in a C++ source file."""
    text = open(path).read()
    m = re.search(re.escape(array) + r"\[[^\]]*\]\s*=\s*\{(.*?)\};", text, re.S)
    if not m:
        sys.exit(f"basis_library: {array} not found in {path}")
    return re.findall(r'"([^"]*)"', m.group(1))


BASIS_NAMES = read_c_string_array(os.path.join(ROOT, "settings/basis_names.cpp"), "basis_names")
SYMBOLS = read_c_string_array(os.path.join(ROOT, "settings/elements.cpp"), "element_symbols")
Z_OF = {s.lower(): z for z, s in enumerate(SYMBOLS, start=1)}
SHELL_L = {"S": 0, "P": 1, "D": 2, "F": 3, "G": 4, "H": 5, "I": 6, "K": 7, "L": 8, "M": 9}


def warn(msg):
    print(f"basis_library: {msg}", file=sys.stderr)


def element_set(spec):
    out = set()
    if spec == "none":
        return out
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def to_float(tok):
    return float(tok.replace("D", "E").replace("d", "e"))


def floats(tokens):
    try:
        return [to_float(t) for t in tokens]
    except ValueError:
        return None


class Shell:
    """One shell as read: l, exponents, and columns of coefficients."""

    def __init__(self, l, exps, cols):
        self.l, self.exps, self.cols = l, exps, cols

    def __repr__(self):
        return f"Shell(l={self.l}, nprim={len(self.exps)}, nctr={len(self.cols)})"


def shells_from_rows(kind, rows, where):
    """Shells of one header: rows of exponent and coefficients."""
    if not rows:
        warn(f"{where}: shell without primitives skipped")
        return []
    ncol = len(rows[0]) - 1
    if ncol < 1 or any(len(r) != ncol + 1 for r in rows):
        warn(f"{where}: shell with ragged rows skipped")
        return []
    exps = [r[0] for r in rows]
    cols = [[r[1 + k] for r in rows] for k in range(ncol)]
    if kind == "SP":
        if ncol != 2:
            warn(f"{where}: SP shell without two columns skipped")
            return []
        return [Shell(0, exps, [cols[0]]), Shell(1, list(exps), [cols[1]])]
    return [Shell(SHELL_L[kind], exps, cols)]


def parse_nwchem(path):
    """{symbol: [(label, [Shell])]} for the basis blocks of an NWChem file."""
    blocks = {}
    mode = None
    label = None
    cur = None  # (symbol, kind, rows, where)
    cur_list = None

    def flush():
        nonlocal cur
        if cur is not None:
            sym, kind, rows, where = cur
            cur_list.extend(shells_from_rows(kind, rows, where))
            cur = None

    for lineno, raw in enumerate(open(path, errors="replace"), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        t = line.split()
        key = t[0].lower()
        where = f"{os.path.basename(path)}:{lineno}"
        if mode is None:
            if key == "basis":
                m = re.match(r'basis\s+"([^"]*)"', line, re.I)
                label = m.group(1) if m else ""
                mode = "basis"
                per_block = {}
            elif key in ("ecp", "so"):
                mode = "skip"
            continue
        if key == "end":
            if mode == "basis":
                flush()
                for sym, shells in per_block.items():
                    blocks.setdefault(sym, []).append((label, shells))
            mode = None
            continue
        if mode == "skip":
            continue
        if len(t) == 2 and t[0].isalpha() and (t[1].upper() in SHELL_L or t[1].upper() == "SP"):
            flush()
            sym = t[0].lower()
            cur_list = per_block.setdefault(sym, [])
            cur = (sym, t[1].upper(), [], where)
            continue
        vals = floats(t)
        if vals is None or cur is None:
            warn(f"{where}: unreadable line skipped: {line}")
            continue
        cur[2].append(vals)
    return blocks


def parse_g94(path):
    """{symbol: [(None, [Shell])]} for the element sections of a .gbs file."""
    blocks = {}
    lines = open(path, errors="replace").read().split("\n")
    n = len(lines)
    name = os.path.basename(path)

    def toks(i):
        return lines[i].split("!", 1)[0].split()

    def is_element_header(t):
        return len(t) == 2 and t[1] == "0" and t[0].isalpha()

    def next_tokens(i):
        j = i + 1
        while j < n and not toks(j):
            j += 1
        return toks(j) if j < n else []

    i = 0
    shells = None
    in_ecp = False
    while i < n:
        t = toks(i)
        where = f"{name}:{i + 1}"
        if not t:
            i += 1
            continue
        if t[0].lower() in ("spherical", "cartesian") and len(t) == 1:
            i += 1
            continue
        if set(t[0]) == {"*"} and len(t) == 1:
            if t[0] != "****":
                warn(f"{where}: stray '{t[0]}' line skipped")
            else:
                shells = None
            i += 1
            continue
        if is_element_header(t) and (shells is None or in_ecp):
            nt = next_tokens(i)
            in_ecp = bool(nt) and nt[0].upper().endswith("-ECP")
            if not in_ecp:
                shells = []
                blocks.setdefault(t[0].lower(), []).append((None, shells))
            i += 1
            continue
        if in_ecp:
            i += 1
            continue
        if shells is None:
            warn(f"{where}: line outside an element skipped: {lines[i].strip()}")
            i += 1
            continue
        kind = t[0].upper()
        if (kind in SHELL_L or kind == "SP") and len(t) >= 2 and t[1].isdigit():
            if kind == "L":
                warn(f"{where}: L shell in Gaussian94 file")
            nprim = int(t[1])
            if len(t) >= 3 and to_float(t[2]) != 1.0:
                warn(f"{where}: scale factor {t[2]} ignored")
            rows = []
            j = i + 1
            while len(rows) < nprim and j < n:
                vals = floats(toks(j))
                if not vals:
                    break
                rows.append(vals)
                j += 1
            if len(rows) < nprim:
                warn(f"{where}: shell with {len(rows)} of {nprim} rows skipped")
            else:
                shells.extend(shells_from_rows(kind, rows, where))
            i = j
            continue
        warn(f"{where}: unreadable line skipped: {lines[i].strip()}")
        i += 1
    return blocks


def parse_cp2k(path):
    """{symbol: [(label, [Shell])]} for the sets of a CP2K basis file."""
    blocks = {}
    lines = [l.split("#", 1)[0].split() for l in open(path, errors="replace")]
    lines = [t for t in lines if t]
    i = 0
    while i < len(lines):
        t = lines[i]
        if len(t) < 2 or not t[0].isalpha() or t[0].lower() not in Z_OF:
            warn(f"{os.path.basename(path)}: unexpected line skipped: {' '.join(t)}")
            i += 1
            continue
        sym, labels = t[0].lower(), t[1:]
        nset = int(lines[i + 1][0])
        i += 2
        shells = []
        for _ in range(nset):
            n_, lmin, lmax, nexp = (int(x) for x in lines[i][:4])
            counts = [int(x) for x in lines[i][4:4 + lmax - lmin + 1]]
            rows = [[to_float(x) for x in lines[i + 1 + p]] for p in range(nexp)]
            i += 1 + nexp
            col = 1
            for l, count in zip(range(lmin, lmax + 1), counts):
                for _ in range(count):
                    if nexp:
                        shells.append(Shell(l, [r[0] for r in rows], [[r[col] for r in rows]]))
                    col += 1
        for label in labels:
            blocks.setdefault(sym, []).append((label, shells))
    return blocks


_parsed = {}


def source_blocks(kind, fname):
    key = (kind, fname)
    if key not in _parsed:
        if kind == "nw":
            _parsed[key] = parse_nwchem(os.path.join(NWCHEM_DIR, fname))
        elif kind == "p4":
            _parsed[key] = parse_g94(os.path.join(PSI4_DIR, fname))
        else:
            _parsed[key] = parse_cp2k(os.path.join(CP2K_DIR, fname))
    return _parsed[key]


def parse_source(src):
    m = re.match(r"(nw|p4|cp2k):([^#@]+)(?:#([^@]+))?(?:@(.+))?$", src)
    kind, fname, label, only = m.groups()
    return kind, fname, label, (element_set(only) if only else None)


def find_shells(sources, z):
    """Shells of element z from the first source that holds it, or None."""
    sym = SYMBOLS[z - 1].lower()
    for src in sources:
        kind, fname, label, only = parse_source(src)
        if only is not None and z not in only:
            continue
        for blabel, shells in source_blocks(kind, fname).get(sym, []):
            if label is None or blabel == label or (kind == "nw" and blabel.partition("_")[2] == label):
                return [Shell(s.l, list(s.exps), [list(c) for c in s.cols]) for s in shells]
    return None


def merge_general(shells):
    """Transform M: consecutive shells of one l over the same exponents."""
    out = []
    for s in shells:
        if out and out[-1].l == s.l and out[-1].exps == s.exps:
            out[-1].cols.extend(s.cols)
        else:
            out.append(s)
    return out


def one_shell_per_l(shells):
    """Transform G: the shells of each l side by side in one shell."""
    out = []
    for l in sorted({s.l for s in shells}):
        exps, cols = [], []
        for s in (s for s in shells if s.l == l):
            for k in range(len(s.cols)):
                col = [0.0] * len(exps)
                for e, c in zip(s.exps, s.cols[k]):
                    if e in exps:
                        col[exps.index(e)] = c
                    else:
                        exps.append(e)
                        for other in cols:
                            other.append(0.0)
                        col.append(c)
                cols.append(col)
            if not s.cols:
                continue
        # Columns built before later exponents appeared were padded above;
        # pad any short column (a shell whose exponents all recurred).
        for col in cols:
            col.extend([0.0] * (len(exps) - len(col)))
        out.append(Shell(l, exps, cols))
    return out


def drop_zero_primitives(shells):
    out = []
    for s in shells:
        keep = [p for p in range(len(s.exps)) if any(c[p] != 0.0 for c in s.cols)]
        if keep:
            out.append(Shell(s.l, [s.exps[p] for p in keep], [[c[p] for p in keep] for c in s.cols]))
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
            raise ValueError("contraction without norm")
        f = 1.0 / math.sqrt(norm)
        cols.append([ci * f for ci in c])
    return cols


def fmt(x):
    s = repr(float(x))
    if s.endswith(".0"):
        s = s[:-2]
    return s


def build_record(shells, transforms):
    shells = sorted(shells, key=lambda s: s.l)  # stable: file order within l
    if "M" in transforms:
        shells = merge_general(shells)
    if "G" in transforms:
        shells = one_shell_per_l(shells)
    shells = drop_zero_primitives(shells)
    if not shells:
        return None
    for s in shells:
        if s.l > 5 or len(s.exps) > 40:
            return None
        if len(s.cols) > len(s.exps):
            raise ValueError(f"{len(s.cols)} contractions over {len(s.exps)} primitives")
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


def build_library(only_names=None):
    """Library lines in the order of the basis names, then atomic number."""
    rows = {}
    for names, elements, transforms, sources in SOURCES:
        for name in names.split():
            rows[name] = (elements, transforms, sources.split())
    missing = [n for n in BASIS_NAMES if n not in rows]
    if missing:
        sys.exit(f"basis_library: no table row for {' '.join(missing)}")
    lines = []
    for name in BASIS_NAMES:
        if only_names is not None and name not in only_names:
            continue
        elements, transforms, sources = rows[name]
        for z in sorted(element_set(elements)):
            shells = find_shells(sources, z)
            if shells is None:
                continue
            try:
                record = build_record(shells, transforms)
            except ValueError as e:
                sys.exit(f"basis_library: {name} {SYMBOLS[z - 1]}: {e}")
            if record is not None:
                lines.append(record_line(name, z, record))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zst", help="write the zstd-compressed library to this file")
    ap.add_argument("--text", help="write the plain library text to this file ('-': stdout)")
    ap.add_argument("--names", help="comma-separated basis names to build (default: all)")
    args = ap.parse_args()
    if not args.zst and not args.text:
        ap.error("give --zst or --text")
    for d in (NWCHEM_DIR, PSI4_DIR, CP2K_DIR):
        if not os.path.isdir(d):
            sys.exit(f"basis_library: {d} not found (install nwchem-data psi4-data cp2k-data)")
    only = set(args.names.split(",")) if args.names else None
    text = "".join(build_library(only))
    if args.text:
        if args.text == "-":
            sys.stdout.write(text)
        else:
            with open(args.text, "w") as f:
                f.write(text)
    if args.zst:
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "library.txt")
            with open(plain, "w") as f:
                f.write(text)
            subprocess.run(["zstd", "-q", "-f", "-19", plain, "-o", args.zst], check=True)


if __name__ == "__main__":
    main()
