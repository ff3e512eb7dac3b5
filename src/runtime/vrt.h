// vrt.h: the runtime layer shared by every extension module of the package.
//
// It gives C++ bodies the face of ordinary compiled Python: function objects with
// real signatures, classes assembled through their metaclass, late-bound module
// globals, the exact-type argument and return checks, and Python-style errors.
#pragma once

#include "compat.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vrt {
namespace nb = nanobind;

// ---------------------------------------------------------------- functions

/// One parameter: positional-or-keyword, annotation text ("" = none),
/// default value (an invalid object = required).
struct Param {
    std::string name;
    std::string annotation;
    nb::object default_value = nb::object();
};

/// The bound arguments of one call, one per parameter, defaults filled in.
/// Borrowed: valid for the duration of the body call only.
struct Args {
    PyObject *const *items;
    size_t size;
    nb::handle operator[](size_t i) const { return items[i]; }
};

using Body = std::function<nb::object(Args)>;

/// One function, declared with designated initialisers:
/// `{.name = "f", .params = {{"self"}}, .returns = "str", .body = ...}`.
struct FunctionDef {
    std::string name;
    std::string doc;               ///< "" gives __doc__ None
    std::vector<Param> params;     ///< `self` included for methods
    std::string returns;           ///< return annotation text, "" = none
    bool coroutine = false;        ///< CO_COROUTINE; the body returns a coroutine object
    Body body;
};

/// A function object shaped like a compiled Python function. `module_dict` is
/// its __globals__ (and gives __module__); `qualname` defaults to the name.
nb::object make_function(FunctionDef def, nb::handle module_dict,
                         const std::string &qualname = "");

// ---------------------------------------------------------------- classes

/// Assembles a class the way a `class` statement does: the metaclass's
/// __prepare__ namespace, filled in order, then metaclass(name, bases, ns).
class ClassBuilder {
public:
    ClassBuilder(nb::handle module_dict, std::string name, nb::tuple bases = nb::tuple());

    ClassBuilder &doc(const char *text);
    /// A class-level annotation (kept as a string, in declaration order).
    ClassBuilder &annotate(const char *attr, const char *annotation);
    /// A plain class attribute (or an enum member), set through ns.__setitem__.
    ClassBuilder &value(const char *name, nb::handle v);
    ClassBuilder &method(FunctionDef def);
    ClassBuilder &static_method(FunctionDef def);
    /// A classmethod: `def` takes the class as its first parameter (cls).
    ClassBuilder &class_method(FunctionDef def);
    /// A read-only property whose getter is `def` (one parameter, self).
    ClassBuilder &property(FunctionDef def);

    /// Creates the class and binds it in the module dict under its name.
    nb::object finish();

    const std::string &name() const { return name_; }

private:
    nb::handle module_dict_;
    std::string name_;
    nb::tuple bases_;
    nb::object meta_, ns_, annotations_;
};

// ---------------------------------------------------------------- globals

/// Late binding: a module global is looked up in the module dict each time it
/// is used (then in builtins, as the interpreter does), so patches take effect.
nb::object global(nb::handle module_dict, const char *name);

/// Calls `module.attr(name)` for a module imported whole and binds it into
/// the module dict; returns the imported object.
nb::object import_into(nb::handle module_dict, const char *module, const char *as = nullptr);
/// `from module import name [as alias]`, bound into the module dict.
nb::object import_from(nb::handle module_dict, const char *module, const char *name,
                       const char *as = nullptr);

/// The first half of `from module import a, b`: `__import__(module, globals, None, (a, b), 0)`,
/// which also imports the names that are submodules. Returns the module.
nb::object import_for_from(nb::handle module_dict, const char *module,
                           std::initializer_list<const char *> names);

/// The second half, for one name: the module's attribute, else the submodule of that name in
/// sys.modules, else the statement's own ImportError ("cannot import name ...").
nb::object from_import(nb::handle module, const char *name);

// ---------------------------------------------------------------- operators

/// Python truth value (`if x:`); errors of __bool__/__len__ propagate.
bool truthy(nb::handle value);

/// `a OP b` as an `if` sees it (op is Py_EQ, Py_LT, ...): the rich comparison's result, then
/// its truth. Identity decides only where Python's own comparison would come down to it.
bool compare(nb::handle a, nb::handle b, int op);

/// `Class.name`, read through the class object bound in the module globals now (not an
/// instance, not type(self)), so assigning or patching the class attribute takes effect.
nb::object class_attr(nb::handle module_dict, const char *class_name, const char *name);

// ---------------------------------------------------------------- checks

/// Exact-type argument check (subclasses refused, bool is not int), raising
/// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void check_arg(nb::handle value, const char *argname, PyTypeObject *type, bool none_ok);

/// `value` as a C double, as float(value) converts it, with Python's errors.
double as_double(nb::handle value);

/// A float parameter: any real number is accepted and converted; other values
/// raise the interpreter's own TypeError ("must be real number, not str").
nb::object float_arg(nb::handle value);

/// Exact-type return check; None passes. TypeError "Expected %s, got %.200s".
nb::object check_return(nb::object value, PyTypeObject *type);

// ---------------------------------------------------------------- errors

/// `raise type(message) from cause`: __cause__ and __context__ set, the
/// cause's traceback kept. Call inside the catch handler of `cause`.
[[noreturn]] void raise_from(nb::python_error &cause, nb::handle type, const std::string &message);

/// Raise `type(message)` (a fresh Python exception, no cause).
[[noreturn]] void raise(nb::handle type, const std::string &message);

/// Sets the pending Python exception for the C++ exception being handled: the one
/// place where C++ errors become Python ones.
void translate_current_exception() noexcept;

/// What `except Exception:` would catch. BaseException-only errors
/// (KeyboardInterrupt, CancelledError, GeneratorExit, SystemExit) are not.
bool is_exception(const nb::python_error &e);

/// `warnings.warn(message, category)` through the module's own `warnings` global.
void warn(nb::handle module_dict, const std::string &message, nb::handle category);

// ---------------------------------------------------------------- logging

/// Binds `_logger = logging.getLogger(__name__)` into the module dict at import; it stays a
/// late-bound global like any other, so a test or user can replace it.
void bind_logger(nb::handle module_dict);

/// The module's `_logger` when it would emit a DEBUG record now, else an invalid object: a
/// record's arguments are built only when somebody listens.
nb::object debug_logger(nb::handle module_dict);

/// `_logger.debug(format, *args)`, %-style as logging formats it, when DEBUG is enabled.
/// Arguments must never hold a password, a token or an Authorization header.
template <typename... Args> void debug(nb::handle module_dict, const char *format, Args &&...args) {
    nb::object logger = debug_logger(module_dict);
    if (logger.is_valid()) logger.attr("debug")(format, std::forward<Args>(args)...);
}

/// format(value, "") as a std::string: str() for strings and exceptions.
std::string text(nb::handle value);

}  // namespace vrt
