// The admin tool's text formats: the record list for people and scripts, and CSV input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/record.h"
#include "store/counter_store.h"

namespace wickerbell {

enum class ListFormat { Table, Csv, Json };

// Column widths of the table, wide enough for every record passed to Fit.
struct TableWidths {
    std::size_t name = 4;
    std::size_t hits = 4;
    void Fit(const CounterRecord& record);
};

// A list of records written piece by piece, so a list of any length needs no more memory than
// one record: Header, then Row for each record in file order (`first` for the first one), then
// Footer. Table: an aligned table with a header line, in `widths`. Csv: "name,hits,since",
// then one line a record, fields quoted where import needs it to read them back as they were.
// Json: an array of {"name","hits","since"} objects. Names are shown without fill blanks.
std::string FormatHeader(ListFormat format, const TableWidths& widths);
std::string FormatRow(const CounterRecord& record, ListFormat format, const TableWidths& widths,
                      bool first);
std::string FormatFooter(ListFormat format, bool any);

// The whole list for a few records at once.
std::string FormatRecords(const std::vector<CounterRecord>& records, ListFormat format);

// A CSV field, quoted when import would read it otherwise: a separator, quote or line end
// inside, a leading blank (trimmed), a leading # (a comment line) or nothing at all.
std::string CsvField(std::string_view text);

// The header line of the tool's CSV, without its line end.
inline constexpr std::string_view kCsvHeader = "name,hits,since";
// The header line of the CSV of days (export --history), without its line end.
inline constexpr std::string_view kHistoryCsvHeader = "name,date,views";

// The rows of export --history for the counter `storedName`: one "name,date,views" line for each
// of its kept days and months.
std::string HistoryCsvRows(std::string_view storedName, const std::vector<DayViews>& entries);

// Splits CSV text, handed over in pieces of any size, into records of fields. Commas separate
// fields; a field that starts with a double quote may hold commas, line ends and doubled
// quotes. A record ends at a line feed (or CR LF) outside quotes. Empty lines and lines
// starting with # are skipped. Each record comes with the number of the line it starts on.
class CsvReader {
public:
    using OnRecord = std::function<std::string(std::vector<std::string>& fields, std::size_t line)>;

    // A record may be at most this long: a counter's line is far shorter.
    static constexpr std::size_t kMaxRecord = 64 << 10;

    // Takes the next piece. Returns "" or the first problem, "line N: ...": a quote inside a
    // field that does not start with one, text after a closing quote, a carriage return not
    // followed by a line feed, a record longer than kMaxRecord, or the problem `each` returned.
    std::string Feed(std::string_view piece, const OnRecord& each);

    // The input ended: the last record, or "line N: a quote is not closed".
    std::string End(const OnRecord& each);

private:
    enum class State {
        RecordStart,
        FieldStart,
        Unquoted,
        Quoted,
        QuoteInQuoted,
        Comment,
        CarriageReturn
    };
    std::string Problem(const std::string& what) const;
    std::string EndRecord(const OnRecord& each);

    State state_ = State::RecordStart;
    State beforeReturn_ = State::RecordStart;
    std::vector<std::string> fields_;
    std::size_t recordBytes_ = 0;
    std::size_t line_ = 1;
    std::size_t recordLine_ = 1;
};

// How messages name the CSV file `path`: "standard input" for "-", else the path.
std::string CsvSourceName(const std::string& path);

// Reads the CSV file `path`, or standard input when `path` is "-" (a container without a shell
// is fed that way), in pieces through a CsvReader that hands each record to `each`; a UTF-8
// byte-order mark at the start is skipped. Returns "" or the first problem, naming the file
// ("PATH: line N: ..."). A path must name a regular file (a FIFO or a device is refused rather
// than waited on); standard input may be anything that reads.
std::string ReadCsvFile(const std::string& path, const CsvReader::OnRecord& each);

}  // namespace wickerbell
