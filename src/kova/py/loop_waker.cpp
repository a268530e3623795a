// The loop waker: one eventfd and one Python callable per event loop.

#include "kova/py/loop_waker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kova/py/errors.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"

namespace kova::py {

struct WakerState;

// The innermost DirectWakes of this thread, and the loop of its drive in progress.
thread_local DirectWakes* t_direct = nullptr;
thread_local PyObject* t_drive_loop = nullptr;

// The part a session thread touches: ids of wake-ups and the eventfd.
struct WakeQueue {
    WakeQueue() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeQueue() { ::close(fd); }
    WakeQueue(const WakeQueue&) = delete;
    WakeQueue& operator=(const WakeQueue&) = delete;

    void signal(std::uint64_t id) {
        if (DirectWakes* d = t_direct; d && d->queue_.get() == this) {
            d->ids_.push_back(id);  // the loop's own thread, resolving when the scope ends
            return;
        }
        bool first;
        {
            std::lock_guard lock(mutex);
            first = ready.empty();
            ready.push_back(id);
        }
        // Only the first wake-up of a batch writes; the reader takes the batch.
        if (first) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    }

    // Swaps the waiting ids into `out` (emptied first), so both buffers keep
    // their capacity from batch to batch.
    void drain(std::vector<std::uint64_t>& out) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        out.clear();
        std::lock_guard lock(mutex);
        out.swap(ready);
    }

    const int fd;
    std::mutex mutex;
    std::vector<std::uint64_t> ready;
    // The waker's loop-side state while it exists; read and written with the
    // interpreter lock only (session threads never look at it).
    WakerState* owner = nullptr;
};

// The loop-side object: the reader callback and the futures it resolves.
// A wake-up id is a slot index (low half) and the slot's generation (high
// half): a slot is reused as soon as its future left, and an id of an earlier
// use no longer matches.
struct WakerState {
    struct Slot {
        Ref future;
        std::uint32_t generation = 0;
    };

    WakerState() { queue->owner = this; }
    ~WakerState() { queue->owner = nullptr; }
    WakerState(const WakerState&) = delete;
    WakerState& operator=(const WakerState&) = delete;

    int traverse(visitproc visit, void* arg) const {
        for (const Slot& s : slots) Py_VISIT(s.future.get());
        return 0;
    }
    void clear() noexcept {
        auto dropped = std::move(slots);  // released once the table is consistent again
        slots.clear();
        free.clear();
        auto dropped_kept = std::move(kept);
        kept.reset();
    }

    std::uint64_t add(PyObject* future) {
        std::uint32_t index;
        if (!free.empty()) {
            index = free.back();
            free.pop_back();
        } else {
            index = static_cast<std::uint32_t>(slots.size());
            slots.emplace_back();
        }
        Slot& slot = slots[index];
        slot.future = Ref::borrow(future);
        return static_cast<std::uint64_t>(slot.generation) << 32 | index;
    }

    // The future waiting under `id`, out of its slot; null when it left
    // already (its coroutine was closed or drove on).
    Ref take(std::uint64_t id) noexcept {
        auto index = static_cast<std::uint32_t>(id);
        if (index >= slots.size()) return {};
        Slot& slot = slots[index];
        if (slot.generation != static_cast<std::uint32_t>(id >> 32) || !slot.future) return {};
        Ref future = std::move(slot.future);
        ++slot.generation;
        free.push_back(index);
        return future;
    }

    std::shared_ptr<WakeQueue> queue = std::make_shared<WakeQueue>();
    // Futures waiting for their wake-up. A future leaves its slot before its
    // reference is released: that may run any code, this table's users
    // included.
    std::vector<Slot> slots;
    std::vector<std::uint32_t> free;
    std::vector<std::uint64_t> batch;  // the ids being resolved; reused
    // What is kept on this loop for whoever comes next (keep()), and whether a sweep is due.
    std::shared_ptr<void> kept;
    bool sweep_pending = false;
};

namespace {

WakerState& waker_state(PyObject* waker) noexcept { return unbox<WakerState>(waker); }

// A future already done (cancelled by its task) refuses the result: that is
// no failure. Asked only then, so the usual wake-up is one call.
void resolve(const ModuleState& st, PyObject* future) noexcept {
    Ref r = Ref::steal(PyObject_CallMethodOneArg(future, st.str_set_result.get(), Py_None));
    if (r) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, st.str_done.get()));
    const bool was_done = done && PyObject_IsTrue(done.get()) == 1;
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (was_done) {
        PyErr_Clear();
        return;
    }
    PyErr_WriteUnraisable(future);
}

// Called by the loop when the eventfd is readable: resolves every future whose
// wake-up arrived, in one batch.
PyObject* waker_call(PyObject* self, PyObject*, PyObject*) noexcept {
    return guard([&] {
        const ModuleState& st = module_state();
        WakerState& w = waker_state(self);
        // Resolving runs callbacks that may drive coroutines on this loop,
        // and so reach this waker again: work on a batch of our own.
        std::vector<std::uint64_t> batch = std::move(w.batch);
        w.queue->drain(batch);
        for (std::uint64_t id : batch) {
            if (Ref future = w.take(id)) resolve(st, future.get());
        }
        if (w.batch.capacity() < batch.capacity()) w.batch = std::move(batch);
        return Ref::borrow(Py_None).release();
    });
}

// The timer keep() sets: drops what is still kept.
PyObject* waker_sweep(PyObject* self, PyObject*) noexcept {
    WakerState& w = waker_state(self);
    w.sweep_pending = false;
    std::shared_ptr<void> dropped = std::move(w.kept);
    w.kept.reset();
    dropped.reset();
    Py_RETURN_NONE;
}

PyMethodDef waker_methods[] = {
    {"_sweep", waker_sweep, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// What the helper thread holds; touched only with the interpreter lock.
struct HelperRefs {
    Ref loop_weak;
    Ref waker;
};

bool is_closed(const ModuleState& st, PyObject* loop) {
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(loop, st.str_is_closed.get()));
    return closed && PyObject_IsTrue(closed.get()) == 1;
}

// One look at the loop after the eventfd fired (or the poll timed out).
// False when the thread should end: the loop is closed or gone.
bool helper_turn(const HelperRefs& refs, WakeQueue& queue, bool readable) {
    PyObject* loop = PyWeakref_GetObject(refs.loop_weak.get());
    if (loop == Py_None) return false;
    const ModuleState& st = module_state();
    Ref strong = Ref::borrow(loop);
    if (!readable) {
        // A closed loop will not call the waker again: let go of it, and of
        // the futures it holds.
        bool closed = is_closed(st, strong.get());
        PyErr_Clear();
        return !closed;
    }
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(queue.fd, &count, sizeof count);
    Ref r = Ref::steal(
        PyObject_CallMethodObjArgs(strong.get(), st.str_call_soon_threadsafe.get(), refs.waker.get(), nullptr));
    if (r) return true;
    if (is_closed(st, strong.get())) {
        PyErr_Clear();  // a closed loop drops its wake-ups
        return false;
    }
    set_internal_failure("unexpected error in coroutine waker");
    PyErr_WriteUnraisable(refs.waker.get());
    return true;
}

// For a loop without add_reader: a helper thread (never a session thread)
// watches the eventfd and schedules the waker with call_soon_threadsafe. It
// ends when the loop is closed or gone.
void start_helper_thread(PyObject* loop, const Ref& waker) {
    auto refs = std::make_unique<HelperRefs>();
    refs->loop_weak = Ref::check(PyWeakref_NewRef(loop, nullptr));
    refs->waker = Ref::borrow(waker.get());
    std::shared_ptr<WakeQueue> queue = waker_state(waker.get()).queue;
    std::thread([refs = std::move(refs), queue]() mutable {
        for (;;) {
            pollfd p{queue->fd, POLLIN, 0};
            int rc = ::poll(&p, 1, 1000);
            if (finalizing()) {
                (void)refs.release();  // the interpreter is going away: leak rather than touch it
                return;
            }
            PyGILState_STATE g = PyGILState_Ensure();
            bool go_on = helper_turn(*refs, *queue, rc > 0);
            if (!go_on) refs.reset();
            PyGILState_Release(g);
            if (!go_on) return;
        }
    }).detach();
}

// Has the loop call the waker when its eventfd is readable: by add_reader, or
// by a helper thread when the loop has no add_reader. Throws when the loop
// refuses otherwise.
void watch(const ModuleState& st, PyObject* loop, const Ref& waker) {
    Ref fd = Ref::check(PyLong_FromLong(waker_state(waker.get()).queue->fd));
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(loop, st.str_add_reader.get(), fd.get(), waker.get(), nullptr));
    if (r) return;
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
        throw_error_set();
    PyErr_Clear();
    start_helper_thread(loop, waker);
}

// The waker of a dead weak reference is gone: null then.
Ref referent(PyObject* weak) {
    PyObject* o = PyWeakref_GetObject(weak);
    if (!o) throw_error_set();
    return o == Py_None ? Ref{} : Ref::borrow(o);
}

Ref find_or_make_waker(ModuleState& st, PyObject* loop) {
    if (st.wakers_of_strong_loops) {
        if (PyObject* found = PyDict_GetItemWithError(st.wakers_of_strong_loops.get(), loop)) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_error_set();
    }
    if (!st.wakers) {
        Ref weakref = Ref::check(PyImport_ImportModule("weakref"));
        st.wakers = Ref::check(PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr));
    }
    Ref found = Ref::steal(PyObject_GetItem(st.wakers.get(), loop));
    if (found) {
        if (Ref waker = referent(found.get())) return waker;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
        PyErr_Clear();
    }

    Ref waker = new_box<WakerState>(as_type(st.loop_waker));
    watch(st, loop, waker);
    // Registered only now: a waker the loop never calls would leave every
    // later await on that loop waiting for good.
    Ref weak = Ref::check(PyWeakref_NewRef(waker.get(), nullptr));
    if (PyObject_SetItem(st.wakers.get(), loop, weak.get()) < 0) {
        // A loop that takes no weak reference: remember it, and its waker, for good.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
        PyErr_Clear();
        if (!st.wakers_of_strong_loops) st.wakers_of_strong_loops = Ref::check(PyDict_New());
        check_status(PyDict_SetItem(st.wakers_of_strong_loops.get(), loop, waker.get()));
    }
    return waker;
}

// The waker of the loop met last: almost every drive comes from the same loop,
// and a lookup in the weak dictionary costs a weak reference per call. Both
// are held weakly, so a new loop at a freed loop's address never matches.
Ref waker_for(PyObject* loop) {
    ModuleState& st = module_state();
    if (st.last_loop && PyWeakref_GetObject(st.last_loop.get()) == loop) {
        if (Ref waker = referent(st.last_waker.get())) return waker;
    }
    Ref waker = find_or_make_waker(st, loop);
    Ref weak_loop = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weak_loop) {
        PyErr_Clear();  // a loop without weak references is simply not cached
        return waker;
    }
    st.last_waker = Ref::check(PyWeakref_NewRef(waker.get(), nullptr));
    st.last_loop = std::move(weak_loop);
    return waker;
}

}  // namespace

Ref build_loop_waker_class() {
    ClassSpec spec{
        "kova_driver._LoopWaker",
        nullptr,
        static_cast<int>(sizeof(Box<WakerState>)),
        box_dealloc<WakerState>,
        false,
        {{Py_tp_call, reinterpret_cast<void*>(waker_call)}, {Py_tp_methods, waker_methods}},
        box_traverse<WakerState>,
        box_clear<WakerState>,
    };
    spec.weak_referenceable = true;
    return build_class(spec);
}

WakeTicket::WakeTicket(WakeTicket&& o) noexcept : queue_(std::move(o.queue_)), id_(o.id_) {}

WakeTicket& WakeTicket::operator=(WakeTicket&& o) noexcept {
    if (this != &o) {
        unregister();
        queue_ = std::move(o.queue_);
        id_ = o.id_;
    }
    return *this;
}

WakeTicket::~WakeTicket() { unregister(); }

void WakeTicket::unregister() noexcept {
    if (queue_ && queue_->owner) {
        // Released only once it is out of its slot.
        Ref future = queue_->owner->take(id_);
    }
    queue_.reset();
}

std::function<void()> WakeTicket::waker() const {
    return [q = queue_, id = id_] { q->signal(id); };
}

WakeTicket register_future(PyObject* loop, PyObject* future) {
    Ref waker = waker_for(loop);
    WakerState& w = waker_state(waker.get());
    WakeTicket t;
    t.id_ = w.add(future);
    t.queue_ = w.queue;
    return t;
}

}  // namespace kova::py

namespace kova::py {

DriveLoop::DriveLoop(PyObject* loop) noexcept : outer_(t_drive_loop) { t_drive_loop = loop; }
DriveLoop::~DriveLoop() { t_drive_loop = outer_; }
PyObject* DriveLoop::current() noexcept { return t_drive_loop; }

DirectWakes::DirectWakes(PyObject* loop) : outer_(t_direct) {
    try {
        Ref waker = waker_for(loop);
        queue_ = waker_state(waker.get()).queue;
    } catch (...) {
        PyErr_Clear();  // then every wake-up takes the eventfd
    }
    t_direct = this;
}

DirectWakes::~DirectWakes() {
    t_direct = outer_;
    if (ids_.empty() || !queue_->owner) return;
    ErrorStash pending;
    const ModuleState& st = module_state();
    for (std::uint64_t id : ids_) {
        // The owner may go while a resolution runs code: look it up each time.
        if (!queue_->owner) break;
        if (Ref future = queue_->owner->take(id)) resolve(st, future.get());
    }
}

void keep(PyObject* loop, std::shared_ptr<void> item, double for_seconds) {
    ErrorStash pending;
    try {
        Ref waker = waker_for(loop);
        WakerState& w = waker_state(waker.get());
        std::shared_ptr<void> earlier = std::exchange(w.kept, std::move(item));
        earlier.reset();
        if (w.sweep_pending || !w.kept) return;
        Ref sweep = Ref::check(PyObject_GetAttrString(waker.get(), "_sweep"));
        Ref delay = Ref::check(PyFloat_FromDouble(for_seconds));
        Ref r = Ref::steal(PyObject_CallMethod(loop, "call_later", "OO", delay.get(), sweep.get()));
        if (!r) {
            PyErr_Clear();
            std::shared_ptr<void> dropped = std::move(w.kept);
            w.kept.reset();
            return;
        }
        w.sweep_pending = true;
    } catch (...) {
        PyErr_Clear();  // the item is dropped with this frame
    }
}

std::shared_ptr<void> take_kept(PyObject* loop) {
    ErrorStash pending;
    try {
        Ref waker = waker_for(loop);
        WakerState& w = waker_state(waker.get());
        return std::exchange(w.kept, nullptr);
    } catch (...) {
        PyErr_Clear();
        return nullptr;
    }
}

}  // namespace kova::py
