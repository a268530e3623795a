#pragma once
// _columns(rows): the columns of a result in one pass over its rows, for Rows.to_pandas().

#include "kova/py/ref.hpp"

namespace kova::py {

PyMethodDef* columns_def();

}  // namespace kova::py
