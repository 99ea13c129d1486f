"""tools/check-layering: the real tree keeps to the README's room map, and the check fails on
a planted include that crosses it, on a file in no room and on a table naming no room."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check-layering"

README = textwrap.dedent("""\
    # fixture

    ## Architecture

    | Room | What lives there | May include |
    |---|---|---|
    | `core/common` | helpers | |
    | `core/stratum` | pools | `core/common` |
    | `cli` | commands | `core/common`, `core/stratum` |

    ### Threads

    | Thread | Name | What it does |
    |---|---|---|
    | `stratum` | `stratum` | not a room: tables of subsections are not read |

    ## Exit statuses
    """)


def run(readme, sources):
    return subprocess.run([sys.executable, str(CHECK), "--readme", str(readme), "--sources",
                           str(sources)], capture_output=True, text=True, check=False)


class CheckLayeringTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        self.readme = self.dir / "README.md"
        self.readme.write_text(README)
        self.src = self.dir / "src"
        self.write("core/common/text.hpp", "#include <string>\n")
        self.write("core/stratum/client.cpp",
                   '#include "core/stratum/client.hpp"\n#include "core/common/text.hpp"\n')
        self.write("cli/entry.cpp", '#include "core/stratum/client.hpp"\n#include "local.hpp"\n')

    def write(self, relative, text):
        path = self.src / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def test_the_real_tree_keeps_to_the_readme(self):
        result = run(ROOT / "README.md", ROOT / "src")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_fixture_that_keeps_to_its_table_passes(self):
        result = run(self.readme, self.src)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("3 rooms", result.stdout)

    def test_each_fault_fails_and_is_named(self):
        cases = [
            # an include against the direction of the table, on line 2
            ("core/common/text.cpp", '#include <vector>\n#include "cli/entry.hpp"\n',
             "core/common/text.cpp:2: core/common may not include cli/entry.hpp (cli)"),
            # a file outside every room
            ("core/node/api.cpp", "\n", "core/node/api.cpp: in no room"),
            # an include of a project folder the table does not list
            ("cli/other.cpp", '#include "core/node/api.hpp"\n', "core/node/api.hpp is in no room"),
        ]
        for relative, text, expected in cases:
            with self.subTest(relative=relative):
                self.write(relative, text)
                result = run(self.readme, self.src)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)
                (self.src / relative).unlink()

    def test_a_table_naming_an_unknown_room_is_refused(self):
        self.readme.write_text(README.replace("`core/common`, `core/stratum` |",
                                              "`core/common`, `core/nowhere` |"))
        result = run(self.readme, self.src)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("core/nowhere, which is no room", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
