// records.h: building blocks of the record classes: rows read into private attributes, records
// copied into handles, truth tests over fields, status tests and getters that re-read a row.
#pragma once

#include "vrt.h"

#include <initializer_list>
#include <span>
#include <string_view>

namespace records {
namespace nb = nanobind;
using vrt::ClassBuilder;

/// An attribute or key name, interned on first use and then kept for the life of the
/// process, so the hot paths (one setattr per column per row) create no strings.
class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    PyObject *get() const;
    const char *text() const { return text_; }

private:
    const char *text_;
    mutable PyObject *interned_ = nullptr;
};

/// `vrt::global` with an interned name: the module dict first, then the builtins.
nb::object global(nb::handle module_dict, const Name &name);

/// `obj.name()`, through the instance, so overrides and patches win.
nb::object call_method(nb::handle obj, const Name &name);

/// The status enumeration of a family of records: a module global, looked up at every use so
/// that a patched global wins.
class StatusEnum {
public:
    constexpr explicit StatusEnum(const char *name) : name_(name) {}
    /// `Status(value)`: the member whose value is `value`, or the enum's own ValueError.
    nb::object lookup(nb::handle module_dict, nb::handle value) const;
    /// `status == Status.M` for the members M in order; true at the first match.
    bool any_of(nb::handle module_dict, nb::handle status,
                std::initializer_list<const Name *> members) const;

private:
    Name name_;
};

/// How a column's value becomes an attribute value.
enum class Convert {
    none,       ///< the row's own object, not copied
    timestamp,  ///< `datetime.fromisoformat(value)` when truthy, else None
    status,     ///< `Status(value)`; a value that is no member raises the enum's ValueError
};

/// One column of a row: the attribute it fills, its key in the row, the class-level
/// annotation text of the attribute, and its conversion.
struct Field {
    const Name &attr;
    Name key;
    const char *annotation;
    Convert convert = Convert::none;
};

/// The attributes that every handle keeps besides those of its record.
inline const Name in_final_state("_in_final_state"), varnel_client("_varnel_client");

class Attributes;

/// The body of a method of the family's own, run on a view of the instance.
using Body = nb::object (*)(Attributes &self);

/// A family of record classes, a record and the handle built on it, as the helpers see it: the
/// columns of its rows, its status enumeration, and the attributes a handle adds (the common
/// two above among them); together these are every attribute the helpers touch. At import the
/// module adds its globals and its own methods.
struct Family {
    Family(std::span<const Field> fields, StatusEnum &status, std::span<const Name *const> handle_attributes)
        : fields(fields), status(status), handle_attributes(handle_attributes) {}

    std::span<const Field> fields;
    StatusEnum &status;
    std::span<const Name *const> handle_attributes;
    nb::handle module_dict = nb::handle();

    /// At import, once `cls` is built: the function it binds under `name` runs `body`.
    void own(nb::handle cls, const Name &name, Body body);
    /// The body behind one of the family's own functions, or null for any other object.
    Body body_of(PyObject *function) const;

private:
    struct Method {
        PyObject *function;
        Body body;
    };
    Method methods_[4] = {};
};

/// Declares the fields as class-level annotations, in order.
void annotate(ClassBuilder &cls, std::span<const Field> fields);

/// `obj.__dict__`.
nb::object instance_dict(nb::handle obj, const Family &family);

/// The attributes of one instance of a family. Where the instance's class keeps them in the
/// instance dictionary with nothing in between (the ordinary attribute protocol and no
/// class-level descriptor under any of the family's names), `self.x` is `self.__dict__["x"]`
/// and the view works on that dict; for any other class it takes the full attribute protocol.
class Attributes {
public:
    Attributes(nb::handle self, const Family &family);
    nb::object get(const Name &name) const;
    void set(const Name &name, nb::handle value) const;
    /// Takes the instance anew, after Python code that may have changed it or its class.
    void refresh();

    nb::handle self() const { return self_; }
    const Family &family() const { return family_; }
    /// The instance dictionary, or null when the class is not plain.
    PyObject *dict() const { return dict_.ptr(); }

private:
    nb::handle self_;
    const Family &family_;
    nb::object dict_;
};

/// `self.name()`, resolved as the interpreter resolves it. When that finds one of the family's
/// own methods, its body runs on this view directly: nothing in between can have changed the
/// instance. Anything else (an override, a patch, an instance attribute) is called through the
/// instance, and the view is taken anew afterwards.
nb::object call(Attributes &self, const Name &name);

/// `super(start, self).name()`, on the same terms.
nb::object call_super(Attributes &self, nb::handle start, const Name &name);

/// Fills `self` from `row` (an exact dict) field by field, in order, reading each key as
/// `row.get(key)` would. A conversion that fails leaves the fields set so far in place, as a
/// Python constructor would.
void fill(Attributes &self, nb::handle row);

/// `datetime.fromisoformat(value)` when `value` is truthy, else None, with `datetime` the
/// module global as it is now.
nb::object timestamp(nb::handle module_dict, nb::handle value);

/// `self.__dict__.update(source.__dict__)`: the record's values are shared, not copied.
void copy_fields(Attributes &self, nb::handle source);

/// After new record data is in place: `self._in_final_state = self._cached_in_final_state()`,
/// then, when `validate`, `self._validate_fields()`. Both calls are resolved through the
/// instance, so a subclass's overrides are the ones called.
void settle(Attributes &self, bool validate);

/// `copy_fields` then `settle`: what a handle does with every newer record.
void adopt(Attributes &self, nb::handle source, bool validate);

/// `self._update_from_data(self._varnel_client.<reader>(self))`: a handle re-reads its row
/// through its client; errors of either call propagate unchanged.
void refetch(nb::handle self, const Name &reader);

/// Python truth of the named attributes, tested in order, stopping at the first false one.
bool all_truthy(const Attributes &obj, std::initializer_list<const Name *> attrs);

/// Reads one field for a caller: with `refresh`, a handle that is not in a final state
/// re-reads its row first (`self._refetch()`); `enum_value` returns the member's `value`
/// instead of the member; a non-null `expected` is the exact-type return check.
nb::object read(nb::handle self, const Family &family, const Name &attr, PyTypeObject *expected,
                bool refresh, bool enum_value = false);

/// One field of a record's repr: its label, the attribute it shows, and whether an enum
/// member is shown by its value.
struct ReprField {
    const char *label;
    const Name &attr;
    bool enum_value = false;
};

/// `Name(label=value, ...)` with the instance's class name and the fields' reprs, read from the
/// instance as it is (missing attributes show as None), never through a getter.
nb::object repr(nb::handle self, std::initializer_list<ReprField> fields);

/// The coroutine of a handle's `await_completion`: awaits
/// `self._varnel_client.<waiter>(self, timeout)`; a truthy record is passed to
/// `self._update_from_data` and gives True, anything else gives False and changes nothing.
nb::object await_and_update(nb::handle self, const Name &waiter, nb::handle timeout,
                            std::string_view qualname);

}  // namespace records
