// The health check asked from inside a container with no shell and no HTTP client: the
// program itself asks its own /healthz.
#pragma once

#include <string>

namespace wickerbell {

// Seconds a probe waits to connect, to send and to read the answer, each.
inline constexpr int kProbeTimeoutSeconds = 5;

// Asks GET /healthz of the wickerbell-http at `where` (HOST:PORT, numeric or a name, IPv6 in
// brackets). True when it answers 200; otherwise one log line says what went wrong (no
// connection, a timeout, the status it answered).
[[nodiscard]] bool ProbeHealth(const std::string& where);

}  // namespace wickerbell
