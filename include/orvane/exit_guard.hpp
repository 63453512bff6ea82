// The exit guard: library calls and interpreter exit.
//
// At interpreter exit the interpreter ends every daemon thread that asks for the GIL by unwinding
// its stack (before Python 3.14). A daemon thread inside a library call asks for the GIL whenever
// numpy, called by the library, gives it up for a while (sorting, allocating); unwinding it would
// run the destructors of the C++ frames above, which touch Python objects while the interpreter is
// torn down: a crash. So every library call is counted while it runs, and an exit hook (registered
// with atexit when a module loads, run before the daemon threads are ended) refuses new calls with
// a RuntimeError (in the other threads) and waits, for a bounded time and with the GIL given up, until the calls in
// flight have left. Long kernels check for exit at their checkpoints.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::exit_guard {

// Registers the exit hook once per extension module (called when a module loads).
void install();

// True once the exit hook has run, in every thread but the one running the exit hooks (other
// hooks may still use the library): no new library call is accepted there.
bool exiting();

// A checkpoint of a long kernel: raises RuntimeError when the interpreter is exiting.
void checkpoint(const char* what = nullptr);

// Counts one library call while it runs; RuntimeError (naming `qualname`) when the interpreter
// is exiting.
class Call {
public:
    explicit Call(const char* qualname);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

}  // namespace orvane::exit_guard
