#include "admin/formats.h"

#include <cstdio>

#include "admin/damage.h"

namespace wickerbell {

namespace {

// Characters on screen: UTF-8 continuation bytes take no column.
std::size_t Columns(std::string_view text) {
    std::size_t columns = 0;
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

void Pad(std::string& out, std::size_t columns) {
    out.append(columns, ' ');
}

std::string FormatTable(const std::vector<CounterRecord>& records) {
    std::size_t nameWidth = 4;
    std::size_t hitsWidth = 4;
    for (const CounterRecord& record : records) {
        nameWidth = std::max(nameWidth, Columns(PrintableName(record.Name)));
        hitsWidth = std::max(hitsWidth, std::to_string(record.Hits).size());
    }
    std::string out = "NAME";
    Pad(out, nameWidth - 4 + 2 + hitsWidth - 4);
    out += "HITS  SINCE\n";
    for (const CounterRecord& record : records) {
        const std::string name = PrintableName(record.Name);
        const std::string hits = std::to_string(record.Hits);
        out += name;
        Pad(out, nameWidth - Columns(name) + 2 + hitsWidth - hits.size());
        out += hits + "  " + PrintableName(record.Since) + "\n";
    }
    return out;
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos && !text.starts_with(' ')) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FormatCsv(const std::vector<CounterRecord>& records) {
    std::string out = "name,hits,since\n";
    for (const CounterRecord& record : records) {
        out += CsvField(DisplayName(record.Name)) + "," + std::to_string(record.Hits) + "," +
               CsvField(record.Since) + "\n";
    }
    return out;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// A JSON string; bytes that are not UTF-8 (an old single-byte code page) are read as Latin-1.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        const auto c = static_cast<unsigned char>(text[0]);
        char escaped[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out + "\"";
}

std::string FormatJson(const std::vector<CounterRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "  {\"name\": " + JsonString(DisplayName(records[i].Name)) +
               ", \"hits\": " + std::to_string(records[i].Hits) +
               ", \"since\": " + JsonString(records[i].Since) + "}";
    }
    return out + (records.empty() ? "]\n" : "\n]\n");
}

}  // namespace

std::string FormatRecords(const std::vector<CounterRecord>& records, ListFormat format) {
    switch (format) {
        case ListFormat::Csv:
            return FormatCsv(records);
        case ListFormat::Json:
            return FormatJson(records);
        case ListFormat::Table:
            break;
    }
    return FormatTable(records);
}

bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields) {
    fields.assign(1, "");
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return !quoted;
}

}  // namespace wickerbell
