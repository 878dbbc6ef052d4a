// Draws the default digit images (spacea.gif, 0a.gif ... 9a.gif) from render/digit_geometry.h:
// amber seven-segment digits on a dark strip, edges smoothed by 4x4 supersampling, the unlit
// segments faintly visible like a real display. Output is the same byte for byte on every run,
// and equal to the committed images/ (the test digit_images_unchanged checks it).
//
//   make_digits OUTPUT_FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "render/digit_geometry.h"
#include "render/gif.h"

namespace {

namespace digits = wickerbell::digits;

[[nodiscard]] wickerbell::FileFailure WriteFile(const std::string& path, const std::string& bytes) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return wickerbell::FailWithErrno("open");
    if (!wickerbell::WriteAll(fd, bytes)) {
        const wickerbell::FileFailure failure = wickerbell::FailWithErrno("write");
        ::close(fd);
        return failure;
    }
    if (::close(fd) != 0) return wickerbell::FailWithErrno("close");
    return {};
}

bool WriteImage(const std::string& path, int width, std::span<const std::uint8_t> pixels) {
    std::string gif;
    if (const wickerbell::GifFailure failure = wickerbell::EncodeDigitStrip(width, pixels, gif)) {
        wickerbell::LogError(path + ": " + wickerbell::DescribeGifFailure(failure));
        return false;
    }
    if (const wickerbell::FileFailure failure = WriteFile(path, gif)) {
        wickerbell::LogError(wickerbell::DescribeFailure(path, failure));
        return false;
    }
    return true;
}

int Run(int argc, char** argv) {
    if (argc != 2) {
        wickerbell::LogError("usage: make_digits OUTPUT_FOLDER");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = WriteImage(folder + "/spacea.gif", digits::kSpaceWidth,
                         digits::BlankCell<digits::kSpaceWidth>());
    const auto cells = digits::GlyphCells();
    for (int digit = 0; digit <= 9; ++digit) {
        ok = WriteImage(folder + "/" + std::to_string(digit) + "a.gif", digits::kDigitWidth,
                        cells[static_cast<std::size_t>(digit)]) &&
             ok;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!wickerbell::StartProcess("make_digits")) return 1;
    return wickerbell::RunGuarded(Run, argc, argv, 1);
}
