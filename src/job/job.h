// job.h: the classes of module varnel_sdk.job and the attribute names they share.
#pragma once

#include "records.h"

namespace nb = nanobind;
using records::Name;

void build_job_status(nb::handle module_dict);
void build_job_data(nb::handle module_dict);
void build_job(nb::handle module_dict);

/// The waiting members of Job (await_completion, wait), added to the class being built.
void add_job_waiting(vrt::ClassBuilder &cls, nb::handle module_dict);

/// The private attributes of a job record, as the record fills them and the handle reads them.
namespace attrs {
inline const Name id("_id"), user_id("_user_id"), status("_status"), qasm("_qasm"),
    created_at("_created_at"), updated_at("_updated_at"), error("_error");
using records::in_final_state;
using records::varnel_client;
}  // namespace attrs

/// JobStatus, as the records convert and test statuses.
extern records::StatusEnum job_status;

/// The record, its handle and their attributes.
extern records::Family job_family;
