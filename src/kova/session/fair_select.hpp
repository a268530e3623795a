#pragma once
// The session's fair select over a fixed set of sources: each poll offers the
// sources in turn, starting one place later than the poll before, so that a
// source that is always ready cannot starve the others.

namespace kova::session {

class FairSelect {
public:
    explicit FairSelect(unsigned sources) : n_(sources) {}

    // Offers source s, s+1, ... (mod n) to `take` until one yields (take
    // returns true), s being this poll's start. True when one did.
    template <class Take>
    bool poll(Take&& take) {
        const unsigned start = next_;
        next_ = (next_ + 1) % n_;
        for (unsigned k = 0; k < n_; ++k)
            if (take((start + k) % n_)) return true;
        return false;
    }

private:
    unsigned n_;
    unsigned next_ = 0;
};

}  // namespace kova::session
