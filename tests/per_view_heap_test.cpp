// The C++ heap of the per-view programs (app/per_view_heap.cpp), linked into this program alone:
// it replaces operator new for everything here, the test framework included, so the block is
// in some unknown part used when a test starts. Each run below asks for more than the whole
// block, so that it covers both the block's inside and its end, whatever came before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

struct Piece {
    std::size_t size;
    unsigned char* bytes;
};

// The bytes a piece may be said to take: at least one, as two live pieces must never share an
// address even when asked for no bytes.
std::uintptr_t EndOf(const Piece& piece) {
    return reinterpret_cast<std::uintptr_t>(piece.bytes) + std::max<std::size_t>(piece.size, 1);
}

// Whether any two of `pieces` share a byte.
bool AnyOverlap(std::vector<Piece> pieces) {
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.bytes < b.bytes; });
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (reinterpret_cast<std::uintptr_t>(pieces[i].bytes) < EndOf(pieces[i - 1])) return true;
    }
    return false;
}

// Sizes as a run asks for them: small strings, a record, a page, and requests for no bytes
// among them (an empty array, new char[0]).
constexpr std::size_t kSizes[] = {0, 1, 0, 0, 15, 16, 0, 17, 64, 0, 100, 4096, 0};

// In a child, as a pointer wrongly given to free() ends the process: asks for the sizes over
// and over, checks every piece, writes every byte, then gives all back.
void AskAndGiveBack() {
    std::vector<Piece> pieces;
    pieces.reserve(2000);
    while (pieces.size() + std::size(kSizes) <= pieces.capacity()) {
        for (const std::size_t size : kSizes) {
            auto* bytes = static_cast<unsigned char*>(::operator new(size));
            if (reinterpret_cast<std::uintptr_t>(bytes) % __STDCPP_DEFAULT_NEW_ALIGNMENT__ != 0) {
                std::_Exit(2);
            }
            std::fill_n(bytes, size, static_cast<unsigned char>(0xa5));
            pieces.push_back({size, bytes});
        }
    }
    if (AnyOverlap(pieces)) std::_Exit(3);
    for (const Piece& piece : pieces) ::operator delete(piece.bytes);
    std::_Exit(0);
}

TEST(PerViewHeap, EveryPieceIsItsOwnAndGoesBackWhole) {
    EXPECT_EXIT(AskAndGiveBack(), ::testing::ExitedWithCode(0), "");
}

// A type aligned beyond the default is not carved from the block; it must still come aligned
// and go back through the matching delete.
struct alignas(64) Line {
    unsigned char bytes[64];
};

TEST(PerViewHeap, OverAlignedTypesKeepTheirAlignment) {
    std::vector<Line*> lines;
    for (int i = 0; i < 300; ++i) {
        lines.push_back(new Line{});
        auto* small = new char[24];
        delete[] small;
    }
    for (Line* line : lines) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line) % alignof(Line), 0u);
        delete line;
    }
}

}  // namespace
