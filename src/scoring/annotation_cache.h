// The annotation cache's one owner for a score call (see verified_table in
// annotation_cache.cpp and docs/layout.md).
#pragma once
#include "host/records.h"
#include "host/ref.h"

namespace detscore {
namespace scoring {

// verified_table(**schema::kVerifiedTableArguments) -> `verified` record
// (schema::kVerifiedTableFields); tables read natively are `table` records.
host::Ref verified_table(PyObject* args, PyObject* kwargs, const host::RecordType& verified,
                         const host::RecordType& table);

}  // namespace scoring
}  // namespace detscore
