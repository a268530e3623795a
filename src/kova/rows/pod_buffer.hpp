#pragma once
// A growable array of trivially copyable values on malloc/realloc. Growing a
// large buffer moves its pages (the allocator remaps them) instead of copying
// into a second allocation, so a result being received never needs twice its
// size; appended room is left uninitialized for the caller to fill.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kova::rows {

// Every PodBuffer allocation: std::realloc's contract (null p allocates, null
// result = refused, p then untouched). Replaceable, like the global operator
// new: a test binary may define its own to watch or refuse allocations.
void* pod_realloc(void* p, std::size_t bytes) noexcept;

// Faults in the whole pages of [p, p + bytes) for writing, in one system call
// instead of one fault per page. Only a hint: a system that refuses it is not
// asked again, and pages it leaves out fault in when written.
void populate_for_write(void* p, std::size_t bytes) noexcept;

template <class T>
class PodBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    using size_type = std::size_t;

    PodBuffer() noexcept = default;
    PodBuffer(const std::vector<T>& v) { assign(v.data(), v.data() + v.size()); }  // NOLINT: implicit on purpose
    PodBuffer(std::initializer_list<T> v) { assign(v.begin(), v.end()); }
    PodBuffer(const PodBuffer& o) { assign(o.begin(), o.end()); }
    PodBuffer(PodBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.release(); }
    PodBuffer& operator=(const PodBuffer& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    PodBuffer& operator=(PodBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            cap_ = o.cap_;
            o.release();
        }
        return *this;
    }
    ~PodBuffer() { std::free(data_); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    // Capacity for at least n values, exactly n when it has to grow.
    void reserve(std::size_t n) {
        if (n > cap_) reallocate(n);
    }
    // Gives back the capacity beyond the size (kept if the allocator refuses).
    void shrink_to_fit() noexcept {
        if (cap_ == size_) return;
        if (size_ == 0) {
            std::free(data_);
            release();
            return;
        }
        if (void* p = pod_realloc(data_, size_ * sizeof(T))) {
            data_ = static_cast<T*>(p);
            cap_ = size_;
        }
    }

    // Appends n values left uninitialized and returns them; grows geometrically.
    T* extend(std::size_t n) {
        if (n > cap_ - size_) grow_for(n);
        T* out = data_ + size_;
        size_ += n;
        return out;
    }
    // Room for n more values after the end, uninitialized; commit() takes them.
    T* room(std::size_t n) {
        if (n > cap_ - size_) grow_for(n);
        return data_ + size_;
    }
    // Takes n values already written into the capacity after the end.
    void commit(std::size_t n) noexcept { size_ += std::min(n, cap_ - size_); }
    // Faults in the pages of the values [from, to) of the capacity before they
    // are first written (see populate_for_write).
    void prefault(std::size_t from, std::size_t to) noexcept {
        to = std::min(to, cap_);
        if (from < to) populate_for_write(data_ + from, (to - from) * sizeof(T));
    }

    void push_back(const T& v) { *extend(1) = v; }
    void resize(std::size_t n) {
        if (n > size_) {
            const std::size_t add = n - size_;
            std::memset(static_cast<void*>(extend(add)), 0, add * sizeof(T));
        } else {
            size_ = n;
        }
    }
    void clear() noexcept { size_ = 0; }
    template <class It>
    void assign(It first, It last) {
        const auto n = static_cast<std::size_t>(std::distance(first, last));
        size_ = 0;
        reserve(n);
        std::copy(first, last, data_);
        size_ = n;
    }

    friend bool operator==(const PodBuffer& a, const PodBuffer& b) noexcept { return a.equals(b.data_, b.size_); }
    friend bool operator==(const PodBuffer& a, const std::vector<T>& b) noexcept { return a.equals(b.data(), b.size()); }

private:
    void release() noexcept {
        data_ = nullptr;
        size_ = cap_ = 0;
    }
    bool equals(const T* p, std::size_t n) const noexcept {
        return n == size_ && (n == 0 || std::memcmp(data_, p, n * sizeof(T)) == 0);
    }
    void grow_for(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("buffer too large");
        reallocate(std::max(size_ + n, std::min(max_size(), std::max<std::size_t>(cap_ * 2, 64 / sizeof(T) + 1))));
    }
    static constexpr std::size_t max_size() noexcept { return std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T); }
    void reallocate(std::size_t n) {
        if (n > max_size()) throw std::length_error("buffer too large");
        void* p = pod_realloc(data_, n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = n;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace kova::rows
