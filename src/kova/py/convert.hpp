#pragma once
// Argument conversions. Each names the parameter in its TypeError
// ("argument 'x': ...", the original error as the cause); other errors (an
// OverflowError, a UnicodeEncodeError) pass through unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "kova/py/ref.hpp"

namespace kova::py {

// A str (or subclass) as UTF-8.
std::string to_utf8(PyObject* o, const char* name);

// A sequence of str, refusing a single str; every item is converted before the
// caller changes anything.
std::vector<std::string> to_utf8_list(PyObject* o, const char* name);

// The integer protocol (__index__) into a signed 32-bit number; beyond that
// range the interpreter's OverflowError.
std::int32_t to_i32(PyObject* o, const char* name);

// The float protocol (__float__, __index__).
double to_f64(PyObject* o, const char* name);

// A bool, or a NumPy boolean scalar; nothing else, not even an int.
bool to_bool(PyObject* o, const char* name);

// TypeError "argument '<name>': '<type>' object is not an instance of '<expected>'".
[[noreturn]] void raise_not_instance(PyObject* o, const char* expected, const char* name);

}  // namespace kova::py
