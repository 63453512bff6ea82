// The slot table of native grouping kernels: an open-addressing table from 64-bit hashes to
// groups that the kernel numbers and keeps itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::kernels {

// Slots of an open-addressing table of groups numbered 0, 1, ... by the caller, who keeps each
// group's value. A slot holds the high 32 bits of a group's hash (its tag) and the group plus one
// (0: a free slot); a search starts at the slot the hash's low bits pick and walks on to the next
// free one (linear probing), passing over the slots of other groups by their tag without reaching
// their values. The table is a power of two of slots and doubles once more than LoadNum in LoadDen
// of them are taken: a fuller table costs longer runs of taken slots, an emptier one more memory.
template <class Id, unsigned LoadNum, unsigned LoadDen>
class GroupSlots {
public:
    // `initial_slots`: a power of two.
    explicit GroupSlots(size_t initial_slots) { reset(initial_slots); }

    // The group of hash `h` that `same(group)` accepts; else the group `add()` makes (the next
    // number), put in the table, `*added` set. When the table then passes its load it is rebuilt
    // twice as large from the hashes of the groups so far: `hash_of(group, &h)` gives a group's
    // hash, or false for a group the caller keeps out of the table.
    template <class Same, class Add, class HashOf>
    Id find_or_add(uint64_t h, Same same, Add add, HashOf hash_of, bool* added = nullptr) {
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        size_t p = static_cast<size_t>(h) & mask_;
        for (;;) {
            const Slot s = slots_[p];
            if (s.id1 == 0) break;
            if (s.tag == tag && same(static_cast<Id>(s.id1 - 1))) return static_cast<Id>(s.id1 - 1);
            p = (p + 1) & mask_;
        }
        const Id g = add();
        slots_[p] = Slot{tag, static_cast<Id>(g + 1)};
        ++taken_;
        if (added) *added = true;
        if (taken_ * LoadDen > slots_.size() * LoadNum) rebuild(slots_.size() * 2, static_cast<size_t>(g) + 1, hash_of);
        return g;
    }

    // Frees the slots (the table is not searched after).
    void release() {
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
        taken_ = 0;
    }

private:
    struct Slot {
        uint32_t tag;  // high bits of the hash (the low ones pick the slot)
        Id id1;        // group + 1; 0: free
    };

    void reset(size_t size) {
        std::vector<Slot>().swap(slots_);  // the old table is freed first
        slots_.assign(size, Slot{0, 0});
        mask_ = size - 1;
        taken_ = 0;
    }

    // A table of `size` slots rebuilt from groups 0 .. groups - 1.
    template <class HashOf>
    void rebuild(size_t size, size_t groups, HashOf hash_of) {
        reset(size);
        for (size_t g = 0; g < groups; ++g) {
            uint64_t h;
            if (!hash_of(static_cast<Id>(g), &h)) continue;
            size_t p = static_cast<size_t>(h) & mask_;
            while (slots_[p].id1 != 0) p = (p + 1) & mask_;
            slots_[p] = Slot{static_cast<uint32_t>(h >> 32), static_cast<Id>(g + 1)};
            ++taken_;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t taken_ = 0;
};

}  // namespace orvane::kernels
