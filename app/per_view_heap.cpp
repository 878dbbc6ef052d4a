// The C++ heap of a program started per view. Such a run makes about a dozen small allocations
// and exits; glibc's malloc spends some 170 instructions on each, and its free as many again, a
// tenth of what the hit itself runs. Here they are carved from one block by moving an offset,
// and freeing one of them costs a comparison. What the block cannot hold goes to malloc
// as before. Linked only into the statically built per-view programs: under the sanitizers the
// library's own operator new must stay, or AddressSanitizer would not see the C++ heap.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Large enough for a plain hit's allocations, settings file included, several times over. Taken
// from malloc at the first allocation, so that it follows the C library's own few allocations in
// pages the process touches anyway: a block of its own would add a page fault or two to the run.
constexpr std::size_t kBlockBytes = 16 * 1024;
constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// No lock: the per-view programs run one thread, as they link no part that starts another.
unsigned char* block = nullptr;
std::size_t blockUsed = 0;

bool InBlock(const void* pointer) {
    const auto* byte = static_cast<const unsigned char*>(pointer);
    return block != nullptr && byte >= block && byte < block + kBlockBytes;
}

void* FromBlock(std::size_t size) {
    if (block == nullptr) {
        block = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, kBlockBytes));
        if (block == nullptr) return nullptr;
    }
    if (size > kBlockBytes - blockUsed) return nullptr;
    const std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    void* pointer = block + blockUsed;
    blockUsed = std::min(kBlockBytes, blockUsed + rounded);
    return pointer;
}

void* FromMalloc(std::size_t size) {
    for (;;) {
        if (void* pointer = std::malloc(size)) return pointer;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void Release(void* pointer) noexcept {
    if (!InBlock(pointer)) std::free(pointer);
}

}  // namespace

void* operator new(std::size_t size) {
    // A request for no bytes takes one: else it would share its address with the next piece
    // and, asked for with the block full, point just past the block, where delete would hand
    // it to free() (GoogleTest's new char[0] for an empty file did so).
    if (size == 0) size = 1;
    if (void* pointer = FromBlock(size)) return pointer;
    return FromMalloc(size);
}

void* operator new[](std::size_t size) {
    return ::operator new(size);
}

void operator delete(void* pointer) noexcept {
    Release(pointer);
}
void operator delete[](void* pointer) noexcept {
    Release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    Release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    Release(pointer);
}
