#pragma once
// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call to a method's
// parameters (all required, by position or keyword), with the interpreter's own
// wording for missing, surplus, misnamed and doubled arguments. Keyword names
// are interned once (in the module state), so the usual lookup is a pointer
// comparison.

#include <array>
#include <cstddef>
#include <initializer_list>

#include "kova/py/ref.hpp"

namespace kova::py {

class Params {
public:
    static constexpr std::size_t kMaxParams = 4;

    // `qualname` names the callable in messages, e.g. "SessionHandle.run_query".
    Params(const char* qualname, std::initializer_list<const char*> names) noexcept;

    // Fills out[0 .. size()) with borrowed references; throws with TypeError set.
    void match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const;
    // The same for a classic (tuple, dict) call such as a constructor's.
    void match(PyObject* args, PyObject* kwargs, PyObject** out) const;

    std::size_t size() const noexcept { return n_; }
    const char* qualname() const noexcept { return qualname_; }

private:
    // Which parameter `key` names, or size() when none.
    std::size_t lookup(PyObject* key) const;
    void check_positional(Py_ssize_t given) const;
    void place_keyword(PyObject* key, PyObject* value, PyObject** out) const;
    void check_missing(PyObject** out) const;

    const char* qualname_;
    std::array<const char*, kMaxParams> names_{};
    std::size_t n_ = 0;
};

}  // namespace kova::py
