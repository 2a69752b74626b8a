"""The tree's layers, from its includes.

The protocol core (src/amqp/) does no I/O: its files include the standard
library, the core itself and the small general pieces it uses (quoting, the
result type), nothing else. A socket, OpenSSL, the loop or the driver
reaching into it fails here, by name. The command-line parser (src/flags/) is
one of the general pieces: it includes the standard library, quoting, the
result type and itself, and writes nothing.

A component is a header with its implementation file (src/broker/channel.hpp
and .cpp); it depends on the components whose headers either file includes.
No two components depend on each other, through however many others, so each
can be read and tested with what lies below it. The components stand on
levels, from the bottom: the general pieces, the core, the transport, the
driver, the program; none includes a component of a level above its own. And
the transport, under the driver, knows nothing of AMQP: nothing it or its
parts (the socket transport, resolving, connecting, TLS, and the URL rules
whose broker address it dials) include, directly or not, is of the core."""

import pathlib
import re
import unittest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
CORE = SRC / "amqp"
FLAGS = SRC / "flags"

# What of src/ the core may use besides itself: quoting and the result type.
CORE_ALLOWED = ("amqp/", "quote/", "result/")
# What the command-line parser may use besides itself.
FLAGS_ALLOWED = ("flags/", "quote/", "result/")

# The C++20 standard library's headers, the C ones in their <cname> form.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare
complex concepts condition_variable coroutine deque exception execution
filesystem format forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator latch limits list locale map
memory memory_resource mutex new numbers numeric optional ostream queue random
ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp
csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
cwctype
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*(<[^>]+>|"[^"]+")', re.M)
LOCAL = re.compile(r'^\s*#\s*include\s*"([^"]+)\.hpp"', re.M)


def foreign_includes(text, allowed=CORE_ALLOWED):
    """The includes in a file's text besides the standard library's and those
    of src/ that start as `allowed` does."""
    bad = []
    for spelled in INCLUDE.findall(text):
        name = spelled[1:-1]
        if spelled[0] == "<":
            ok = name in STANDARD
        else:
            ok = name.startswith(allowed) or name.endswith(".inc")
        if not ok:
            bad.append(spelled)
    return bad


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".hpp", ".cpp", ".inc"))


def foreign_includes_under(folder, allowed):
    """What the files under `folder` include that `allowed` does not hold."""
    return [f"{f.relative_to(SRC)}: {name}"
            for f in source_files(folder) for name in foreign_includes(f.read_text(), allowed)]


class CoreIncludes(unittest.TestCase):
    def test_core_includes_only_the_standard_library_and_itself(self):
        self.assertGreater(len(source_files(CORE)), 10, f"no core found in {CORE}")
        self.assertEqual(foreign_includes_under(CORE, CORE_ALLOWED), [],
                         "the I/O-free core includes something outside it")

    def test_flags_include_only_the_standard_library_quoting_results_and_themselves(self):
        self.assertGreater(len(source_files(FLAGS)), 2, f"no parser found in {FLAGS}")
        self.assertEqual(foreign_includes_under(FLAGS, FLAGS_ALLOWED), [],
                         "the command-line parser includes the console, the loop or the system")

    def test_a_system_header_the_driver_and_the_loop_are_refused(self):
        text = ('#include <poll.h>\n#include "broker/transport.hpp"\n'
                '#include "loop/loop.hpp"\n#include <openssl/ssl.h>\n#include "flags/parseint.hpp"\n'
                '#include <vector>\n#include "amqp/error.hpp"\n#include "quote/quote.hpp"\n'
                '#include "result/result.hpp"\n')
        self.assertEqual(foreign_includes(text),
                         ["<poll.h>", '"broker/transport.hpp"', '"loop/loop.hpp"',
                          "<openssl/ssl.h>", '"flags/parseint.hpp"'])


def read_tree(root):
    """Each source file under `root`, by its path there: its text."""
    return {p.relative_to(root).as_posix(): p.read_text()
            for p in sorted(root.rglob("*")) if p.suffix in (".hpp", ".cpp")}


def components(files):
    """Each component ("broker/channel"): the components it includes."""
    graph = {}
    for path, text in files.items():
        graph.setdefault(path.rsplit(".", 1)[0], set())
    for path, text in files.items():
        own = path.rsplit(".", 1)[0]
        graph[own] |= {name for name in LOCAL.findall(text) if name in graph and name != own}
    return graph


def cycles(graph):
    """The groups of components that depend on each other, each sorted."""
    # Tarjan's strongly connected components.
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def reached(graph, start):
    """The components `start` depends on, directly or not."""
    seen, todo = set(), [start]
    while todo:
        for nxt in graph[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


# The transport and what lies under it: resolving, connecting, TLS, the text
# of a failed read or write, and the URL rules, whose broker address it dials.
TRANSPORT = ("broker/transport", "broker/socket_transport", "broker/resolve", "broker/dial",
             "broker/tls", "broker/tls_library", "broker/stream_failure", "broker/url")

# The levels, from the bottom, and the components on each: by name, or by the
# folder they stand in. The transport's names come before the driver's folder.
LEVELS = (
    ("general", ("quote/", "result/", "flags/", "loop/")),
    ("core", ("amqp/",)),
    ("transport", TRANSPORT),
    ("driver", ("broker/",)),
    ("program", ("reader/", "console/", "options/", "main")),
)


def level_of(component):
    """The place of a component's level from the bottom; None for none."""
    for rank, (_, members) in enumerate(LEVELS):
        for member in members:
            if component == member or (member.endswith("/") and component.startswith(member)):
                return rank
    return None


def upward(graph):
    """Each include of a component of a higher level, as "from -> to"."""
    return sorted(f"{component} -> {included}"
                  for component, includes in graph.items() for included in includes
                  if level_of(included) > level_of(component))


def core_reached_by_transport(graph):
    found = set()
    for start in (c for c in TRANSPORT if c in graph):
        found |= {c for c in reached(graph, start) if c.startswith("amqp/")}
    return sorted(found)


def inc(*names):
    return "".join(f'#include "{name}.hpp"\n' for name in names)


class Components(unittest.TestCase):
    def test_no_components_depend_on_each_other(self):
        graph = components(read_tree(SRC))
        self.assertIn("broker/connection", graph)
        self.assertEqual(cycles(graph), [], "components that can only be read together")

    def test_cycles_are_found_through_headers_and_implementation_files(self):
        cases = [
            ("levelled: headers and .cpp point down",
             {"a/low.hpp": "", "a/low.cpp": inc("a/low"),
              "a/mid.hpp": inc("a/low"), "a/mid.cpp": inc("a/mid", "a/low"),
              "a/top.hpp": inc("a/mid"), "a/top.cpp": inc("a/top", "a/low")},
             []),
            ("a .cpp including the header that includes its own",
             {"codec/fields.hpp": "", "codec/fields.cpp": inc("codec/fields", "codec/wire"),
              "codec/wire.hpp": inc("codec/fields"), "codec/wire.cpp": inc("codec/wire")},
             [["codec/fields", "codec/wire"]]),
            # The driver before it was levelled: the channel asked its
            # connection, the queue acknowledged through its channel.
            ("three in one group, the broker's driver as it was",
             {"broker/channel.hpp": inc("amqp/error", "broker/delivery_queue"),
              "broker/channel.cpp": inc("broker/channel", "broker/connection"),
              "broker/connection.hpp": inc("amqp/session", "broker/channel", "broker/transport"),
              "broker/connection.cpp": inc("broker/connection"),
              "broker/delivery_queue.hpp": inc("amqp/delivery", "loop/loop"),
              "broker/delivery_queue.cpp": inc("broker/delivery_queue", "broker/channel"),
              "broker/transport.hpp": "", "amqp/session.hpp": "", "amqp/error.hpp": "",
              "amqp/delivery.hpp": "", "loop/loop.hpp": ""},
             [["broker/channel", "broker/connection", "broker/delivery_queue"]]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(cycles(components(files)), expected)


class Levels(unittest.TestCase):
    def test_every_component_stands_on_a_level(self):
        graph = components(read_tree(SRC))
        self.assertEqual(sorted(c for c in graph if level_of(c) is None), [],
                         "components of no level: add them to LEVELS")

    def test_no_component_includes_one_above_its_level(self):
        self.assertEqual(upward(components(read_tree(SRC))), [],
                         "a component reaches up to a level above its own")

    def test_includes_upward_are_found(self):
        cases = [
            ("each level on those below",
             {"main.cpp": inc("reader/read"), "reader/read.hpp": inc("broker/connection", "console/print"),
              "console/print.hpp": inc("loop/loop"), "broker/connection.hpp": inc("broker/socket_transport", "amqp/session"),
              "broker/socket_transport.hpp": inc("broker/url", "loop/wait"), "broker/url.hpp": inc("result/result"),
              "amqp/session.hpp": inc("quote/quote", "result/result"), "loop/loop.hpp": inc("loop/wait"),
              "loop/wait.hpp": "", "quote/quote.hpp": "", "result/result.hpp": ""},
             []),
            ("the transport on the driver, the driver on the program, a general piece on the core",
             {"broker/dial.hpp": inc("broker/connection"), "broker/connection.hpp": inc("console/output"),
              "console/output.hpp": "", "quote/quote.cpp": inc("amqp/error"), "amqp/error.hpp": "",
              "quote/quote.hpp": ""},
             ["broker/connection -> console/output", "broker/dial -> broker/connection",
              "quote/quote -> amqp/error"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(upward(components(files)), expected)


class TransportIncludes(unittest.TestCase):
    def test_the_transport_reaches_nothing_of_the_core(self):
        graph = components(read_tree(SRC))
        for name in TRANSPORT:
            self.assertIn(name, graph)
        self.assertEqual(core_reached_by_transport(graph), [],
                         "the transport includes the protocol core")

    def test_the_core_is_found_behind_another_header(self):
        files = {"broker/transport.hpp": "", "broker/socket_transport.hpp": inc("broker/transport", "broker/url"),
                 "broker/socket_transport.cpp": inc("broker/socket_transport", "broker/dial"),
                 "broker/dial.hpp": "", "broker/dial.cpp": inc("broker/dial"),
                 "broker/url.hpp": "", "broker/url.cpp": inc("broker/url", "amqp/error"),
                 "amqp/error.hpp": "", "amqp/error.cpp": inc("amqp/error")}
        self.assertEqual(core_reached_by_transport(components(files)), ["amqp/error"])


if __name__ == "__main__":
    unittest.main()
