#pragma once
// _float_column(rows, column): the float values of one column in one pass, for
// kova_driver.to_pandas (exact ts seconds, which the Arrow export rounds).

#include "kova/py/ref.hpp"

namespace kova::py {

PyMethodDef* float_column_def();

}  // namespace kova::py
