#pragma once
// The notebook previews of Rows: _repr_pretty_ (IPython) and _repr_html_ (Jupyter).

#include "kova/py/methods.hpp"

namespace kova::py {

// Method definitions for the Rows class's method table.
PyMethodDef rows_repr_pretty_def();
PyMethodDef rows_repr_html_def();

}  // namespace kova::py
