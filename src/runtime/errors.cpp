// errors.cpp: Python-style raising, chaining, warnings and C++ exception translation.
#include "shared_types.h"

#include <new>
#include <typeinfo>

namespace vrt {

// Must be called from inside a catch handler, because the bare `throw` rethrows the exception
// being handled. The handler order matters: `std::bad_alloc` and `std::bad_cast` derive from
// `std::exception`, so they must be caught before the general `std::exception` case. A nanobind
// builtin exception whose kind is not listed becomes RuntimeError.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &e) {
        PyErr_Format(PyExc_TypeError, "unable to convert a value: %s", e.what());
    } catch (std::exception &e) {
        PyErr_Format(PyExc_SystemError, "internal error in varnel_sdk: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error in varnel_sdk: unknown C++ exception");
    }
}

void raise_from(nb::python_error &cause, nb::handle type, const std::string &message) {
    nb::raise_from(cause, type, "%s", message.c_str());
}

// The error is set first, so the thrown `nb::python_error` takes it over and carries it up through
// C++ frames.
void raise(nb::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}

// Only Exception subclasses match. BaseException-only kinds such as KeyboardInterrupt, SystemExit
// and GeneratorExit give false.
bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void warn(nb::handle module_dict, const std::string &message, nb::handle category) {
    global(module_dict, "warnings").attr("warn")(nb::str(message.c_str(), message.size()), category);
}

// A null format spec works like `format(value)`, which gives `str(value)` for most types. The
// explicit size keeps any embedded NUL characters.
std::string text(nb::handle value) {
    nb::object formatted = nb::steal(PyObject_Format(value.ptr(), nullptr));
    if (!formatted.is_valid()) throw nb::python_error();
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(formatted.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, size);
}

}  // namespace vrt
