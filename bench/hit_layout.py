"""Writes app/hit_path.ld: the code a plain hit runs, laid out together at the start of the
programs started per view, so that their start-up touches few 64 KiB stretches of the file (the
kernel maps a file's pages a 64 KiB stretch at a time, one page fault each).

    python3 bench/hit_layout.py BUILD_DIR [OUT]

BUILD_DIR holds a static build of wickerbell and wickerbell.cgi with their link maps
(wickerbell.map, wickerbell.cgi.map; CMake writes them). Each program runs a few plain hits under
callgrind (the data file store, no visitor filter); every function they ran is found in the link
map, and its input section goes into the linker script, in the order of the program's layout.
A name the script lists that a later build lacks is simply not matched, so a stale script costs
speed, never correctness; run this again after changing the hit path.
"""
import bisect
import os
import re
import struct
import subprocess
import sys
import tempfile

RECORD = struct.Struct("<50si10s")


def site(folder):
    data = os.path.join(folder, "data")
    os.makedirs(data)
    with open(os.path.join(data, "counter.dat"), "wb") as out:
        out.write(RECORD.pack(b"C0".ljust(50), 7, b"01-01-1998"))
    ini = os.path.join(folder, "Wickerbell.INI")
    with open(ini, "w") as out:
        out.write(f"[Wickerbell]\nDataPath={data}\nGIFPath=/digits\n")
    return ini


def ran_functions(command, env):
    """The mangled names (or addresses) of the functions `command` ran, under callgrind."""
    with tempfile.NamedTemporaryFile(suffix=".cg") as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                        "--callgrind-out-file=" + out.name] + command, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out.name) as data:
            return {line[3:].strip() for line in data if line.startswith(("fn=", "cfn="))}


def symbol_addresses(binary):
    found = {}
    listing = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True,
                             text=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwWi":  # i: a resolver glibc runs at start
            found.setdefault(parts[2], []).append(int(parts[0], 16))
    return found


SECTION = re.compile(r"^ (\.text[^\s]*)\s*(?:(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(.*))?$")
PLACE = re.compile(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")


def input_sections(map_path):
    """(start, size, section name, input file) of every code section in the link map."""
    sections = []
    with open(map_path) as lines:
        in_layout = False
        pending = None
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                in_layout = True
            if not in_layout:
                continue
            if pending:
                place = PLACE.match(line)
                if place:
                    sections.append((int(place[1], 16), int(place[2], 16), pending, place[3]))
                pending = None
                continue
            found = SECTION.match(line)
            if not found:
                continue
            if found[2] is None:
                pending = found[1]
            else:
                sections.append((int(found[2], 16), int(found[3], 16), found[1], found[4]))
    return sorted(s for s in sections if s[1] > 0)


def pattern(section, origin):
    # C++ functions have sections of their own names (-ffunction-sections): any file's will do.
    if section.startswith((".text._Z", ".text.unlikely._Z", ".text.startup._Z")):
        return f"*({section})"
    archive = re.match(r"(.*)\((.*)\)$", origin)
    where = f"*{os.path.basename(archive[1])}:{archive[2]}" if archive else f"*{os.path.basename(origin)}"
    return f"{where}({section})"


def hot_sections(binary, runs):
    sections = input_sections(binary + ".map")
    starts = [s[0] for s in sections]
    names = symbol_addresses(binary)
    hot = set()
    for command, env in runs:
        for name in ran_functions(command, env):
            addresses = names.get(name, [])
            if re.fullmatch(r"0x[0-9a-f]+", name):
                addresses = [int(name, 16)]
            for address in addresses:
                at = bisect.bisect_right(starts, address) - 1
                if at >= 0 and address < sections[at][0] + sections[at][1]:
                    hot.add(sections[at])
    return hot


def main():
    build = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..",
                                                              "app", "hit_path.ld")
    with tempfile.TemporaryDirectory() as folder:
        ini = site(folder)
        env = dict(os.environ, WICKERBELL_INI=ini)
        cgi = dict(env, GATEWAY_INTERFACE="CGI/1.1", REQUEST_METHOD="GET", SERVER_PROTOCOL="HTTP/1.1")
        hot = hot_sections(os.path.join(build, "wickerbell"),
                           [([os.path.join(build, "wickerbell"), "c0"], env),
                            ([os.path.join(build, "wickerbell"), "/t", "c0"], env)])
        hot |= hot_sections(os.path.join(build, "wickerbell.cgi"),
                            [([os.path.join(build, "wickerbell.cgi")], dict(cgi, QUERY_STRING="c0")),
                             ([os.path.join(build, "wickerbell.cgi")],
                              dict(cgi, QUERY_STRING="c0", PATH_INFO="/c0.svg"))])
    # glibc sets up the kernel's vDSO at start, which valgrind does not give a program.
    lines = ["        *libc.a:dl-object.o(.text)", "        *libc.a:dl-lookup.o(.text)",
             "        *libc.a:dl-setup_hash.o(.text)"]
    for _, _, section, origin in sorted(hot):
        found = [pattern(section, origin)]
        # glibc picks its string functions for the processor at start; valgrind's has no AVX-512,
        # so the variants a real processor may pick are taken too.
        variant = re.match(r".*libc\.a\((\w+?)(-|\.o)", origin)
        if variant:
            found += [f"*libc.a:{variant[1]}-{kind}*.o(.text*)" for kind in ("evex", "avx512")]
        for line in ("        " + each for each in found):
            if line not in lines:
                lines.append(line)
    with open(out, "w") as script:
        script.write("/* Written by bench/hit_layout.py: the code a plain hit runs, placed together\n"
                     "   before the rest of the program's code. */\n"
                     "SECTIONS\n{\n    .text.hit :\n    {\n" + "\n".join(lines) + "\n    }\n}\n"
                     "INSERT BEFORE .text;\n")
    print(f"{out}: {len(lines)} sections")


if __name__ == "__main__":
    main()
