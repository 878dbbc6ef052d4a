// A set of counter names for files of a million records: each name is kept once by its owner
// and known here only by a number and a hash, so the set costs 11 to 22 bytes a name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace wickerbell {

class NameIndex {
public:
    // `nameOf` gives the name of a number that was inserted; it must not change while here.
    using NameOf = std::function<std::string_view(std::uint32_t)>;
    explicit NameIndex(NameOf nameOf) : nameOf_(std::move(nameOf)) {}

    // The number of an inserted name equal to `name`, if there is one.
    std::optional<std::uint32_t> Find(std::string_view name) const;

    // Adds `id`, whose name is not in the set yet. Throws std::bad_alloc when memory runs out.
    void Insert(std::uint32_t id);

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t id = 0;  // id + 1; 0 is a free slot
    };
    std::size_t SlotOf(std::string_view name, std::uint32_t hash) const;
    void Grow();

    NameOf nameOf_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace wickerbell
