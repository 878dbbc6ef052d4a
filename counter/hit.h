// One hit on the counter data file: find or add the counter's record and apply the run's rules.
#pragma once

#include <string>

#include "store/counter_store.h"

namespace wickerbell {

// The hit of `request` on the data file at `path`, by the rules of store/counter_store.h:
// DataFileStore(path).Hit(request). A failure leaves every record as it was and no partial
// record; its text is "<path>: <step>: <system error text>".
CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request);

}  // namespace wickerbell
