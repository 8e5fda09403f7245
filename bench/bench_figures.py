"""The figures of one run of a bench script in a form bench/compare reads: each figure's name,
value, unit and the direction in which it is better. A script given --json PATH writes them
there once its human report is printed; the report itself stays as it was.
"""
import json
import math
import os
import statistics

HIGHER = "higher"
LOWER = "lower"


def add_json_argument(parser):
    parser.add_argument("--json", metavar="PATH",
                        help="also write the figures to PATH as JSON (what bench/compare reads)")


class Figures:
    """Named figures in the order they were added."""

    def __init__(self):
        self.rows = []

    def add(self, name, values, unit, better):
        """Adds one figure: `values` is a number or the numbers of several runs, of which the
        median is kept; a figure that could not be measured (NaN) is kept as null."""
        value = statistics.median(values) if isinstance(values, (list, tuple)) else values
        if value is not None and math.isnan(value):
            value = None
        self.rows.append({"name": name, "value": value, "unit": unit, "better": better})

    def write(self, path):
        """Writes the figures to `path` (nothing without one), whole or not at all: a reader
        never finds half a file."""
        if not path:
            return
        partial = path + ".partial"
        with open(partial, "w", encoding="utf-8") as out:
            json.dump({"figures": self.rows}, out, indent=1)
        os.replace(partial, path)
