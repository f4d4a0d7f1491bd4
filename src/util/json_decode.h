// Decoding of JSON objects into records, the way our configuration files are
// read: members in document order, names matched without regard to letter case
// (an exactly matching name wins over one that matches only when folded),
// unknown names ignored, null leaves a field as it is. The first value of the
// wrong kind stops the decoding with an error; fields decoded before it keep
// their new values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace tenvo::util {

using OrderedJson = nlohmann::ordered_json;

struct JsonField {
  std::string name;
  // Stores the value. Returns nothing when the value is not of the field's
  // kind, else the error of a nested decode (empty when all went well).
  std::function<std::optional<Error>(const OrderedJson&)> assign;
  // The field's kind for error texts: "string", "int", "object".
  std::string kind;
};

JsonField StringField(std::string name, std::string& target);
JsonField IntField(std::string name, int& target);
// A nested object, decoded with its own fields; `record` names it in errors.
JsonField ObjectField(std::string name, std::function<std::vector<JsonField>()> fields,
                      std::string record);

// Decodes obj (which must be an object) into fields; `record` names the record
// in error texts such as
//   json: cannot unmarshal number into field SyncConfig.HTTPPort of type string
// Error texts never contain the values themselves, which may be secrets.
Error DecodeObject(const OrderedJson& obj, const std::vector<JsonField>& fields,
                   std::string_view record);

// How many objects and lists ParseJson lets nest inside one another.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses JSON text from a file or the network (config.json, REST replies):
// the one parser for text we do not control. Never throws: malformed text,
// numbers beyond every number type and nesting deeper than kMaxJsonDepth come
// back as an error that says where the text went wrong but never quotes it. Members keep document order (a repeated
// name keeps its first place, with the last value) and the cost grows linearly
// with the text.
Result<OrderedJson> ParseJson(std::string_view text);

bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace tenvo::util
