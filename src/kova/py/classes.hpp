#pragma once
// The module's classes. Each is created once per process, on its first
// registration, and kept to the end (no per-module state: the session status
// values and result objects must be the same objects wherever they come from).

#include <memory>

#include "kova/py/ref.hpp"
#include "kova/session/session_error.hpp"

namespace kova::rows {
class Rows;
}

namespace kova::py {

// Create-on-first-call getters; they throw with a Python error set.
PyTypeObject* session_config_class();
PyTypeObject* session_handle_class();
PyTypeObject* result_handle_class();
PyTypeObject* cancel_handle_class();
PyTypeObject* session_status_class();
PyTypeObject* row_iter_class();
PyTypeObject* rows_class();
PyTypeObject* row_type_class();

// The module function set_log_level's method definition.
PyMethodDef* set_log_level_def();

// The SessionStatus object of a status (a new reference to the singleton).
Ref status_object(wire::SessionStatus status);

// A new Rows object sharing `rows`.
Ref new_rows_object(std::shared_ptr<const rows::Rows> rows);

}  // namespace kova::py
