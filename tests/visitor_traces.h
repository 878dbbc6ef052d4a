// Every form in which a visitor's address or User-Agent could have been kept, for the tests that
// check the recent-visitor tables (the file, Redis) and the logs hold none of them.
#pragma once

#include <string>
#include <vector>

namespace wickerbell::testing {

// The address as text, as its raw 4 or 16 bytes, the User-Agent and its start; and hashed
// without a secret key (SipHash under a zero key of what the table hashes for the counter
// `counter`, BLAKE2b and SHA-256 of the text and of the raw bytes), as bytes and, with
// `withHex`, also as lower-case hex (Redis keys name a visitor's hash in hex).
std::vector<std::string> VisitorTraces(const std::string& address, const std::string& userAgent,
                                       const std::string& counter = "HOME", bool withHex = false);

}  // namespace wickerbell::testing
