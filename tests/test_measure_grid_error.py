#!/usr/bin/env python3
"""The grid-error tool's labels: a figure says `six` or `all` only where
every molecule of those ran (both -j grad and -j ngr), and is the largest
over what ran. Runs are faked: each molecule's gradient is off -j ngr by
one figure on its first component, which is also its net force.

usage: test_measure_grid_error.py
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import measure_grid_error as tool  # noqa: E402

six = [m[0] for m in tool.molecules]
five = [m[0] for m in tool.extended]
natoms = dict((m[0], len(m[2])) for m in tool.molecules + tool.extended)


class FakeRunner:
    """Runs that fail for the (molecule, job) pairs in failed; the others'
    gradients are off -j ngr by error[molecule] at every level."""

    def __init__(self, error, failed=()):
        self.error, self.failed = error, set(failed)

    def run(self, method, level, molecule, job):
        if (molecule, job) in self.failed:
            return {"error": ["error: the SCF did not converge"]}
        grad = [0.0] * (3 * natoms[molecule])
        if job == "grad":
            grad[0] = self.error[molecule]
        return {"etot": -1.0, "grad": grad}


def errors(first, extended=0.0, **by_name):
    e = dict((m, first) for m in six)
    e.update((m, extended) for m in five)
    e.update(by_name)
    return e


class Labels(unittest.TestCase):
    def test_every_molecule_rows(self):
        # (what fails, figure, label): r2SCAN is compared on all eleven.
        cases = [
            ((), 6e-4, "all"),
            ([("hcl", "ngr")], 5e-4, "part"),
            ([("f2co", "grad"), ("cs2", "ngr")], 6e-4, "part"),
            ([(m, "ngr") for m in five], 5e-4, "six"),
            ([("co2", "ngr")], 6e-4, "screen"),
        ]
        for failed, figure, label in cases:
            with self.subTest(failed=failed):
                runner = FakeRunner(errors(5e-4, 2e-4, hcl=6e-4), failed)
                row = tool.measure(runner, "P", "r2scan", None)
                for value in row["levels"]:
                    self.assertEqual(value, [figure, label])

    def test_six_molecules(self):
        # The screen (1.5e-3 on water) is between full_threshold and
        # clear_threshold: every atom of the six is compared.
        cases = [
            ((), 1.5e-3, "six"),
            ([("acetylene", "ngr")], 1.5e-3, "screen"),
            ([("nh2", "grad")], 1.5e-3, "screen"),
        ]
        for failed, figure, label in cases:
            with self.subTest(failed=failed):
                runner = FakeRunner(errors(5e-4, water=1.5e-3), failed)
                row = tool.measure(runner, "XC", "b3lyp", None)
                self.assertEqual(row["levels"][1], [figure, label])

    def test_extended_molecules(self):
        # A figure of the six in the extension's range: `all` only where all
        # five ran; one above extended_high ends the comparison and gives the
        # figure, over the six and those of the five that ran (`part`).
        cases = [
            ({}, (), 6e-4, "all"),
            ({}, [("fccf", "ngr")], 6e-4, "part"),
            ({}, [("bf3", "grad")], 6e-4, "part"),
            ({}, [(m, "grad") for m in five], 5e-4, "six"),
            ({"cs2": 2e-3}, (), 2e-3, "part"),
            ({"fccf": 2e-3}, (), 2e-3, "all"),
            ({"fccf": 2e-3}, [("hcl", "ngr")], 2e-3, "part"),
        ]
        for raised, failed, figure, label in cases:
            with self.subTest(raised=raised, failed=failed):
                runner = FakeRunner(errors(0.0, 3e-4, hcl=6e-4, **raised), failed)
                row = {"kind": "XC", "name": "b3lyp", "method": "b3lyp",
                       "levels": [[5e-4, "six"] for _ in tool.levels]}
                tool.extend(runner, row)
                self.assertEqual(row["levels"][1], [figure, label])
        # A screen's figure in the range stays the screen's.
        row = {"kind": "XC", "name": "b3lyp", "method": "b3lyp",
               "levels": [[1.5e-4, "screen"] for _ in tool.levels]}
        tool.extend(FakeRunner(errors(0.0, 3e-4)), row)
        self.assertEqual(row["levels"][1], [3e-4, "screen"])


if __name__ == "__main__":
    unittest.main()
