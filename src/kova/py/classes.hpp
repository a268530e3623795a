#pragma once
// The module's classes. Each is built once, into the module state
// (module_state.hpp), and kept for the process: the session status values and
// result objects are then the same objects wherever they come from.

#include <array>
#include <memory>

#include "kova/py/ref.hpp"
#include "kova/session/session_error.hpp"

namespace kova::rows {
class Rows;
}

namespace kova::py {

// Builders for the module state; they throw with a Python error set.
Ref build_session_config_class();
Ref build_session_handle_class();
Ref build_result_handle_class();
Ref build_cancel_handle_class();
// The class and its members, one per status value.
Ref build_session_status_class(std::array<Ref, 4>& members);
Ref build_row_iter_class();
Ref build_rows_class();
Ref build_row_type_class();
// The private _StreamDecoder (stream_decoder.cpp).
Ref build_stream_decoder_class();

// The module function set_log_level's method definition.
PyMethodDef* set_log_level_def();

// The SessionStatus object of a status (a new reference to the member).
Ref status_object(session::SessionStatus status);

// A new Rows object sharing `rows`.
Ref new_rows_object(std::shared_ptr<const rows::Rows> rows);

}  // namespace kova::py
