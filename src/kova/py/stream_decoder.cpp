// _StreamDecoder: the frame decoder for a result read as it arrives, without
// I/O. Python reads the socket (kova_driver._stream), feeds the bytes in and
// takes the whole rows received so far out as Rows chunks; the frame's end
// brings the rest of the rows with the trailer, or the query's error.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kova/py/args.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/rows/rows.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/frame_decoder.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::py {

namespace {

// Pieces at least this large are decoded with the interpreter lock released.
constexpr Py_ssize_t kReleaseLockAbove = 256 * 1024;

struct StreamBox {
    BorrowState borrow;
    std::unique_ptr<wire::FrameDecoder> decoder = std::make_unique<wire::FrameDecoder>();
    std::optional<wire::TaggedServerMessage> message;  // once the frame is done
    bool finished = false;                             // finish() has handed the rest out
};

StreamBox& box_of(PyObject* self) { return unbox<StreamBox>(self); }

[[noreturn]] void raise_aborted(const std::string& cause) {
    raise_query_error(wire::QueryError::RequestAborted(), cause, session::SessionStatus::Connected);
}

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard([&] {
        static const Params params("_StreamDecoder", {});
        params.match(args, kwargs, nullptr);
        return new_box<StreamBox>(type).release();
    });
}

const Params kFeedParams("_StreamDecoder.feed", {"data"});

// feed(data) -> int: the bytes taken from the front of `data` (all of them
// unless the frame ended inside). A malformed frame raises RequestAborted.
PyObject* stream_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* data = nullptr;
        kFeedParams.match(args, nargsf, kwnames, &data);
        StreamBox& box = box_of(self);
        ExclusiveBorrow lent(box.borrow);
        Py_buffer view;
        check_status(PyObject_GetBuffer(data, &view, PyBUF_SIMPLE));
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        if (box.message || box.decoder->status() == wire::FrameDecoder::Status::Error) return PyLong_FromSsize_t(0);
        const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf),
                                               static_cast<std::size_t>(view.len));
        wire::FrameDecoder::Progress progress;
        if (view.len >= kReleaseLockAbove) {
            // The borrow keeps every other call off the decoder meanwhile.
            Py_BEGIN_ALLOW_THREADS progress = box.decoder->feed(bytes);
            Py_END_ALLOW_THREADS
        } else {
            progress = box.decoder->feed(bytes);
        }
        if (progress.status == wire::FrameDecoder::Status::Error) raise_aborted(box.decoder->take_error().text());
        if (progress.status == wire::FrameDecoder::Status::Done) box.message = box.decoder->take_message();
        return PyLong_FromSize_t(progress.consumed);
    });
}

const Params kTakeParams("_StreamDecoder.take", {"min_bytes"});

// take(min_bytes) -> Rows | None: the whole rows received so far, once their
// row bytes reach min_bytes (at least one row); None before.
PyObject* stream_take(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg = nullptr;
        kTakeParams.match(args, nargsf, kwnames, &arg);
        const Py_ssize_t min_bytes = PyLong_AsSsize_t(arg);
        if (min_bytes == -1 && PyErr_Occurred()) throw_error_set();
        StreamBox& box = box_of(self);
        ExclusiveBorrow lent(box.borrow);
        const std::size_t ready = box.decoder->ready_row_bytes();
        if (ready == 0 || static_cast<Py_ssize_t>(ready) < min_bytes) Py_RETURN_NONE;
        std::shared_ptr<const rows::Rows> rows = box.decoder->take_rows();
        if (!rows) Py_RETURN_NONE;
        return new_rows_object(std::move(rows)).release();
    });
}

const Params kFinishParams("_StreamDecoder.finish", {});

// finish() -> Rows: after the frame's end, the rows not taken yet, with the
// record name and the metadata (guid, exec_time). Raises the query's error
// for an error item, RequestAborted for a frame that answers no query.
PyObject* stream_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kFinishParams.match(args, nargsf, kwnames, nullptr);
        StreamBox& box = box_of(self);
        ExclusiveBorrow lent(box.borrow);
        if (!box.message) raise(PyExc_RuntimeError, "the result frame has not ended");
        if (box.finished) raise(PyExc_RuntimeError, "the rest of the result was already taken");
        const wire::ServerMessage& msg = box.message->message;
        if (msg.kind != wire::ServerMessage::Kind::QueryResult)
            raise_aborted(std::string("the server answered the query with a frame of kind ") + msg.name());
        if (msg.results.size() != 1)
            raise_aborted("the server sent " + std::to_string(msg.results.size()) +
                          " results for one statement");
        box.finished = true;
        const wire::ResultItem& item = msg.results.front();
        if (const auto* err = std::get_if<wire::QueryError>(&item))
            raise_query_error(*err, std::string(), session::SessionStatus::Connected);
        return new_rows_object(std::get<std::shared_ptr<const rows::Rows>>(item)).release();
    });
}

const Params kEndParams("_StreamDecoder.end_of_stream", {});

// end_of_stream(): raises RequestAborted for a stream that ended inside the
// frame, the field it ended in as the cause.
PyObject* stream_end(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kEndParams.match(args, nargsf, kwnames, nullptr);
        StreamBox& box = box_of(self);
        ExclusiveBorrow lent(box.borrow);
        raise_aborted(box.decoder->end_of_stream().text());
        return static_cast<PyObject*>(nullptr);
    });
}

PyObject* stream_held(PyObject* self, void*) noexcept {
    return guard([&] {
        StreamBox& box = box_of(self);
        SharedBorrow lent(box.borrow);
        return PyLong_FromSize_t(box.decoder->held_row_bytes());
    });
}

PyObject* stream_ready(PyObject* self, void*) noexcept {
    return guard([&] {
        StreamBox& box = box_of(self);
        SharedBorrow lent(box.borrow);
        return PyLong_FromSize_t(box.decoder->ready_row_bytes());
    });
}

PyObject* stream_done(PyObject* self, void*) noexcept {
    return guard([&] {
        StreamBox& box = box_of(self);
        return PyBool_FromLong(box.message.has_value());
    });
}

PyObject* stream_tag(PyObject* self, void*) noexcept {
    return guard([&] {
        StreamBox& box = box_of(self);
        if (!box.message) Py_RETURN_NONE;
        const kova::u128 tag = box.message->tag;
        Ref high = Ref::check(PyLong_FromUnsignedLongLong(kova::u128_high(tag)));
        Ref low = Ref::check(PyLong_FromUnsignedLongLong(kova::u128_low(tag)));
        Ref shift = Ref::check(PyLong_FromLong(64));
        Ref shifted = Ref::check(PyNumber_Lshift(high.get(), shift.get()));
        return PyNumber_Or(shifted.get(), low.get());
    });
}

// (record name, guid, exec_time) of the result once the frame ended with one, else None.
PyObject* stream_trailer(PyObject* self, void*) noexcept {
    return guard([&] {
        StreamBox& box = box_of(self);
        if (!box.message || box.message->message.results.size() != 1) Py_RETURN_NONE;
        const auto* rows = std::get_if<std::shared_ptr<const rows::Rows>>(&box.message->message.results.front());
        if (!rows || !*rows) Py_RETURN_NONE;
        std::string guid;
        std::uint64_t exec_time = 0;
        if (const auto& meta = (*rows)->metadata()) {
            if (const rows::MetadataValue* v = meta->get("guid"); v && v->kind() == rows::MetadataValue::Kind::Str)
                guid = v->as_str();
            if (const rows::MetadataValue* v = meta->get("exec_time"); v && v->kind() == rows::MetadataValue::Kind::Uint)
                exec_time = v->as_uint();
        }
        const std::string& name = (*rows)->rtype().name();
        return Py_BuildValue("(s#s#K)", name.data(), static_cast<Py_ssize_t>(name.size()), guid.data(),
                             static_cast<Py_ssize_t>(guid.size()), static_cast<unsigned long long>(exec_time));
    });
}

PyMethodDef stream_methods[] = {
    fast_method("feed", stream_feed,
                "feed($self, data, /)\n--\n\nDecodes bytes of the result frame; returns how many were taken"),
    fast_method("take", stream_take,
                "take($self, min_bytes, /)\n--\n\nThe whole rows received so far as Rows, once they hold at "
                "least min_bytes row bytes; else None"),
    fast_method("finish", stream_finish,
                "finish($self, /)\n--\n\nAfter the frame's end: the rows not taken yet, with name and "
                "metadata; raises the query's error"),
    fast_method("end_of_stream", stream_end,
                "end_of_stream($self, /)\n--\n\nRaises RequestAborted for a connection that ended inside "
                "the frame"),
    kMethodTableEnd,
};

PyGetSetDef stream_getset[] = {
    {"held", stream_held, nullptr, "Row bytes held, a row still arriving included", nullptr},
    {"ready", stream_ready, nullptr, "Row bytes of the whole rows held", nullptr},
    {"done", stream_done, nullptr, "Whether the frame has ended", nullptr},
    {"trailer", stream_trailer, nullptr, "(record name, guid, exec_time) once the frame ended with a result",
     nullptr},
    {"tag", stream_tag, nullptr, "The frame's tag once it has ended, else None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref build_stream_decoder_class() {
    return build_class({
        "kova_driver._StreamDecoder",
        "_StreamDecoder()\n--\n\nDecodes one result frame as it arrives, handing out whole rows as Rows",
        static_cast<int>(sizeof(Box<StreamBox>)),
        box_dealloc<StreamBox>,
        true,
        {
            {Py_tp_new, reinterpret_cast<void*>(stream_new)},
            {Py_tp_methods, stream_methods},
            {Py_tp_getset, stream_getset},
        },
    });
}

}  // namespace kova::py
