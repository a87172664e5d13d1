#pragma once

// A map from a small unsigned index (8 or 16 bits) to values, whose copies
// share what they hold: a copy costs one pointer, and a change to a copy
// copies only the nodes on the path to the changed entry. Descriptions that
// extend a large one hold it this way, so that what each costs grows with
// what it defines itself and not with what it inherits.
//
// Entries are visited in index order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vantor {

template <typename Key, typename Value>
class shared_index_map_t {
    static_assert(std::is_unsigned_v<Key> && sizeof(Key) <= 2, "an index of 8 or 16 bits");

    static constexpr unsigned digit_bits = 4;
    static constexpr unsigned fanout = 1u << digit_bits;
    static constexpr unsigned levels = sizeof(Key) * 8 / digit_bits;
    static constexpr std::uint32_t key_limit = std::uint32_t{1} << (sizeof(Key) * 8);

    // Inner nodes' slots hold nodes, the last level's slots hold values.
    struct node_t {
        std::array<std::shared_ptr<void>, fanout> slots;
    };

    static constexpr unsigned shift_of(unsigned level) noexcept { return (levels - 1 - level) * digit_bits; }
    static constexpr unsigned digit(std::uint32_t key, unsigned level) noexcept
    {
        return (key >> shift_of(level)) & (fanout - 1);
    }

public:
    using key_type = Key;
    using mapped_type = Value;

    class const_iterator {
    public:
        using value_type = std::pair<Key, const Value&>;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;

        value_type operator*() const { return {static_cast<Key>(key_), *value_}; }
        const_iterator& operator++()
        {
            seek(key_ + 1);
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept
        {
            return a.key_ == b.key_;
        }

    private:
        friend class shared_index_map_t;

        const_iterator(const node_t* root, std::uint32_t from) : root_(root) { seek(from); }

        // The first entry at or after `from`; an empty subtree is passed over whole.
        void seek(std::uint32_t from)
        {
            while (root_ != nullptr && from < key_limit) {
                const node_t* node = root_;
                for (unsigned level = 0;; ++level) {
                    const void* slot = node->slots[digit(from, level)].get();
                    if (slot == nullptr) {
                        from = ((from >> shift_of(level)) + 1) << shift_of(level);
                        break;
                    }
                    if (level + 1 == levels) {
                        key_ = from;
                        value_ = static_cast<const Value*>(slot);
                        return;
                    }
                    node = static_cast<const node_t*>(slot);
                }
            }
            key_ = key_limit;
            value_ = nullptr;
        }

        const node_t* root_ = nullptr;
        std::uint32_t key_ = key_limit;
        const Value* value_ = nullptr;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return const_iterator(root(), 0); }
    const_iterator end() const { return const_iterator(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    const Value* find(Key key) const noexcept
    {
        const void* slot = root_.get();
        for (unsigned level = 0; slot != nullptr && level < levels; ++level) {
            slot = static_cast<const node_t*>(slot)->slots[digit(key, level)].get();
        }
        return static_cast<const Value*>(slot);
    }
    bool contains(Key key) const noexcept { return find(key) != nullptr; }
    std::size_t count(Key key) const noexcept { return contains(key) ? 1 : 0; }
    const Value& at(Key key) const
    {
        const Value* value = find(key);
        if (value == nullptr) {
            throw std::out_of_range("shared_index_map_t::at");
        }
        return *value;
    }

    // Adds the entry unless the key is present; the bool says whether it was added.
    std::pair<const Value*, bool> emplace(Key key, Value value)
    {
        std::shared_ptr<void>& slot = own_slot(key);
        if (slot != nullptr) {
            return {static_cast<const Value*>(slot.get()), false};
        }
        slot = std::make_shared<Value>(std::move(value));
        ++size_;
        return {static_cast<const Value*>(slot.get()), true};
    }

    // The entry, added empty when missing; a value shared with a copy is
    // copied first.
    Value& operator[](Key key)
    {
        std::shared_ptr<void>& slot = own_slot(key);
        if (slot == nullptr) {
            slot = std::make_shared<Value>();
            ++size_;
        } else if (slot.use_count() > 1) {
            slot = std::make_shared<Value>(*static_cast<const Value*>(slot.get()));
        }
        return *static_cast<Value*>(slot.get());
    }

    // The entries of `base` whose keys this map lacks join it, shared with
    // `base`: the cost is in the entries this map holds, whatever `base` holds.
    void inherit(const shared_index_map_t& base)
    {
        shared_index_map_t merged = base;
        for_each_slot(root_.get(), 0, 0, [&merged](std::uint32_t key, const std::shared_ptr<void>& value) {
            std::shared_ptr<void>& slot = merged.own_slot(static_cast<Key>(key));
            if (slot == nullptr) {
                ++merged.size_;
            }
            slot = value;
        });
        *this = std::move(merged);
    }

private:
    const node_t* root() const noexcept { return static_cast<const node_t*>(root_.get()); }

    // The slot of `key` on a path this map alone holds: nodes shared with a
    // copy are copied on the way down.
    std::shared_ptr<void>& own_slot(Key key)
    {
        std::shared_ptr<void>* slot = &root_;
        for (unsigned level = 0; level < levels; ++level) {
            if (*slot == nullptr) {
                *slot = std::make_shared<node_t>();
            } else if (slot->use_count() > 1) {
                *slot = std::make_shared<node_t>(*static_cast<const node_t*>(slot->get()));
            }
            slot = &static_cast<node_t*>(slot->get())->slots[digit(key, level)];
        }
        return *slot;
    }

    template <typename Fn>
    static void for_each_slot(const void* node, unsigned level, std::uint32_t prefix, Fn&& fn)
    {
        if (node == nullptr) {
            return;
        }
        const auto& slots = static_cast<const node_t*>(node)->slots;
        for (unsigned i = 0; i < fanout; ++i) {
            const std::uint32_t key = (prefix << digit_bits) | i;
            if (slots[i] == nullptr) {
                continue;
            }
            if (level + 1 == levels) {
                fn(key, slots[i]);
            } else {
                for_each_slot(slots[i].get(), level + 1, key, fn);
            }
        }
    }

    std::shared_ptr<void> root_;
    std::size_t size_ = 0;
};

} // namespace vantor
