#pragma once
// The Python object of one decoded value, as to_list() gives it.

#include "kova/py/ref.hpp"
#include "kova/rows/rows.hpp"

namespace kova::py {

// None, bool, int, float, a pair as a tuple, str (RuntimeError for text that is not
// UTF-8) or bytes.
Ref value_object(const rows::Value& v);

}  // namespace kova::py
