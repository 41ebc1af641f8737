"""Tests of the structure check (scripts/check_structure.py) on small
fixture sources whose comments mark what it must report: `// LONG n` where
a function of n lines starts, `// STATE` on a line of mutable state, and in
the small tree structure_fixtures/rooms/ `// UP room` on an include that
goes up the room order, `// NO ROOM` on one that names a file in no room.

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


class RoomOrder(unittest.TestCase):
    ROOT = os.path.join(FIXTURES, "rooms")

    def reports(self):
        includes, _, _ = check_structure.check(self.ROOT, set())
        return includes

    def test_reports_exactly_the_marked_includes(self):
        # Downward, same-room, root-relative and generated includes pass; each
        # include up the order and each file in no room is reported once.
        expected = []
        for rel, full in check_structure.sources(self.ROOT):
            with open(full, encoding="utf-8") as f:
                source = f.read()
            room = (check_structure.room_of(rel) or (None, None))[1]
            for line, above in marked(source, r"UP (\w+)").items():
                expected.append("%s:%d: %s includes %s above it" % (rel, line, room, above))
            for line in marked(source, "NO ROOM"):
                expected.append("%s:%d: notifier/extra.h is in no room of the order "
                                "(ROOMS in check_structure.py)" % (rel, line))
        self.assertEqual(len(expected), 6)  # the fixture's markers were all read
        self.assertEqual(sorted(self.reports()), sorted(expected))

    def test_knihovny_includes_nothing_of_notifier(self):
        self.assertIn("knihovny/buzeni.h:3: knihovny includes core above it", self.reports())

    def test_a_room_may_include_every_room_below_it(self):
        # The service files include control, deliveries, mail, core and
        # knihovny; mail includes deliveries, journal and core.
        clean = ("notifier/mail/", "notifier/sms/", "notifier/control/", "notifier/journal/")
        self.assertEqual([r for r in self.reports() if r.startswith(clean)], [])
        self.assertEqual([r for r in self.reports() if r.startswith("notifier/sluzba.cpp")
                          and "extra.h" not in r], [])

    def test_the_order_is_the_one_the_architecture_lists(self):
        with open(os.path.join(REPO, "docs", "architecture.md"), encoding="utf-8") as f:
            doc = f.read()
        section = doc.split("## Rooms, from the top down", 1)[1].split("\n## ", 1)[0]
        listed = [m.group(1).split()[0].lower().rstrip("/")
                  for m in re.finditer(r"^\*\*([^*]+)\*\*", section, re.MULTILINE)]
        self.assertEqual(listed, [name for name, _ in check_structure.ROOMS])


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

    def test_an_include_up_the_order_fails_the_run(self):
        journal = {"notifier/journal/journal.h": "#pragma once\n"}
        cases = [
            # (files, status, line expected in the output)
            (dict(journal, **{"notifier/mail/a.cpp": '#include "../journal/journal.h"\n'}), 0,
             "structure check: 0 include(s) against the room order"),
            (dict(journal, **{"notifier/health/h.cpp": '\n#include "../journal/journal.h"\n'}), 1,
             "notifier/health/h.cpp:2: health includes journal above it"),
            (dict(journal, **{"knihovny/k.cpp": '#include "notifier/journal/journal.h"\n'}), 1,
             "knihovny/k.cpp:1: knihovny includes journal above it"),
        ]
        for files, status, line in cases:
            with self.subTest(files=sorted(files)):
                got, out = self.run_check(self.tree(files, ""), env={"STRUCTURE_STATE_FAILS": "0"})
                self.assertEqual(got, status, out)
                self.assertIn(line, out)

    def test_allow_list_line_needs_a_reason(self):
        root = self.tree({}, "notifier/core.cpp  *\n")
        with self.assertRaises(SystemExit) as raised:
            self.run_check(root)
        self.assertIn("structure_allow.txt:1", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
