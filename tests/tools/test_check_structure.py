"""Tests of the structure check (scripts/check_structure.py) on small
fixture sources whose comments mark what it must report: `// LONG n` where
a function of n lines starts, `// STATE` on a line of mutable state.

Run from the repository root:
    /usr/bin/python3 -m unittest discover -s tests/tools -p 'test_check*.py'
"""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "structure_fixtures")
sys.path.insert(0, os.path.join(REPO, "scripts"))
import check_structure  # noqa: E402


def scan(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        source = f.read()
    return source, check_structure.Scan(name, source).run()


def marked(source, pattern):
    """{line: the marker's group} for the lines ending in the marker."""
    found = {}
    for n, line in enumerate(source.splitlines(), 1):
        m = re.search(r"//\s*" + pattern + r"\s*$", line)
        if m:
            found[n] = m.group(1) if m.groups() else None
    return found


class FunctionLength(unittest.TestCase):
    def test_reports_exactly_the_marked_functions(self):
        # Around the limit (60 passes, 61 not), braces in strings, comments,
        # raw strings and macros, member functions in class bodies, a
        # constructor with braced member initializers, nested namespaces,
        # templates, and lambdas counted into their function.
        for name in ("long_functions.cpp", "lambdas.cpp"):
            with self.subTest(fixture=name):
                source, result = scan(name)
                expected = {line: int(n) for line, n in marked(source, r"LONG (\d+)").items()}
                over = {line: length for line, _, length in result.functions
                        if length > check_structure.MAX_LINES}
                self.assertEqual(over, expected)

    def test_names_the_function(self):
        _, result = scan("long_functions.cpp")
        names = [name for _, name, length in result.functions if length > check_structure.MAX_LINES]
        self.assertEqual(names, ["sixty_one_lines", "braces_in_text", "Pool", "run", "templated"])

    def test_a_lambda_is_no_function_of_its_own(self):
        _, result = scan("lambdas.cpp")
        self.assertEqual([name for _, name, _ in result.functions], ["many_lambdas", "few_lambdas"])


class MutableState(unittest.TestCase):
    def test_reports_exactly_the_marked_lines(self):
        # Mutable file-level, anonymous-namespace and static member variables
        # and function-local statics (a lambda's too) against const,
        # constexpr, declarations, aliases and an object's own members.
        source, result = scan("state.cpp")
        self.assertEqual(sorted(line for line, _, _ in result.state), sorted(marked(source, "STATE")))

    def test_names_the_variable_and_its_kind(self):
        _, result = scan("state.cpp")
        by_name = {name: what for _, name, what in result.state}
        self.assertEqual(by_name["clock_source"], "file-level variable")
        self.assertEqual(by_name["seen"], "file-level variable")
        self.assertEqual(by_name["instances"], "static data member")
        self.assertEqual(by_name["instance"], "function-local static")


class Run(unittest.TestCase):
    """The command over a small tree: the allow-list and the exit status."""

    def tree(self, files, allow):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        files = dict(files)
        files["scripts/structure_allow.txt"] = allow
        for rel, text in files.items():
            path = os.path.join(root.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root.name

    def run_check(self, root, *args, env=None):
        out = io.StringIO()
        with mock.patch.dict(os.environ, env or {}, clear=False), contextlib.redirect_stdout(out):
            status = check_structure.main(["--root", root, *args])
        return status, out.getvalue()

    def test_exit_status(self):
        long_body = "int f() {\n" + "    g();\n" * 60 + "}\n"
        state = {"notifier/core.h": "extern int shared;\n",
                 "notifier/core.cpp": "int shared = 0;\n",
                 "notifier/room/a.cpp": "static int mine = 0;\n",
                 "tests/room/a_test.cpp": long_body + "int in_a_test = 0;\n",
                 "knihovny/ok.cpp": "const int LIMIT = 1;\n"}
        allow = "notifier/core.cpp  *  # the shared state\n"
        cases = [
            # (files, arguments, environment, status, lines expected in the output)
            (state, [], {"STRUCTURE_STATE_FAILS": "0"}, 0,
             ["notifier/room/a.cpp:1: file-level variable mine"]),
            (state, ["--state-fails"], {}, 1, ["notifier/room/a.cpp:1"]),
            (state, [], {"STRUCTURE_STATE_FAILS": "1"}, 1, ["notifier/room/a.cpp:1"]),
            (dict(state, **{"knihovny/long.cpp": long_body}), [], {"STRUCTURE_STATE_FAILS": "0"}, 1,
             ["knihovny/long.cpp:1: function f is 62 lines long (at most 60)"]),
        ]
        for files, args, env, status, lines in cases:
            with self.subTest(args=args, env=env, files=sorted(files)):
                got, out = self.run_check(self.tree(files, allow), *args, env=env)
                self.assertEqual(got, status, out)
                for line in lines:
                    self.assertIn(line, out)
                self.assertNotIn("core.cpp", out)  # allowed
                self.assertNotIn("tests/", out)  # not scanned

    def test_allow_list_line_needs_a_reason(self):
        root = self.tree({}, "notifier/core.cpp  *\n")
        with self.assertRaises(SystemExit) as raised:
            self.run_check(root)
        self.assertIn("structure_allow.txt:1", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
