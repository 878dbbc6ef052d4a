// Output writer: everything the program answers goes to standard output through SendText.
#pragma once

#include <string>
#include <string_view>

namespace wickerbell {

// Writes `text` to standard output as it stands, every byte, in one go per call; no line end is
// added. Writes nothing when `text` is empty or standard output is closed. Returns false only
// when a write failed.
bool SendText(std::string_view text);

// Sends each line of the ordinary file at `path` through SendText without its line end
// (CR, LF or CR LF), so the lines run together. Nothing when `path` is not an ordinary, visible
// file.
void SendFile(const std::string& path);

}  // namespace wickerbell
