#pragma once

#include <new>
#include <stdexcept>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace orvane {

// Not noexcept, on purpose: a daemon thread that wants the GIL back while the interpreter exits is
// ended by unwinding its stack (a forced unwind), which must pass through here untouched; a
// noexcept frame or a swallowing catch (...) would abort the whole process instead.
template <typename F>
PyObject* guarded_call(F&& body) {
    try {
        py::object r = body();
        if (!r) return py::none().release().ptr();
        return r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

}  // namespace orvane
