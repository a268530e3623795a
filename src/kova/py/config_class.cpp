// SessionConfig: a fluent builder over the configuration record. Setters
// convert first and change the record only once everything converted.

#include "kova/py/args.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/ops.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/runtime/runtime.hpp"
#include "kova/session/config.hpp"

namespace kova::py {

namespace {

struct ConfigBox {
    BorrowState borrow;
    session::SessionConfig config;
};

ConfigBox& box_of(PyObject* self) { return unbox<ConfigBox>(self); }

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// The password's own encoding error would carry the password (as the error's
// object, and a character of it in the message): replace it with one that
// shows neither.
std::string password_utf8(PyObject* o) {
    try {
        return to_utf8(o, "password");
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
        PyErr_Clear();
        Ref err = Ref::check(PyObject_CallFunction(PyExc_UnicodeEncodeError, "ssnns", "utf-8", "******",
                                                   Py_ssize_t{0}, Py_ssize_t{6},
                                                   "the password holds a lone surrogate, which UTF-8 cannot encode"));
        PyErr_SetObject(PyExc_UnicodeEncodeError, err.get());
        throw;
    }
}

session::Duration to_duration(PyObject* o, const char* name) {
    auto d = session::duration_from_secs_f64(to_f64(o, name));
    if (!d) raise(PyExc_ValueError, session::duration_error_text(d.error()));
    return d.value();
}

// One setter: match, take the exclusive borrow, convert and apply, return self.
template <class Apply>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const Params& params,
                 Apply&& apply) noexcept {
    return guard([&] {
        PyObject* arg[Params::kMaxParams] = {};
        params.match(args, nargsf, kwnames, arg);
        ConfigBox& box = box_of(self);
        ExclusiveBorrow borrow(box.borrow);
        apply(box.config, arg);
        return return_self(self);
    });
}

#define KOVA_SETTER(fn, apply, qualname, ...)                                                                  \
    const Params fn##_params(qualname, {__VA_ARGS__});                                                  \
    PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept { \
        return setter(self, args, nargsf, kwnames, fn##_params, apply);                               \
    }

void host_apply(session::SessionConfig& c, PyObject** a) {
    std::string host = session::normalize_host(to_utf8(a[0], "hostname"));
    c.hosts.push_back(std::move(host));
}
KOVA_SETTER(config_host, host_apply, "SessionConfig.host", "hostname")

void hosts_apply(session::SessionConfig& c, PyObject** a) {
    std::vector<std::string> hosts = to_utf8_list(a[0], "hostnames");
    for (auto& h : hosts) h = session::normalize_host(h);
    c.hosts.reserve(c.hosts.size() + hosts.size());
    for (auto& h : hosts) c.hosts.push_back(std::move(h));
}
KOVA_SETTER(config_hosts, hosts_apply, "SessionConfig.hosts", "hostnames")

void user_apply(session::SessionConfig& c, PyObject** a) {
    session::BasicAuth auth;
    auth.org = to_utf8(a[0], "organization");
    auth.user = to_utf8(a[1], "username");
    auth.pwd = password_utf8(a[2]);
    c.auth = std::move(auth);
}
KOVA_SETTER(config_user, user_apply, "SessionConfig.user", "organization", "username", "password")

void retry_apply(session::SessionConfig& c, PyObject** a) {
    std::int32_t n = to_i32(a[0], "retry_count");
    c.connect_max_retry_count =
        n < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}
KOVA_SETTER(config_retry, retry_apply, "SessionConfig.connect_max_retry_count", "retry_count")

void timeout_apply(session::SessionConfig& c, PyObject** a) { c.connect_timeout = to_duration(a[0], "timeout_secs"); }
KOVA_SETTER(config_timeout, timeout_apply, "SessionConfig.connect_timeout", "timeout_secs")

void base_apply(session::SessionConfig& c, PyObject** a) { c.connect_backoff_base = to_duration(a[0], "base_secs"); }
KOVA_SETTER(config_base, base_apply, "SessionConfig.connect_backoff_base_duration", "base_secs")

void factor_apply(session::SessionConfig& c, PyObject** a) {
    double f = to_f64(a[0], "factor");
    if (!(f >= 1.0)) raise(PyExc_ValueError, "invalid backoff factor");  // NaN too
    c.connect_backoff_factor = f;
}
KOVA_SETTER(config_factor, factor_apply, "SessionConfig.connect_backoff_factor", "factor")

void max_apply(session::SessionConfig& c, PyObject** a) { c.connect_backoff_max = to_duration(a[0], "base_secs"); }
KOVA_SETTER(config_max, max_apply, "SessionConfig.connect_backoff_max_duration", "base_secs")

void keepalive_apply(session::SessionConfig& c, PyObject** a) {
    c.keepalive_timeout = to_duration(a[0], "timeout_secs");
}
KOVA_SETTER(config_keepalive, keepalive_apply, "SessionConfig.keepalive_timeout", "timeout_secs")

void ping_apply(session::SessionConfig& c, PyObject** a) { c.ping_interval = to_duration(a[0], "interval_secs"); }
KOVA_SETTER(config_ping, ping_apply, "SessionConfig.ping_interval", "interval_secs")

void randomize_apply(session::SessionConfig& c, PyObject** a) {
    c.randomize_host_order = to_bool(a[0], "randomize_host_order");
}
KOVA_SETTER(config_randomize, randomize_apply, "SessionConfig.randomize_host_order", "randomize_host_order")

#undef KOVA_SETTER

const Params build_params("SessionConfig.build", {});
const Params new_params("SessionConfig", {});

PyObject* config_build(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        build_params.match(args, nargsf, kwnames, nullptr);
        ConfigBox& box = box_of(self);
        SharedBorrow borrow(box.borrow);
        runtime::Runtime::get();
        auto handle = session::build(box.config);
        if (!handle) raise(PyExc_ConnectionError, handle.error().text());
        // Should making the object fail, the handle goes with it and its session ends.
        return new_session_handle(std::move(handle.value())).release();
    });
}

PyObject* config_repr(PyObject* self) noexcept {
    return guard([&] {
        ConfigBox& box = box_of(self);
        SharedBorrow borrow(box.borrow);
        std::string text = box.config.text();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&] {
        new_params.match(args, kwargs, nullptr);
        return new_box<ConfigBox>(type).release();
    });
}

PyMethodDef config_methods[] = {
    fast_method("host", config_host, "host($self, hostname)\n--\n\nAdd an KOVA host address (with its port)"),
    fast_method("hosts", config_hosts,
                "hosts($self, hostnames)\n--\n\nAdd a list of KOVA host addresses (with their ports)"),
    fast_method("user", config_user,
                "user($self, organization, username, password)\n--\n\nSpecify arguments for basic client "
                "authentication"),
    fast_method("connect_max_retry_count", config_retry,
                "connect_max_retry_count($self, retry_count)\n--\n\nHow many times should the client try to "
                "connect to each server (-1 means no limit)"),
    fast_method("connect_timeout", config_timeout,
                "connect_timeout($self, timeout_secs)\n--\n\nTimeout for one connection attempt to a single "
                "server"),
    fast_method("connect_backoff_base_duration", config_base,
                "connect_backoff_base_duration($self, base_secs)\n--\n\nBase duration of backoff after each "
                "failed round of connection attempts"),
    fast_method("connect_backoff_factor", config_factor,
                "connect_backoff_factor($self, factor)\n--\n\nBackoff growth factor, for increasing backoff "
                "after each failed round of connection attempts"),
    fast_method("connect_backoff_max_duration", config_max,
                "connect_backoff_max_duration($self, base_secs)\n--\n\nMaximum duration of backoff after each "
                "failed round of connection attempts"),
    fast_method("keepalive_timeout", config_keepalive,
                "keepalive_timeout($self, timeout_secs)\n--\n\nIf the client does not receive any response from "
                "the server in this time, initiate reconnect"),
    fast_method("ping_interval", config_ping,
                "ping_interval($self, interval_secs)\n--\n\nHow often should the client try to send pings to "
                "the server"),
    fast_method("randomize_host_order", config_randomize,
                "randomize_host_order($self, randomize_host_order)\n--\n\nWhether to change host order in each "
                "round of reconnection attempts"),
    fast_method("build", config_build,
                "build($self)\n--\n\nStarts the session after setting all desired options, returns a "
                "SessionHandle"),
    method_table_end,
};

}  // namespace

Ref build_session_config_class() {
    return build_class({
            "kova_driver.SessionConfig",
            "SessionConfig()\n--\n\nA configuration object to create new KOVA client sessions",
            static_cast<int>(sizeof(Box<ConfigBox>)),
            box_dealloc<ConfigBox>,
            true,
            {
                {Py_tp_new, reinterpret_cast<void*>(config_new)},
                {Py_tp_methods, config_methods},
                {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
                {Py_tp_str, reinterpret_cast<void*>(config_repr)},
            },
        });
}

}  // namespace kova::py
