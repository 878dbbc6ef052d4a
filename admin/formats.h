// The admin tool's text formats: the record list for people and scripts, and CSV input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datafile/record.h"

namespace wickerbell {

enum class ListFormat { Table, Csv, Json };

// The records in file order: an aligned table with a header line, CSV with a header line
// ("name,hits,since"), or a JSON array of {"name","hits","since"} objects. Names are shown
// without their fill blanks.
std::string FormatRecords(const std::vector<CounterRecord>& records, ListFormat format);

// Splits one CSV line into fields: commas separate, a field in double quotes may hold commas
// and doubled quotes. False when a quote is left open.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields);

}  // namespace wickerbell
