"""Puts a bench's figures into docs/performance.md, so that the page's tables are written by the
benches that measured them, never by hand.

    python3 bench/figures.py NAME FIGURES_FILE [PAGE]

Replaces what lies between the page's lines `<!-- figures: NAME -->` and `<!-- /figures -->`
with the figures (a Markdown file as it is, any other as preformatted text) and a line saying
when, on what and under what load they were measured.
A page without that block is left as it was, and the exit status says so.
"""
import datetime
import os
import platform
import re
import sys


def machine_line():
    with open("/proc/loadavg") as load:
        one, five, fifteen = load.read().split()[:3]
    model = ""
    with open("/proc/cpuinfo") as cpu:
        found = re.search(r"^model name\s*:\s*(.+)$", cpu.read(), re.MULTILINE)
        if found:
            model = f" ({found.group(1).strip()})"
    system = platform.freedesktop_os_release().get("PRETTY_NAME", platform.system())
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"Measured {when} on {os.cpu_count()} cores{model}, {system}; load average "
            f"{one}, {five}, {fifteen} (1, 5, 15 minutes) as the run ended.")


def replace_block(page_text, name, figures):
    """The page with block `name` holding `figures`; None when the page has no such block."""
    block = re.compile(rf"(^<!-- figures: {re.escape(name)} -->\n).*?(^<!-- /figures -->$)",
                       re.MULTILINE | re.DOTALL)
    if len(block.findall(page_text)) != 1:
        return None
    body = figures.rstrip("\n") + "\n\n" + machine_line() + "\n"
    return block.sub(lambda found: found.group(1) + body + found.group(2), page_text)


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    name, figures_path = argv[1], argv[2]
    page = argv[3] if len(argv) == 4 else os.path.join(os.path.dirname(__file__), "..", "docs",
                                                       "performance.md")
    with open(figures_path) as figures, open(page) as current:
        figures_text = figures.read()
        if not figures_path.endswith(".md"):  # a bench's plain text, kept as it is laid out
            figures_text = "".join("    " + line if line.strip() else line
                                   for line in figures_text.splitlines(keepends=True))
        text = replace_block(current.read(), name, figures_text)
    if text is None:
        sys.stderr.write(f"{page}: no single block <!-- figures: {name} --> ... "
                         "<!-- /figures -->; nothing written\n")
        return 1
    written = page + ".new"
    with open(written, "w") as out:
        out.write(text)
    os.replace(written, page)
    print(f"figures {name} written to {page}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
