#include "orvane/exit_guard.hpp"

#include "orvane/errors.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvane::exit_guard {
namespace {

// One set per extension module (each links its own copy of the core), like its exit hook.
std::atomic<bool> closing{false};
std::atomic<unsigned long> exit_thread{0};  // the thread that runs the exit hooks keeps calling
bool installed = false;  // read and written under the GIL

// A thread inside library calls of this module, with its number of nested calls.
struct Inside {
    unsigned long thread;
    long depth;
};

// The threads inside library calls of this module: few at any time (the threads of the process
// that are in a call at once), so a flat list searched from the front costs a compare or two per
// call and allocates nothing once it has grown. Read and written under the GIL. Never destroyed:
// a thread may still leave a call while the process ends.
std::vector<Inside>& inside = *new std::vector<Inside>();

Inside* find_call(unsigned long thread) {
    for (Inside& entry : inside)
        if (entry.thread == thread) return &entry;
    return nullptr;
}

bool inside_call(unsigned long thread) { return find_call(thread) != nullptr; }

// Takes the entry off the list (the order of the others does not matter).
void forget(Inside* entry) {
    *entry = inside.back();
    inside.pop_back();
}

// How long the exit hook waits for the calls in flight, at most, and how often it sends a thread
// still inside a call the request to stop again.
constexpr auto kMaxWait = std::chrono::seconds(5);
constexpr auto kResend = std::chrono::milliseconds(50);

bool others_inside(unsigned long self) {
    return inside.size() > (inside_call(self) ? 1u : 0u);
}

// Sends SystemExit to every other thread inside a call: raised at its next check for pending work
// in Python code, or at its next checkpoint or library call.
void stop_others(unsigned long self) {
    std::vector<unsigned long> targets;
    for (const Inside& entry : inside)
        if (entry.thread != self) targets.push_back(entry.thread);
    for (unsigned long thread : targets) {
        // No thread state of that ident: the thread is gone (it cannot be inside a call).
        if (PyThreadState_SetAsyncExc(thread, PyExc_SystemExit) == 0) {
            if (Inside* entry = find_call(thread)) forget(entry);
        }
    }
}

PyObject* on_exit(PyObject*, PyObject*) {
    const unsigned long self = PyThread_get_thread_ident();
    exit_thread.store(self);
    closing.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    auto resend = std::chrono::steady_clock::now();
    while (others_inside(self)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= resend) {
            stop_others(self);
            resend = now + kResend;
        }
        // The GIL is given up so that the threads inside calls can run on and leave.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

// In the child of a fork only the forking thread lives on.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    const unsigned long self = PyThread_get_thread_ident();
    const Inside* found = find_call(self);
    const long depth = found ? found->depth : 0;
    inside.clear();
    if (depth > 0) inside.push_back({self, depth});
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_orvane_exit_guard", on_exit, METH_NOARGS, nullptr};
PyMethodDef after_fork_def = {"_orvane_exit_guard_after_fork", after_fork_in_child, METH_NOARGS, nullptr};

[[noreturn]] void refuse(const char* what) {
    raise(PyExc_RuntimeError, std::string("cannot call ") + (what ? what : "the library") +
                                  " at interpreter shutdown");
}

// Raised in a thread inside a call once the exit hook has run: the hook is stopping it. The
// request the hook sent, if still pending, is withdrawn, so that the thread does not raise it a
// second time as it unwinds.
[[noreturn]] void stop_here(unsigned long self) {
    PyThreadState_SetAsyncExc(self, nullptr);
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

py::object new_hook(PyMethodDef* def) {
    PyObject* hook = PyCFunction_New(def, nullptr);
    if (!hook) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(hook);
}

}  // namespace

void install() {
    if (installed) return;
    py::module_::import("atexit").attr("register")(new_hook(&on_exit_def));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = new_hook(&after_fork_def));
    installed = true;
}

bool exiting() {
    return closing.load() && PyThread_get_thread_ident() != exit_thread.load();
}

void checkpoint(const char* what) {
    if (!exiting()) return;
    const unsigned long self = PyThread_get_thread_ident();
    if (inside_call(self)) stop_here(self);
    refuse(what);
}

Call::Call(const char* qualname) : thread_(PyThread_get_thread_ident()) {
    if (closing.load() && thread_ != exit_thread.load()) {
        if (inside_call(thread_)) stop_here(thread_);
        refuse((std::string(qualname) + "()").c_str());
    }
    if (Inside* entry = find_call(thread_)) {
        ++entry->depth;
        return;
    }
    inside.push_back({thread_, 1});
}

Call::~Call() {
    Inside* entry = find_call(thread_);
    if (entry && --entry->depth <= 0) forget(entry);
}

}  // namespace orvane::exit_guard
