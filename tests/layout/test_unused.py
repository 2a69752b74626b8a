"""Nothing in src/ that the program does not use.

Every function, type, field, enumerator and constant declared in a header
under src/ is referenced by src/ outside its own definition: a call, a use of
the type, a read or write of the field by its name. A field set only in an
aggregate's list of values, without its name, counts as unread. What a test
or a fuzz target alone uses belongs in tests/support (or goes).

References are taken from the compiler's own view of each source file
(libclang, Debian's python3-clang-14): by what each name resolves to, and in
a template by the name alone where it depends on a template parameter
(`connection_.readSome()` in the loop adapter, `M::fields` in the codec).
Defaulted and deleted members say what a type allows, not code that runs,
and are not counted. The few kept unused say why in ALLOWED."""

import pathlib
import re
import shutil
import sys
import tempfile
import textwrap
import unittest
from concurrent.futures import ProcessPoolExecutor

try:
    import clang.cindex as cindex
    from clang.cindex import CursorKind as K
except ImportError:  # the test below says what to install
    cindex = None

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# What is declared and not used, each with why it stays.
ALLOWED = {
    "ErrorRecord::server": "the client's error record is defined with four fields; "
                           "no one reads where a record came from",
    "ErrorRecord::recover": "the same: whether the broker's error is a soft one",
    "ConnectionEnded::cause": "the error record a connection ends with, as defined; the driver "
                              "closes the transport on the event alone, the session's tests "
                              "check every end by it",
    "Session::ended": "where the connection stands, which the session's tests and fuzz target "
                      "check; it reads the session's own state",
    "Session::bytesHeld": "the memory the session holds, which its fuzz target and tests bound; "
                          "it reads the session's own state",
    "Task::promise_type": "the compiler looks it up by name for every coroutine returning a Task",
}

if cindex is not None:
    DECLARATIONS = {K.FUNCTION_DECL, K.CXX_METHOD, K.FIELD_DECL, K.STRUCT_DECL, K.CLASS_DECL,
                    K.ENUM_DECL, K.TYPEDEF_DECL, K.TYPE_ALIAS_DECL, K.TYPE_ALIAS_TEMPLATE_DECL,
                    K.CLASS_TEMPLATE, K.FUNCTION_TEMPLATE, K.VAR_DECL, K.ENUM_CONSTANT_DECL}
    # What a reference can stand inside of as its own definition.
    SCOPES = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.FUNCTION_TEMPLATE,
              K.CONVERSION_FUNCTION, K.STRUCT_DECL, K.CLASS_DECL, K.CLASS_TEMPLATE, K.ENUM_DECL,
              K.VAR_DECL, K.FIELD_DECL, K.TYPE_ALIAS_DECL, K.TYPEDEF_DECL}
    REFERENCES = {K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.TYPE_REF, K.TEMPLATE_REF, K.MEMBER_REF,
                  K.OVERLOADED_DECL_REF, K.CALL_EXPR}

# `typename Table::Stage`: a member type named through a template parameter.
DEPENDENT_TYPE = re.compile(r"typename\s+[\w:<>, ]*?::\s*(\w+)")


def under(root, cursor):
    f = cursor.location.file
    return f is not None and pathlib.Path(f.name).resolve().is_relative_to(root)


def usr(cursor):
    return cursor.get_usr() if cursor is not None else ""


def templates_of(cursor):
    """The templates a specialisation or an instantiated member comes from."""
    found = []
    t = cindex.conf.lib.clang_getSpecializedCursorTemplate(cursor)
    while t is not None and not t.kind.is_invalid() and usr(t):
        found.append(usr(t))
        t = cindex.conf.lib.clang_getSpecializedCursorTemplate(t)
    return found


def own_definitions(cursor):
    """The declarations whose definition `cursor` stands in, itself included:
    its enclosing functions and classes, by their semantic parents, so that an
    out-of-line member definition stands in its class."""
    found = set()
    while cursor is not None and cursor.kind != K.TRANSLATION_UNIT:
        if cursor.kind in SCOPES:
            found.add(usr(cursor))
            found.add(usr(cursor.referenced))
        cursor = cursor.semantic_parent
    found.discard("")
    return found


def defaulted_or_deleted(cursor):
    if cursor.kind != K.CXX_METHOD:
        return False
    if cursor.is_default_method():
        return True
    tokens = [t.spelling for t in cursor.get_tokens()]
    return tokens[-2:] == ["=", "delete"] or tokens[-3:] == ["=", "delete", ";"]


def scan(job):
    """What one source file declares in the headers under `root`, what it
    references by resolved declaration, and the names it references that do
    not resolve (in templates)."""
    root, path = job
    index = cindex.Index.create()
    unit = index.parse(str(path), args=["-x", "c++", "-std=c++20", "-I", str(root)])
    errors = [f"{path.name}: {d.spelling}" for d in unit.diagnostics if d.severity >= 3]
    declared, referenced = {}, set()
    names = {"called": set(), "other": set()}
    lines = {}

    def calls(cursor):
        """Whether what the reference names is called: a "(" follows it, or
        the "<" of the template arguments it is called with."""
        end = cursor.extent.end
        if end.file is None:
            return False
        if end.file.name not in lines:
            lines[end.file.name] = pathlib.Path(end.file.name).read_text().splitlines()
        text = lines[end.file.name][end.line - 1][end.column - 1:]
        return text.lstrip()[:1] in ("(", "<")

    def visit(cursor, scope):
        for child in cursor.get_children():
            if child.location.file is not None and not under(root, child):
                continue  # the standard library and the system
            kind = child.kind
            if (kind in DECLARATIONS and child.spelling and child.location.file is not None
                    and child.location.file.name.endswith(".hpp") and not defaulted_or_deleted(child)):
                parent = child.semantic_parent
                where = pathlib.Path(child.location.file.name).resolve().relative_to(root)
                declared[usr(child)] = (
                    f"{parent.spelling}::{child.spelling}"
                    if parent is not None and parent.kind != K.TRANSLATION_UNIT else child.spelling,
                    f"{where}:{child.location.line}",
                    kind == K.CXX_METHOD and child.is_virtual_method(),
                    kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE))
            inner = scope | own_definitions(child) if kind in SCOPES else scope
            if kind in REFERENCES:
                target = child.referenced
                if target is not None and usr(target):
                    if usr(target) not in inner:
                        referenced.add(usr(target))
                        referenced.update(templates_of(target))
                else:
                    name = child.spelling
                    if not name:
                        ids = [t.spelling for t in child.get_tokens() if t.kind.name == "IDENTIFIER"]
                        name = ids[-1] if ids else ""
                    if name:
                        names["called" if calls(child) else "other"].add(name)
            visit(child, inner)

    visit(unit.cursor, frozenset())
    return declared, referenced, names, errors


def unused(root):
    """The declarations in the headers under `root` that nothing under it
    references, as "Class::name" with where each stands; and the compiler's
    errors, which make the answer worthless."""
    root = pathlib.Path(root).resolve()
    files = sorted(root.rglob("*.cpp"))
    with ProcessPoolExecutor(6) as pool:
        results = list(pool.map(scan, [(root, f) for f in files]))
    declared, referenced, called, other, errors = {}, set(), set(), set(), []
    for d, r, n, e in results:
        declared.update(d)
        referenced |= r
        called |= n["called"]
        other |= n["other"]
        errors += e
    for f in root.rglob("*.[hc]pp"):
        other |= set(DEPENDENT_TYPE.findall(f.read_text()))
    # An override is called through the method it overrides.
    virtuals = {name.split("::")[-1] for key, (name, _, virtual, _) in declared.items()
                if virtual and key in referenced}
    found = {}
    for key, (name, where, virtual, function) in declared.items():
        short = name.split("::")[-1]
        # By name alone, a call counts for functions, any other use for the rest.
        if key in referenced or short in (called if function else other) or (virtual and short in virtuals):
            continue
        found[name] = where
    return found, errors, len(declared)


class Unused(unittest.TestCase):
    def setUp(self):
        if cindex is None:
            self.fail("no python3-clang-14: scripts/deps.sh installs it")

    def test_nothing_declared_in_src_goes_unused(self):
        found, errors, declared = unused(SRC)
        self.assertEqual(errors, [], "libclang could not read src/, so nothing is known")
        self.assertGreater(declared, 300, "too few declarations found to mean anything")
        stray = {name: where for name, where in found.items() if name not in ALLOWED}
        self.assertEqual(stray, {}, "declared in src/ and used by nothing there")
        stale = sorted(set(ALLOWED) - set(found))
        self.assertEqual(stale, [], "allowed as unused, but used (or gone): drop from ALLOWED")

    def test_a_tree_with_what_it_does_not_use_is_found_out(self):
        files = {
            "a/used.hpp": """
                #pragma once
                struct Record { int code = 0; bool kept = false; bool named = false; };
                Record make();
                int neverCalled();
                class Source { public: virtual ~Source() = default; virtual int fd() const = 0; };
                class Sock final : public Source {
                 public:
                  int fd() const override { return 3; }
                  int only() const { return 1; }
                  int viaTemplate() const { return 2; }
                  Sock& operator=(const Sock&) = delete;
                };
                template <typename C> int through(const C& c) { return c.viaTemplate(); }
                """,
            "a/used.cpp": """
                #include "a/used.hpp"
                Record make() { return {1, true}; }
                int neverCalled() { return neverCalled(); }
                """,
            "main.cpp": """
                #include "a/used.hpp"
                int main() {
                  Sock s;
                  const Source& source = s;
                  Record r = make();
                  r.named = true;
                  return r.code + source.fd() + through(s);
                }
                """,
        }
        tree = pathlib.Path(tempfile.mkdtemp())
        try:
            for name, text in files.items():
                (tree / name).parent.mkdir(parents=True, exist_ok=True)
                (tree / name).write_text(textwrap.dedent(text))
            found, errors, _ = unused(tree)
        finally:
            shutil.rmtree(tree)
        self.assertEqual(errors, [])
        # Set without its name, called only from its own body, never called.
        self.assertEqual(sorted(found), ["Record::kept", "Sock::only", "neverCalled"])


if __name__ == "__main__":
    unittest.main()
