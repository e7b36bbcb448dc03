#!/usr/bin/env python3
"""Checks that every module the Python tests and the documented examples import
can be imported by this interpreter, and names the Debian package of any that
cannot.

Scanned: every *.py under tests/ and every ```python block of a *.md under
docs/. Modules of the project itself are skipped: a module beside a scanned
file, and the packages generated from the Thrift IDLs (their `namespace py`, or
the file's base name), which the tests generate at run time.

A module is imported whole, submodules included: a package's top level can
import while one of its submodules fails on a dependency the package did not
declare; the missing module named by that failure is the one reported.

Usage: check_py_imports.py ROOT [MODULE=PACKAGE ...]
Exit status 0 when all import, 1 otherwise (one line per failure on stderr).
"""

import ast
import importlib
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```", re.M | re.S)
IMPORT_LINE = re.compile(r"^[ \t]*(import|from)[ \t]+\S")
THRIFT_PY_NAMESPACE = re.compile(r"^\s*namespace\s+py\s+([\w.]+)", re.M)


def walk(root, sub, suffix):
    top = os.path.join(root, sub)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
        for f in sorted(filenames):
            if f.endswith(suffix):
                yield os.path.join(dirpath, f)


def imports_of(tree):
    """(module, names) for each absolute import; names is None for `import X`."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, None
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module, [a.name for a in node.names if a.name != "*"]


def doc_imports(text):
    """Import statements of the python blocks. An excerpt need not parse whole,
    so each import is parsed on its own, with the lines that continue it."""
    for block in FENCE.findall(text):
        lines = block.splitlines()
        for i, line in enumerate(lines):
            if not IMPORT_LINE.match(line):
                continue
            for end in range(i + 1, len(lines) + 1):
                try:
                    tree = ast.parse("\n".join(l.strip() for l in lines[i:end]))
                except SyntaxError:
                    continue
                yield from imports_of(tree)
                break


def local_names(root, py_files):
    names = set()
    for path in py_files:
        d = os.path.dirname(path)
        for entry in os.listdir(d):
            full = os.path.join(d, entry)
            if entry.endswith(".py"):
                names.add(entry[:-3])
            elif os.path.isfile(os.path.join(full, "__init__.py")):
                names.add(entry)
    for sub in ("src", "tests"):
        for idl in walk(root, sub, ".thrift"):
            with open(idl, encoding="utf-8") as f:
                m = THRIFT_PY_NAMESPACE.search(f.read())
            names.add(m.group(1).split(".")[0] if m else os.path.basename(idl)[:-7])
    return names


def collect(root):
    """{(module, names): first file that imports it}, local modules left out."""
    wanted = {}
    py_files = list(walk(root, "tests", ".py"))
    for path in py_files:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        for mod, names in imports_of(tree):
            wanted.setdefault((mod, tuple(names or ())), path)
    for path in walk(root, "docs", ".md"):
        with open(path, encoding="utf-8") as f:
            for mod, names in doc_imports(f.read()):
                wanted.setdefault((mod, tuple(names or ())), path)
    local = local_names(root, py_files)
    return {k: v for k, v in wanted.items() if k[0].split(".")[0] not in local}


def try_import(mod, names):
    """None when `from mod import names` (or `import mod`) works, else the
    ImportError."""
    try:
        m = importlib.import_module(mod)
        for name in names:
            if not hasattr(m, name):
                importlib.import_module(mod + "." + name)
    except ImportError as e:
        return e
    return None


def known_to_apt(package):
    """Whether apt's local package lists hold the package (no download)."""
    try:
        return subprocess.run(["apt-cache", "show", "--no-all-versions", package],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def package_for(missing, packages):
    top = missing.split(".")[0]
    if top in packages:
        return "install " + packages[top]
    if top in getattr(sys, "stdlib_module_names", ()):
        return "install python3 (the standard library)"
    # Debian names a module's package python3-<module> as a rule.
    guess = "python3-" + top.lower().replace("_", "-")
    if known_to_apt(guess):
        return "install %s (Debian's package of that name): add it to scripts/deps.sh" % guess
    return "no Debian package is known for it: add one to scripts/deps.sh"


def main(argv):
    if len(argv) < 2:
        print("usage: check_py_imports.py ROOT [MODULE=PACKAGE ...]", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    packages = dict(a.split("=", 1) for a in argv[2:])
    failures = 0
    for (mod, names), path in sorted(collect(root).items()):
        err = try_import(mod, names)
        if err is None:
            continue
        failures += 1
        stmt = "from %s import %s" % (mod, ", ".join(names)) if names else "import " + mod
        missing = getattr(err, "name", None) or mod
        print("import check (%s): '%s' in %s fails: %s; %s" %
              (sys.executable, stmt, os.path.relpath(path, root), err,
               package_for(missing, packages)), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
