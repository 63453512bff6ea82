// The exit guard: library calls and interpreter exit.
//
// At interpreter exit the interpreter ends every daemon thread that asks for the GIL by unwinding
// its stack (before Python 3.14). Through the frames of pandas or numpy that is harmless; through
// the C++ frames of a library call it runs their destructors, which touch Python objects without
// the GIL while the interpreter is torn down, or it meets a frame that may not throw: a crash. A
// daemon thread inside a library call asks for the GIL whenever the code the call runs gives it up
// for a while (numpy sorting or allocating, pandas reading texts, a lock taken in a user's
// function, a thread switch in Python code the call runs).
//
// So every library call is counted while it runs, with the thread that makes it (nested calls of
// one thread counted as one). An exit hook (registered with atexit when a module loads, run before
// the daemon threads are ended) then
//  - refuses new calls in every other thread with a RuntimeError ("cannot call ... at interpreter
//    shutdown"); the thread running the exit hooks keeps calling (later exit hooks may use the
//    library);
//  - stops the calls in flight: each thread inside a call is sent an asynchronous SystemExit,
//    which the Python code the call runs (pandas, a user's function) raises at its next check for
//    pending work, and which the call's C++ frames pass on like any error while the interpreter is
//    still whole (the library's handling of ordinary errors catches Exception only, so it never
//    swallows it; locks are released by their holders as they unwind). A thread waiting for a lock
//    that such a thread holds gets it when the holder leaves, and leaves in turn. The same thread
//    raises SystemExit at a checkpoint of a long kernel, and from any library call it makes before
//    it has left. The threading module ends a thread on SystemExit without a report;
//  - waits, with the GIL given up, until those threads have left their calls, at most 5 seconds;
//    a thread whose code caught the stop and ran on (a cleanup that catches everything, a __del__
//    that swallows it) is sent it again every 50 ms while it is still inside a call.
// A thread that leaves its call and is then ended by the interpreter is unwound through frames of
// Python, pandas or numpy only. The library's own loops that run without the GIL take it back in
// ordinary code and park the thread for good if the interpreter is already ending it.
//
// What is left: the asynchronous exception is raised only where Python code runs, so a thread
// that spends more than those 5 seconds in one native call that runs none — one numpy or pandas
// routine over a huge array with the GIL given up, a sleep, a wait on a lock or on I/O without a
// timeout inside a user's function — is still inside the library call when the interpreter goes
// on with its shutdown; if it then asks for the GIL it is unwound through the C++ frames above
// it, which can crash the process. Each module's hook waits for its own calls, one hook after the
// other.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::exit_guard {

// Registers the exit hook once per extension module (called when a module loads).
void install();

// True once the exit hook has run, in every thread but the one running the exit hooks (other
// hooks may still use the library): no new library call is accepted there.
bool exiting();

// A checkpoint of a long kernel, called with the GIL held: when the interpreter is exiting,
// raises SystemExit in a thread inside a library call (the exit hook is stopping it), otherwise
// RuntimeError.
void checkpoint(const char* what = nullptr);

// Counts one library call of the calling thread while it runs (constructed and destroyed with the
// GIL held). When the interpreter is exiting: RuntimeError (naming `qualname`) for a new call,
// SystemExit for a call made inside a call that the exit hook is stopping.
class Call {
public:
    explicit Call(const char* qualname);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    unsigned long thread_;  // the calling thread's ident
};

}  // namespace orvane::exit_guard
