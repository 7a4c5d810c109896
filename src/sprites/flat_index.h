// The lookup table of the shown lists: an open-addressed table from a small key to a pointer, with
// linear probing in a power-of-two array, so that a lookup is a multiply, a shift and usually one
// compare, whatever the number of sprites.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// Hash gives a 64-bit mix of the key; its top bits choose the slot. A null value marks an empty slot.
template <class K, class V, class Hash> class FlatIndex {
  public:
    V *find(const K &key) const {
        V *const *slot = lookup(key);
        return slot ? *slot : nullptr;
    }

    // The value slot of the key, to be replaced by a non-null value; null when the key is absent.
    V **lookup(const K &key) { return const_cast<V **>(static_cast<const FlatIndex *>(this)->lookup(key)); }
    V *const *lookup(const K &key) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            const Slot &s = slots_[i];
            if (!s.value) return nullptr;
            if (s.key == key) return &s.value;
        }
    }

    // Adds the key unless it is there (an existing value stays). false when memory ran out; the
    // table is unchanged then.
    bool add(const K &key, V *value) {
        if ((used_ + 1) * 4 > slots_.size() * 3 && !grow()) return false;
        size_t i = home(key);
        for (; slots_[i].value; i = (i + 1) & mask())
            if (slots_[i].key == key) return true;
        slots_[i] = {key, value};
        used_++;
        return true;
    }

    void erase(const K &key) {
        if (slots_.empty()) return;
        size_t i = home(key);
        for (; slots_[i].value; i = (i + 1) & mask())
            if (slots_[i].key == key) break;
        if (!slots_[i].value) return;
        // close the gap: later entries of the probe run move back unless their home lies after it
        for (size_t j = (i + 1) & mask(); slots_[j].value; j = (j + 1) & mask()) {
            const size_t h = home(slots_[j].key);
            const bool stays = i < j ? (h > i && h <= j) : (h > i || h <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = {};
        used_--;
    }

    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        used_ = 0;
        shift_ = 64;
    }

  private:
    struct Slot {
        K key;
        V *value;
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;
    int shift_ = 64;

    size_t mask() const { return slots_.size() - 1; }
    size_t home(const K &key) const {
        return size_t((uint64_t(Hash()(key)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    bool grow() {
        const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old;
        try {
            old.swap(slots_);
            slots_.assign(size, Slot{});
        } catch (const std::bad_alloc &) {
            slots_.swap(old);
            return false;
        }
        shift_ = 64 - __builtin_ctzll(size);
        for (const Slot &s : old)
            if (s.value) {
                size_t i = home(s.key);
                while (slots_[i].value)
                    i = (i + 1) & mask();
                slots_[i] = s;
            }
        return true;
    }
};

// For pointer keys.
struct PointerKeyHash {
    uint64_t operator()(const void *p) const { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
};
