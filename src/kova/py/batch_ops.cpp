// A pipelined batch of queries: the argument converted, and sent as one operation (QueryOp).

#include "kova/py/batch_ops.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"

namespace kova::py {

namespace {

// An empty batch: nothing to send, the empty list at once.
class EmptyBatchOp final : public Op {
public:
    bool poll() override { return true; }
    void wait_for(std::chrono::nanoseconds) override {}
    void on_ready(std::function<void()> wake) override { wake(); }
    Ref finish() override { return Ref::check(PyList_New(0)); }
};

session::Queries to_queries(PyObject* queries) {
    if (PyUnicode_Check(queries) || PyBytes_Check(queries) || PyByteArray_Check(queries)) {
        PyErr_Format(PyExc_TypeError, "argument 'queries': expected a sequence of str, not a single %s",
                     Py_TYPE(queries)->tp_name);
        throw_error_set();
    }
    if (!PySequence_Check(queries)) raise_not_instance(queries, "Sequence", "queries");
    Ref seq = Ref::check(PySequence_Fast(queries, "argument 'queries': expected a sequence of str"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    session::Queries out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "argument 'queries': item %zd is '%s', not 'str'", i, Py_TYPE(item)->tp_name);
            throw_error_set();
        }
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
        if (!utf8) throw_error_set();
        auto query = wire::Query::create(std::string(utf8, static_cast<std::size_t>(len)));
        if (!query) {
            // The text the single query raises, so it maps alike; the position as a note.
            set_refused_query(query.error());
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (value) {
                Ref note = Ref::steal(PyUnicode_FromFormat("item %zd of the batch; nothing was sent", i));
                if (note) Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
                PyErr_Clear();
            }
            PyErr_Restore(type, value, tb);
            throw_error_set();
        }
        out.push_back(std::move(query).value());
    }
    return out;
}

}  // namespace

std::unique_ptr<Op> start_batch(const session::SessionHandle& handle, PyObject* queries) {
    session::Queries batch = to_queries(queries);
    if (batch.empty()) return std::make_unique<EmptyBatchOp>();
    const std::size_t size = batch.size();
    return std::make_unique<QueryOp>(handle.submit(std::move(batch), session::SessionHandle::Caller::Waiting),
                                     QueryOp::Mode::RunEach, size);
}

}  // namespace kova::py
