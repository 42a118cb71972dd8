#!/usr/bin/env python3
"""The kernel generator's own checks: the members table must hold the
complete kernel set (a missing row fails like an extra one), and the folded
angular constants are the left-to-right products of the stored coefficients,
bit for bit.

usage: test_gen_eri_kernels.py MEMBERS CART2SPH_SOURCE
"""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import gen_eri_kernels as gen  # noqa: E402

MEMBERS = CART2SPH = None


def quartet(name):
    return tuple("spdfgh".index(c) for c in name)


class MembersTable(unittest.TestCase):
    def rows(self):
        with open(MEMBERS) as f:
            return f.read().splitlines()

    def load(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("\n".join(lines) + "\n")
        try:
            return gen.load_members(f.name)
        finally:
            os.unlink(f.name)

    def test_the_table_holds_the_complete_set(self):
        members = self.load(self.rows())
        self.assertEqual(sum(1 for m in members if m[2]), 311)
        self.assertEqual(sum(1 for m in members if m[3]), 211)

    def test_a_changed_table_is_refused(self):
        def drop(name):
            return lambda rows: [r for r in rows if name not in r.split()]

        def replace(old, new):
            return lambda rows: [new if r.split() == old.split() else r for r in rows]

        cases = [
            ("first row dropped", drop("ssss"), "ssss is missing"),
            ("(ps|ss) dropped", drop("psss"), "psss is missing"),
            ("(dd|dd) dropped", drop("dddd"), "dddd is missing"),
            ("last row dropped", drop("hdss"), "hdss is missing"),
            ("derivative dropped", replace("31 pddd plain nabla1", "31 pddd plain"),
             "pddd lacks its first-derivative kernel"),
            ("derivative added", replace("21 psph plain", "21 psph plain nabla1"),
             "psph has no first-derivative kernel"),
            ("plain dropped", replace("24 ppss plain nabla1", "24 ppss nabla1"),
             "ppss lacks its plain kernel"),
            ("quartet outside the set", lambda rows: rows + ["9 ssgg plain"], "no kernel belongs to ssgg"),
            ("wrong subsystem", replace("62 hdss plain", "61 hdss plain"),
             "hdss belongs to subsystem 62, not 61"),
            ("row twice", lambda rows: rows + ["50 dddd plain nabla1"], "dddd listed twice"),
        ]
        rows = self.rows()
        for what, change, message in cases:
            with self.subTest(what):
                changed = change(rows)
                self.assertNotEqual(changed, rows, "the change must apply")
                with self.assertRaises(SystemExit) as caught:
                    self.load(changed)
                self.assertIn(message, str(caught.exception))


class FoldedConstants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = gen.load_cart2sph(CART2SPH)

    def constants(self, name):
        outs = gen.spherical_terms(self.rows, quartet(name), False)
        return {k for terms in outs for _, k in terms}

    def test_products_of_the_stored_coefficients(self):
        # (quartet, constants it folds, neighbouring doubles it must not use)
        cases = [
            ("pssd", [0.024525953554049844], [0.024525953554049847]),
            ("pspd", [0.036788930331074776, -0.036788930331074776], [0.03678893033107477]),
            ("pssh", [-0.2552128467177689, 0.45653861919373223], [-0.25521284671776884, 0.4565386191937322]),
            ("psph", [0.7907480840608841, -0.838714998674582], [0.790748084060884, -0.8387149986745819]),
            ("ppdd", [0.04113127451989352, 0.08226254903978704, 0.04113127451989351, 0.08226254903978703], []),
            ("pdsd", [0.09498860966469166, 0.09498860966469165], []),
        ]
        for name, present, absent in cases:
            with self.subTest(name):
                have = self.constants(name)
                for k in present:
                    self.assertIn(k, have)
                for k in absent:
                    self.assertNotIn(k, have)
                    self.assertNotIn(-k, have)

    def test_terms_of_single_elements(self):
        xx, xy, yy, zz = 0, 1, 3, 5  # Cartesian d components
        cases = [
            # (pd|dd) element 0: one term, (x, xy, xy, xy).
            ("pddd", 0, {(0, xy, xy, xy): 0.6372029648953323}),
            # (pp|dd) element 12, (x x|m 0, m 0): nine terms.
            ("ppdd", 12, {(0, 0, c, d): k for c, d, k in [
                (xx, xx, 0.023747152416172916), (xx, yy, 0.023747152416172916),
                (yy, xx, 0.023747152416172916), (yy, yy, 0.023747152416172916),
                (xx, zz, -0.04749430483234583), (yy, zz, -0.04749430483234583),
                (zz, xx, -0.04749430483234583), (zz, yy, -0.04749430483234583),
                (zz, zz, 0.09498860966469166)]}),
        ]
        for name, element, terms in cases:
            with self.subTest(name):
                outs = gen.spherical_terms(self.rows, quartet(name), False)
                self.assertEqual(dict(outs[element]), terms)
        # (pd|sd): the zz term of (p_x d_xy|s d_z2) and of (p_x d_z2|s d_xy).
        outs = dict(enumerate(gen.spherical_terms(self.rows, quartet("pdsd"), False)))
        self.assertEqual(dict(outs[2])[(0, xy, 0, zz)], 0.09498860966469166)
        self.assertEqual(dict(outs[10])[(0, zz, 0, xy)], 0.09498860966469165)


if __name__ == "__main__":
    MEMBERS, CART2SPH = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
