// Signs of damage in a data file, and what can be mended without losing a whole record.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "datafile/name_index.h"
#include "datafile/record.h"

namespace wickerbell {

// A stored name fit for one line of text: fill blanks dropped, control bytes as \xNN.
std::string PrintableName(std::string_view storedName);

// "record N (NAME)" for record `index` (counted from 0), as reports name it.
std::string RecordLabel(std::uint64_t index, const RecordBytes& record);

// Finds damage record by record, in file order, keeping only the names seen so far (one copy
// of each distinct name), so a file of any length is checked in blocks.
class DamageFinder {
public:
    DamageFinder();
    DamageFinder(const DamageFinder&) = delete;  // the index refers to this object's names
    DamageFinder& operator=(const DamageFinder&) = delete;

    // One line per problem of record `index`: each fault of its name (FindNameFaults), a date that
    // is not "mm-dd-yyyy", a negative count, a name that an earlier record already has. Throws
    // std::bad_alloc when the names do not fit in memory.
    void Check(std::uint64_t index, const RecordBytes& record, std::vector<std::string>& lines);

private:
    std::deque<std::array<char, kNameSize>> names_;
    NameIndex seen_;
};

// For a record whose name an earlier record has: how to settle it, "; \"wickerbell-admin delete
// NAME\" ... rename ..." with the name as a shell word; "" for a damaged name, which the commands
// would not take as it is.
std::string SettleDuplicate(std::string_view storedName);

// What repair makes of a stored name: trailing control bytes and blanks become blanks and the
// letters are upper-cased. Nothing when that changes nothing or leaves no name. (Whether the
// mended name is free is the caller's to check: duplicates are left for a person.)
std::optional<std::string> MendedName(std::string_view storedName);

}  // namespace wickerbell
