// set_log_level: installs the standard-error logger, once per process.

#include <climits>

#include "kova/py/args.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/util/log.hpp"

namespace kova::py {

namespace {

const Params kSetLogLevelParams("set_log_level", {"verbosity"});

std::uint8_t to_verbosity(PyObject* o) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        prefix_argument_error("verbosity");
        throw_error_set();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) raise(PyExc_OverflowError, "Python int too large to convert to C int");
    if (v < 0 || v > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint8_t>(v);
}

log::Level level_of(std::uint8_t verbosity) {
    switch (verbosity) {
        case 0: return log::Level::Error;
        case 1: return log::Level::Info;
        case 2: return log::Level::Debug;
        default: return log::Level::Trace;
    }
}

PyObject* set_log_level(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg[1];
        kSetLogLevelParams.match(args, nargsf, kwnames, arg);
        log::Level level = level_of(to_verbosity(arg[0]));
        if (!log::install(level)) {
            throw Internal{"logger already initialised: set_log_level can be called once per process"};
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef def = fast_method("set_log_level", set_log_level,
                              "set_log_level(verbosity)\n--\n\nSets the log level for the module");

}  // namespace

PyMethodDef* set_log_level_def() { return &def; }

}  // namespace kova::py
