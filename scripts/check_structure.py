#!/usr/bin/env python3
"""Structure check of the service's sources (notifier/ and knihovny/).

Three rules:
  * the room order: a file may include files of its own room and of the
    rooms below it in ROOMS, never of one above it (knihovny/, the lowest,
    includes nothing of notifier/); a file in no room of the order fails
    when it includes or is included;
  * no function longer than MAX_LINES lines, counted from its opening brace
    to its closing brace; member functions defined in class bodies count, a
    lambda counts as part of the function it is written in;
  * no mutable file-level state: a namespace-scope variable, a static data
    member or a function-local static that is neither const nor constexpr.
    The core's shared state (named in scripts/structure_allow.txt) is the
    exception.

Only the sources under those two folders are read: tests, benchmarks and
tools live elsewhere, generated sources in the build folder. The scan is
token based: comments, strings and preprocessor lines are dropped, then
braces and parentheses are followed. It understands the code this project
writes, not every corner of C++.

Exit status 1 when an include goes up the order, a function is too long, or
when mutable state is found and --state-fails is given (or
STRUCTURE_STATE_FAILS=1 is set).
"""
import argparse
import os
import re
import sys

# The rooms from the top down, as docs/architecture.md lists them: a room
# may include the rooms below it, never one above. A folder (ending in /)
# holds its whole subtree; the files at the top of notifier/ are named one
# by one.
ROOMS = [
    ("service", ["notifier/main.cpp", "notifier/sluzba.cpp", "notifier/sluzba.h",
                 "notifier/kontrola.cpp", "notifier/kontrola.h", "notifier/workers.h",
                 "notifier/journal_main.cpp", "notifier/routecheck_main.cpp"]),
    ("control", ["notifier/control/"]),
    ("intake", ["notifier/intake/"]),
    ("mail", ["notifier/mail/"]),
    ("sms", ["notifier/sms/"]),
    ("deliveries", ["notifier/deliveries.cpp", "notifier/deliveries.h"]),
    ("operators", ["notifier/operators/"]),
    ("project", ["notifier/project/"]),
    ("journal", ["notifier/journal/"]),
    ("health", ["notifier/health/"]),
    ("core", ["notifier/tervana.h", "notifier/globals.cpp", "notifier/delivery.h",
              "notifier/services.h", "notifier/time_limits.h", "notifier/worker_thread.h",
              "notifier/silence.h", "notifier/texts.h", "notifier/texts.cpp"]),
    ("knihovny", ["knihovny/"]),
]

MAX_LINES = 60
FOLDERS = ("notifier", "knihovny")
SUFFIXES = (".cpp", ".h")
ALLOW_FILE = os.path.join("scripts", "structure_allow.txt")

PREPROCESSOR = re.compile(r"[ \t]*#(?:[^\n\\]|\\.|\\\n)*", re.DOTALL)
TOKEN = re.compile(r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*(?:.|\n)*?\*/)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.']|)*)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|\.\.\.|[^\sA-Za-z_0-9])
  | (?P<newline>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
""", re.VERBOSE)

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)

OPEN = {"(": ")", "[": "]", "{": "}"}
NOT_VARIABLES = {"using", "typedef", "friend", "static_assert", "template", "namespace",
                 "class", "struct", "union", "enum", "return"}


class Tok:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def tokens(source):
    """The code's tokens with their line numbers; strings become '""'."""
    out = []
    line = 1
    at_line_start = True
    pos = 0
    while pos < len(source):
        if at_line_start:
            m = PREPROCESSOR.match(source, pos)
            if m:
                # A preprocessor line, with its continuations.
                line += m.group(0).count("\n")
                pos = m.end()
                continue
        m = TOKEN.match(source, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup
        text = m.group(0)
        if kind in ("raw", "str", "chr"):
            out.append(Tok('""', line))
        elif kind in ("num", "ident", "punct"):
            out.append(Tok(text, line))
        if kind != "space":
            at_line_start = kind == "newline"
        line += text.count("\n")
        pos = m.end()
    return out


def matching(toks, i):
    """Index of the bracket closing the one at i (or len(toks))."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j].text
        if t in OPEN:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def top_level(head):
    """(index, text) of the tokens outside (), [], {} and <>; stops after the
    first '=' outside them, where a template argument list can no longer be
    told from a comparison, and after `operator`."""
    depth = 0
    out = []
    for j, t in enumerate(head):
        s = t.text
        if s == "operator":
            out.append((j, s))
            return out
        if depth == 0:
            out.append((j, s))
            if s == "=":
                return out
        if s in ("(", "[", "{", "<"):
            depth += 1
        elif s in (")", "]", "}", ">"):
            depth = max(0, depth - 1)
    return out


def is_function_head(head):
    """A declaration whose first top-level bracket is a parameter list."""
    for _, s in top_level(head):
        if s in ("operator", "("):
            return True
        if s in ("=", "["):
            return False
    return False


def function_name(head):
    """The qualified name before the parameter list: `Zurnal::zapis`."""
    for j, s in top_level(head):
        if s == "operator":
            rest = [t.text for t in head[j + 1:]]
            end = rest.index("(", 1) if rest[:1] == ["("] else rest.index("(")
            return "operator" + "".join(rest[:end])
        if s == "(":
            parts = []
            n = j - 1
            while n >= 0 and (head[n].text in ("::", "~") or
                              (re.match(r"\w", head[n].text) and (not parts or parts[0] in ("::", "~")))):
                parts.insert(0, head[n].text)
                n -= 1
            return "".join(parts) or "?"
    return "?"


def name_line(head):
    """The line of a function's name (after a template or a return type)."""
    for j, s in top_level(head):
        if s in ("operator", "("):
            return head[max(j - 1, 0)].line if s == "(" else head[j].line
    return head[0].line


def declarator(stmt):
    """(index, name) of the first variable a declaration declares."""
    words = [t.text for t in stmt]
    for j in range(len(words) - 2):
        if words[j:j + 2] == ["(", "*"] and re.match(r"[A-Za-z_]", words[j + 2]):
            return j + 2, words[j + 2]  # a pointer to a function
    found = (0, "?")
    for j, s in top_level(stmt):
        if s in ("=", "[", "{", "(", ";", ","):
            break
        if re.match(r"[A-Za-z_]", s):
            found = (j, s)
    return found


def is_const(stmt):
    """Whether the declared object itself is const: constexpr, or a const
    that no later '*' makes a pointer to const."""
    const_seen = False
    for _, s in top_level(stmt):
        if s == "constexpr":
            return True
        if s == "const":
            const_seen = True
        elif s == "*":
            const_seen = False
        elif s in ("=", "[", "{", "("):
            break
    return const_seen


class Scan:
    """The functions and the static or file-level variables of one source."""

    def __init__(self, path, source):
        self.path = path
        self.toks = tokens(source)
        self.functions = []  # (line, name, length)
        self.state = []  # (line, name, what)

    def run(self):
        self.declarations(0, "file")
        return self

    def declarations(self, i, scope):
        """Reads the declarations of a file, namespace or class body from i
        to its closing brace; returns the index after it."""
        toks = self.toks
        start = i
        while i < len(toks):
            s = toks[i].text
            if s == "}":
                return i + 1
            if scope == "class" and i == start and s in ("public", "private", "protected") \
                    and i + 1 < len(toks) and toks[i + 1].text == ":":
                i += 2
                start = i
                continue
            if s in ("(", "["):
                i = matching(toks, i) + 1
                continue
            if s == ";":
                self.check_statement(toks[start:i + 1], scope)
                i += 1
                start = i
                continue
            if s != "{":
                i += 1
                continue
            head = toks[start:i]
            words = [t.text for t in head]
            if words[:1] == ["namespace"] or words[:2] == ["extern", '""']:
                i = self.declarations(i + 1, "namespace")
                start = i
            elif any(w in ("class", "struct", "union") for w in words) and not is_function_head(head):
                i = self.declarations(i + 1, "class")
            elif "enum" in words or not is_function_head(head):
                # An enumeration or a braced initializer: part of the statement.
                i = matching(toks, i) + 1
            else:
                i = self.function(start, i)
                start = i
        return i

    def function(self, start, i):
        """A function defined from toks[start]; toks[i] is the first '{'
        after its parameters (maybe of a member initializer). Returns the
        index after its body."""
        toks = self.toks
        head = toks[start:i]
        if any(s == ":" for _, s in top_level(head)):
            i = self.skip_member_inits(i)
        end = matching(toks, i)
        if end < len(toks):
            length = toks[end].line - toks[i].line + 1
            self.functions.append((name_line(head), function_name(head), length))
        self.local_statics(i + 1, end)
        return end + 1

    def skip_member_inits(self, i):
        """At a '{' after a constructor's initializer list: when it is the
        brace initializer of one more member (`}, c{3} {`), skip on to the
        body."""
        toks = self.toks
        while i < len(toks) and re.match(r"\w|>", toks[i - 1].text):
            i = matching(toks, i) + 1
            while i < len(toks) and toks[i].text != "{":
                i = matching(toks, i) + 1 if toks[i].text in ("(", "[") else i + 1
        return i

    def local_statics(self, i, end):
        toks = self.toks
        while i < end:
            if toks[i].text == "static" and toks[i - 1].text in (";", "{", "}", ":"):
                j = i
                while j < end and toks[j].text != ";":
                    j = matching(toks, j) + 1 if toks[j].text in OPEN else j + 1
                stmt = toks[i:j + 1]
                if not is_function_head(stmt) and not is_const(stmt):
                    self.state.append((toks[i].line, declarator(stmt)[1], "function-local static"))
                i = j
            i += 1

    def check_statement(self, stmt, scope):
        words = [t.text for t in stmt]
        if len(words) < 3 or words[0] in NOT_VARIABLES or "operator" in words:
            return
        if words[0] == "extern" and "=" not in words:
            return  # declared here, defined (and checked) elsewhere
        if scope == "class" and "static" not in words:
            return  # an object's own member
        if is_function_head(stmt) and not self.pointer_to_function(stmt):
            return
        j, name = declarator(stmt)
        if scope != "class" and j > 0 and words[j - 1] == "::":
            return  # a class's static member, checked in its class
        if not is_const(stmt):
            what = "static data member" if scope == "class" else "file-level variable"
            self.state.append((stmt[0].line, name, what))

    @staticmethod
    def pointer_to_function(stmt):
        """`void (*handler)(int);` declares a variable."""
        for j, s in top_level(stmt):
            if s == "(":
                return j + 1 < len(stmt) and stmt[j + 1].text == "*"
        return False


def read_allow_list(path):
    """{(file, name)}; name '*' allows every variable of the file."""
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            entry, _, reason = line.partition("#")
            fields = entry.split()
            if len(fields) != 2 or not reason.strip():
                raise SystemExit("%s:%d: expected `file name  # reason`" % (path, n))
            allowed.add((fields[0], fields[1]))
    return allowed


def sources(root):
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    full = os.path.join(base, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def room_of(rel):
    """(position in ROOMS, name) of a file given relative to the root, or
    None when no room holds it."""
    for n, (name, members) in enumerate(ROOMS):
        for member in members:
            if rel == member or (member.endswith("/") and rel.startswith(member)):
                return n, name
    return None


def included_file(root, rel, name):
    """The file an `#include "name"` in rel reads, relative to the root: next
    to rel first, then from the root (the include folder of the build). None
    when neither exists (a system or generated header)."""
    for base in (os.path.dirname(rel), ""):
        target = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if not target.startswith("../") and os.path.isfile(os.path.join(root, target)):
            return target
    return None


def check_includes(root, rel, source):
    """Report lines for the includes of one file that go up the room order
    or touch a file in no room."""
    found = []
    for m in INCLUDE.finditer(source):
        target = included_file(root, rel, m.group(1))
        if target is None or not target.startswith(tuple(f + "/" for f in FOLDERS)):
            continue
        line = source.count("\n", 0, m.start()) + 1
        mine, theirs = room_of(rel), room_of(target)
        for path, room in ((rel, mine), (target, theirs)):
            if room is None:
                found.append("%s:%d: %s is in no room of the order (ROOMS in %s)"
                             % (rel, line, path, os.path.basename(__file__)))
        if mine and theirs and theirs[0] < mine[0]:
            found.append("%s:%d: %s includes %s above it" % (rel, line, mine[1], theirs[1]))
    return found


def check(root, allowed):
    """(includes up the order, long functions, mutable state) as lists of
    report lines."""
    includes, long_functions, state = [], [], []
    for rel, full in sources(root):
        with open(full, encoding="utf-8", errors="replace") as f:
            source = f.read()
        includes += check_includes(root, rel, source)
        scan = Scan(rel, source).run()
        for line, name, length in scan.functions:
            if length > MAX_LINES:
                long_functions.append("%s:%d: function %s is %d lines long (at most %d)"
                                      % (rel, line, name, length, MAX_LINES))
        for line, name, what in scan.state:
            if (rel, "*") not in allowed and (rel, name) not in allowed:
                state.append("%s:%d: %s %s is mutable state outside an object"
                             % (rel, line, what, name))
    return includes, long_functions, state


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(
        description="Checks the room order of includes, function length and file-level state.")
    parser.add_argument("--root", default=os.path.dirname(here), help="the source tree")
    parser.add_argument("--state-fails", action="store_true",
                        default=os.environ.get("STRUCTURE_STATE_FAILS") == "1",
                        help="fail on mutable state too (or STRUCTURE_STATE_FAILS=1)")
    args = parser.parse_args(argv)
    allowed = read_allow_list(os.path.join(args.root, ALLOW_FILE))
    includes, long_functions, state = check(args.root, allowed)
    for line in includes + long_functions + state:
        print(line)
    failed = bool(includes) or bool(long_functions) or (args.state_fails and bool(state))
    print("structure check: %d include(s) against the room order, %d function(s) over %d lines, "
          "%d mutable state finding(s)%s: %s"
          % (len(includes), len(long_functions), MAX_LINES, len(state),
             "" if args.state_fails else " (reported, not failing)",
             "FAILED" if failed else "ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
