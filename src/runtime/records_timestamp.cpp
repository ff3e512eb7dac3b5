// records_timestamp.cpp: ISO 8601 timestamps of a row as datetimes, the service's own form read directly.
#include "records.h"

#include <datetime.h>

namespace vrt::records {

namespace {

const Name datetime_class("datetime"), fromisoformat("fromisoformat");

/// The value of `n` ASCII digits at `s`, or -1.
int digits(const char *s, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

/// The fixed-offset timezone fromisoformat gives for an offset: UTC itself for a zero offset;
/// others are equal to fromisoformat's and kept in a small cache.
PyObject *zone(int minutes) {
    if (minutes == 0) return Py_NewRef(PyDateTime_TimeZone_UTC);
    static struct {
        int minutes;
        PyObject *zone;
    } cache[8];
    static unsigned next;
    for (auto &e : cache)
        if (e.zone && e.minutes == minutes) return Py_NewRef(e.zone);
    nb::object delta = nb::steal(PyDelta_FromDSU(0, minutes * 60, 0));
    if (!delta.is_valid()) return nullptr;
    PyObject *z = PyTimeZone_FromOffset(delta.ptr());
    if (!z) return nullptr;
    auto &e = cache[next++ % 8];
    Py_XSETREF(e.zone, Py_NewRef(z));
    e.minutes = minutes;
    return z;
}

/// "YYYY-MM-DDTHH:MM:SS", then optionally "." and 1 to 6 digits, then optionally "Z" or
/// "+HH:MM" / "-HH:MM": what datetime.isoformat() writes. Any other text, and values out of
/// range, give nullptr with no error, and are left to fromisoformat and its own messages.
PyObject *parse_common(PyObject *text) {
    if (!PyUnicode_IS_ASCII(text)) return nullptr;
    const char *s = static_cast<const char *>(PyUnicode_DATA(text));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    if (len < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return nullptr;
    int year = digits(s, 4), month = digits(s + 5, 2), day = digits(s + 8, 2);
    int hour = digits(s + 11, 2), minute = digits(s + 14, 2), second = digits(s + 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return nullptr;

    Py_ssize_t pos = 19;
    int usecond = 0;
    if (pos < len && s[pos] == '.') {
        int n = 0;
        while (pos + 1 + n < len && n < 7 && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
        if (n == 0 || n > 6) return nullptr;
        usecond = digits(s + pos + 1, n);
        for (int i = n; i < 6; ++i) usecond *= 10;
        pos += 1 + n;
    }

    nb::object tz = nb::none();
    if (pos == len) {
        // naive
    } else if (s[pos] == 'Z' && pos + 1 == len) {
        tz = nb::borrow(PyDateTime_TimeZone_UTC);
    } else if ((s[pos] == '+' || s[pos] == '-') && len - pos == 6 && s[pos + 3] == ':') {
        int hh = digits(s + pos + 1, 2), mm = digits(s + pos + 4, 2);
        if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return nullptr;
        int minutes = (s[pos] == '-' ? -1 : 1) * (hh * 60 + mm);
        tz = nb::steal(zone(minutes));
        if (!tz.is_valid()) throw nb::python_error();
    } else {
        return nullptr;
    }

    PyObject *result = PyDateTimeAPI->DateTime_FromDateAndTime(
        year, month, day, hour, minute, second, usecond, tz.ptr(), PyDateTimeAPI->DateTimeType);
    if (!result) PyErr_Clear();   // out of range: fromisoformat says so in its own words
    return result;
}

}  // namespace

nb::object timestamp(nb::handle module_dict, nb::handle value) {
    if (!truthy(value)) return nb::none();
    nb::object cls = global(module_dict, datetime_class);
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
    if (cls.ptr() == (PyObject *)PyDateTimeAPI->DateTimeType && PyUnicode_CheckExact(value.ptr()))
        if (PyObject *parsed = parse_common(value.ptr())) return nb::steal(parsed);
    return cls.attr(fromisoformat.get())(value);
}

}  // namespace vrt::records
