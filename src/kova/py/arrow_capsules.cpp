// Hands the Arrow export of results to Python as PyCapsules. A capsule owns its
// structure: when the consumer did not move it out (release still set), the
// capsule's destructor releases it, so every export is freed exactly once.

#include "kova/py/arrow_capsules.hpp"

#include <memory>
#include <string>
#include <vector>

#include "kova/py/args.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/rows/arrow_export.hpp"

namespace kova::py {

namespace {

using RowsPtr = std::shared_ptr<const rows::Rows>;

const char* const kSchemaName = "arrow_schema";
const char* const kArrayName = "arrow_array";
const char* const kStreamName = "arrow_array_stream";

template <class T>
void capsule_destructor(PyObject* capsule, const char* name) noexcept {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (p == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (p->release != nullptr) p->release(p);
    delete p;
}

void schema_destructor(PyObject* c) noexcept { capsule_destructor<ArrowSchema>(c, kSchemaName); }
void array_destructor(PyObject* c) noexcept { capsule_destructor<ArrowArray>(c, kArrayName); }
void stream_destructor(PyObject* c) noexcept { capsule_destructor<ArrowArrayStream>(c, kStreamName); }

// Zeroed structures (release == NULL) until the export fills them; a capsule
// made from one owns it from then on.
template <class T>
std::unique_ptr<T> blank() {
    return std::unique_ptr<T>(new T{});
}

template <class T>
Ref capsule(std::unique_ptr<T> p, const char* name, PyCapsule_Destructor destructor) {
    PyObject* c = PyCapsule_New(p.get(), name, destructor);
    if (c == nullptr) {
        if (p->release != nullptr) p->release(p.get());
        throw_error_set();
    }
    p.release();
    return Ref::steal(c);
}

[[noreturn]] void raise_export_error(const rows::ArrowExportError& e) {
    using K = rows::ArrowExportError::Kind;
    const bool caller = e.kind == K::Mismatch || e.kind == K::NoResults;
    raise(caller ? PyExc_ValueError : PyExc_RuntimeError, e.message);
}

// The optional requested_schema of the protocol's methods: at most one argument,
// by position or by that keyword. Producers may ignore it; consumers cast.
void match_requested_schema(const char* qualname, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                            Py_ssize_t positional_before = 0) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf) - positional_before;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (given + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument for requested_schema (%zd given)", qualname,
                     given + nkw);
        throw_error_set();
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, "requested_schema") != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
            throw_error_set();
        }
    }
    (void)args;
}

Ref stream_capsule(std::vector<RowsPtr> results) {
    auto stream = blank<ArrowArrayStream>();
    kova::Result<void, rows::ArrowExportError> r;
    {
        WithoutGil nogil;
        r = rows::export_arrow_stream(std::move(results), stream.get());
    }
    if (!r) raise_export_error(r.error());
    return capsule(std::move(stream), kStreamName, stream_destructor);
}

const Params kSchemaParams("Rows.__arrow_c_schema__", {});

PyObject* arrow_c_stream_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
        if (npos < 1) {
            PyErr_SetString(PyExc_TypeError, "_arrow_c_stream() missing required argument 'results' (pos 1)");
            throw_error_set();
        }
        match_requested_schema("_arrow_c_stream", args + 1, nargsf, kwnames, 1);
        Ref seq = Ref::steal(PySequence_Fast(args[0], "argument 'results': expected a sequence of Rows"));
        if (!seq) throw_error_set();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        PyTypeObject* rows_type = as_type(module_state().rows);
        std::vector<RowsPtr> results;
        results.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (Py_TYPE(items[i]) != rows_type) raise_not_instance(items[i], "Rows", "results");
            results.push_back(unbox<RowsPtr>(items[i]));
        }
        return stream_capsule(std::move(results)).release();
    });
}

PyMethodDef stream_def = fast_method(
    "_arrow_c_stream", arrow_c_stream_fn,
    "_arrow_c_stream(results, requested_schema=None)\n--\n\n"
    "An Arrow C stream (PyCapsule 'arrow_array_stream') of one record batch per Rows; all must have the same "
    "columns");

}  // namespace

PyObject* rows_arrow_c_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kSchemaParams.match(args, nargsf, kwnames, nullptr);
        const rows::Rows& r = *unbox<RowsPtr>(self);
        auto schema = blank<ArrowSchema>();
        kova::Result<rows::ArrowPlan, rows::ArrowExportError> plan = rows::ArrowPlan{};
        {
            WithoutGil nogil;
            plan = rows::arrow_plan(r);
            if (plan) rows::export_arrow_schema(r.rtype(), plan.value(), schema.get());
        }
        if (!plan) raise_export_error(plan.error());
        return capsule(std::move(schema), kSchemaName, schema_destructor).release();
    });
}

PyObject* rows_arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        match_requested_schema("Rows.__arrow_c_array__", args, nargsf, kwnames);
        const rows::Rows& r = *unbox<RowsPtr>(self);
        auto schema = blank<ArrowSchema>();
        auto array = blank<ArrowArray>();
        kova::Result<void, rows::ArrowExportError> done;
        {
            WithoutGil nogil;
            auto plan = rows::arrow_plan(r);
            if (!plan) {
                done = kova::fail(std::move(plan).error());
            } else {
                done = rows::export_arrow_array(r, plan.value(), array.get());
                if (done) rows::export_arrow_schema(r.rtype(), plan.value(), schema.get());
            }
        }
        if (!done) raise_export_error(done.error());
        Ref s = capsule(std::move(schema), kSchemaName, schema_destructor);
        Ref a = capsule(std::move(array), kArrayName, array_destructor);
        return Ref::check(PyTuple_Pack(2, s.get(), a.get())).release();
    });
}

PyObject* rows_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        match_requested_schema("Rows.__arrow_c_stream__", args, nargsf, kwnames);
        return stream_capsule({unbox<RowsPtr>(self)}).release();
    });
}

PyMethodDef* arrow_c_stream_def() { return &stream_def; }

}  // namespace kova::py
