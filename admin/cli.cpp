/*
 * Turns the admin tool's arguments into one command run on one store. RunAdmin has ParseOptions
 * gather options and plain words into a CommandLine, finds the command in kCommands and checks
 * every option against it. It then reads the prune options and has ChooseStore pick either a data
 * file or a Redis store. Last, RunCommand hands over to Dispatch. Every refusal of the command
 * line is logged and returns kAdminUsage before any store is opened. Command output is gathered in
 * one AdminOutput and flushed at the end, so a failed write can change the exit status.
 */
#include "admin/cli.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "admin/commands.h"
#include "datafile/record.h"
#include "platform/clock.h"
#include "platform/std_io.h"
#include "settings/settings.h"
#include "store/open_store.h"

#ifndef WICKERBELL_VERSION
// When the build defines no version, --version prints this text in its place.
#define WICKERBELL_VERSION "unknown"
#endif

namespace wickerbell {

namespace {

// One row per command: name is matched exactly against the first word, and operands is the exact
// number of words that must follow it (RunAdmin refuses any other count). usage and help are only
// ever used to build help texts.
struct CommandInfo {
    std::string_view name;
    std::size_t operands;
    std::string_view usage;
    std::string_view help;
};

// The order of the rows sets the order of the usage lines in ProgramHelp, and FindCommand takes
// the first row whose name matches. Dispatch ends in RepairDataFile for any name it does not test,
// so a row added here needs its own branch there.
constexpr CommandInfo kCommands[] = {
    {"list", 0, "list [--csv | --json]",
     "Shows every counter in file order: name (without fill blanks), hits, since.\n"
     "--csv writes the same text as export.\n"},
    {"show", 1, "show NAME [--csv | --json]", "Shows one counter.\n"},
    {"set", 2, "set NAME COUNT [--since mm-dd-yyyy]",
     "Sets a counter's hits (0 to 2147483647), creating the counter when it is missing\n"
     "(with today's date unless --since gives one). An existing counter keeps its date\n"
     "unless --since is given. One record is written, as a page view writes one. A name\n"
     "with control bytes (a tab, a line end, an escape) is refused with status 2.\n"},
    {"reset", 1, "reset NAME", "Restarts a counter at 0 with today's date.\n"},
    {"rename", 2, "rename OLD NEW",
     "Gives a counter a new name; refused when NEW exists or holds control bytes.\n"},
    {"delete", 1, "delete NAME",
     "Removes a counter and says so: deleted NAME (N hits). All or nothing, like import: a\n"
     "new data file without it is put in place in one step (on Redis, one script), and the\n"
     "hits other counters get meanwhile are kept. A page view of the name afterwards starts\n"
     "it again at 1.\n"},
    {"import", 1, "import [--history] FILE.csv",
     "Sets many counters at once. A FILE.csv of - is standard input (a file named - is ./-).\n"
     "Each record is name,count or name,count,since; the first may be the header\n"
     "name,hits,since (in any case), a UTF-8 byte-order mark is skipped, empty lines and\n"
     "lines starting with # are skipped, and a name in double quotes may hold commas and\n"
     "quotes (doubled); no name may hold control bytes (a tab, a line end). Any other line\n"
     "that is not such a record stops the import with status 2, naming the line. Missing\n"
     "counters are created after the existing ones; a name given twice takes its last line.\n"
     "The whole file is checked first, then the data file is rewritten whole and put in\n"
     "place in one step: a killed or failed import changes nothing.\n"
     "With --history it reads export --history's name,date,views instead. For each counter\n"
     "named (each must exist) it replaces only the views of the dates the CSV names (a day\n"
     "yyyy-mm-dd or a month yyyy-mm; rows of one date are added up, 0 views clears it) and\n"
     "keeps every other day and month of the counter, today's views included; days then\n"
     "400 days or more before the counter's newest are folded into their months (one whose\n"
     "month the CSV gives is in that month already). Every row is checked before any\n"
     "history changes.\n"},
    {"history", 1, "history NAME [--days N] [--csv | --json]",
     "Shows a counter's views per day, the last N days up to today (30 unless --days says,\n"
     "1 to 400), oldest first: a table with a bar per day on a terminal, else plain text;\n"
     "--csv writes date,views lines, --json one object.\n"},
    {"export", 0, "export [--history]",
     "Writes every counter as CSV, the header name,hits,since and then one line a\n"
     "counter in file order, in the form import reads: importing it into an empty\n"
     "folder gives back the same data file (for a file that check finds sound). With\n"
     "--history: every counter's kept days (yyyy-mm-dd) and months folded out of the last\n"
     "400 days (yyyy-mm) as name,date,views, the form import --history reads.\n"},
    {"check", 0, "check",
     "Reports every sign of damage: a length that is not a multiple of 64, duplicate names,\n"
     "names not upper case or not filled with blanks, dates not mm-dd-yyyy, negative counts.\n"
     "Exits 1 when it finds any. On Redis: keys under the prefix of the wrong type or not\n"
     "the counters', counters with bad fields or missing from the creation order, order\n"
     "entries with no counter, a creation sequence behind the numbers in use.\n"},
    {"repair", 0, "repair",
     "Writes a backup copy (counter.dat.bak, .bak.1, ...; named only once complete, with\n"
     "the data file's owner and mode), then cuts a torn tail and mends name fills and\n"
     "lower-case names in a new file put in place in one step. Duplicates, bad dates and\n"
     "negative counts are reported, not changed (a duplicate name is settled with delete\n"
     "or rename, which each take the earlier record). Exits 1 when damage is left. A failed\n"
     "repair changes nothing and removes its backup; a killed one may leave a whole backup\n"
     "of the unchanged file. import, repair and check remove the temporary files of runs\n"
     "that were killed. On Redis it first writes every counter as export does to\n"
     "wickerbell-redis-backup.csv (.1, .2, ...) in the working folder, then puts counters\n"
     "back into the creation order, drops order entries with no counter and raises a\n"
     "creation sequence behind; the rest is reported.\n"},
    {"prune", 0, "prune --idle-days N [--below HITS] [--dry-run]",
     "Removes the counters with no view in the last N days (today included; 1 to 400), as\n"
     "the days kept per counter tell, and with --below only those of fewer than HITS hits\n"
     "(1 to 2147483647). A counter without days kept (History=off, or not viewed since days\n"
     "are kept) is never idle; a month folded out of the kept days counts as a view on its\n"
     "last day. --dry-run lists them and changes nothing. Otherwise their counts and days\n"
     "are first written, in the forms export and export --history write, to two new files\n"
     "pruned-DATE.csv and pruned-DATE-days.csv (.1, .2, ... when taken) beside the data\n"
     "file (for Redis, in the working folder), and named; then they are removed, all at\n"
     "once like delete, except a counter viewed or changed meanwhile, which stays. import\n"
     "and then import --history of the two files bring them back.\n"},
};

// The head of the general help; ProgramHelp adds one usage line per command and then kOptionsHelp.
constexpr std::string_view kProgramHelp =
    "Usage: wickerbell-admin [--data FILE | --store URL] COMMAND [ARGUMENTS]\n"
    "\n"
    "See and manage the counters in the Wickerbell data file, safely while the site is live:\n"
    "the data file is locked only while it is read or written, never while output waits.\n"
    "On a Redis store (the settings' Store=, or --store) every command works, with the same\n"
    "statuses and messages; set, reset, rename and delete are one script each, so a hit at\n"
    "the same moment is never lost. import, list, export, check and repair go 200 counters\n"
    "a slice, each slice one short script: each counter old or new, never half, and hits\n"
    "not held up; an import that fails part of the way says how many counters it set, and\n"
    "running it again sets the rest. Every command waits at most StoreTimeoutMs for Redis.\n"
    "\n"
    "Commands:\n";

// The exit statuses named here are the AdminStatus values in admin/commands.h, and the two lists
// have to agree.
constexpr std::string_view kOptionsHelp =
    "\n"
    "Options:\n"
    "  --data FILE   the data file (default: counter.dat in the settings file's DataPath)\n"
    "  --store URL   a Redis store (redis://, unix://, redis-sentinel://) instead of the\n"
    "                settings' store, with the settings' KeyPrefix and StoreTimeoutMs\n"
    "  --help        this text; COMMAND --help for one command\n"
    "  --version     the version\n"
    "  --            ends the options: what follows are names and values (such as -HOME)\n"
    "\n"
    "Names are used as the counter uses them: upper-cased, trimmed, cut to 50 characters.\n"
    "Exit status: 0 done, 1 damage found, 2 bad usage, value or CSV file, 3 no such counter\n"
    "or name taken, 4 the data file or store could not be used (or is too large for memory), 5 "
    "the\n"
    "output could not be written, 6 an internal error. Nothing is changed unless the status\n"
    "is 0 (or 1 after repair, or 5).\n";

// Everything ParseOptions gathers. words holds the command name followed by its operands, in the
// order given. The optional strings are the raw option values, checked only later by RunAdmin and
// ReadPruneOptions. formatGiven tells an explicit --csv or --json apart from the default Table, so
// that either can be refused with a command that takes no format.
struct CommandLine {
    std::vector<std::string> words;
    std::optional<std::string> dataPath;
    std::optional<std::string> storeUrl;
    std::optional<std::string> since;
    ListFormat format = ListFormat::Table;
    bool formatGiven = false;
    std::optional<std::string> days;
    bool history = false;
    std::optional<std::string> idleDays;
    std::optional<std::string> below;
    bool dryRun = false;
    bool help = false;
    bool version = false;
};

// Adds a pointer to --help to the logged message; kAdminUsage is the status of every command-line
// refusal in this file.
int Usage(const std::string& message) {
    LogError(message + " (see wickerbell-admin --help)");
    return kAdminUsage;
}

// Reads options anywhere among the words up to "--"; "" or the first problem.
std::string ParseOptions(const std::vector<std::string>& arguments, CommandLine& line) {
    // Set once "--" is seen: from then on every word, even one starting with '-', is a name or a
    // value.
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (optionsEnded) {
            line.words.push_back(word);
            continue;
        }
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not read it again. It returns false only when the option is the last argument. The value
        // may start with '-': "--data -x" takes "-x" as the file.
        const auto takeValue = [&](std::optional<std::string>& into) {
            if (i + 1 >= arguments.size()) return false;
            into = arguments[++i];
            return true;
        };
        if (word == "--") {
            optionsEnded = true;
        } else if (word == "--help" || word == "-h") {
            line.help = true;
        } else if (word == "--version") {
            line.version = true;
        } else if (word == "--csv" || word == "--json") {
            // When both --csv and --json are given, the later one wins.
            line.format = word == "--csv" ? ListFormat::Csv : ListFormat::Json;
            line.formatGiven = true;
        } else if (word == "--data") {
            if (!takeValue(line.dataPath)) return "--data needs a file";
        } else if (word == "--store") {
            if (!takeValue(line.storeUrl)) return "--store needs a URL";
        } else if (word == "--days") {
            if (!takeValue(line.days)) return "--days needs a number";
        } else if (word == "--history") {
            line.history = true;
        } else if (word == "--idle-days") {
            if (!takeValue(line.idleDays)) return "--idle-days needs a number";
        } else if (word == "--below") {
            if (!takeValue(line.below)) return "--below needs a number";
        } else if (word == "--dry-run") {
            line.dryRun = true;
        } else if (word == "--since") {
            if (!takeValue(line.since)) return "--since needs a date";
        } else if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
            return "unknown option " + word;
        } else {
            // Options may stand anywhere among the words: "--csv list" and "list --csv" give the
            // same CommandLine.
            line.words.push_back(word);
        }
    }
    return {};
}

// A linear search of kCommands; nullptr for a name that no row has.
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

// The store a command works on: --data's file; --store's Redis (with the settings' KeyPrefix and
// timeouts where the settings file can be read); else what the settings name, Store= or
// counter.dat in DataPath. Problems are logged; nullopt then.
struct ChosenStore {
    std::string dataPath;  // the data file, or the Redis store as the log names it
    // Owns the opened Redis store, or is nullptr for a data file. RunAdmin passes only the raw
    // pointer on, so this object has to outlive RunCommand; it does, as a local of RunAdmin.
    std::unique_ptr<CounterStore> redis;
};

// --data wins without the settings file even being read. Otherwise the settings are loaded even
// when --store is given, because KeyPrefix and the timeouts come from them.
std::optional<ChosenStore> ChooseStore(const CommandLine& line) {
    if (line.dataPath) return ChosenStore{*line.dataPath, nullptr};
    const std::string settingsPath = SettingsFilePath();
    const LoadedSettings loaded = LoadSettings(settingsPath);
    StoreSettings storeSettings = ParseStoreSettings(loaded.section);
    if (line.storeUrl) {
        storeSettings.Store = *line.storeUrl;
        // An empty --store is refused here rather than falling through to the settings' data file.
        if (line.storeUrl->empty()) {
            LogError("--store needs a Redis URL; name a data file with --data");
            return std::nullopt;
        }
    }
    // No store URL from the settings or --store means the data file, which has to be named by the
    // settings' DataPath.
    if (storeSettings.Store.empty()) {
        if (!loaded.settings.HasDataPath) {
            LogError(DescribeMissingDataPath(settingsPath, loaded) +
                     "; name the data file with --data");
            return std::nullopt;
        }
        return ChosenStore{DataFilePath(loaded.settings), nullptr};
    }
    OpenedStore opened = OpenCounterStore(storeSettings, "");
    StoreAddress address;
    // ParseStoreAddress runs only when the open succeeded, and it fills address for the name the
    // log uses. Either failure leaves its reason in opened.error.
    if (!opened.store || !ParseStoreAddress(storeSettings, address, opened.error)) {
        // The prefix shows whether the faulty URL came from the command line or from the settings
        // file.
        LogError((line.storeUrl ? std::string("--store: ") : settingsPath + ": ") + opened.error);
        return std::nullopt;
    }
    return ChosenStore{DescribeStoreAddress(address), std::move(opened.store)};
}

// A whole decimal number from `low` to `high`, nothing else.
std::optional<std::int64_t> NumberIn(const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    // from_chars takes an optional leading '-' but no '+' or blanks. A value outside int64 gives
    // an error, and the end check refuses trailing text. For example, "12x" stops at 'x' and gives
    // nullopt, and "0" with low 1 gives nullopt too.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

// prune's options, checked; "" or the problem.
std::string ReadPruneOptions(const CommandLine& line, PruneOptions& prune) {
    const bool isPrune = !line.words.empty() && line.words[0] == "prune";
    // Other commands get a default PruneOptions but are refused when they carry any prune option.
    if (!isPrune) {
        if (line.idleDays || line.below || line.dryRun) {
            return "--idle-days, --below and --dry-run go with prune";
        }
        return "";
    }
    if (!line.idleDays) return "prune needs --idle-days N";
    const auto days = NumberIn(*line.idleDays, 1, kKeptDays);
    if (!days) {
        return "--idle-days \"" + LogValue(*line.idleDays) + "\" is not a number from 1 to " +
               std::to_string(kKeptDays);
    }
    prune.idleDays = static_cast<unsigned>(*days);
    if (line.below) {
        // Bounded by INT32_MAX because hit counts are 32-bit; "--below 1" selects only counters
        // with 0 hits.
        const auto hits = NumberIn(*line.below, 1, INT32_MAX);
        if (!hits) {
            return "--below \"" + LogValue(*line.below) + "\" is not a number from 1 to " +
                   std::to_string(INT32_MAX);
        }
        prune.below = static_cast<std::int32_t>(*hits);
    }
    prune.dryRun = line.dryRun;
    return "";
}

// Writes `text` to standard output; a failure becomes kAdminOutputFailed.
int Emit(std::string_view text, int status) {
    // Used only for --help and --version, which open no store and so need no RunCommand.
    AdminOutput output;
    output.Print(text);
    return output.Flush() ? status : kAdminOutputFailed;
}

int Dispatch(const CommandInfo& command, const AdminContext& context,
             const std::vector<std::string>& operands) {
    const std::string_view name = command.name;
    if (name == "list") return ListCounters(context);
    // The --history forms are tested before plain export and import, which share their names.
    if (name == "history") return ShowHistory(context, operands[0], context.days);
    if (name == "export" && context.history) return ExportHistory(context);
    if (name == "import" && context.history) return ImportHistory(context, operands[0]);
    if (name == "export") {
        // export is list in CSV. RunAdmin has already refused --csv and --json with export, so the
        // format here can only be the default.
        AdminContext csv = context;
        csv.format = ListFormat::Csv;
        return ListCounters(csv);
    }
    if (name == "show") return ShowCounter(context, operands[0]);
    if (name == "set") return SetCounter(context, operands[0], operands[1]);
    if (name == "reset") return ResetCounter(context, operands[0]);
    if (name == "rename") return RenameCounter(context, operands[0], operands[1]);
    if (name == "delete") return DeleteCounter(context, operands[0]);
    if (name == "import") return ImportCounters(context, operands[0]);
    if (name == "check") return CheckDataFile(context);
    if (name == "prune") return PruneCounters(context);
    return RepairDataFile(context);
}

// Runs the command and writes the rest of its output; memory running out for the data file's
// names is the file's failure, not the program's.
int RunCommand(const CommandInfo& command, AdminContext context,
               const std::vector<std::string>& operands) {
    // Lives for the whole command; the copy of the context points at it, and every command prints
    // through it.
    AdminOutput output;
    context.output = &output;
    // Runs before Dispatch, so a data path whose folder is missing gives kAdminFileFailed before
    // any lookup could refuse the counter as missing.
    int status = CheckDataFolder(context);
    if (status != kAdminOk) return status;
    try {
        status = Dispatch(command, context, operands);
    } catch (const std::bad_alloc&) {
        LogError(context.dataPath + ": too large for the memory available");
        return kAdminFileFailed;
    }
    if (output.Flush()) return status;
    // After a failed flush a status that already reports a problem is kept; only kAdminOk or
    // kAdminDamageFound becomes kAdminOutputFailed.
    return status == kAdminOk || status == kAdminDamageFound ? kAdminOutputFailed : status;
}

}  // namespace

// The order of the checks decides which message a user sees. A parse error comes first, then
// --version, then --help, and only then the command and its operands. So "set --help" shows set's
// help although set's two operands are missing.
int RunAdmin(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (const std::string problem = ParseOptions(arguments, line); !problem.empty()) {
        return Usage(problem);
    }
    if (line.version) return Emit("wickerbell-admin " WICKERBELL_VERSION "\n", kAdminOk);
    // An unknown or missing command with --help falls back to the general help.
    const CommandInfo* command = line.words.empty() ? nullptr : FindCommand(line.words[0]);
    if (line.help) {
        return Emit(command == nullptr
                        ? ProgramHelp()
                        : "Usage: wickerbell-admin [--data FILE | --store URL] " +
                              std::string(command->usage) + "\n\n" + std::string(command->help),
                    kAdminOk);
    }
    if (line.words.empty()) return Usage("a command is needed");
    if (command == nullptr) return Usage("unknown command " + line.words[0]);
    const std::vector<std::string> operands(line.words.begin() + 1, line.words.end());
    // The count must match exactly: "show" with no name, or with two names, is refused with the
    // command's usage line.
    if (operands.size() != command->operands) {
        return Usage("usage: wickerbell-admin " + std::string(command->usage));
    }
    if (line.formatGiven && command->name != "list" && command->name != "show" &&
        command->name != "history") {
        return Usage("--csv and --json go with list, show and history");
    }
    if (line.days && command->name != "history") return Usage("--days goes with history");
    if (line.history && command->name != "export" && command->name != "import") {
        return Usage("--history goes with export and import");
    }
    // Parsed as unsigned, so from_chars refuses "-1" outright. "0", and any number above
    // kKeptDays, fail the range test.
    unsigned days = 30;
    if (line.days) {
        const auto [end, error] =
            std::from_chars(line.days->data(), line.days->data() + line.days->size(), days);
        if (line.days->empty() || error != std::errc{} ||
            end != line.days->data() + line.days->size() || days < 1 || days > kKeptDays) {
            return Usage("--days \"" + LogValue(*line.days) + "\" is not a number from 1 to " +
                         std::to_string(kKeptDays));
        }
    }
    // --since is checked only after the command is known, so a wrong date given with another
    // command is reported as misplaced, not as invalid.
    if (line.since && command->name != "set") return Usage("--since goes with set");
    if (line.since && !IsValidDate(*line.since)) {
        return Usage("date \"" + *line.since + "\" is not a real date written mm-dd-yyyy");
    }
    PruneOptions prune;
    if (const std::string problem = ReadPruneOptions(line, prune); !problem.empty()) {
        return Usage(problem);
    }
    // Tested only after every other check, and before ChooseStore, which would otherwise take
    // --data silently.
    if (line.dataPath && line.storeUrl) return Usage("--data and --store exclude each other");
    const std::optional<ChosenStore> chosen = ChooseStore(line);
    // ChooseStore has already logged the reason, including a store that failed to open; the status
    // returned is kAdminUsage.
    if (!chosen) return kAdminUsage;
    // output stays nullptr until RunCommand fills it in. TodayText is read once here, so
    // everything one command does uses the same date.
    return RunCommand(*command,
                      AdminContext{chosen->dataPath, line.format, line.since, TodayText(), nullptr,
                                   chosen->redis.get(), days, line.history, prune},
                      operands);
}

}  // namespace wickerbell
