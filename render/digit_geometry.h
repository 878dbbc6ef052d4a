// The one drawing of the seven-segment digits: strip size, segment shapes, colours, the
// palette and the rasterisation. tools/make_digits (the committed images/*.gif), the SVG
// renderer and the GIF renderer all draw from here, so the three cannot drift apart. Every
// function is constexpr: the GIF renderer keeps its glyph images as a compile-time table, so a
// per-view program never rasterises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wickerbell::digits {

// Every image is one row of cells on a strip kHeight pixels high: a kSpaceWidth blank cell, the
// glyph cells of kDigitWidth each, a blank cell again. Rows 0 and kHeight - 1 are the border.
inline constexpr int kHeight = 28;
inline constexpr int kDigitWidth = 18;
inline constexpr int kSpaceWidth = 5;
inline constexpr double kThickness = 3.0;
inline constexpr double kGap = 0.6;  // between neighbouring segment tips
inline constexpr double kLeft = 3.5, kRight = 14.5, kTop = 4.0, kMiddle = 14.0, kBottom = 24.0;

struct Rgb {
    int r, g, b;
    friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kBackground{24, 22, 20};
inline constexpr Rgb kBorder{70, 64, 58};
inline constexpr Rgb kLit{255, 176, 0};
inline constexpr Rgb kUnlit{58, 42, 18};
inline constexpr int kLevels = 7;  // blend steps from the background to a segment colour

// Palette indices: 0 background, 1 border, 2..8 lit blends, 9..15 unlit blends.
inline constexpr int kPaletteSize = 16;
inline constexpr int kPaletteBits = 4;
inline constexpr std::uint8_t kBackgroundIndex = 0;
inline constexpr std::uint8_t kBorderIndex = 1;

// The four colours of one look of the digits; the amber ones are the committed images'.
struct Colors {
    Rgb background, border, lit, unlit;
};
inline constexpr Colors kAmber{kBackground, kBorder, kLit, kUnlit};

constexpr Rgb Blend(Rgb from, Rgb to, int level) {
    const auto mix = [level](int a, int b) { return a + (b - a) * level / kLevels; };
    return Rgb{mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)};
}

// The palette of `colors`: the glyph cells hold indices, so one cell table serves every look.
constexpr std::array<Rgb, kPaletteSize> Palette(const Colors& colors = kAmber) {
    std::array<Rgb, kPaletteSize> palette{};
    palette[kBackgroundIndex] = colors.background;
    palette[kBorderIndex] = colors.border;
    for (int level = 1; level <= kLevels; ++level) {
        palette[static_cast<std::size_t>(1 + level)] = Blend(colors.background, colors.lit, level);
        palette[static_cast<std::size_t>(8 + level)] =
            Blend(colors.background, colors.unlit, level);
    }
    return palette;
}

struct Point {
    double x, y;
};
// Every segment is a hexagon, its points in clockwise screen order.
using Polygon = std::array<Point, 6>;

constexpr Polygon Horizontal(double y) {
    const double x0 = kLeft + kGap, x1 = kRight - kGap, h = kThickness / 2;
    return {{{x0, y}, {x0 + h, y - h}, {x1 - h, y - h}, {x1, y}, {x1 - h, y + h}, {x0 + h, y + h}}};
}

constexpr Polygon Vertical(double x, double y0, double y1) {
    y0 += kGap;
    y1 -= kGap;
    const double h = kThickness / 2;
    return {{{x, y0}, {x + h, y0 + h}, {x + h, y1 - h}, {x, y1}, {x - h, y1 - h}, {x - h, y0 + h}}};
}

// Segments a to g in the usual order: top, top right, bottom right, bottom, bottom left,
// top left, middle; coordinates within one glyph cell.
inline constexpr int kSegmentCount = 7;
constexpr std::array<Polygon, kSegmentCount> Segments() {
    return {
        Horizontal(kTop),    Vertical(kRight, kTop, kMiddle),   Vertical(kRight, kMiddle, kBottom),
        Horizontal(kBottom), Vertical(kLeft, kMiddle, kBottom), Vertical(kLeft, kTop, kMiddle),
        Horizontal(kMiddle)};
}

// Glyphs 0 to 9 are the digits; kMinusGlyph (the middle segment alone) marks a negative count,
// which only a damaged record holds.
inline constexpr int kGlyphCount = 11;
inline constexpr int kMinusGlyph = 10;
inline constexpr std::array<std::string_view, kGlyphCount> kLitSegments = {
    "abcdef", "bc", "abged", "abgcd", "fgbc", "afgcd", "afgedc", "abc", "abcdefg", "abcdfg", "g"};

constexpr unsigned LitMask(int glyph) {
    unsigned mask = 0;
    for (const char segment : kLitSegments[static_cast<std::size_t>(glyph)])
        mask |= 1u << (segment - 'a');
    return mask;
}

constexpr bool SegmentLit(int glyph, int segment) {
    return (LitMask(glyph) >> segment) & 1u;
}

constexpr bool Inside(const Polygon& polygon, Point p) {
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
    }
    return true;
}

// Pixels are sampled at 4x4 points each; a sample's mask has bit s set when it lies in segment
// s. Computed once for all glyphs, and only within each segment's bounding box, which keeps the
// compile-time tables within the compilers' constexpr step limits.
inline constexpr int kSamples = 16;
using SampleMasks =
    std::array<std::uint8_t, static_cast<std::size_t>(kDigitWidth* kHeight* kSamples)>;

constexpr SampleMasks SegmentSamples() {
    const std::array<Polygon, kSegmentCount> segments = Segments();
    SampleMasks masks{};
    for (int s = 0; s < kSegmentCount; ++s) {
        const Polygon& polygon = segments[static_cast<std::size_t>(s)];
        double left = polygon[0].x, right = left, top = polygon[0].y, bottom = top;
        for (const Point& point : polygon) {
            left = point.x < left ? point.x : left;
            right = point.x > right ? point.x : right;
            top = point.y < top ? point.y : top;
            bottom = point.y > bottom ? point.y : bottom;
        }
        // Pixels from the one holding the box's top left corner to the one past its bottom
        // right corner, within the cell; every coordinate is positive, so the cast floors.
        const int x1 = static_cast<int>(right) + 1, y1 = static_cast<int>(bottom) + 1;
        for (int y = static_cast<int>(top); y < y1 && y < kHeight; ++y) {
            for (int x = static_cast<int>(left); x < x1 && x < kDigitWidth; ++x) {
                auto at = static_cast<std::size_t>((y * kDigitWidth + x) * kSamples);
                for (int sy = 0; sy < 4; ++sy) {
                    for (int sx = 0; sx < 4; ++sx, ++at) {
                        const Point p{x + (sx + 0.5) / 4, y + (sy + 0.5) / 4};
                        if (Inside(polygon, p)) masks[at] |= static_cast<std::uint8_t>(1u << s);
                    }
                }
            }
        }
    }
    return masks;
}

// How many of the samples of pixel (x, y) lie in any segment of `mask`.
constexpr int Coverage(const SampleMasks& masks, unsigned mask, int x, int y) {
    const auto first = static_cast<std::size_t>((y * kDigitWidth + x) * kSamples);
    int covered = 0;
    for (std::size_t i = first; i < first + kSamples; ++i) covered += (masks[i] & mask) != 0;
    return covered;
}

// One cell's palette indices, row by row.
template <int Width>
using Cell = std::array<std::uint8_t, static_cast<std::size_t>(Width* kHeight)>;

// A blank cell: background with the border rows.
template <int Width>
constexpr Cell<Width> BlankCell() {
    Cell<Width> pixels{};
    for (int x = 0; x < Width; ++x) {
        pixels[static_cast<std::size_t>(x)] = kBorderIndex;
        pixels[static_cast<std::size_t>((kHeight - 1) * Width + x)] = kBorderIndex;
    }
    return pixels;
}

// A glyph's cell; a pixel touched by a lit segment takes the lit blend of its coverage (rounded
// up, so no touched pixel vanishes), else one touched by an unlit segment the unlit blend.
constexpr Cell<kDigitWidth> GlyphCell(const SampleMasks& masks, int glyph) {
    const unsigned lit = LitMask(glyph), unlit = ~lit & ((1u << kSegmentCount) - 1);
    Cell<kDigitWidth> pixels = BlankCell<kDigitWidth>();
    for (int y = 1; y < kHeight - 1; ++y) {
        for (int x = 0; x < kDigitWidth; ++x) {
            const int on = Coverage(masks, lit, x, y), off = Coverage(masks, unlit, x, y);
            std::uint8_t& pixel = pixels[static_cast<std::size_t>(y * kDigitWidth + x)];
            if (on > 0)
                pixel = static_cast<std::uint8_t>(1 + (on * kLevels + 15) / 16);
            else if (off > 0)
                pixel = static_cast<std::uint8_t>(8 + (off * kLevels + 15) / 16);
        }
    }
    return pixels;
}

// Every glyph's cell. The GIF renderer has its own compile-time copy (one constant
// evaluation per glyph, for the step limits); the image tool calls this at run time.
constexpr std::array<Cell<kDigitWidth>, kGlyphCount> GlyphCells() {
    const SampleMasks masks = SegmentSamples();
    std::array<Cell<kDigitWidth>, kGlyphCount> cells{};
    for (int glyph = 0; glyph < kGlyphCount; ++glyph)
        cells[static_cast<std::size_t>(glyph)] = GlyphCell(masks, glyph);
    return cells;
}

}  // namespace wickerbell::digits
