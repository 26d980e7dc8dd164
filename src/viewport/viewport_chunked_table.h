#pragma once
// A table that grows to millions of entries without ever moving them: the first entries grow as
// a vector does, then the table adds fixed blocks. A file's cells, or one cell's millions of
// placements, arrive one by one while the file is read; a vector would now and then move them
// all at once (a tenth of a second for a million placements), with nothing asking Ctrl-C meanwhile.
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "core/base/interrupt.h"

namespace zolt {

template <class T>
class ViewportChunkedTable {
public:
    static constexpr std::size_t block_bits = 12;
    static constexpr std::size_t block_size = std::size_t{1} << block_bits;

    ViewportChunkedTable() = default;
    ViewportChunkedTable(const ViewportChunkedTable&) = default;
    ViewportChunkedTable& operator=(const ViewportChunkedTable&) = default;
    ViewportChunkedTable(ViewportChunkedTable&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
    ViewportChunkedTable& operator=(ViewportChunkedTable&& other) noexcept {
        blocks_ = std::move(other.blocks_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](std::size_t i) { return blocks_[i >> block_bits][i & (block_size - 1)]; }
    const T& operator[](std::size_t i) const { return blocks_[i >> block_bits][i & (block_size - 1)]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(T&& value) {
        block_for_next().push_back(std::move(value));
        ++size_;
    }
    void push_back(const T& value) {
        block_for_next().push_back(value);
        ++size_;
    }

    void pop_back() {
        blocks_.back().pop_back();
        if (blocks_.back().empty()) blocks_.pop_back();
        --size_;
    }

    // Empties the table and gives its memory back.
    void clear() {
        std::vector<std::vector<T>>().swap(blocks_);
        size_ = 0;
    }
    // The same a block at a time from the end, asking Ctrl-C between blocks: millions of
    // entries, and the memory the system takes back with them, go in a tenth of a second. False
    // when Ctrl-C said stop, with the first entries left.
    bool clear_asking() {
        while (!blocks_.empty()) {
            if (interrupt_requested_coarse()) return false;
            size_ -= blocks_.back().size();
            blocks_.pop_back();
        }
        clear();
        return true;
    }

    template <class Table, class Value>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;
        Iterator(Table* table, std::size_t i) : table_(table), i_(i) {}
        reference operator*() const { return (*table_)[i_]; }
        pointer operator->() const { return &(*table_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return i_ == other.i_; }
        bool operator!=(const Iterator& other) const { return i_ != other.i_; }

    private:
        Table* table_;
        std::size_t i_;
    };
    using iterator = Iterator<ViewportChunkedTable, T>;
    using const_iterator = Iterator<const ViewportChunkedTable, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    // The block the next entry goes to: the first one grows as a vector up to a whole block
    // (most tables stay small), every later one is made whole at once.
    std::vector<T>& block_for_next() {
        if (blocks_.empty()) blocks_.emplace_back();
        if (blocks_.back().size() == block_size) {
            blocks_.emplace_back();
            blocks_.back().reserve(block_size);
        }
        return blocks_.back();
    }

    std::vector<std::vector<T>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace zolt
