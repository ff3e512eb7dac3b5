// records.h: building blocks of the record classes: rows read into private attributes, records
// copied into handles, truth tests over fields, status tests and getters that re-read a row.
#pragma once

#include "vrt.h"

#include <initializer_list>
#include <span>
#include <string_view>

namespace vrt::records {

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

/// How a column's value becomes an attribute value.
enum class Convert {
    none,       ///< the row's own object, not copied
    timestamp,  ///< `datetime.fromisoformat(value)` when truthy, else None
    status,     ///< `StatusEnum(value)`; a value that is no member raises the enum's ValueError
};

/// One column of a row: the attribute it fills, its key in the row, the class-level
/// annotation text of the attribute, and its conversion.
struct Field {
    const Name &attr;
    Name key;
    const char *annotation;
    Convert convert = Convert::none;
};

/// Declares the fields as class-level annotations, in order.
void annotate(ClassBuilder &cls, std::span<const Field> fields);

/// Fills `self` from `row` (an exact dict) field by field, in order, reading each key as
/// `row.get(key)` would. `status_class` names the enum in the module globals. A conversion
/// that fails leaves the fields set so far in place, as a Python constructor would.
void fill(nb::handle module_dict, nb::handle self, nb::handle row, std::span<const Field> fields,
          const Name &status_class);

/// `self.__dict__.update(source.__dict__)`: the record's values are shared, not copied.
void copy_fields(nb::handle self, nb::handle source);

/// After new record data is in place: `self._in_final_state = self._cached_in_final_state()`,
/// then, when `validate`, `self._validate_fields()`. Both calls go through the instance, so
/// a subclass's overrides are the ones called.
void settle(nb::handle self, bool validate);

/// `copy_fields` then `settle`: what a handle does with every newer record.
void adopt(nb::handle self, nb::handle source, bool validate);

/// `self._update_from_data(self._varnel_client.<reader>(self))`: a handle re-reads its row
/// through its client; errors of either call propagate unchanged.
void refetch(nb::handle self, const Name &reader);

/// Python truth of a value, as `if value:` sees it.
bool truthy(nb::handle value);

/// `a OP b` as an `if` sees it (op is Py_EQ, Py_NE, ...): the rich comparison's result, then
/// its truth, with no identity shortcut.
bool compare(nb::handle a, nb::handle b, int op);

/// Python truth of the named attributes, tested in order, stopping at the first false one.
bool all_truthy(nb::handle obj, std::initializer_list<const Name *> attrs);

/// `status == cls.MEMBER` for the members in order; true at the first match.
bool status_in(nb::handle status, nb::handle status_class, std::initializer_list<const Name *> members);

/// Reads one field for a caller: with `refresh`, a handle that is not in a final state
/// re-reads its row first (`self._refetch()`); `enum_value` returns the member's `value`
/// instead of the member; a non-null `expected` is the exact-type return check.
nb::object read(nb::handle self, const Name &attr, PyTypeObject *expected, bool refresh,
                bool enum_value = false);

/// The coroutine of a handle's `await_completion`: awaits
/// `self._varnel_client.<waiter>(self, timeout)`; a truthy record is passed to
/// `self._update_from_data` and gives True, anything else gives False and changes nothing.
nb::object await_and_update(nb::handle self, const Name &waiter, nb::handle timeout,
                            std::string_view qualname);

}  // namespace vrt::records
