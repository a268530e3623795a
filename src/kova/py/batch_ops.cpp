// A pipelined batch of queries as one operation: queued, waited for, cancelled.

#include "kova/py/batch_ops.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"

namespace kova::py {

namespace {

// The exception a single query's outcome raises, as an object.
Ref exception_of(const Outcome& outcome) {
    try {
        outcome.to_python();
    } catch (const ErrorAlreadySet&) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb) PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return Ref::check(value);
    }
    raise_internal("a failed query's outcome raised nothing", "building a batch's results");
}

// One entry of the outcome list: the list of Rows, or the exception object.
Ref entry_of(const Outcome& outcome) { return outcome.error ? exception_of(outcome) : outcome.to_python(); }

// Like QueryOp in Run mode, for a whole batch: an interruption once the batch
// is queued cancels every query of it still without a reply.
class BatchOp final : public Op {
public:
    BatchOp(session::BatchSubmission submission, std::size_t size)
        : queued_(std::move(submission.queued)),
          result_(std::move(submission.result)),
          cancel_(std::move(submission.cancel)),
          size_(size) {}

    bool poll() override {
        switch (phase_) {
            case Phase::Queueing: {
                if (!queued_.ready()) return false;
                std::optional<session::Sent> sent;
                if (queued_.try_take(sent) != runtime::Poll::Ready || !sent->ok()) {
                    phase_ = Phase::Done;
                    broken_ = true;
                    return true;
                }
                phase_ = Phase::Waiting;
                return result_.ready();
            }
            case Phase::Waiting: return result_.ready();
            case Phase::Cancelling: return cancel_queued_.ready();
            case Phase::Done: return true;
        }
        return true;
    }

    void wait_for(std::chrono::nanoseconds timeout) override {
        with_current([&](auto& rx) {
            if (rx) rx.wait_for(timeout);
        });
    }

    void on_ready(std::function<void()> wake) override {
        with_current([&](auto& rx) { rx.on_ready(std::move(wake)); });
    }

    Ref finish() override {
        if (broken_) raise_internal(session::kCmdChannelClosed, "sending the batch command");
        phase_ = Phase::Done;
        std::optional<session::BatchReply> reply;
        const runtime::Poll got = result_.try_take(reply);
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(size_)));
        if (got != runtime::Poll::Ready || reply->size() != size_) {
            // Dropped without a word; inherited across fork(), ended with the parent's session.
            const Outcome lost = result_.inherited() ? Outcome::ended() : Outcome::aborted();
            for (std::size_t i = 0; i < size_; ++i)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry_of(lost).release());
            return list;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            const Outcome outcome = Outcome::from(std::move((*reply)[i]));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry_of(outcome).release());
        }
        return list;
    }

    bool interrupt() override {
        bool in_channel = false;
        if (phase_ == Phase::Queueing && queued_.ready()) {
            std::optional<session::Sent> sent;
            in_channel = queued_.try_take(sent) == runtime::Poll::Ready && sent->ok();
        } else if (phase_ == Phase::Waiting) {
            in_channel = true;
        }
        queued_ = session::SendOp();  // withdraws the batch if it still waits for room
        result_ = session::BatchResultOp();
        if (!in_channel) {
            phase_ = Phase::Done;
            return false;
        }
        cancel_queued_ = cancel_.cancel();
        phase_ = Phase::Cancelling;
        return true;
    }

private:
    enum class Phase { Queueing, Waiting, Cancelling, Done };

    template <class F>
    void with_current(F&& f) {
        switch (phase_) {
            case Phase::Queueing: f(queued_); break;
            case Phase::Waiting: f(result_); break;
            case Phase::Cancelling: f(cancel_queued_); break;
            case Phase::Done: f(queued_); break;  // empty: returns or calls back at once
        }
    }

    session::SendOp queued_;
    session::BatchResultOp result_;
    session::BatchCancel cancel_;
    session::SendOp cancel_queued_;
    std::size_t size_;
    Phase phase_ = Phase::Queueing;
    bool broken_ = false;
};

// An empty batch: nothing to send, the empty list at once.
class EmptyBatchOp final : public Op {
public:
    bool poll() override { return true; }
    void wait_for(std::chrono::nanoseconds) override {}
    void on_ready(std::function<void()> wake) override { wake(); }
    Ref finish() override { return Ref::check(PyList_New(0)); }
};

std::vector<wire::Query> to_queries(PyObject* queries) {
    if (PyUnicode_Check(queries) || PyBytes_Check(queries) || PyByteArray_Check(queries)) {
        PyErr_Format(PyExc_TypeError, "argument 'queries': expected a sequence of str, not a single %s",
                     Py_TYPE(queries)->tp_name);
        throw_error_set();
    }
    if (!PySequence_Check(queries)) raise_not_instance(queries, "Sequence", "queries");
    Ref seq = Ref::check(PySequence_Fast(queries, "argument 'queries': expected a sequence of str"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    std::vector<wire::Query> out;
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
    std::vector<wire::Query> batch = to_queries(queries);
    if (batch.empty()) return std::make_unique<EmptyBatchOp>();
    const std::size_t size = batch.size();
    return std::make_unique<BatchOp>(handle.submit_batch(std::move(batch)), size);
}

}  // namespace kova::py
