// The admin tool's commands on counters' days: history, export --history, import --history.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/command_support.h"
#include "admin/formats.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// The longest bar of the terminal's table, in character cells.
constexpr std::uint64_t kBarCells = 40;

// A bar of block characters, `views` of `most` over kBarCells cells, in eighths of a cell.
std::string Bar(std::uint64_t views, std::uint64_t most) {
    // The partial-cell characters, indexed by how many eighths of a cell are left over.
    static constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    if (most == 0 || views == 0) return "";
    // The longest day fills kBarCells cells, 320 eighths. With 3 views out of at most 10,
    // 3*40*8/10 = 96 eighths, which is 12 full cells and no partial one. Any day with views gets
    // at least one eighth, so it shows.
    const std::uint64_t eighths = std::max<std::uint64_t>(1, views * kBarCells * 8 / most);
    std::string bar;
    for (std::uint64_t i = 0; i < eighths / 8; ++i) bar += "█";
    bar += kEighths[eighths % 8];
    return bar;
}

std::string HistoryJson(std::string_view name, const std::vector<DayViews>& days) {
    std::string text = "{\"name\":" + JsonString(name) + ",\"days\":[";
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i != 0) text += ",";
        text +=
            "{\"date\":\"" + days[i].date + "\",\"views\":" + std::to_string(days[i].views) + "}";
    }
    return text + "]}\n";
}

std::string HistoryTable(const std::vector<DayViews>& days, bool bars) {
    std::uint64_t most = 0;
    // The views column is at least as wide as its "views" heading.
    std::size_t width = 5;
    for (const DayViews& day : days) {
        most = std::max(most, day.views);
        width = std::max(width, std::to_string(day.views).size());
    }
    std::string text = "date        " + std::string(width - 5, ' ') + "views\n";
    for (const DayViews& day : days) {
        const std::string views = std::to_string(day.views);
        text += day.date + "  " + std::string(width - views.size(), ' ') + views;
        // Bars are drawn only when asked for, and never for a day with no views.
        if (bars && day.views != 0) text += "  " + Bar(day.views, most);
        text += "\n";
    }
    return text;
}

std::optional<std::uint64_t> ParseViews(std::string_view text) {
    std::uint64_t value = 0;
    // More than ten digits is refused before parsing. from_chars reads no sign or blank, so "-1"
    // or " 1" fails. Ten digits can still exceed UINT32_MAX: "4294967296" parses but is refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > UINT32_MAX) {
        return std::nullopt;
    }
    return value;
}

int RefuseMissing(const std::string& key) {
    // The key is shown with its fill dropped.
    LogError("no counter named " + LogValue(DisplayName(key)) +
             " (import its count first); no history changed");
    return kAdminRefused;
}

}  // namespace

int ShowHistory(const AdminContext& context, const std::string& name, unsigned days) {
    // A name that normalises to nothing gives an empty key and a usage error.
    const std::string key = NormaliseName(name).empty() ? "" : RecordKey(NormaliseName(name));
    if (key.empty()) {
        LogError("a counter name is needed");
        return kAdminUsage;
    }
    // Block by block on the data file: a counter's days need no list of every counter.
    std::optional<CounterRecord> record;
    // The counter must exist before its days are read; a missing one is refused.
    if (const int status = FindCounterRecord(context, key, record); status != kAdminOk) {
        return status;
    }
    if (!record) {
        LogError("no counter named " + LogValue(NormaliseName(name)));
        return kAdminRefused;
    }
    std::vector<DayViews> views;
    if (const int status =
            ReportStore(StoreOf(context).ReadDays(key, DayOfSince(context.today), days, views));
        status != kAdminOk) {
        return status;
    }
    switch (context.format) {
        case ListFormat::Csv: {
            std::string text = "date,views\n";
            for (const DayViews& day : views) {
                text += day.date + "," + std::to_string(day.views) + "\n";
            }
            context.output->Print(text);
            break;
        }
        case ListFormat::Json:
            context.output->Print(HistoryJson(DisplayName(key), views));
            break;
        case ListFormat::Table:
            // Bars appear only when standard output is a terminal, so piped or redirected output
            // has no block characters.
            context.output->Print(HistoryTable(views, ::isatty(kStandardOutput) == 1));
            break;
    }
    return kAdminOk;
}

int ForEachCounterDays(const AdminContext& context, const OnCounterDays& each,
                       const std::function<void()>& started) {
    bool begun = false;
    return ReportStore(
        StoreOf(context).ForEachCounter(true, [&](std::span<const WalkedCounter> slice) {
            // `started` runs once, just before the first slice's rows, and only if the walk
            // reaches a slice, so a failed walk prints no header.
            if (!begun && started) started();
            begun = true;
            for (const WalkedCounter& counter : slice) each(counter.record, counter.history);
            // A failed flush stops the walk.
            return context.output->Flush();
        }));
}

int ExportHistory(const AdminContext& context) {
    return ForEachCounterDays(
        context,
        [&](const CounterRecord& record, const std::vector<DayViews>& entries) {
            context.output->Print(HistoryCsvRows(record.Name, entries));
        },
        [&] { context.output->Print(std::string(kHistoryCsvHeader) + "\n"); });
}

int ImportHistory(const AdminContext& context, const std::string& csvPath) {
    // Every row is checked, and every counter looked up, before any history is changed.
    std::map<std::string, std::vector<DayViews>> byKey;
    std::vector<std::string> order;
    bool first = true;
    const std::string problem = ReadCsvFile(
        csvPath, [&](std::vector<std::string>& fields, std::size_t line) -> std::string {
            // Only the first record may be the header, matched without regard to ASCII case. A
            // later line like it is read as data and fails the date check.
            const bool header = first && fields.size() == 3 &&
                                EqualsIgnoringAsciiCase(fields[0], "name") &&
                                EqualsIgnoringAsciiCase(fields[1], "date") &&
                                EqualsIgnoringAsciiCase(fields[2], "views");
            first = false;
            if (header) return "";
            const std::string where = "line " + std::to_string(line) + ": ";
            if (fields.size() != 3) return where + "not name,date,views";
            const std::string normalised = NormaliseName(fields[0]);
            if (normalised.empty()) return where + "no counter name";
            // A month is seven characters that make a valid day once "-01" is added; anything else
            // must be a whole day.
            const bool month = fields[1].size() == 7 && DayNumber(fields[1] + "-01").has_value();
            if (!month && !DayNumber(fields[1])) {
                return where + "date \"" + LogValue(fields[1]) + "\" is not yyyy-mm-dd nor yyyy-mm";
            }
            const std::optional<std::uint64_t> views = ParseViews(fields[2]);
            if (!views) {
                return where + "views \"" + LogValue(fields[2]) + "\" are not a number from 0 to " +
                       std::to_string(UINT32_MAX);
            }
            const std::string key = RecordKey(normalised);
            // Rows are grouped by key, so repeated names merge. `order` keeps the first-seen
            // order, which is the order counters reach ImportDays.
            auto [at, added] = byKey.try_emplace(key);
            if (added) order.push_back(key);
            at->second.push_back({fields[1], *views});
            return "";
        });
    if (!problem.empty()) {
        LogError(problem);
        return kAdminUsage;
    }
    std::uint64_t rows = 0;
    // Rows are counted before the lists are moved out below.
    for (const auto& [key, dates] : byKey) rows += dates.size();
    std::vector<CounterDates> counters;
    counters.reserve(order.size());
    // Each key in `order` was put into `byKey` when it was added, so this lookup moves out an
    // existing list rather than making a new one.
    for (const std::string& key : order) counters.push_back({key, std::move(byKey[key])});
    std::string missing;
    if (const int status = ReportStore(StoreOf(context).ImportDays(counters, missing))) {
        return status;
    }
    // When the store names a counter it could not find, the import is refused with that counter's
    // name.
    if (!missing.empty()) return RefuseMissing(missing);
    // Counted picks the singular or plural wording for each number.
    context.output->Print("imported " + Counted(rows, "day or month", "days and months") + " of " +
                          Counted(order.size(), "counter", "counters") + "\n");
    return kAdminOk;
}

}  // namespace wickerbell
