#include "kova/py/loop_waker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kova/py/errors.hpp"

namespace kova::py {

// The part a session thread touches: ids of wake-ups and the eventfd.
struct WakeQueue {
    WakeQueue() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeQueue() { ::close(fd); }
    WakeQueue(const WakeQueue&) = delete;
    WakeQueue& operator=(const WakeQueue&) = delete;

    void signal(std::uint64_t id) {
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

    std::vector<std::uint64_t> drain() {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        std::vector<std::uint64_t> out;
        std::lock_guard lock(mutex);
        out.swap(ready);
        return out;
    }

    const int fd;
    std::mutex mutex;
    std::vector<std::uint64_t> ready;
};

namespace {

// The loop-side object: the reader callback and the futures it resolves.
struct Waker {
    PyObject_HEAD
    std::shared_ptr<WakeQueue>* queue;
    std::unordered_map<std::uint64_t, PyObject*>* futures;  // owned references
    std::uint64_t next_id;
};

PyObject* str_done = nullptr;
PyObject* str_set_result = nullptr;
PyObject* str_add_reader = nullptr;
PyObject* str_call_soon_threadsafe = nullptr;
PyObject* str_is_closed = nullptr;

void resolve(PyObject* future) {
    PyObject* done = PyObject_CallMethodNoArgs(future, str_done);
    if (!done) {
        PyErr_WriteUnraisable(future);
        return;
    }
    int is_done = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (is_done == 0) {
        PyObject* r = PyObject_CallMethodOneArg(future, str_set_result, Py_None);
        if (!r)
            PyErr_WriteUnraisable(future);
        else
            Py_DECREF(r);
    } else if (is_done < 0) {
        PyErr_WriteUnraisable(future);
    }
}

// Called by the loop when the eventfd is readable: resolves every future whose
// wake-up arrived, in one batch.
PyObject* waker_call(PyObject* self, PyObject*, PyObject*) {
    auto* w = reinterpret_cast<Waker*>(self);
    for (std::uint64_t id : (*w->queue)->drain()) {
        auto it = w->futures->find(id);
        if (it == w->futures->end()) continue;  // its coroutine was closed meanwhile
        PyObject* future = it->second;
        w->futures->erase(it);
        resolve(future);
        Py_DECREF(future);
    }
    Py_RETURN_NONE;
}

void waker_dealloc(PyObject* self) {
    auto* w = reinterpret_cast<Waker*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (w->futures) {
        for (auto& [id, f] : *w->futures) Py_DECREF(f);
        delete w->futures;
    }
    delete w->queue;
    type->tp_free(self);
    Py_DECREF(type);
}

int waker_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* w = reinterpret_cast<Waker*>(self);
    Py_VISIT(Py_TYPE(self));
    if (w->futures)
        for (auto& [id, f] : *w->futures) Py_VISIT(f);
    return 0;
}

int waker_clear(PyObject* self) {
    auto* w = reinterpret_cast<Waker*>(self);
    if (w->futures) {
        auto futures = std::move(*w->futures);
        w->futures->clear();
        for (auto& [id, f] : futures) Py_DECREF(f);
    }
    return 0;
}

PyTypeObject* waker_class() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(waker_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(waker_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(waker_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(waker_clear)},
        {0, nullptr},
    };
    static PyType_Spec spec{"kova_driver._LoopWaker", sizeof(Waker), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                Py_TPFLAGS_IMMUTABLETYPE,
                            slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) throw_error_set();
    return type;
}

void intern(PyObject*& slot, const char* text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    if (!slot) throw_error_set();
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// For a loop without add_reader: a helper thread (never a session thread)
// watches the eventfd and schedules the waker with call_soon_threadsafe. It
// ends when the loop is closed or gone.
void start_helper_thread(PyObject* loop, PyObject* waker, std::shared_ptr<WakeQueue> queue) {
    Ref loop_ref = Ref::check(PyWeakref_NewRef(loop, nullptr));
    PyObject* loop_weak = loop_ref.release();
    Py_INCREF(waker);
    std::thread([loop_weak, waker, queue] {
        for (;;) {
            pollfd p{queue->fd, POLLIN, 0};
            int rc = ::poll(&p, 1, 1000);
            if (finalizing()) return;  // the interpreter is going away: leak rather than touch it
            PyGILState_STATE g = PyGILState_Ensure();
            bool stop = false;
            PyObject* loop = PyWeakref_GetObject(loop_weak);
            if (loop == Py_None) {
                stop = true;
            } else if (rc > 0) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(queue->fd, &count, sizeof count);
                Py_INCREF(loop);
                PyObject* r = PyObject_CallMethodObjArgs(loop, str_call_soon_threadsafe, waker, nullptr);
                if (r) {
                    Py_DECREF(r);
                } else {
                    PyObject* closed = PyObject_CallMethodNoArgs(loop, str_is_closed);
                    bool is_closed = closed && PyObject_IsTrue(closed) == 1;
                    Py_XDECREF(closed);
                    if (is_closed) {
                        PyErr_Clear();  // a closed loop drops its wake-ups
                        stop = true;
                    } else {
                        set_internal_failure("unexpected error in coroutine waker");
                        PyErr_WriteUnraisable(waker);
                    }
                }
                Py_DECREF(loop);
            }
            if (stop) {
                Py_DECREF(loop_weak);
                Py_DECREF(waker);
            }
            PyGILState_Release(g);
            if (stop) return;
        }
    }).detach();
}

// loop -> its waker; weak on the loop where the loop allows it.
PyObject* registry() {
    static PyObject* reg = nullptr;
    if (reg) return reg;
    Ref weakref = Ref::check(PyImport_ImportModule("weakref"));
    reg = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
    if (!reg) throw_error_set();
    return reg;
}

Waker* find_or_make_waker(PyObject* loop);

// The waker of the loop met last: almost every drive comes from the same loop,
// and a lookup in the weak dictionary costs a weak reference per call. The
// cached loop is held weakly, so a new loop at a freed loop's address never
// matches.
Waker* waker_for(PyObject* loop) {
    static PyObject* last_loop = nullptr;  // a weak reference, or null
    static PyObject* last_waker = nullptr;  // owned
    if (last_loop && PyWeakref_GetObject(last_loop) == loop) return reinterpret_cast<Waker*>(last_waker);
    Waker* w = find_or_make_waker(loop);
    PyObject* weak = PyWeakref_NewRef(loop, nullptr);
    if (!weak) {
        PyErr_Clear();  // a loop without weak references is simply not cached
        return w;
    }
    Py_XDECREF(last_loop);
    Py_XDECREF(last_waker);
    last_loop = weak;
    last_waker = Py_NewRef(reinterpret_cast<PyObject*>(w));
    return w;
}

Waker* find_or_make_waker(PyObject* loop) {
    intern(str_done, "done");
    intern(str_set_result, "set_result");
    intern(str_add_reader, "add_reader");
    intern(str_call_soon_threadsafe, "call_soon_threadsafe");
    intern(str_is_closed, "is_closed");

    static PyObject* strong = nullptr;  // loops that take no weak reference
    if (strong) {
        if (PyObject* found = PyDict_GetItemWithError(strong, loop)) return reinterpret_cast<Waker*>(found);
        if (PyErr_Occurred()) throw_error_set();
    }
    PyObject* reg = registry();
    PyObject* found = PyObject_GetItem(reg, loop);
    if (found) {
        Py_DECREF(found);  // the registry keeps it alive
        return reinterpret_cast<Waker*>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
    PyErr_Clear();

    PyTypeObject* type = waker_class();
    Ref obj = Ref::check(type->tp_alloc(type, 0));
    auto* w = reinterpret_cast<Waker*>(obj.get());
    w->queue = new std::shared_ptr<WakeQueue>(std::make_shared<WakeQueue>());
    w->futures = new std::unordered_map<std::uint64_t, PyObject*>();
    w->next_id = 1;

    if (PyObject_SetItem(reg, loop, obj.get()) < 0) {
        // A loop that takes no weak reference: remember it for good.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
        PyErr_Clear();
        if (!strong) strong = PyDict_New();
        if (!strong || PyDict_SetItem(strong, loop, obj.get()) < 0) throw_error_set();
    }

    Ref fd = Ref::check(PyLong_FromLong((*w->queue)->fd));
    PyObject* r = PyObject_CallMethodObjArgs(loop, str_add_reader, fd.get(), obj.get(), nullptr);
    if (r) {
        Py_DECREF(r);
    } else if (PyErr_ExceptionMatches(PyExc_NotImplementedError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        start_helper_thread(loop, obj.get(), *w->queue);
    } else {
        throw_error_set();
    }
    return w;
}

}  // namespace

WakeTicket::WakeTicket(WakeTicket&& o) noexcept
    : waker_(std::exchange(o.waker_, nullptr)), queue_(std::move(o.queue_)), id_(o.id_) {}

WakeTicket& WakeTicket::operator=(WakeTicket&& o) noexcept {
    if (this != &o) {
        WakeTicket old(std::move(*this));
        waker_ = std::exchange(o.waker_, nullptr);
        queue_ = std::move(o.queue_);
        id_ = o.id_;
    }
    return *this;
}

WakeTicket::~WakeTicket() {
    if (!waker_) return;
    auto* w = reinterpret_cast<Waker*>(waker_);
    if (w->futures) {
        auto it = w->futures->find(id_);
        if (it != w->futures->end()) {
            PyObject* f = it->second;
            w->futures->erase(it);
            Py_DECREF(f);
        }
    }
    Py_DECREF(waker_);
}

std::function<void()> WakeTicket::waker() const {
    return [q = queue_, id = id_] { q->signal(id); };
}

WakeTicket register_future(PyObject* loop, PyObject* future) {
    Waker* w = waker_for(loop);
    WakeTicket t;
    t.id_ = w->next_id++;
    t.queue_ = *w->queue;
    Py_INCREF(future);
    w->futures->emplace(t.id_, future);
    Py_INCREF(reinterpret_cast<PyObject*>(w));
    t.waker_ = reinterpret_cast<PyObject*>(w);
    return t;
}

}  // namespace kova::py
