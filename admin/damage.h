// Signs of damage in a data file, and what can be mended without losing a whole record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/record.h"

namespace wickerbell {

// A stored name fit for one line of text: fill blanks dropped, control bytes as \xNN.
std::string PrintableName(std::string_view storedName);

// One line per problem: a length that is not a multiple of 64, a name that is empty, not upper
// case, starts with a blank or holds control bytes (such as a fill of NULs instead of blanks),
// a date that is not "mm-dd-yyyy", a negative count, a name that an earlier record already has.
std::vector<std::string> FindDamage(const std::vector<RecordBytes>& records, std::uint64_t length);

struct RepairPlan {
    std::uint64_t keptLength = 0;  // the file is cut to this (a torn tail goes)
    std::vector<std::pair<std::uint64_t, RecordBytes>> rewrites;  // record index, mended bytes
    std::vector<std::string> mended;  // one line per change, for the report
};

// Cuts a torn tail; turns a name's fill of NULs or other control bytes into blanks and
// upper-cases its letters, unless that would give it the name of another record.
// Duplicates, bad dates and negative counts are left for a person to decide.
RepairPlan PlanRepair(const std::vector<RecordBytes>& records, std::uint64_t length);

}  // namespace wickerbell
