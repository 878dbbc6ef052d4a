#include "admin/damage.h"

#include <set>

#include "platform/text.h"

namespace wickerbell {

namespace {

bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 32 || c == 127;
}

std::string_view NameField(const RecordBytes& record) {
    return {record.data(), kNameSize};
}

std::string Label(std::size_t index, const RecordBytes& record) {
    return "record " + std::to_string(index + 1) + " (" + PrintableName(NameField(record)) + ")";
}

void FindNameDamage(std::size_t index, const RecordBytes& record, std::vector<std::string>& out) {
    const std::string_view name = NameField(record);
    if (DisplayName(name).empty()) {
        out.push_back("record " + std::to_string(index + 1) + ": empty name");
        return;
    }
    if (name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
        out.push_back(Label(index, record) + ": name is not upper case");
    }
    if (name.front() == ' ') out.push_back(Label(index, record) + ": name starts with a blank");
    for (const char c : name) {
        if (!IsControl(c)) continue;
        out.push_back(Label(index, record) + ": name holds control bytes, not a fill of blanks");
        break;
    }
}

// The name with trailing control bytes and blanks made blanks, and its letters upper-cased.
std::string MendedName(std::string_view name) {
    std::string mended = AsciiUpper(name);
    for (auto it = mended.rbegin(); it != mended.rend() && (*it == ' ' || IsControl(*it)); ++it) {
        *it = ' ';
    }
    return mended;
}

}  // namespace

std::string PrintableName(std::string_view storedName) {
    return EscapeControlBytes(DisplayName(storedName));
}

std::vector<std::string> FindDamage(const std::vector<RecordBytes>& records, std::uint64_t length) {
    std::vector<std::string> problems;
    if (length % kRecordSize != 0) {
        problems.push_back(TornTailWarning(length));
    }
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const RecordBytes& record = records[i];
        FindNameDamage(i, record, problems);
        const CounterRecord decoded = DecodeRecord(record);
        if (!IsValidDate(decoded.Since)) {
            problems.push_back(Label(i, record) + ": date \"" + PrintableName(decoded.Since) +
                               "\" is not mm-dd-yyyy");
        }
        if (decoded.Hits < 0) {
            problems.push_back(Label(i, record) + ": negative count " +
                               std::to_string(decoded.Hits));
        }
        if (!seen.insert(NameField(record)).second) {
            problems.push_back(Label(i, record) + ": duplicate of an earlier record");
        }
    }
    return problems;
}

RepairPlan PlanRepair(const std::vector<RecordBytes>& records, std::uint64_t length) {
    RepairPlan plan;
    plan.keptLength = records.size() * kRecordSize;
    if (length != plan.keptLength) {
        plan.mended.push_back("cut a torn tail of " + std::to_string(length - plan.keptLength) +
                              " bytes");
    }
    std::set<std::string> names;
    for (const RecordBytes& record : records) names.emplace(NameField(record));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string name(NameField(records[i]));
        const std::string mended = MendedName(name);
        if (mended == name || DisplayName(mended).empty()) continue;
        if (names.count(mended) != 0) continue;  // would become a duplicate: left as it is
        names.insert(mended);
        RecordBytes bytes = records[i];
        std::copy(mended.begin(), mended.end(), bytes.begin());
        plan.rewrites.emplace_back(i, bytes);
        plan.mended.push_back(Label(i, records[i]) + ": name mended to " + PrintableName(mended));
    }
    return plan;
}

}  // namespace wickerbell
