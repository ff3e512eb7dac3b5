// timestamp.cpp: ISO 8601 timestamps of a row as datetimes, through the datetime module global.
#include "records.h"

namespace records {

namespace {

const Name datetime_class("datetime"), fromisoformat("fromisoformat");

}  // namespace

nb::object timestamp(nb::handle module_dict, nb::handle value) {
    if (!vrt::truthy(value)) return nb::none();
    return global(module_dict, datetime_class).attr(fromisoformat.get())(value);
}

}  // namespace records
