// The wire messages' side of CopyData (util/record_copy.h) for the
// bookkeeping tables: an operation-log row becomes an UpdateLogMsg, a counter
// an AutoIdMsg and back. Fields are paired by the messages' JSON names
// (shopId, dbTableName, autoIdType, ...), found without regard to case, so the
// records' own field names (ShopID, DbTableName, AutoIdType) match them.
//
// The functions live in the messages' namespaces, where CopyData finds them.
#pragma once

#include <nlohmann/json.hpp>

#include "auto_id/auto_id.pb.h"
#include "update_log/update_log.pb.h"

namespace updatelog {

// Stores each member of obj that fits in the field of the same JSON name.
void AssignFields(const nlohmann::json& obj, UpdateLogMsg& m);

}  // namespace updatelog

namespace autoidproto {

void AssignFields(const nlohmann::json& obj, AutoIdMsg& m);
// The message as a JSON object under its fields' JSON names, every field
// included.
void to_json(nlohmann::json& j, const AutoIdMsg& m);

}  // namespace autoidproto
