#pragma once
// Per-instance borrow state. A method takes a shared or an exclusive borrow of
// its object for the whole call; a conflict fails at once, never waits. With
// the interpreter lock released during blocking waits (and, later, with
// coroutines holding a borrow across awaits) this is what keeps two users of
// one object apart.

#include <atomic>
#include <cstdint>

#include "kova/py/errors.hpp"
#include "kova/runtime/fork.hpp"

namespace kova::py {

class BorrowState {
public:
    // -1: one exclusive borrow; n > 0: n shared borrows.
    bool try_shared() noexcept {
        forget_inherited();
        std::intptr_t n = count_.load(std::memory_order_relaxed);
        do {
            if (n < 0) return false;
        } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }

    bool try_exclusive() noexcept {
        forget_inherited();
        std::intptr_t expected = 0;
        return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

private:
    // Borrows taken before fork() belong to threads a child does not have.
    // Borrows are taken with the interpreter lock held.
    void forget_inherited() noexcept {
        const unsigned generation = runtime::fork_generation();
        if (generation_ == generation) return;
        generation_ = generation;
        count_.store(0, std::memory_order_relaxed);
    }

    std::atomic<std::intptr_t> count_{0};
    unsigned generation_ = runtime::fork_generation();
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowState& s) : s_(&s) {
        if (!s.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    SharedBorrow(SharedBorrow&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (s_) s_->release_shared();
    }

private:
    BorrowState* s_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowState& s) : s_(&s) {
        if (!s.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
    }
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow() {
        if (s_) s_->release_exclusive();
    }

private:
    BorrowState* s_;
};

}  // namespace kova::py
