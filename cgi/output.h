// Output writer: everything the program answers goes to standard output through SendText.
#pragma once

#include <string>
#include <string_view>

namespace wickerbell {

// Writes `text` to standard output as it stands, every byte, in one go per call; no line end is
// added. Returns false, with errno set, when a write failed.
[[nodiscard]] bool SendText(std::string_view text);

// Sends each line of the ordinary file at `path` through SendText without its line end
// (CR, LF or CR LF), so the lines run together. Sends nothing when `path` is not an ordinary,
// visible file. Returns false, with errno set, when the file could not be read or a write failed.
[[nodiscard]] bool SendFile(const std::string& path);

}  // namespace wickerbell
