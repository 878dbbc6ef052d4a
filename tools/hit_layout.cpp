// Writes the linker script that lays out the code a plain hit runs together at the start of a
// program started per view: its start then touches few 64 KiB stretches of the file (the kernel
// maps a file's pages a stretch at a time, one page fault each). Run by the build on a first
// link of the program, whose link map names the input section of every address:
//
//   hit_layout LINK_MAP SCRIPT PROGRAM [ARGUMENT...]
//
// PROGRAM runs once under ptrace, one instruction at a time, on the site its environment names;
// every input section it ran code in goes into SCRIPT, in the order it first ran there. What the
// final link does not find is simply not matched: a script from another build costs speed, never
// correctness.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct InputSection {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string name;    // ".text._ZN10wickerbell3RunEv", ".text"
    std::string origin;  // "/usr/lib/x86_64-linux-gnu/libc.a(memcpy.o)", "main.cpp.o"
};

// A line of the map's layout: " .text.NAME 0xSTART 0xSIZE ORIGIN", or the name alone with the
// rest on the next line when the name is long.
bool ReadPlace(std::istringstream& fields, InputSection& section) {
    std::string start, size;
    if (!(fields >> start >> size) || start.rfind("0x", 0) != 0) return false;
    std::getline(fields >> std::ws, section.origin);
    section.start = std::stoull(start, nullptr, 16);
    section.size = std::stoull(size, nullptr, 16);
    return section.size > 0 && !section.origin.empty();
}

// Every code section of the link map, by address.
std::vector<InputSection> CodeSections(const std::string& mapPath) {
    std::ifstream map(mapPath);
    std::vector<InputSection> sections;
    std::string line;
    while (std::getline(map, line) && line.rfind("Linker script and memory map", 0) != 0) {
    }
    while (std::getline(map, line)) {
        if (line.rfind(" .text", 0) != 0) continue;
        std::istringstream fields(line);
        InputSection section;
        fields >> section.name;
        std::string rest;
        if (fields >> std::ws, fields.eof()) {
            if (!std::getline(map, rest)) break;
            fields = std::istringstream(rest);
        }
        if (ReadPlace(fields, section)) sections.push_back(section);
    }
    std::sort(sections.begin(), sections.end(),
              [](const InputSection& a, const InputSection& b) { return a.start < b.start; });
    return sections;
}

// The addresses the program ran, each once, in the order it first ran them; "" when it ran to
// a clean end, else what went wrong.
std::string TraceRun(char** command, std::vector<std::uint64_t>& ran) {
    const pid_t child = fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || null < 0 || dup2(null, 1) < 0) {
            _exit(126);
        }
        execv(command[0], command);
        _exit(127);
    }
    std::set<std::uint64_t> seen;
    int status = 0;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        user_regs_struct registers{};
        if (ptrace(PTRACE_GETREGS, child, nullptr, &registers) != 0 ||
            ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) {
            const std::string error = std::string("ptrace: ") + std::strerror(errno);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return error;
        }
        if (seen.insert(registers.rip).second) ran.push_back(registers.rip);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return "ptrace or /dev/null refused";
    return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

// How the script names a section: C++ functions have sections of their own names
// (-ffunction-sections), so any file's will do; the rest by file, or archive and member.
std::string Pattern(const InputSection& section) {
    if (section.name.rfind(".text._Z", 0) == 0) return "*(" + section.name + ")";
    std::string where = section.origin;
    const std::size_t open = where.rfind('(');
    if (open != std::string::npos && where.back() == ')') {
        where = where.substr(0, open).substr(where.rfind('/', open) + 1) + ":" +
                where.substr(open + 1, where.size() - open - 2);
    } else {
        where = where.substr(where.rfind('/') + 1);
    }
    return "*" + where + "(" + section.name + ")";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: hit_layout LINK_MAP SCRIPT PROGRAM [ARGUMENT...]\n";
        return 2;
    }
    const std::vector<InputSection> sections = CodeSections(argv[1]);
    if (sections.empty()) {
        std::cerr << "hit_layout: " << argv[1] << " names no code section\n";
        return 1;
    }
    std::vector<std::uint64_t> ran;
    if (const std::string failure = TraceRun(argv + 3, ran); !failure.empty()) {
        std::cerr << "hit_layout: " << argv[3] << " under ptrace: " << failure << "\n";
        return 1;
    }
    // Each section once, where the run first entered it.
    std::vector<bool> placed(sections.size());
    std::vector<std::string> lines;
    for (const std::uint64_t address : ran) {
        const auto after = std::upper_bound(
            sections.begin(), sections.end(), address,
            [](std::uint64_t at, const InputSection& section) { return at < section.start; });
        if (after == sections.begin()) continue;
        const auto at = static_cast<std::size_t>(after - sections.begin() - 1);
        // Outside every section: not the program's file (the kernel's vDSO).
        if (placed[at] || address >= sections[at].start + sections[at].size) continue;
        placed[at] = true;
        lines.push_back("        " + Pattern(sections[at]));
    }
    std::ofstream script(argv[2]);
    script << "/* Written by the build (tools/hit_layout.cpp): the code a plain hit ran, placed\n"
              "   together before the rest of the program's code. */\n"
              "SECTIONS\n{\n    .text.hit :\n    {\n";
    for (const std::string& line : lines) script << line << '\n';
    script << "    }\n}\nINSERT BEFORE .text;\n";
    script.close();
    if (!script) {
        std::cerr << "hit_layout: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
