#include "admin/cli.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "admin/commands.h"
#include "datafile/record.h"
#include "platform/clock.h"
#include "platform/std_io.h"
#include "settings/settings.h"

#ifndef WICKERBELL_VERSION
#define WICKERBELL_VERSION "unknown"
#endif

namespace wickerbell {

namespace {

struct CommandInfo {
    std::string_view name;
    std::size_t operands;
    std::string_view usage;
    std::string_view help;
};

constexpr CommandInfo kCommands[] = {
    {"list", 0, "list [--csv | --json]",
     "Shows every counter in file order: name (without fill blanks), hits, since.\n"},
    {"show", 1, "show NAME [--csv | --json]", "Shows one counter.\n"},
    {"set", 2, "set NAME COUNT [--since mm-dd-yyyy]",
     "Sets a counter's hits (0 to 2147483647), creating the counter when it is missing\n"
     "(with today's date unless --since gives one). An existing counter keeps its date\n"
     "unless --since is given.\n"},
    {"reset", 1, "reset NAME", "Restarts a counter at 0 with today's date.\n"},
    {"rename", 2, "rename OLD NEW", "Gives a counter a new name; refused when NEW exists.\n"},
    {"import", 1, "import FILE.csv",
     "Sets many counters in one locked pass. Each line is name,count or name,count,since;\n"
     "a first line whose count is not a number is taken as a header, blank lines and lines\n"
     "starting with # are skipped. Missing counters are created. Every line is checked\n"
     "before anything changes.\n"},
    {"check", 0, "check",
     "Reports every sign of damage: a length that is not a multiple of 64, duplicate names,\n"
     "names not upper case or not filled with blanks, dates not mm-dd-yyyy, negative counts.\n"
     "Exits 1 when it finds any.\n"},
    {"repair", 0, "repair",
     "Writes a backup copy (counter.dat.bak, .bak.1, ...), then cuts a torn tail and mends\n"
     "name fills and lower-case names. Duplicates, bad dates and negative counts are\n"
     "reported, not changed. Exits 1 when damage is left.\n"},
};

constexpr std::string_view kProgramHelp =
    "Usage: wickerbell-admin [--data FILE] COMMAND [ARGUMENTS]\n"
    "\n"
    "See and manage the counters in the Wickerbell data file, safely while the site is live.\n"
    "\n"
    "Commands:\n";

constexpr std::string_view kOptionsHelp =
    "\n"
    "Options:\n"
    "  --data FILE   the data file (default: counter.dat in the settings file's DataPath)\n"
    "  --help        this text; COMMAND --help for one command\n"
    "  --version     the version\n"
    "\n"
    "Names are used as the counter uses them: upper-cased, trimmed, cut to 50 characters.\n"
    "Exit status: 0 done, 1 damage found, 2 bad usage or value, 3 no such counter or name\n"
    "taken, 4 the data file could not be used. Nothing is changed unless the status is 0.\n";

struct CommandLine {
    std::vector<std::string> words;
    std::optional<std::string> dataPath;
    std::optional<std::string> since;
    ListFormat format = ListFormat::Table;
    bool formatGiven = false;
    bool help = false;
    bool version = false;
};

int Usage(const std::string& message) {
    LogError(message + " (see wickerbell-admin --help)");
    return kAdminUsage;
}

// Reads options anywhere among the words; "" or the first problem.
std::string ParseOptions(const std::vector<std::string>& arguments, CommandLine& line) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        const auto takeValue = [&](std::optional<std::string>& into) {
            if (i + 1 >= arguments.size()) return false;
            into = arguments[++i];
            return true;
        };
        if (word == "--help" || word == "-h") {
            line.help = true;
        } else if (word == "--version") {
            line.version = true;
        } else if (word == "--csv" || word == "--json") {
            line.format = word == "--csv" ? ListFormat::Csv : ListFormat::Json;
            line.formatGiven = true;
        } else if (word == "--data") {
            if (!takeValue(line.dataPath)) return "--data needs a file";
        } else if (word == "--since") {
            if (!takeValue(line.since)) return "--since needs a date";
        } else if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
            return "unknown option " + word;
        } else {
            line.words.push_back(word);
        }
    }
    return {};
}

const CommandInfo* FindCommand(std::string_view name) {
    for (const CommandInfo& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::string ProgramHelp() {
    std::string text(kProgramHelp);
    for (const CommandInfo& command : kCommands) text += "  " + std::string(command.usage) + "\n";
    return text + std::string(kOptionsHelp);
}

// The data file: --data, else counter.dat in the settings file's DataPath.
std::optional<std::string> ChosenDataFile(const CommandLine& line) {
    if (line.dataPath) return line.dataPath;
    const std::string settingsPath = SettingsFilePath();
    const LoadedSettings loaded = LoadSettings(settingsPath);
    if (!loaded.settings.HasDataPath) {
        LogError(DescribeMissingDataPath(settingsPath, loaded) +
                 "; name the data file with --data");
        return std::nullopt;
    }
    return DataFilePath(loaded.settings);
}

// Writes `text` to standard output; a failure becomes kAdminOutputFailed unless the command
// had failed already.
int Emit(std::string_view text, int status) {
    if (WriteAll(kStandardOutput, text)) return status;
    LogError(std::string("writing the output: ") + std::strerror(errno));
    return status == kAdminOk || status == kAdminDamageFound ? kAdminOutputFailed : status;
}

int Dispatch(const CommandInfo& command, const AdminContext& context,
             const std::vector<std::string>& operands) {
    const std::string_view name = command.name;
    if (name == "list") return ListCounters(context);
    if (name == "show") return ShowCounter(context, operands[0]);
    if (name == "set") return SetCounter(context, operands[0], operands[1]);
    if (name == "reset") return ResetCounter(context, operands[0]);
    if (name == "rename") return RenameCounter(context, operands[0], operands[1]);
    if (name == "import") return ImportCounters(context, operands[0]);
    if (name == "check") return CheckDataFile(context);
    return RepairDataFile(context);
}

}  // namespace

int RunAdmin(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (const std::string problem = ParseOptions(arguments, line); !problem.empty()) {
        return Usage(problem);
    }
    if (line.version) return Emit("wickerbell-admin " WICKERBELL_VERSION "\n", kAdminOk);
    const CommandInfo* command = line.words.empty() ? nullptr : FindCommand(line.words[0]);
    if (line.help) {
        return Emit(command == nullptr
                        ? ProgramHelp()
                        : "Usage: wickerbell-admin [--data FILE] " + std::string(command->usage) +
                              "\n\n" + std::string(command->help),
                    kAdminOk);
    }
    if (line.words.empty()) return Usage("a command is needed");
    if (command == nullptr) return Usage("unknown command " + line.words[0]);
    const std::vector<std::string> operands(line.words.begin() + 1, line.words.end());
    if (operands.size() != command->operands) {
        return Usage("usage: wickerbell-admin " + std::string(command->usage));
    }
    if (line.formatGiven && command->name != "list" && command->name != "show") {
        return Usage("--csv and --json go with list and show");
    }
    if (line.since && command->name != "set") return Usage("--since goes with set");
    if (line.since && !IsValidDate(*line.since)) {
        return Usage("date \"" + *line.since + "\" is not a real date written mm-dd-yyyy");
    }
    const std::optional<std::string> dataPath = ChosenDataFile(line);
    if (!dataPath) return kAdminUsage;
    const int status =
        Dispatch(*command, AdminContext{*dataPath, line.format, line.since, TodayText()}, operands);
    return Emit(TakeOutput(), status);
}

}  // namespace wickerbell
