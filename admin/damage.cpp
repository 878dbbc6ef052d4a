/*
 * Checks the raw records of a data file for damage and works out mended names. FindNameFaults
 * sorts out what is wrong with a stored name field; DamageFinder::Check is fed records in file
 * order, adds one line per problem, and keeps each new name so a later record with the same bytes
 * is reported as a duplicate. MendedName gives a name upper-cased with its trailing control bytes
 * turned into blanks, or nothing when that changes nothing or leaves no name.
 */
#include "admin/damage.h"

#include <algorithm>

#include "platform/text.h"

namespace wickerbell {

namespace {

bool IsControl(char c) {
    // Bytes below 32 and DEL count; bytes of 128 and up do not, so UTF-8 names pass.
    return static_cast<unsigned char>(c) < 32 || c == 127;
}

std::string_view NameField(const RecordBytes& record) {
    // The name field is the first kNameSize bytes of the record.
    return {record.data(), kNameSize};
}

std::string_view Describe(NameFault fault) {
    switch (fault) {
        case NameFault::Empty:
            return "empty name";
        case NameFault::NotUpperCase:
            return "name is not upper case";
        case NameFault::LeadingBlank:
            return "name starts with a blank";
        case NameFault::ControlBytes:
            break;
    }
    // ControlBytes falls through to the return after the switch, so every path returns a text.
    return "name holds control bytes, not a fill of blanks";
}

void FindNameDamage(std::uint64_t index, const RecordBytes& record, std::vector<std::string>& out) {
    for (const NameFault fault : FindNameFaults(NameField(record))) {
        // An empty name is labelled by its number alone, since there is no printable name to show.
        const std::string label = fault == NameFault::Empty ? "record " + std::to_string(index + 1)
                                                            : RecordLabel(index, record);
        out.push_back(label + ": " + std::string(Describe(fault)));
    }
}

}  // namespace

std::string PrintableName(std::string_view storedName) {
    return EscapeControlBytes(DisplayName(storedName));
}

std::string RecordLabel(std::uint64_t index, const RecordBytes& record) {
    return "record " + std::to_string(index + 1) + " (" + PrintableName(NameField(record)) + ")";
}

std::vector<NameFault> FindNameFaults(std::string_view storedName) {
    // An empty name is reported as Empty and nothing else.
    if (DisplayName(storedName).empty()) return {NameFault::Empty};
    std::vector<NameFault> faults;
    // Only ASCII lower-case letters count; other bytes are not looked at here.
    if (storedName.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
        faults.push_back(NameFault::NotUpperCase);
    }
    if (storedName.front() == ' ') faults.push_back(NameFault::LeadingBlank);
    if (std::any_of(storedName.begin(), storedName.end(), IsControl)) {
        faults.push_back(NameFault::ControlBytes);
    }
    return faults;
}

DamageFinder::DamageFinder()
    : seen_([this](std::uint32_t id) { return std::string_view(names_[id].data(), kNameSize); }) {}

void DamageFinder::Check(std::uint64_t index, const RecordBytes& record,
                         std::vector<std::string>& lines) {
    FindNameDamage(index, record, lines);
    // Date and count are checked on every record, duplicates included.
    const CounterRecord decoded = DecodeRecord(record);
    if (!IsValidDate(decoded.Since)) {
        lines.push_back(RecordLabel(index, record) + ": date \"" + PrintableName(decoded.Since) +
                        "\" is not mm-dd-yyyy");
    }
    if (decoded.Hits < 0) {
        lines.push_back(RecordLabel(index, record) + ": negative count " +
                        std::to_string(decoded.Hits));
    }
    // The match is on all kNameSize bytes, fill included: the same letters padded with blanks in
    // one record and NULs in another do not count as duplicates here.
    if (seen_.Find(NameField(record))) {
        lines.push_back(RecordLabel(index, record) + ": duplicate of an earlier record");
        // A duplicate is not remembered again; only the first record with a name is kept.
        return;
    }
    std::array<char, kNameSize>& name = names_.emplace_back();
    // The bytes are copied in before Insert, so the lambda finds the name of the new index.
    std::copy_n(record.begin(), kNameSize, name.begin());
    seen_.Insert(static_cast<std::uint32_t>(names_.size() - 1));
}

std::optional<std::string> MendedName(std::string_view storedName) {
    std::string mended = AsciiUpper(storedName);
    // Walks back from the end while bytes are blanks or control bytes, making each a blank; it
    // stops at the first other byte, so control bytes inside a name stay. For example a name "ab"
    // followed by NULs becomes "AB" followed by blanks.
    for (auto it = mended.rbegin(); it != mended.rend() && (*it == ' ' || IsControl(*it)); ++it) {
        *it = ' ';
    }
    // Nothing is returned when the name is already in shape or would be left empty.
    if (mended == storedName || DisplayName(mended).empty()) return std::nullopt;
    return mended;
}

}  // namespace wickerbell
