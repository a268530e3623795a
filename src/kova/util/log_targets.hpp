#pragma once
// Every log target the driver writes under, in one place: users filter on
// these names (KOVA_LOG directives), so they are part of what we promise.

namespace kova::log::target {

inline constexpr const char* kSession = "kova_driver::v1";              // the session task
inline constexpr const char* kRuntime = "kova_driver::runtime";         // worker threads
inline constexpr const char* kProto = "brindlume_types::proto::v1";     // frame decoding
inline constexpr const char* kRows = "brindlume_types::py";             // rows buffers seen from Python

}  // namespace kova::log::target
