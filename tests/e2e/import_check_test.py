#!/usr/bin/env python3
"""scripts/check_py_imports.py, the check `make deps` runs: for a small project
tree made here, does it find the modules that cannot be imported, name the
package of the module that is really missing, and leave the project's own
modules alone?

The fixture stands in for the fault it guards against: a package whose top
level imports while a submodule fails on an undeclared dependency (Debian's
thrift without six).

Usage: import_check_test.py --check PATH/check_py_imports.py
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = None

# Installed modules of the fixture, put on PYTHONPATH.
LIBRARY = {
    # Top level and transport import; protocol needs the absent `undeclared`.
    "rpclib/__init__.py": "",
    "rpclib/transport.py": "class Socket: pass\n",
    "rpclib/protocol.py": "import undeclared\nclass Compact: pass\n",
    "goodlib/__init__.py": "VALUE = 1\n",
}
PACKAGES = ["rpclib=python3-rpclib", "undeclared=python3-undeclared", "wslib=python3-wslib"]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


class ImportCheckTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            lib = os.path.join(tmp, "lib")
            write(lib, LIBRARY)
            project = os.path.join(tmp, "project")
            write(project, files)
            env = dict(os.environ, PYTHONPATH=lib)
            p = subprocess.run([sys.executable, CHECK, project] + PACKAGES, env=env,
                               capture_output=True, text=True, timeout=60)
            return p.returncode, p.stderr

    def test_cases(self):
        # (what, project files, exit status, texts the report holds, texts it must not)
        cases = [
            ("all import", {
                "tests/a/t.py": "import os\nimport goodlib\nfrom rpclib import transport\n",
            }, 0, [], []),
            ("a submodule's undeclared dependency is named, not the package", {
                "tests/a/t.py": "import rpclib\nfrom rpclib import transport, protocol\n",
            }, 1, ["from rpclib import transport, protocol", "tests/a/t.py",
                   "install python3-undeclared"], ["python3-rpclib"]),
            ("dotted import inside a function", {
                "tests/a/t.py": "def f():\n    import rpclib.protocol\n",
            }, 1, ["import rpclib.protocol", "install python3-undeclared"], []),
            ("a name that is neither attribute nor submodule", {
                "tests/a/t.py": "from goodlib import Missing\n",
            }, 1, ["from goodlib import Missing"], []),
            ("a known package that is not installed", {
                "tests/a/t.py": "import wslib\n",
            }, 1, ["install python3-wslib"], []),
            ("an unknown module", {
                "tests/a/t.py": "import nosuchmod\n",
            }, 1, ["nosuchmod", "add one to scripts/deps.sh"], []),
            ("a documented example's python block, and only that block", {
                "docs/GUIDE.md": """\
                    Set-up:

                    ```sh
                    import notpython
                    ```

                    ```python
                    import goodlib
                    from rpclib import (protocol,
                                        transport)
                    ```
                    """,
            }, 1, ["docs/GUIDE.md", "install python3-undeclared"], ["notpython"]),
            ("the project's own modules are skipped", {
                "tests/a/t.py": "import helper\nimport gen_api.types\nimport probe\n",
                "tests/a/helper.py": "",
                "src/api/api.thrift": "namespace cpp x.y\nnamespace py gen_api\n",
                "tests/b/probe.thrift": "struct P {}\n",
            }, 0, [], []),
        ]
        for what, files, status, present, absent in cases:
            with self.subTest(what):
                rc, report = self.run_check(files)
                self.assertEqual(rc, status, report)
                for text in present:
                    self.assertIn(text, report)
                for text in absent:
                    self.assertNotIn(text, report)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True)
    args, rest = parser.parse_known_args()
    CHECK = os.path.abspath(args.check)
    unittest.main(argv=[sys.argv[0]] + rest)
