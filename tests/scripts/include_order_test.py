#!/usr/bin/env python3
"""Tests of scripts/include-order: small trees with one include each, and the real tree."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "include-order")

# One header in every unit, so that every include below names a real file.
HEADERS = [
    "libs/common/c.hpp",
    "libs/platform/p.hpp",
    "libs/dedivu_duze/settings/s.hpp",
    "libs/dedivu_duze/components/c.hpp",
    "libs/dedivu_duze/spending/s.hpp",
    "libs/dedivu_duze/dashboards/d.hpp",
    "libs/dedivu_duze/media/m.hpp",
    "libs/dedivu_duze/chores/c.hpp",
    "libs/dedivu_duze/workshop/w.hpp",
    "libs/dedivu_duze/telegram/t.hpp",
    "libs/duvovo_zazi/d.hpp",
    "libs/duvovo_zazi/admission/a.hpp",
    "libs/duvovo_zazi/queue/q.hpp",
    "libs/duvovo_zazi/tls/t.hpp",
    "libs/duvovo_zazi/channel/c.hpp",
    "libs/ambrel_brain/a.hpp",
    "libs/zizada_vazuvora/scenario/z.hpp",
    "libs/zizada_vazuvora/shoot/s.hpp",
    "libs/zizada_vazuvora/casting/c.hpp",
    "libs/zizada_vazuvora/transcribe/t.hpp",
    "apps/virezov/commands/commands.hpp",
    "tests/support/testsupport.hpp",
    "tests/support/fuzz_check.hpp",
    "tests/fakes/fal.hpp",
]

# (checked file, its include line, the fault it must cause or None). The
# include is the file's third line.
CASES = [
    # Inside libs/dedivu_duze: settings at the bottom, telegram at the top.
    ("libs/dedivu_duze/telegram/t.cpp", '#include "dedivu_duze/settings/s.hpp"', None),
    ("libs/dedivu_duze/telegram/t.cpp", '#include "dedivu_duze/workshop/w.hpp"', None),
    ("libs/dedivu_duze/chores/c.cpp", '#include "dedivu_duze/components/c.hpp"', None),
    ("libs/dedivu_duze/settings/s.hpp", '#include "dedivu_duze/chores/c.hpp"',
     "dedivu_duze/settings may not use dedivu_duze/chores"),
    ("libs/dedivu_duze/components/r.cpp", '#include "dedivu_duze/spending/s.hpp"',
     "dedivu_duze/components may not use dedivu_duze/spending"),
    ("libs/dedivu_duze/workshop/w.cpp", '#include "dedivu_duze/telegram/t.hpp"',
     "dedivu_duze/workshop may not use dedivu_duze/telegram"),
    ("libs/dedivu_duze/media/m.cpp", '#include "dedivu_duze/chores/c.hpp"',
     "dedivu_duze/media may not use dedivu_duze/chores"),
    ("libs/dedivu_duze/chores/c_test.cpp", '#include "dedivu_duze/telegram/t.hpp"',
     "dedivu_duze/chores may not use dedivu_duze/telegram"),  # tests keep the order too
    # Between libraries.
    ("libs/common/c.cpp", '#include "platform/p.hpp"', "common may not use platform"),
    ("libs/platform/p.cpp", '#include "dedivu_duze/settings/s.hpp"', "platform may not use dedivu_duze/settings"),
    ("libs/dedivu_duze/settings/s.cpp", '#include "duvovo_zazi/d.hpp"', "dedivu_duze/settings may not use duvovo_zazi"),
    ("libs/duvovo_zazi/d.cpp", '#include "dedivu_duze/telegram/t.hpp"', None),
    ("libs/duvovo_zazi/d.cpp", '#include "ambrel_brain/a.hpp"', "duvovo_zazi may not use ambrel_brain"),
    ("libs/ambrel_brain/a.cpp", '#include "../../apps/virezov/commands/commands.hpp"', "ambrel_brain may not use apps"),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "dedivu_duze/workshop/w.hpp"', None),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "dedivu_duze/media/m.hpp"', None),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "dedivu_duze/spending/s.hpp"', None),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "dedivu_duze/telegram/t.hpp"',
     "zizada_vazuvora/scenario may not use dedivu_duze/telegram"),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "dedivu_duze/chores/c.hpp"',
     "zizada_vazuvora/scenario may not use dedivu_duze/chores"),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "duvovo_zazi/d.hpp"', "zizada_vazuvora/scenario may not use duvovo_zazi"),
    # Inside libs/zizada_vazuvora: scenario, then shoot, then casting;
    # transcribe beside them.
    ("libs/zizada_vazuvora/shoot/s.cpp", '#include "zizada_vazuvora/scenario/z.hpp"', None),
    ("libs/zizada_vazuvora/casting/c.cpp", '#include "zizada_vazuvora/shoot/s.hpp"', None),
    ("libs/zizada_vazuvora/casting/c.cpp", '#include "zizada_vazuvora/scenario/z.hpp"', None),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "zizada_vazuvora/shoot/s.hpp"',
     "zizada_vazuvora/scenario may not use zizada_vazuvora/shoot"),
    ("libs/zizada_vazuvora/shoot/video/v.cpp", '#include "zizada_vazuvora/casting/c.hpp"',
     "zizada_vazuvora/shoot may not use zizada_vazuvora/casting"),  # a subfolder is its folder's
    ("libs/zizada_vazuvora/transcribe/t.cpp", '#include "zizada_vazuvora/scenario/z.hpp"',
     "zizada_vazuvora/transcribe may not use zizada_vazuvora/scenario"),
    ("libs/zizada_vazuvora/scenario/z.cpp", '#include "zizada_vazuvora/transcribe/t.hpp"',
     "zizada_vazuvora/scenario may not use zizada_vazuvora/transcribe"),
    ("libs/zizada_vazuvora/montage/m.cpp", '#include "common/c.hpp"',
     "zizada_vazuvora/montage has no place in the order"),
    # Inside libs/duvovo_zazi: the leaf folders, the library's own files, TLS
    # and frames, the channel.
    ("libs/duvovo_zazi/d.cpp", '#include "duvovo_zazi/admission/a.hpp"', None),
    ("libs/duvovo_zazi/tls/t.cpp", '#include "duvovo_zazi/d.hpp"', None),
    ("libs/duvovo_zazi/channel/c.cpp", '#include "duvovo_zazi/tls/t.hpp"', None),
    ("libs/duvovo_zazi/channel/c.cpp", '#include "duvovo_zazi/queue/q.hpp"', None),
    ("libs/duvovo_zazi/d.cpp", '#include "duvovo_zazi/channel/c.hpp"', "duvovo_zazi may not use duvovo_zazi/channel"),
    ("libs/duvovo_zazi/queue/q.cpp", '#include "duvovo_zazi/d.hpp"', "duvovo_zazi/queue may not use duvovo_zazi"),
    ("libs/duvovo_zazi/tls/t.cpp", '#include "duvovo_zazi/channel/c.hpp"',
     "duvovo_zazi/tls may not use duvovo_zazi/channel"),
    ("libs/ambrel_brain/a.cpp", '#include "duvovo_zazi/queue/q.hpp"', None),
    ("libs/ambrel_brain/a.cpp", '#include "duvovo_zazi/channel/c.hpp"', None),
    ("apps/virezov/main.cpp", '#include "commands/commands.hpp"', None),
    ("apps/virezov/serve/serve.cpp", '#include "dedivu_duze/telegram/t.hpp"', None),
    ("apps/virezov/serve/serve.cpp", '#include "zizada_vazuvora/scenario/z.hpp"', None),
    ("apps/virezov/serve/serve.cpp", '#include "zizada_vazuvora/casting/c.hpp"', None),
    ("apps/virezov/serve/serve.cpp", '#include "duvovo_zazi/channel/c.hpp"', None),
    # The test helpers: from tests and fuzz targets only.
    ("libs/dedivu_duze/spending/s_test.cpp", '#include "fakes/fal.hpp"', None),
    ("libs/dedivu_duze/spending/s_fuzz.cpp", '#include "fuzz_check.hpp"', None),
    ("libs/dedivu_duze/spending/s.cpp", '#include "fakes/fal.hpp"', "a test helper, outside a test"),
    ("apps/virezov/main.cpp", '#include "support/testsupport.hpp"', "a test helper, outside a test"),
    # Forms of the line.
    ("libs/dedivu_duze/settings/s.cpp", '  #  include "dedivu_duze/chores/c.hpp"',
     "dedivu_duze/settings may not use dedivu_duze/chores"),
    ("libs/dedivu_duze/settings/s.cpp", '#include <dedivu_duze/chores/c.hpp>',
     "dedivu_duze/settings may not use dedivu_duze/chores"),
    ("libs/dedivu_duze/settings/s.cpp", '// #include "dedivu_duze/chores/c.hpp"', None),
    ("libs/dedivu_duze/settings/s.cpp", '#include <fmt/format.h>', None),
    ("libs/dedivu_duze/settings/s.cpp", '#include "dedivu_duze/nowhere/n.hpp"', "no file of the tree"),
]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)


class IncludeOrder(unittest.TestCase):
    def test_each_include_is_held_to_the_order_and_a_fault_names_file_and_line(self):
        for path, line, fault in CASES:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as root:
                for header in HEADERS:
                    os.makedirs(os.path.dirname(os.path.join(root, header)), exist_ok=True)
                    with open(os.path.join(root, header), "w") as f:
                        f.write("#pragma once\n")
                checked = os.path.join(root, path)
                os.makedirs(os.path.dirname(checked), exist_ok=True)
                with open(checked, "w") as f:
                    f.write("// A file of the tree.\n\n" + line + "\n")
                result = run(root)
                if fault is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    first = result.stdout.splitlines()[0]
                    self.assertTrue(first.startswith(path + ":3: "), first)
                    self.assertIn(fault, first)

    def test_the_tree_keeps_the_order(self):
        result = run(SOURCE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
