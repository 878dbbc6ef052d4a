// Draws the default digit images (spacea.gif, 0a.gif ... 9a.gif): amber seven-segment digits on
// a dark strip, edges smoothed by 4x4 supersampling, the unlit segments faintly visible like a
// real display. Output is the same byte for byte on every run.
//
//   make_digits OUTPUT_FOLDER
#include <gif_lib.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kHeight = 28;
constexpr int kDigitWidth = 18;
constexpr int kSpaceWidth = 5;
constexpr double kThickness = 3.0;
constexpr double kGap = 0.6;
constexpr double kLeft = 3.5, kRight = 14.5, kTop = 4.0, kMiddle = 14.0, kBottom = 24.0;

struct Point {
    double x, y;
};
using Polygon = std::vector<Point>;

struct Rgb {
    int r, g, b;
};
constexpr Rgb kBackground{24, 22, 20};
constexpr Rgb kBorder{70, 64, 58};
constexpr Rgb kLit{255, 176, 0};
constexpr Rgb kUnlit{58, 42, 18};
constexpr int kLevels = 7;  // blend steps from background to a segment colour

// Palette: 0 background, 1 border, 2..8 lit blends, 9..15 unlit blends.
std::array<GifColorType, 16> Palette() {
    std::array<GifColorType, 16> palette{};
    const auto blend = [](Rgb to, int level) {
        const auto mix = [&](int a, int b) {
            return static_cast<GifByteType>(a + (b - a) * level / kLevels);
        };
        return GifColorType{mix(kBackground.r, to.r), mix(kBackground.g, to.g),
                            mix(kBackground.b, to.b)};
    };
    palette[0] = blend(kLit, 0);
    palette[1] = GifColorType{kBorder.r, kBorder.g, kBorder.b};
    for (int level = 1; level <= kLevels; ++level) {
        palette[1 + level] = blend(kLit, level);
        palette[8 + level] = blend(kUnlit, level);
    }
    return palette;
}

Polygon Horizontal(double y) {
    const double x0 = kLeft + kGap, x1 = kRight - kGap, h = kThickness / 2;
    return {{x0, y}, {x0 + h, y - h}, {x1 - h, y - h}, {x1, y}, {x1 - h, y + h}, {x0 + h, y + h}};
}

Polygon Vertical(double x, double y0, double y1) {
    y0 += kGap;
    y1 -= kGap;
    const double h = kThickness / 2;
    return {{x, y0}, {x + h, y0 + h}, {x + h, y1 - h}, {x, y1}, {x - h, y1 - h}, {x - h, y0 + h}};
}

// Segments a to g in the usual order: top, top right, bottom right, bottom, bottom left,
// top left, middle.
std::array<Polygon, 7> Segments() {
    return {
        Horizontal(kTop),    Vertical(kRight, kTop, kMiddle),   Vertical(kRight, kMiddle, kBottom),
        Horizontal(kBottom), Vertical(kLeft, kMiddle, kBottom), Vertical(kLeft, kTop, kMiddle),
        Horizontal(kMiddle)};
}

constexpr const char* kLitSegments[10] = {"abcdef", "bc",     "abged", "abgcd",   "fgbc",
                                          "afgcd",  "afgedc", "abc",   "abcdefg", "abcdfg"};

bool Inside(const Polygon& polygon, Point p) {  // convex, points in clockwise screen order
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
    }
    return true;
}

// Fraction (in 16ths) of pixel (x, y) covered by any of `polygons`.
int Coverage(const std::vector<const Polygon*>& polygons, int x, int y) {
    int covered = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            const Point p{x + (sx + 0.5) / 4, y + (sy + 0.5) / 4};
            for (const Polygon* polygon : polygons) {
                if (Inside(*polygon, p)) {
                    ++covered;
                    break;
                }
            }
        }
    }
    return covered;
}

std::vector<GifByteType> Strip(int width) {
    std::vector<GifByteType> pixels(static_cast<std::size_t>(width * kHeight), 0);
    for (int x = 0; x < width; ++x) {
        pixels[static_cast<std::size_t>(x)] = 1;
        pixels[static_cast<std::size_t>((kHeight - 1) * width + x)] = 1;
    }
    return pixels;
}

std::vector<GifByteType> Digit(int digit) {
    const std::array<Polygon, 7> segments = Segments();
    std::vector<const Polygon*> lit, unlit;
    for (int s = 0; s < 7; ++s) {
        const bool on =
            std::string(kLitSegments[digit]).find(static_cast<char>('a' + s)) != std::string::npos;
        (on ? lit : unlit).push_back(&segments[static_cast<std::size_t>(s)]);
    }
    std::vector<GifByteType> pixels = Strip(kDigitWidth);
    for (int y = 1; y < kHeight - 1; ++y) {
        for (int x = 0; x < kDigitWidth; ++x) {
            const int on = Coverage(lit, x, y), off = Coverage(unlit, x, y);
            GifByteType& pixel = pixels[static_cast<std::size_t>(y * kDigitWidth + x)];
            if (on > 0)
                pixel = static_cast<GifByteType>(1 + (on * kLevels + 15) / 16);
            else if (off > 0)
                pixel = static_cast<GifByteType>(8 + (off * kLevels + 15) / 16);
        }
    }
    return pixels;
}

bool WriteGif(const std::string& path, int width, std::vector<GifByteType> pixels) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) return false;
    std::array<GifColorType, 16> palette = Palette();
    ColorMapObject* colors = GifMakeMapObject(16, palette.data());
    bool ok = EGifPutScreenDesc(gif, width, kHeight, 4, 0, colors) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, width, kHeight, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < kHeight; ++y) {
        ok = EGifPutLine(gif, pixels.data() + static_cast<std::size_t>(y * width), width) == GIF_OK;
    }
    GifFreeMapObject(colors);
    return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_digits OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = WriteGif(folder + "/spacea.gif", kSpaceWidth, Strip(kSpaceWidth));
    for (int digit = 0; digit <= 9; ++digit) {
        ok = WriteGif(folder + "/" + std::to_string(digit) + "a.gif", kDigitWidth, Digit(digit)) &&
             ok;
    }
    if (!ok) std::fprintf(stderr, "make_digits: could not write the images to %s\n", argv[1]);
    return ok ? 0 : 1;
}
