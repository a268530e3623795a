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

// A setter's parameters and what it does with the converted arguments.
struct Setter {
    Params params;
    void (*apply)(session::SessionConfig& config, PyObject** args);
};

// One setter: match, take the exclusive borrow, convert and apply, return self.
template <const Setter& S>
PyObject* call_setter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg[Params::kMaxParams] = {};
        S.params.match(args, nargsf, kwnames, arg);
        ConfigBox& box = box_of(self);
        ExclusiveBorrow borrow(box.borrow);
        S.apply(box.config, arg);
        return return_self(self);
    });
}

void host_apply(session::SessionConfig& c, PyObject** a) {
    std::string host = session::normalize_host(to_utf8(a[0], "hostname"));
    c.hosts.push_back(std::move(host));
}
const Setter kHostSetter{{"SessionConfig.host", {"hostname"}}, host_apply};

void hosts_apply(session::SessionConfig& c, PyObject** a) {
    std::vector<std::string> hosts = to_utf8_list(a[0], "hostnames");
    for (auto& h : hosts) h = session::normalize_host(h);
    c.hosts.reserve(c.hosts.size() + hosts.size());
    for (auto& h : hosts) c.hosts.push_back(std::move(h));
}
const Setter kHostsSetter{{"SessionConfig.hosts", {"hostnames"}}, hosts_apply};

void user_apply(session::SessionConfig& c, PyObject** a) {
    session::BasicAuth auth;
    auth.org = to_utf8(a[0], "organization");
    auth.user = to_utf8(a[1], "username");
    auth.pwd = password_utf8(a[2]);
    c.auth = std::move(auth);
}
const Setter kUserSetter{{"SessionConfig.user", {"organization", "username", "password"}}, user_apply};

void retry_apply(session::SessionConfig& c, PyObject** a) {
    std::int32_t n = to_i32(a[0], "retry_count");
    c.connect_max_retry_count =
        n < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}
const Setter kRetrySetter{{"SessionConfig.connect_max_retry_count", {"retry_count"}}, retry_apply};

void timeout_apply(session::SessionConfig& c, PyObject** a) { c.connect_timeout = to_duration(a[0], "timeout_secs"); }
const Setter kTimeoutSetter{{"SessionConfig.connect_timeout", {"timeout_secs"}}, timeout_apply};

void base_apply(session::SessionConfig& c, PyObject** a) { c.connect_backoff_base = to_duration(a[0], "base_secs"); }
const Setter kBaseSetter{{"SessionConfig.connect_backoff_base_duration", {"base_secs"}}, base_apply};

void factor_apply(session::SessionConfig& c, PyObject** a) {
    double f = to_f64(a[0], "factor");
    if (!(f >= 1.0)) raise(PyExc_ValueError, "invalid backoff factor");  // NaN too
    c.connect_backoff_factor = f;
}
const Setter kFactorSetter{{"SessionConfig.connect_backoff_factor", {"factor"}}, factor_apply};

void max_apply(session::SessionConfig& c, PyObject** a) { c.connect_backoff_max = to_duration(a[0], "base_secs"); }
const Setter kMaxSetter{{"SessionConfig.connect_backoff_max_duration", {"base_secs"}}, max_apply};

void keepalive_apply(session::SessionConfig& c, PyObject** a) {
    c.keepalive_timeout = to_duration(a[0], "timeout_secs");
}
const Setter kKeepaliveSetter{{"SessionConfig.keepalive_timeout", {"timeout_secs"}}, keepalive_apply};

void ping_apply(session::SessionConfig& c, PyObject** a) { c.ping_interval = to_duration(a[0], "interval_secs"); }
const Setter kPingSetter{{"SessionConfig.ping_interval", {"interval_secs"}}, ping_apply};

void randomize_apply(session::SessionConfig& c, PyObject** a) {
    c.randomize_host_order = to_bool(a[0], "randomize_host_order");
}
const Setter kRandomizeSetter{{"SessionConfig.randomize_host_order", {"randomize_host_order"}}, randomize_apply};

void restart_on_query_apply(session::SessionConfig& c, PyObject** a) {
    c.restart_on_query = to_bool(a[0], "restart_on_query");
}
const Setter kRestartOnQuerySetter{{"SessionConfig.restart_on_query", {"restart_on_query"}},
                                   restart_on_query_apply};

// None or a file name.
std::optional<std::string> optional_path(PyObject* o, const char* name) {
    if (o == Py_None) return std::nullopt;
    return to_utf8(o, name);
}

void tls_apply(session::SessionConfig& c, PyObject** a) {
    const std::string mode = to_utf8(a[0], "mode");
    session::TlsConfig tls;
    if (mode == "require") {
        tls.mode = session::TlsMode::Require;
    } else if (mode == "verify-ca") {
        tls.mode = session::TlsMode::VerifyCa;
    } else if (mode == "verify-full") {
        tls.mode = session::TlsMode::VerifyFull;
    } else if (mode != "off") {
        raise(PyExc_ValueError, "invalid TLS mode '" + mode + "': expected off, require, verify-ca or verify-full");
    }
    tls.ca_file = optional_path(a[1], "ca_file");
    tls.cert_file = optional_path(a[2], "cert_file");
    tls.key_file = optional_path(a[3], "key_file");
    if (tls.cert_file.has_value() != tls.key_file.has_value())
        raise(PyExc_ValueError, "cert_file and key_file go together: give both or neither");
    if (mode == "off") {
        c.tls.reset();
    } else {
        c.tls = std::move(tls);
    }
}
const Setter kTlsSetter{{"SessionConfig.tls", {"mode", "ca_file", "cert_file", "key_file"}}, tls_apply};

const Params kBuildParams("SessionConfig.build", {});
const Params kNewParams("SessionConfig", {});

PyObject* config_build(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kBuildParams.match(args, nargsf, kwnames, nullptr);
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
        kNewParams.match(args, kwargs, nullptr);
        return new_box<ConfigBox>(type).release();
    });
}

PyMethodDef config_methods[] = {
    fast_method("host", call_setter<kHostSetter>,
                "host($self, hostname)\n--\n\nAdd an KOVA host address (with its port)"),
    fast_method("hosts", call_setter<kHostsSetter>,
                "hosts($self, hostnames)\n--\n\nAdd a list of KOVA host addresses (with their ports)"),
    fast_method("user", call_setter<kUserSetter>,
                "user($self, organization, username, password)\n--\n\nSpecify arguments for basic client "
                "authentication"),
    fast_method("connect_max_retry_count", call_setter<kRetrySetter>,
                "connect_max_retry_count($self, retry_count)\n--\n\nHow many times should the client try to "
                "connect to each server (-1 means no limit)"),
    fast_method("connect_timeout", call_setter<kTimeoutSetter>,
                "connect_timeout($self, timeout_secs)\n--\n\nTimeout for one connection attempt to a single "
                "server"),
    fast_method("connect_backoff_base_duration", call_setter<kBaseSetter>,
                "connect_backoff_base_duration($self, base_secs)\n--\n\nBase duration of backoff after each "
                "failed round of connection attempts"),
    fast_method("connect_backoff_factor", call_setter<kFactorSetter>,
                "connect_backoff_factor($self, factor)\n--\n\nBackoff growth factor, for increasing backoff "
                "after each failed round of connection attempts"),
    fast_method("connect_backoff_max_duration", call_setter<kMaxSetter>,
                "connect_backoff_max_duration($self, base_secs)\n--\n\nMaximum duration of backoff after each "
                "failed round of connection attempts"),
    fast_method("keepalive_timeout", call_setter<kKeepaliveSetter>,
                "keepalive_timeout($self, timeout_secs)\n--\n\nIf the client does not receive any response from "
                "the server in this time, initiate reconnect"),
    fast_method("ping_interval", call_setter<kPingSetter>,
                "ping_interval($self, interval_secs)\n--\n\nHow often should the client try to send pings to "
                "the server"),
    fast_method("randomize_host_order", call_setter<kRandomizeSetter>,
                "randomize_host_order($self, randomize_host_order)\n--\n\nWhether to change host order in each "
                "round of reconnection attempts"),
    fast_method("restart_on_query", call_setter<kRestartOnQuerySetter>,
                "restart_on_query($self, restart_on_query)\n--\n\nWhether a query restarts a session that gave up "
                "on every host (status NoReachableHosts) and waits for the new connect phase; never after a "
                "refused login or a stop"),
    fast_method("tls", call_setter<kTlsSetter>,
                "tls($self, mode, ca_file, cert_file, key_file)\n--\n\nConnect over TLS: mode is \"off\", "
                "\"require\" (encrypt, check nothing), \"verify-ca\" or \"verify-full\" (also the host name); "
                "ca_file (None: the system's trust store), cert_file and key_file (a client certificate) are "
                "file names or None"),
    fast_method("build", config_build,
                "build($self)\n--\n\nStarts the session after setting all desired options, returns a "
                "SessionHandle"),
    kMethodTableEnd,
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
