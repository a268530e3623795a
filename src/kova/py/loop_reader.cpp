// A socket watched by the running asyncio loop for an awaiting query.

#include "kova/py/loop_reader.hpp"

#include "kova/py/errors.hpp"
#include "kova/py/module_state.hpp"

namespace kova::py {

namespace {

constexpr const char* kSlotName = "kova_driver.loop_reader";

using SlotRef = std::shared_ptr<void>;

Ref running_loop(ModuleState& ms) {
    if (!ms.get_running_loop) {
        Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
        ms.get_running_loop = Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    }
    return Ref::check(PyObject_CallNoArgs(ms.get_running_loop.get()));
}

void drop_slot(PyObject* capsule) noexcept {
    delete static_cast<SlotRef*>(PyCapsule_GetPointer(capsule, kSlotName));
}

}  // namespace

// The callback the loop calls: a function whose self is a capsule holding the slot.
PyObject* loop_reader_ready(PyObject* capsule, PyObject*) noexcept {
    return guard([&] {
        auto* slot = static_cast<SlotRef*>(PyCapsule_GetPointer(capsule, kSlotName));
        if (slot) {
            auto* ready = static_cast<std::function<void()>*>(slot->get());
            if (*ready) {
                std::function<void()> run = *ready;  // may stop the reader, and clear *ready
                run();
            }
        }
        return Ref::borrow(Py_None).release();
    });
}

namespace {
// NOLINTNEXTLINE: the interpreter keeps a pointer to it
PyMethodDef ready_def{"_kova_loop_reader", loop_reader_ready, METH_NOARGS, nullptr};
}  // namespace

LoopReader::~LoopReader() { stop(); }

bool LoopReader::start(int fd, std::function<void()> ready) {
    stop();
    ModuleState& ms = module_state();
    Ref loop = running_loop(ms);
    auto slot = std::make_shared<Slot>(Slot{std::move(ready)});
    // The capsule shares the callable only: a callback queued after stop()
    // finds it empty.
    SlotRef shared(slot, &slot->ready);
    Ref capsule = Ref::check(PyCapsule_New(new SlotRef(shared), kSlotName, drop_slot));
    Ref callback = Ref::check(PyCFunction_New(&ready_def, capsule.get()));
    Ref pyfd = Ref::check(PyLong_FromLong(fd));
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), ms.str_add_reader.get(), pyfd.get(), callback.get(), nullptr));
    if (!r) {
        PyErr_Clear();
        return false;
    }
    loop_ = std::move(loop);
    fd_ = fd;
    slot_ = std::move(slot);
    return true;
}

void LoopReader::stop() noexcept {
    if (!slot_) return;
    slot_->ready = nullptr;
    slot_.reset();
    ErrorStash pending;
    Ref fd = Ref::steal(PyLong_FromLong(fd_));
    if (fd) {
        Ref r = Ref::steal(PyObject_CallMethod(loop_.get(), "remove_reader", "O", fd.get()));
    }
    PyErr_Clear();
    loop_ = Ref{};
    fd_ = -1;
}

}  // namespace kova::py
