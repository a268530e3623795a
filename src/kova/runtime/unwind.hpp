#pragma once
// A guard for a call that may end the thread with a forced unwind (pthread_exit:
// how CPython ends a daemon thread that reaches for the interpreter lock at
// exit). The unwind runs the destructors of every frame on the way out, so those
// must not need anything the dying thread has lost. Under AddressSanitizer the
// frames the unwind skips leave their stack poisoned, and the first destructor
// would trip over it: armed, the guard clears that poison as the first cleanup.
// A call that returns disarms it and costs nothing.

#if defined(__SANITIZE_ADDRESS__)
#define KOVA_UNWIND_CLEARS_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_UNWIND_CLEARS_STACK 1
#endif
#endif

#ifdef KOVA_UNWIND_CLEARS_STACK
#include <sanitizer/asan_interface.h>
#endif

namespace kova::runtime {

class UnwindGuard {
public:
    UnwindGuard() = default;
    UnwindGuard(const UnwindGuard&) = delete;
    UnwindGuard& operator=(const UnwindGuard&) = delete;

    void disarm() noexcept { armed_ = false; }

#ifdef KOVA_UNWIND_CLEARS_STACK
    __attribute__((no_sanitize("address"))) ~UnwindGuard() {
        if (armed_) __asan_handle_no_return();
    }
#else
    ~UnwindGuard() = default;
#endif

private:
    bool armed_ = true;
};

}  // namespace kova::runtime
