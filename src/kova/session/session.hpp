#pragma once
// Starting a session: the task is built from a checked record and runs on the
// process runtime; what the caller keeps is its handle (handles.hpp).

#include "kova/session/config.hpp"
#include "kova/session/handles.hpp"
#include "kova/util/result.hpp"

namespace kova::session {

// Validates the record, then starts the session task on the process runtime
// and returns at once.
Result<SessionHandle, ConfigError> build(const SessionConfig& config);

}  // namespace kova::session
