#include "visitors/creators.h"

#include <algorithm>

namespace wickerbell {

namespace {

// The IPv4 addresses as the filter keeps them: "::ffff:a.b.c.d".
bool IsMappedIpv4(const IpAddress& address) {
    const auto& b = address.bytes;
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
           b[10] == 0xFF && b[11] == 0xFF;
}

// The names that go into the hash in the counter's place. They start with a control byte, which
// no counter made since names were checked can hold, so no view of a counter is taken for them.
std::string NameMark(std::string_view counterName) {
    return "\x01"
           "create-name\x01" +
           std::string(counterName);
}
std::string SlotMark(unsigned slot) {
    return "\x01"
           "create-slot\x01" +
           std::to_string(slot);
}

}  // namespace

IpAddress CreatorAddress(const IpAddress& address) {
    if (IsMappedIpv4(address)) return address;
    IpAddress prefix = address;
    std::fill(prefix.bytes.begin() + 8, prefix.bytes.end(), std::uint8_t{0});
    return prefix;
}

CreationTicket TakeCreation(RecentVisitors& table, const CreatorLookup& creator, std::int64_t now,
                            unsigned limit) {
    CreationTicket ticket;
    const IpAddress address = CreatorAddress(creator.address);
    // Marks last for the rest of the day: the table's day ends them.
    const std::int64_t window = SecondsToNextDay(now);
    const std::string nameMark = NameMark(creator.counterName);
    TableAnswer named = table.See({address, "", nameMark, creator.site}, now, window);
    if (named.outcome == TableAnswer::kFailed) {
        ticket.note = "new counters per address: " + named.note + "; creation allowed";
        return ticket;
    }
    if (named.outcome == TableAnswer::kRepeat) {
        // This address is creating this name already: the slot taken then stands for it.
        ticket.outcome = CreationTicket::kTaken;
        return ticket;
    }
    ticket.marks.push_back(std::move(named.mark));
    for (unsigned slot = 1; slot <= limit; ++slot) {
        const std::string slotMark = SlotMark(slot);
        TableAnswer taken = table.See({address, "", slotMark, creator.site}, now, window);
        if (taken.outcome == TableAnswer::kRepeat) continue;
        if (taken.outcome == TableAnswer::kFailed) {
            ticket.outcome = CreationTicket::kFailed;
            ticket.note = "new counters per address: " + taken.note + "; creation allowed";
            return ticket;
        }
        ticket.marks.push_back(std::move(taken.mark));
        ticket.outcome = CreationTicket::kTaken;
        return ticket;
    }
    // Every slot is taken: the name's mark goes back, so that the name may be tried tomorrow.
    std::vector<std::string> notes;
    GiveBackCreation(table, ticket, notes);
    ticket.marks.clear();
    ticket.outcome = CreationTicket::kNone;
    if (!notes.empty()) ticket.note = notes.front();
    return ticket;
}

void GiveBackCreation(RecentVisitors& table, const CreationTicket& ticket,
                      std::vector<std::string>& notes) {
    for (const VisitorMark& mark : ticket.marks) {
        std::string note = table.Forget(mark);
        if (!note.empty()) notes.push_back("new counters per address: " + note);
    }
}

std::int64_t SecondsToNextDay(std::int64_t now) {
    return (DayOf(now) + 1) * kSecondsPerDay - now;
}

}  // namespace wickerbell
