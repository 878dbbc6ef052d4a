/*
 * Turns damage in data-file records into report lines and proposes repairs. DamageFinder checks
 * each record in file order for name faults, a bad date, a negative count and a name an earlier
 * record already has. Each distinct name is stored once in a deque, which the NameIndex looks up
 * by the name's position. SettleDuplicate suggests admin commands with the name quoted for a
 * shell, and MendedName gives the name that repair would write.
 */
#include "datafile/damage.h"

#include <algorithm>

#include "platform/text.h"

namespace wickerbell {

namespace {

// The name field is the record's first kNameSize bytes.
std::string_view NameField(const RecordBytes& record) {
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
    // ControlBytes breaks out of the switch to reach this line, which also answers any value the
    // cases do not name.
    return "name holds control bytes, not a fill of blanks";
}

void FindNameDamage(std::uint64_t index, const RecordBytes& record, std::vector<std::string>& out) {
    for (const NameFault fault : FindNameFaults(NameField(record))) {
        // An empty name has nothing to print, so its label is the number alone, e.g. index 0 gives
        // "record 1: empty name".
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

namespace {

// A counter name as one word for a POSIX shell: as it is when it is plain, else in single quotes.
std::string ShellWord(std::string_view name) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
    // A name starting with "-" is quoted and preceded by "--" so that the command does not read it
    // as an option: "-X" becomes -- '-X'. A quote inside is closed, escaped and reopened: O'NEIL
    // becomes 'O'\''NEIL'.
    if (plain && !name.starts_with('-')) return std::string(name);
    std::string word = name.starts_with('-') ? "-- '" : "'";
    for (const char c : name) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::string SettleDuplicate(std::string_view storedName) {
    // A damaged name is not the one the commands would take from the command line.
    if (!FindNameFaults(storedName).empty()) return {};
    const std::string word = ShellWord(DisplayName(storedName));
    return "; \"wickerbell-admin delete " + word +
           "\" removes the earlier one and this one counts on, \"wickerbell-admin rename " + word +
           " NEW\" gives the earlier one a name of its own";
}

// The index holds ids into names_, and this lambda turns an id back into its name. A deque keeps
// its elements in place on emplace_back, so the views it returns stay valid, which is why the
// finder is not copied.
DamageFinder::DamageFinder()
    : seen_([this](std::uint32_t id) { return std::string_view(names_[id].data(), kNameSize); }) {}

void DamageFinder::Check(std::uint64_t index, const RecordBytes& record,
                         std::vector<std::string>& lines) {
    FindNameDamage(index, record, lines);
    const CounterRecord decoded = DecodeRecord(record);
    if (!IsValidDate(decoded.Since)) {
        lines.push_back(RecordLabel(index, record) + ": date \"" + PrintableName(decoded.Since) +
                        "\" is not mm-dd-yyyy");
    }
    if (decoded.Hits < 0) {
        lines.push_back(RecordLabel(index, record) + ": negative count " +
                        std::to_string(decoded.Hits));
    }
    // A duplicate returns before its name is stored, so names_ keeps only the first copy of each
    // name.
    if (seen_.Find(NameField(record))) {
        lines.push_back(RecordLabel(index, record) + ": duplicate of an earlier record" +
                        SettleDuplicate(NameField(record)));
        return;
    }
    std::array<char, kNameSize>& name = names_.emplace_back();
    std::copy_n(record.begin(), kNameSize, name.begin());
    // The new name's id is its position in names_.
    seen_.Insert(static_cast<std::uint32_t>(names_.size() - 1));
}

std::optional<std::string> MendedName(std::string_view storedName) {
    std::string mended = AsciiUpper(storedName);
    // Walks back from the end, turning blanks and control bytes into blanks until it meets any
    // other byte. Example: "ab\n  " becomes "AB   ".
    for (auto it = mended.rbegin();
         it != mended.rend() && (*it == ' ' || HoldsControlBytes(std::string_view(&*it, 1)));
         ++it) {
        *it = ' ';
    }
    // Nothing when upper-casing and blanking changed no byte, or when only blanks are left.
    if (mended == storedName || DisplayName(mended).empty()) return std::nullopt;
    return mended;
}

}  // namespace wickerbell
