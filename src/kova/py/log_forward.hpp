#pragma once
// The private module functions behind kova_driver.log_to_python: the logger
// whose records wait in a queue, and the calls a forwarding thread drains it with.

#include "kova/py/ref.hpp"

namespace kova::py {

// _log_to_python, _log_take, _log_close and _log_pending, ended by kMethodTableEnd.
PyMethodDef* log_forward_defs();

}  // namespace kova::py
