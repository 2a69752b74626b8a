"""The protocol core (src/amqp/) does no I/O: its files include the standard
library, the core itself and the small general pieces, nothing else. A socket,
OpenSSL, the loop or the driver reaching into it fails here, by name."""

import pathlib
import re
import unittest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
CORE = SRC / "amqp"

# What of src/ the core may use besides itself: quoting and integer parsing.
ALLOWED_LOCAL = ("amqp/", "quote/", "flags/parseint.hpp")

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


def foreign_includes(text):
    """The includes in a core file's text that the core may not have."""
    bad = []
    for spelled in INCLUDE.findall(text):
        name = spelled[1:-1]
        if spelled[0] == "<":
            ok = name in STANDARD
        else:
            ok = name.startswith(ALLOWED_LOCAL) or name.endswith(".inc")
        if not ok:
            bad.append(spelled)
    return bad


class CoreIncludes(unittest.TestCase):
    def test_core_includes_only_the_standard_library_and_itself(self):
        files = sorted(p for p in CORE.rglob("*") if p.suffix in (".hpp", ".cpp", ".inc"))
        self.assertGreater(len(files), 10, f"no core found in {CORE}")
        bad = [f"{f.relative_to(SRC)}: {name}"
               for f in files for name in foreign_includes(f.read_text())]
        self.assertEqual(bad, [], "the I/O-free core includes something outside it")

    def test_a_system_header_the_driver_and_the_loop_are_refused(self):
        text = ('#include <poll.h>\n#include "broker/transport.hpp"\n'
                '#include "loop/loop.hpp"\n#include <openssl/ssl.h>\n'
                '#include <vector>\n#include "amqp/error.hpp"\n#include "quote/quote.hpp"\n')
        self.assertEqual(foreign_includes(text),
                         ["<poll.h>", '"broker/transport.hpp"', '"loop/loop.hpp"',
                          "<openssl/ssl.h>"])


if __name__ == "__main__":
    unittest.main()
