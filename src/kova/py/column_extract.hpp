#pragma once
// _column(rows, column): one column of a result in one pass, for Rows.to_pandas().

#include "kova/py/ref.hpp"

namespace kova::py {

PyMethodDef* column_def();

}  // namespace kova::py
