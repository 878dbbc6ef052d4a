// How many counters one address creates from the web in a day, kept in the visitor filter's
// table (visitors/recent_visitors.h): in memory, the tmpfs file or Redis, as the filter's is.
//
// Nothing about the address is kept but the filter's keyed hash under the day's key, so the
// count ends with the day (UTC) as every visitor mark does. An address that may create N
// counters a day owns N slots: slot k is the table's mark of the hash of (the address, slot k,
// the site), taken for the rest of the day; a creation takes the first free slot. Before that,
// the address marks the name it creates, so that many views of one new name from one address
// at once (a page with the badge twice, a reload) take one slot between them.
//
// The slots live among the table's visitors: on a site with more visitors in a day than the
// table holds (131,072 in memory and in the file), an old slot may be given to a visitor and
// so count again; Redis keeps every one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "visitors/address.h"
#include "visitors/recent_visitors.h"

namespace wickerbell {

// The address a creation is counted against: an IPv6 address by its /64, the least one host is
// given, so that one host cannot walk through its addresses; an IPv4 address as it is.
IpAddress CreatorAddress(const IpAddress& address);

// Whether one more counter may be created: a slot, and the marks to give back when the counter
// is not created after all.
struct CreationTicket {
    enum Outcome {
        kTaken,   // a slot was free (or this address takes one for this name already)
        kNone,    // every slot of the day is taken: no creation until the next day
        kFailed,  // the table failed: `note` says why; the creation goes ahead
    } outcome = kFailed;
    std::vector<VisitorMark> marks;  // what this call marked, for GiveBackCreation
    std::string note;                // for the error log; never the address
};

struct CreatorLookup {
    IpAddress address;  // the visitor's (VisitorAddress)
    std::string_view counterName;
    std::string_view site;  // as for VisitorLookup
};

// Takes one of `limit` slots (limit 1 or more) for `creator`'s new counter on the day of `now`
// (seconds since 1970, UTC).
[[nodiscard]] CreationTicket TakeCreation(RecentVisitors& table, const CreatorLookup& creator,
                                          std::int64_t now, unsigned limit);

// Takes back what `ticket` marked, when the counter was not created (the store failed, the
// site is full): the address keeps its slot. Notes of the table's failures go to `notes`.
void GiveBackCreation(RecentVisitors& table, const CreationTicket& ticket,
                      std::vector<std::string>& notes);

// Seconds from `now` to the next day (UTC), when the slots are free again: 1 to 86,400.
std::int64_t SecondsToNextDay(std::int64_t now);

}  // namespace wickerbell
