/*
 * Turns a count into a GIF image of seven-segment digits through giflib, writing the encoded bytes
 * into a std::string. RenderGif formats the count with CountText and lays a blank cell, one glyph
 * cell per character and a second blank cell side by side into a buffer of palette indices.
 * EncodeDigitStrip then drives giflib over that buffer: EGifOpen with AppendToString as output,
 * WriteImage for the colour map, descriptors and rows, then EGifCloseFile. The glyph cells are
 * built at compile time from the shared digit geometry, so a render only copies bytes.
 */
#include "render/gif.h"

#include <gif_lib.h>

#include <array>
#include <new>
#include <utility>

#include "render/count.h"
#include "render/digit_geometry.h"

namespace wickerbell {

namespace {

// Rasterised once, by the compiler: a page view never runs the supersampling. One constant
// evaluation per glyph stays within each compiler's step limit.
constexpr digits::SampleMasks kSampleMasks = digits::SegmentSamples();
template <int Glyph>
constexpr digits::Cell<digits::kDigitWidth> kGlyphCell = digits::GlyphCell(kSampleMasks, Glyph);

// Expands the glyph numbers into spans over each kGlyphCell, so entry i of the table views glyph
// i's cell; the spans point at static constants that last for the whole run.
template <int... Glyphs>
constexpr std::array<std::span<const std::uint8_t>, sizeof...(Glyphs)> CellTable(
    std::integer_sequence<int, Glyphs...>) {
    return {kGlyphCell<Glyphs>...};
}
constexpr auto kGlyphCells = CellTable(std::make_integer_sequence<int, digits::kGlyphCount>());
constexpr auto kBlankCell = digits::BlankCell<digits::kSpaceWidth>();

// giflib's output function: appends to the std::string in UserData. An exception must not cross
// giflib's C frames, so running out of memory becomes a short write, which giflib reports.
int AppendToString(GifFileType* file, const GifByteType* bytes, int length) {
    try {
        static_cast<std::string*>(file->UserData)
            ->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        return length;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

GifFailure WriteImage(GifFileType* file, int width, std::span<const std::uint8_t> pixels,
                      const digits::Colors& look) {
    const auto palette = digits::Palette(look);
    std::array<GifColorType, digits::kPaletteSize> colors{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        colors[i] = GifColorType{static_cast<GifByteType>(palette[i].r),
                                 static_cast<GifByteType>(palette[i].g),
                                 static_cast<GifByteType>(palette[i].b)};
    }
    // Sixteen colours match kPaletteBits of 4 (2^4 = 16 entries).
    ColorMapObject* map = GifMakeMapObject(digits::kPaletteSize, colors.data());
    if (map == nullptr) return {"GifMakeMapObject", E_GIF_ERR_NOT_ENOUGH_MEM};
    const bool described =
        EGifPutScreenDesc(file, width, digits::kHeight, digits::kPaletteBits, 0, map) == GIF_OK;
    // Freed before the result is checked, so the map is released on both paths.
    GifFreeMapObject(map);
    if (!described) return {"EGifPutScreenDesc", file->Error};
    // One image at (0, 0) covering the whole screen, not interlaced and without a local map, so
    // rows go top to bottom in the global palette.
    if (EGifPutImageDesc(file, 0, 0, width, digits::kHeight, false, nullptr) != GIF_OK)
        return {"EGifPutImageDesc", file->Error};
    // giflib's line argument is not const, though it only reads it.
    auto* row = const_cast<GifByteType*>(pixels.data());
    // EncodeDigitStrip has checked there are kHeight rows of `width` bytes, so `row` moves by
    // `width` each line.
    for (int y = 0; y < digits::kHeight; ++y, row += width) {
        if (EGifPutLine(file, row, width) != GIF_OK) return {"EGifPutLine", file->Error};
    }
    return {};
}

void CopyCell(std::span<const std::uint8_t> cell, int cellWidth, int x, int width,
              std::string& pixels) {
    for (int y = 0; y < digits::kHeight; ++y) {
        const auto from = static_cast<std::size_t>(y * cellWidth);
        // Equal old and new counts overwrite in place without changing the size; cell row y lands
        // at y * width + x.
        pixels.replace(static_cast<std::size_t>(y * width + x), static_cast<std::size_t>(cellWidth),
                       reinterpret_cast<const char*>(cell.data()) + from,
                       static_cast<std::size_t>(cellWidth));
    }
}

}  // namespace

std::string DescribeGifFailure(const GifFailure& failure) {
    // The fallback covers a null from GifErrorString for a code it has no text for.
    const char* text = GifErrorString(failure.gifError);
    return std::string(failure.step) + ": " + (text != nullptr ? text : "unknown giflib error");
}

GifFailure EncodeDigitStrip(int width, std::span<const std::uint8_t> pixels, std::string& gif,
                            const digits::Colors& look) {
    gif.clear();
    // Width 82 needs exactly 82 * 28 = 2296 index bytes.
    if (width <= 0 || pixels.size() != static_cast<std::size_t>(width) * digits::kHeight)
        return {"pixels", 0};
    gif.reserve(128 + static_cast<std::size_t>(width) * 2);
    int error = 0;
    // The string is giflib's UserData, cast back in AppendToString; it must outlive the handle,
    // which is closed below.
    GifFileType* file = EGifOpen(&gif, AppendToString, &error);
    if (file == nullptr) return {"EGifOpen", error};
    const GifFailure failure = WriteImage(file, width, pixels, look);
    // EGifCloseFile frees the file in any case, but does not check its write of the closing ";".
    const bool closed = EGifCloseFile(file, &error) == GIF_OK;
    if (failure) {
        gif.clear();
        return failure;
    }
    // A GIF ends with ';'; if close reported success but that byte is missing, AppendToString's
    // write of it failed, reported as a write failure.
    if (!closed || gif.empty() || gif.back() != ';') {
        gif.clear();
        return {"EGifCloseFile", closed ? E_GIF_ERR_WRITE_FAILED : error};
    }
    return {};
}

GifFailure RenderGif(std::int32_t hits, int minDigits, std::string& gif,
                     const digits::Colors& look) {
    const std::string text = CountText(hits, minDigits);
    const int cells = static_cast<int>(text.size());
    // Hits 42 with minDigits 4 gives "0042": 4 cells, width 2 * 5 + 4 * 18 = 82; CountText's
    // 17-character limit caps it at 316.
    const int width = 2 * digits::kSpaceWidth + cells * digits::kDigitWidth;
    std::string pixels(static_cast<std::size_t>(width * digits::kHeight), '\0');
    CopyCell(kBlankCell, digits::kSpaceWidth, 0, width, pixels);
    int x = digits::kSpaceWidth;
    for (const char c : text) {
        // CountText yields only '-' and decimal digits, so the glyph is always 0 to 10.
        const int glyph = c == '-' ? digits::kMinusGlyph : c - '0';
        CopyCell(kGlyphCells[static_cast<std::size_t>(glyph)], digits::kDigitWidth, x, width,
                 pixels);
        x += digits::kDigitWidth;
    }
    CopyCell(kBlankCell, digits::kSpaceWidth, x, width, pixels);
    return EncodeDigitStrip(
        width, std::span(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()), gif,
        look);
}

}  // namespace wickerbell
