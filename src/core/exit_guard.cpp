#include "orvane/exit_guard.hpp"

#include "orvane/errors.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace orvane::exit_guard {
namespace {

// One set per extension module (each links its own copy of the core), like its exit hook.
std::atomic<long> in_flight{0};
std::atomic<bool> closing{false};
std::atomic<unsigned long> exit_thread{0};  // the thread that runs the exit hooks keeps calling
bool installed = false;  // read and written under the GIL

// How long the exit hook waits for the calls in flight, at most.
constexpr auto kMaxWait = std::chrono::seconds(5);

PyObject* on_exit(PyObject*, PyObject*) {
    exit_thread.store(PyThread_get_thread_ident());
    closing.store(true);
    auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        // The GIL is given up so that the threads inside calls can run on and leave.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_orvane_exit_guard", on_exit, METH_NOARGS, nullptr};

[[noreturn]] void refuse(const char* what) {
    raise(PyExc_RuntimeError, std::string("cannot call ") + (what ? what : "the library") +
                                  " at interpreter shutdown");
}

}  // namespace

void install() {
    if (installed) return;
    PyObject* hook = PyCFunction_New(&on_exit_def, nullptr);
    if (!hook) throw py::error_already_set();
    py::object h = py::reinterpret_steal<py::object>(hook);
    py::module_::import("atexit").attr("register")(h);
    installed = true;
}

bool exiting() {
    return closing.load() && PyThread_get_thread_ident() != exit_thread.load();
}

void checkpoint(const char* what) {
    if (exiting()) refuse(what);
}

Call::Call(const char* qualname) {
    in_flight.fetch_add(1);
    if (exiting()) {
        in_flight.fetch_sub(1);
        refuse((std::string(qualname) + "()").c_str());
    }
}

Call::~Call() { in_flight.fetch_sub(1); }

}  // namespace orvane::exit_guard
