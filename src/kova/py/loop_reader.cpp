// A socket watched by the running asyncio loop for awaiting queries.

#include "kova/py/loop_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "kova/py/errors.hpp"
#include "kova/py/loop_waker.hpp"
#include "kova/py/module_state.hpp"

namespace kova::py {

namespace {

constexpr const char* kCapsuleName = "kova_driver.loop_reader";

using WeakRegistration = std::weak_ptr<LoopReader::Registration>;

Ref running_loop(ModuleState& ms) {
    if (!ms.get_running_loop) {
        Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
        ms.get_running_loop = Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    }
    return Ref::check(PyObject_CallNoArgs(ms.get_running_loop.get()));
}

void drop_capsule(PyObject* capsule) noexcept {
    delete static_cast<WeakRegistration*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

// One registration with one loop. Owned by the query using it or kept by the
// loop (loop_waker.hpp: keep); the loop's callback only refers to it, so dropping
// it removes the reader and closes the duplicate.
struct LoopReader::Registration {
    Registration(Ref l, const session::LinkHolder::Lending& g) : loop(std::move(l)), lending(g) {}
    ~Registration() { remove(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void remove() noexcept {
        if (fd < 0) return;
        ErrorStash pending;
        if (Ref pyfd = Ref::steal(PyLong_FromLong(fd))) {
            Ref r = Ref::steal(PyObject_CallMethod(loop.get(), "remove_reader", "O", pyfd.get()));
        }
        PyErr_Clear();
        ::close(fd);
        fd = -1;
    }

    Ref loop;
    session::LinkHolder::Lending lending;
    int fd = -1;                  // the duplicate the loop watches
    std::function<void()> ready;  // the query's callback; empty while kept
};

// The callback the loop calls: a function whose self is a capsule referring
// to the registration.
PyObject* loop_reader_ready(PyObject* capsule, PyObject*) noexcept {
    return guard([&] {
        auto* weak = static_cast<WeakRegistration*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        std::shared_ptr<LoopReader::Registration> reg = weak ? weak->lock() : nullptr;
        if (!reg) return Ref::borrow(Py_None).release();
        if (!reg->ready) {
            // Kept (a registration no query uses lives nowhere else), and
            // readable with nobody to read: the task has the connection
            // again, or the server spoke. Watching is over.
            take_kept(reg->loop.get());
            reg->remove();
            return Ref::borrow(Py_None).release();
        }
        // Wake-ups this raises for the loop's own futures are resolved right
        // here, with no turn of the loop through its waker.
        DirectWakes direct(reg->loop.get());
        std::function<void()> run = reg->ready;  // may stop the reader, and clear reg->ready
        run();
        return Ref::borrow(Py_None).release();
    });
}

namespace {
// NOLINTNEXTLINE: the interpreter keeps a pointer to it
PyMethodDef ready_def{"_kova_loop_reader", loop_reader_ready, METH_NOARGS, nullptr};

// A new registration of a duplicate of the connection's socket with `loop`;
// null, with no error set, when the loop takes no readers.
std::shared_ptr<LoopReader::Registration> add(ModuleState& ms, Ref loop,
                                              const session::LinkHolder::Lending& lending) {
    auto reg = std::make_shared<LoopReader::Registration>(std::move(loop), lending);
    // From here on the registration owns the duplicate: any way out below
    // that drops it closes the duplicate (and removes a reader never added,
    // which the loop ignores).
    reg->fd = ::fcntl(lending.fd, F_DUPFD_CLOEXEC, 0);
    if (reg->fd < 0) return nullptr;
    Ref capsule = Ref::check(PyCapsule_New(new WeakRegistration(reg), kCapsuleName, drop_capsule));
    Ref callback = Ref::check(PyCFunction_New(&ready_def, capsule.get()));
    Ref pyfd = Ref::check(PyLong_FromLong(reg->fd));
    Ref r = Ref::steal(
        PyObject_CallMethodObjArgs(reg->loop.get(), ms.str_add_reader.get(), pyfd.get(), callback.get(), nullptr));
    if (!r) {
        PyErr_Clear();
        return nullptr;
    }
    return reg;
}

}  // namespace

LoopReader::~LoopReader() { stop(); }

bool LoopReader::start(const session::LinkHolder::Lending& lending, std::function<void()> ready) {
    stop();
    ModuleState& ms = module_state();
    PyObject* driving = DriveLoop::current();
    Ref loop = driving ? Ref::borrow(driving) : running_loop(ms);
    std::shared_ptr<Registration> reg =
        std::static_pointer_cast<Registration>(take_kept(loop.get()));
    if (!reg || reg->fd < 0 || reg->lending != lending) {
        reg.reset();  // another socket's: removed
        reg = add(ms, std::move(loop), lending);
        if (!reg) return false;
    }
    reg->ready = std::move(ready);
    reg_ = std::move(reg);
    return true;
}

void LoopReader::stop() noexcept {
    if (!reg_) return;
    std::shared_ptr<Registration> reg = std::move(reg_);
    reg_.reset();
    reg->ready = nullptr;
    PyObject* loop = reg->loop.get();
    Ref loop_alive = Ref::borrow(loop);
    keep(loop, std::move(reg), kKeptFor);
}

}  // namespace kova::py
