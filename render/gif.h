// The count as one GIF image, built with giflib from the digit images of render/digit_geometry.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "render/digit_geometry.h"

namespace wickerbell {

// A giflib call that failed: its name and giflib's error code (not an errno).
struct [[nodiscard]] GifFailure {
    const char* step = nullptr;
    int gifError = 0;
    explicit operator bool() const { return step != nullptr; }
};

// "<step>: <giflib's error text>", for the error log.
std::string DescribeGifFailure(const GifFailure& failure);

// Encodes palette-index pixels (row by row, `width` by digits::kHeight, every index below
// digits::kPaletteSize) as a GIF87a image with the palette of `look` (digits::Palette) into
// `gif`, replacing what it held. The bytes depend on the pixels and the look alone. Fails only when
// giflib cannot allocate memory or `pixels` does not hold exactly width * kHeight pixels (step
// "pixels", gifError 0).
GifFailure EncodeDigitStrip(int width, std::span<const std::uint8_t> pixels, std::string& gif,
                            const digits::Colors& look = digits::kAmber);

// The count as the fragment's images show it, in one image: a blank cell, one digit cell per
// character of CountText(hits, minDigits) (a minus glyph for "-"), a blank cell. Width
// 2 * kSpaceWidth + kDigitWidth * characters, height kHeight; about 120 bytes plus at most 100
// per digit (1.2 kB at most).
// Each digit's pixels equal the committed images/<digit>a.gif; `look` gives the palette only (the
// amber look is the committed images' palette). Same inputs, same bytes.
GifFailure RenderGif(std::int32_t hits, int minDigits, std::string& gif,
                     const digits::Colors& look = digits::kAmber);

}  // namespace wickerbell
