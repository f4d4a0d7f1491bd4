/*
 * Converts between JSON objects and protobuf messages through reflection, so that one pair of
 * functions serves the bookkeeping messages and a new scalar field needs no code here. Both
 * directions walk the message's descriptor, not the JSON, and choose the typed accessor by the
 * field's C++ type. The functions at the end only forward to this pair from the messages' own
 * namespaces.
 */
#include "service/message_fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

#include "util/record_copy.h"

namespace tenvo::service {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The result tells whether out holds a usable value; callers set the field only then, so a value
// that does not fit leaves the field as it was.
template <class V>
bool take(const nlohmann::json& v, V& out) {
  return util::AssignValue(v, out);
}

// The singular scalar fields of a message, by JSON name; nested messages,
// lists and enums are not part of these records.
void assignMessage(const nlohmann::json& obj, Message& m) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The singular accessors used below are a fatal error on a repeated field, so these must be
    // skipped first.
    if (f->is_repeated()) continue;
    const nlohmann::json* v = util::FindMember(obj, f->json_name());
    // A member missing from obj leaves its field unchanged, and a member that matches no field is
    // ignored, since the loop runs over fields.
    if (v == nullptr) continue;
    // Each accessor must match the field's C++ type exactly, or protobuf aborts. Several wire
    // types share a case: int32, sint32 and sfixed32 all come as CPPTYPE_INT32, and bytes as
    // CPPTYPE_STRING.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string s;
        if (take(*v, s)) r->SetString(&m, f, std::move(s));
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t x = 0;
        if (take(*v, x)) r->SetInt32(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t x = 0;
        if (take(*v, x)) r->SetInt64(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t x = 0;
        if (take(*v, x)) r->SetUInt32(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t x = 0;
        if (take(*v, x)) r->SetUInt64(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double x = 0;
        if (take(*v, x)) r->SetDouble(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        float x = 0;
        if (take(*v, x)) r->SetFloat(&m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        bool x = false;
        if (take(*v, x)) r->SetBool(&m, f, x);
        break;
      }
      default:
        break;
    }
  }
}

nlohmann::json messageJson(const Message& m) {
  // An explicit object, so that a message with no usable field gives {} and not null.
  nlohmann::json j = nlohmann::json::object();
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        j[f->json_name()] = r->GetString(m, f);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        // An unset field reads as its default, so a zero counter is written as 0 instead of being
        // left out.
        j[f->json_name()] = r->GetInt32(m, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        j[f->json_name()] = r->GetInt64(m, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        j[f->json_name()] = r->GetUInt32(m, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        j[f->json_name()] = r->GetUInt64(m, f);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        j[f->json_name()] = r->GetDouble(m, f);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        j[f->json_name()] = r->GetFloat(m, f);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        j[f->json_name()] = r->GetBool(m, f);
        break;
      default:
        break;
    }
  }
  return j;
}

}  // namespace

}  // namespace tenvo::service

namespace updatelog {

void AssignFields(const nlohmann::json& obj, UpdateLogMsg& m) { tenvo::service::assignMessage(obj, m); }

}  // namespace updatelog

namespace autoidproto {

void AssignFields(const nlohmann::json& obj, AutoIdMsg& m) { tenvo::service::assignMessage(obj, m); }

// nlohmann::json finds this by argument-dependent lookup when a json is made from an AutoIdMsg, so
// it must stay in this namespace. Whatever j held is replaced.
void to_json(nlohmann::json& j, const AutoIdMsg& m) { j = tenvo::service::messageJson(m); }

}  // namespace autoidproto
