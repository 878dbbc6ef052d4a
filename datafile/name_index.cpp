#include "datafile/name_index.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace wickerbell {

namespace {

std::uint64_t Mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    return value;
}

// Eight bytes at a time, each word mixed in: names differ in a few bytes before a long fill.
std::uint32_t Hash(std::string_view name) {
    std::uint64_t hash = name.size();
    while (!name.empty()) {
        std::uint64_t word = 0;
        const std::size_t take = std::min<std::size_t>(8, name.size());
        std::memcpy(&word, name.data(), take);
        hash = Mix(hash ^ word) + 0x9e3779b97f4a7c15ull;
        name.remove_prefix(take);
    }
    return static_cast<std::uint32_t>(Mix(hash));
}

}  // namespace

// Open addressing with linear probing in a power-of-two table at most three quarters full.
// Each slot keeps the name's hash beside its number, so a probe compares names only when the
// hashes agree and growing never looks at a name again.
std::size_t NameIndex::SlotOf(std::string_view name, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (;; slot = (slot + 1) & mask) {
        const Slot& at = slots_[slot];
        if (at.id == 0) return slot;
        if (at.hash == hash && nameOf_(at.id - 1) == name) return slot;
    }
}

std::optional<std::uint32_t> NameIndex::Find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& at = slots_[SlotOf(name, Hash(name))];
    if (at.id == 0) return std::nullopt;
    return at.id - 1;
}

void NameIndex::Insert(std::uint32_t id) {
    if (id == UINT32_MAX) throw std::bad_alloc();  // id + 1 must fit
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const std::string_view name = nameOf_(id);
    const std::uint32_t hash = Hash(name);
    slots_[SlotOf(name, hash)] = Slot{hash, id + 1};
    ++count_;
}

void NameIndex::Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& moved : old) {
        if (moved.id == 0) continue;
        std::size_t slot = moved.hash & mask;
        while (slots_[slot].id != 0) slot = (slot + 1) & mask;
        slots_[slot] = moved;
    }
}

}  // namespace wickerbell
