#include "admin/name_index.h"

#include <cstdint>
#include <new>

namespace wickerbell {

namespace {

// FNV-1a: short fixed-size keys, no need for a stronger hash; the names are the site's own.
std::size_t Hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

}  // namespace

// Open addressing with linear probing in a power-of-two table at most half full: the lookup
// of every record of a big file stays one or two probes.
std::size_t NameIndex::SlotOf(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = Hash(name) & mask;
    while (slots_[slot] != 0 && nameOf_(slots_[slot] - 1) != name) slot = (slot + 1) & mask;
    return slot;
}

std::optional<std::uint32_t> NameIndex::Find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t stored = slots_[SlotOf(name)];
    if (stored == 0) return std::nullopt;
    return stored - 1;
}

void NameIndex::Insert(std::uint32_t id) {
    if (id == UINT32_MAX) throw std::bad_alloc();  // id + 1 must fit
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    slots_[SlotOf(nameOf_(id))] = id + 1;
    ++count_;
}

void NameIndex::Grow() {
    std::vector<std::uint32_t> old(slots_.empty() ? 64 : slots_.size() * 2, 0);
    old.swap(slots_);
    for (const std::uint32_t stored : old) {
        if (stored != 0) slots_[SlotOf(nameOf_(stored - 1))] = stored;
    }
}

}  // namespace wickerbell
