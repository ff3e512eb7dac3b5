// trevant.h: the classes of module varnel_sdk.trevant and the attribute names they share.
#pragma once

#include "records.h"

namespace nb = nanobind;
using records::Name;

void build_execution_status(nb::handle module_dict);
void build_execution_data(nb::handle module_dict);
void build_execution(nb::handle module_dict);

/// The private attributes of an execution record, as the record fills them and the
/// handle reads them.
namespace attrs {
inline const Name id("_id"), job_id("_job_id"), counts("_counts"), parameters("_parameters"),
    status("_status"), queued_at("_queued_at"), executed_at("_executed_at"), provider("_provider"),
    backend_name("_backend_name"), backend_version("_backend_version"), hardware_id("_hardware_id"),
    shots("_shots"), error("_error"), job("_job");
using records::in_final_state;
using records::varnel_client;
}  // namespace attrs

/// JobExecutionStatus, as the records convert and test statuses.
extern records::StatusEnum execution_status;

/// The record, its handle and their attributes.
extern records::Family execution_family;
