// A value with a run-time borrow state for objects used on one thread:
// any number of shared reads, or one exclusive write, never both. A conflicting
// borrow is refused at once (the caller decides what a refusal means); nothing
// ever waits. Not thread-safe: a cell's borrows are taken and given back on one
// thread at a time (the bindings take them under the interpreter lock).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/internal_error.hpp"

namespace qv {

template <class T>
class BorrowCell {
public:
    template <class... A>
    explicit BorrowCell(A&&... args) : value_(std::forward<A>(args)...) {}
    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    class Read {
    public:
        explicit Read(BorrowCell& c) noexcept : c_(&c) { ++c_->readers_; }
        Read(Read&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Read(const Read&) = delete;
        ~Read() { if (c_ != nullptr) --c_->readers_; }
        const T& operator*() const noexcept { return c_->value_; }
        const T* operator->() const noexcept { return &c_->value_; }

    private:
        BorrowCell* c_;
    };

    class Write {
    public:
        explicit Write(BorrowCell& c) noexcept : c_(&c) { c_->writing_ = true; }
        Write(Write&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Write(const Write&) = delete;
        ~Write() { if (c_ != nullptr) c_->writing_ = false; }
        T& operator*() const noexcept { return c_->value_; }
        T* operator->() const noexcept { return &c_->value_; }

    private:
        BorrowCell* c_;
    };

    // None while a write is held.
    std::optional<Read> try_read() {
        if (writing_) return std::nullopt;
        return Read(*this);
    }
    // None while any read or write is held.
    std::optional<Write> try_write() {
        if (writing_ || readers_ != 0) return std::nullopt;
        return Write(*this);
    }
    // For core operations on cells that no one else can hold at that moment:
    // a conflict is a broken invariant.
    Read read() {
        if (writing_) throw InternalError("BorrowCell: read while exclusively borrowed");
        return Read(*this);
    }
    Write write() {
        if (writing_ || readers_ != 0) throw InternalError("BorrowCell: write while borrowed");
        return Write(*this);
    }

private:
    T value_;
    std::uint32_t readers_ = 0;
    bool writing_ = false;
};

}  // namespace qv
