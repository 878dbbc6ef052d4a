/*
 * Turns counter records into table, CSV and JSON lists and into history CSV rows, and reads CSV
 * input. A list is built from FormatHeader, FormatRow for each record, then FormatFooter; for a
 * table, TableWidths must have seen every record before the header is made, while CSV and JSON
 * ignore the widths. CsvReader is a byte-by-byte state machine whose state lasts across Feed
 * calls, so a record, a quote or a CR LF may be split between pieces, and End must follow the last
 * piece to deliver a final record that has no line feed. ReadCsvFile opens the input, skips a
 * byte-order mark that may come split over reads, and drives the reader.
 */
#include "admin/formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "datafile/damage.h"
#include "platform/failure.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// Characters on screen: UTF-8 continuation bytes take no column.
std::size_t Columns(std::string_view text) {
    std::size_t columns = 0;
    // Counts every byte that is not of the form 10xxxxxx: a two-byte "é" gives one column. Each
    // character is taken as one cell wide.
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

void Pad(std::string& out, std::size_t columns) {
    out.append(columns, ' ');
}

}  // namespace

std::string HistoryCsvRows(std::string_view storedName, const std::vector<DayViews>& entries) {
    std::string text;
    // The name is quoted once and reused on each of the counter's rows.
    const std::string name = CsvField(DisplayName(storedName));
    for (const DayViews& entry : entries) {
        text += name + "," + entry.date + "," + std::to_string(entry.views) + "\n";
    }
    return text;
}

std::string CsvField(std::string_view text) {
    // Plain text comes back as it is. Otherwise the field is wrapped in quotes with each inner
    // quote doubled: A,B becomes "A,B", and an empty field becomes "".
    if (!text.empty() && text.find_first_of(",\"\r\n") == std::string_view::npos &&
        !text.starts_with(' ') && !text.starts_with('#')) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void TableWidths::Fit(const CounterRecord& record) {
    // The width is taken from the escaped form, the one the table prints, so escaped control bytes
    // still line up.
    name = std::max(name, Columns(PrintableName(record.Name)));
    hits = std::max(hits, std::to_string(record.Hits).size());
}

std::string FormatHeader(ListFormat format, const TableWidths& widths) {
    switch (format) {
        case ListFormat::Csv:
            return std::string(kCsvHeader) + "\n";
        case ListFormat::Json:
            return "[";
        case ListFormat::Table:
            break;
    }
    std::string out = "NAME";
    // "NAME" is padded so "HITS" ends on the right edge of the hits column: with widths 6 and 5
    // that is 6-4+2+5-4 = 5 blanks. Both widths start at 4 and Fit only raises them, so the sum
    // never goes below zero.
    Pad(out, widths.name - 4 + 2 + widths.hits - 4);
    return out + "HITS  SINCE\n";
}

std::string FormatRow(const CounterRecord& record, ListFormat format, const TableWidths& widths,
                      bool first) {
    const std::string hits = std::to_string(record.Hits);
    switch (format) {
        case ListFormat::Csv:
            return CsvField(DisplayName(record.Name)) + "," + hits + "," + CsvField(record.Since) +
                   "\n";
        case ListFormat::Json:
            return std::string(first ? "\n" : ",\n") +
                   "  {\"name\": " + JsonString(DisplayName(record.Name)) + ", \"hits\": " + hits +
                   ", \"since\": " + JsonString(record.Since) + "}";
        case ListFormat::Table:
            break;
    }
    std::string out = PrintableName(record.Name);
    // The gap right-aligns the count under HITS: a name "AB" with widths 6 and 4 and a count "12"
    // gets 6-2+2+4-2 = 8 blanks.
    Pad(out, widths.name - Columns(out) + 2 + widths.hits - hits.size());
    return out + hits + "  " + PrintableName(record.Since) + "\n";
}

std::string FormatFooter(ListFormat format, bool any) {
    if (format != ListFormat::Json) return {};
    // With rows, the closing bracket goes on a line of its own; an empty list comes out as "[]"
    // and a line end.
    return any ? "\n]\n" : "]\n";
}

std::string FormatRecords(const std::vector<CounterRecord>& records, ListFormat format) {
    TableWidths widths;
    // All widths are fitted before the header is made, since the header's padding depends on them.
    for (const CounterRecord& record : records) widths.Fit(record);
    std::string out = FormatHeader(format, widths);
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += FormatRow(records[i], format, widths, i == 0);
    }
    return out + FormatFooter(format, !records.empty());
}

std::string CsvReader::Problem(const std::string& what) const {
    return "line " + std::to_string(recordLine_) + ": " + what;
}

std::string CsvReader::EndRecord(const OnRecord& each) {
    // The state is reset before `each` runs, so the reader is ready for the next record whatever
    // `each` returns. `each` gets the fields by non-const reference and may move from them; they
    // are cleared afterwards.
    state_ = State::RecordStart;
    std::string problem = each(fields_, recordLine_);
    fields_.clear();
    return problem;
}

// Hand-written: the line numbers of problems and the exact rules of what import accepts are
// ours to promise, and a record may span lines inside quotes.
std::string CsvReader::Feed(std::string_view piece, const OnRecord& each) {
    for (const char c : piece) {
        if (state_ == State::RecordStart) {
            // The record's line and byte count are taken at its first byte; empty lines reset them
            // too, so a record is numbered by the line it starts on.
            recordLine_ = line_;
            recordBytes_ = 0;
        }
        // The byte count includes the line end. Comment lines are never refused for length.
        if (++recordBytes_ > kMaxRecord && state_ != State::Comment) {
            return Problem("longer than " + std::to_string(kMaxRecord) + " bytes");
        }
        std::string problem;
        switch (state_) {
            case State::RecordStart:
                // An empty line leaves the state as it is; the line count still goes up below.
                if (c == '\n') break;  // an empty line
                if (c == '\r') {
                    beforeReturn_ = State::RecordStart;
                    state_ = State::CarriageReturn;
                    break;
                }
                if (c == '#') {
                    state_ = State::Comment;
                    break;
                }
                // A new record starts with one empty field, then falls through so this byte is
                // handled as that field's first.
                fields_.assign(1, std::string());
                [[fallthrough]];
            case State::FieldStart:
                if (c == '"') {
                    state_ = State::Quoted;
                    break;
                }
                state_ = State::Unquoted;
                [[fallthrough]];
            case State::Unquoted:
            case State::QuoteInQuoted:
                // After a closing quote, a second quote is an escaped quote and the field goes on
                // quoted; a comma or line end closes the field as usual.
                if (state_ == State::QuoteInQuoted && c == '"') {
                    fields_.back() += '"';
                    state_ = State::Quoted;
                } else if (c == ',') {
                    fields_.emplace_back();
                    state_ = State::FieldStart;
                } else if (c == '\n') {
                    problem = EndRecord(each);
                } else if (c == '\r') {
                    // `beforeReturn_` says whether the CR came after an empty line or inside a
                    // record, so the line feed that must follow either ends a record or skips an
                    // empty line.
                    beforeReturn_ = state_;
                    state_ = State::CarriageReturn;
                } else if (state_ == State::QuoteInQuoted) {
                    return Problem("text after a closing quote");
                } else if (c == '"') {
                    return Problem("a quote inside a field that does not start with one");
                } else {
                    fields_.back() += c;
                }
                break;
            case State::Quoted:
                if (c == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    // Inside quotes every byte is kept, line feeds included; those still raise the
                    // line count below.
                    fields_.back() += c;
                }
                break;
            case State::Comment:
                if (c == '\n') state_ = State::RecordStart;
                break;
            case State::CarriageReturn:
                // A lone CR is refused, even on an empty line.
                if (c != '\n') return Problem("a carriage return not followed by a line feed");
                if (beforeReturn_ == State::RecordStart) {
                    state_ = State::RecordStart;
                } else {
                    problem = EndRecord(each);
                }
                break;
        }
        // A problem returned by `each` stops the feed at once.
        if (!problem.empty()) return problem;
        // The line count goes up after the byte is handled, so a record's line feed still belongs
        // to its own line.
        if (c == '\n') ++line_;
    }
    return {};
}

std::string CsvReader::End(const OnRecord& each) {
    // Pending input decides what End does: nothing is open at a record start or in a comment, or
    // after a CR that followed an empty line. A record in progress is delivered, one ending in a
    // comma with an empty last field. An open quote is a problem.
    switch (state_) {
        case State::RecordStart:
        case State::Comment:
            return {};
        case State::Quoted:
            return Problem("a quote is not closed");
        case State::CarriageReturn:
            if (beforeReturn_ == State::RecordStart) return {};
            break;
        case State::FieldStart:
        case State::Unquoted:
        case State::QuoteInQuoted:
            break;
    }
    return EndRecord(each);
}

std::string CsvSourceName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

std::string ReadCsvFile(const std::string& path, const CsvReader::OnRecord& each) {
    const std::string name = CsvSourceName(path);
    // Standard input is never opened or closed here.
    int fd = kStandardInput;
    if (path != "-") {
        // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return DescribeFailure(name, FailWithErrno("open"));
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != kStandardInput) ::close(fd);  // read-only: nothing to lose if it fails
        }
    } closer{fd};
    if (fd != kStandardInput) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return DescribeFailure(name, FailWithErrno("stat"));
        // Anything but a regular file is refused before a byte is read. Reads from a regular file
        // do not block, so O_NONBLOCK does not change what is read.
        if (!S_ISREG(info.st_mode)) return name + ": not a regular file";
    }
    CsvReader reader;
    // A UTF-8 byte-order mark, which may come split over reads from a pipe.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    // Counts the mark's bytes matched so far, across reads.
    std::size_t markSeen = 0;
    bool markDone = false;
    const auto feed = [&](std::string_view piece) {
        std::string problem = reader.Feed(piece, each);
        return problem.empty() ? problem : name + ": " + problem;
    };
    constexpr std::size_t kPiece = 64 << 10;
    const std::unique_ptr<char[]> block(new char[kPiece]);
    for (;;) {
        const ssize_t got = ::read(fd, block.get(), kPiece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return DescribeFailure(name, FailWithErrno("read"));
        if (got == 0) break;
        std::string_view piece(block.get(), static_cast<std::size_t>(got));
        if (!markDone) {
            std::size_t matched = 0;
            // Matches as many of the mark's bytes as this piece holds.
            while (matched < piece.size() && markSeen < kMark.size() &&
                   piece[matched] == kMark[markSeen]) {
                ++matched;
                ++markSeen;
            }
            piece.remove_prefix(matched);
            // The piece ended partway into a possible mark: the next read decides.
            if (markSeen < kMark.size() && piece.empty()) continue;
            markDone = true;
            // A part of the mark was matched and then a byte differed, so those bytes were text
            // after all and go to the reader first. For example "\xEF\xBB" then "x" feeds
            // "\xEF\xBB", then "x".
            if (markSeen < kMark.size()) {
                if (std::string problem = feed(kMark.substr(0, markSeen)); !problem.empty()) {
                    return problem;
                }
            }
        }
        if (std::string problem = feed(piece); !problem.empty()) return problem;
    }
    // The input ended partway into a possible mark: those bytes are text too.
    if (!markDone && markSeen != 0) {
        if (std::string problem = feed(kMark.substr(0, markSeen)); !problem.empty()) {
            return problem;
        }
    }
    // A problem found at the end also names the file.
    if (std::string problem = reader.End(each); !problem.empty()) return name + ": " + problem;
    return {};
}

}  // namespace wickerbell
