#include "util/json_decode.h"

#include <cctype>
#include <limits>

namespace tenvo::util {

namespace {

std::string jsonKindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float: return "number";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::array: return "array";
    default: return "value";
  }
}

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

JsonField StringField(std::string name, std::string& target) {
  return {std::move(name),
          [&target](const OrderedJson& v) {
            if (!v.is_string()) return std::optional<Error>();
            target = v.get<std::string>();
            return std::optional<Error>(Error());
          },
          "string"};
}

JsonField IntField(std::string name, int& target) {
  return {std::move(name),
          [&target](const OrderedJson& v) -> std::optional<Error> {
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              auto n = v.get<int64_t>();
              if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
                return std::nullopt;
              }
              target = static_cast<int>(n);
              return Error();
            }
            if (v.is_number_unsigned()) {
              auto n = v.get<uint64_t>();
              if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
              target = static_cast<int>(n);
              return Error();
            }
            return std::nullopt;
          },
          "int"};
}

JsonField ObjectField(std::string name, std::function<std::vector<JsonField>()> fields,
                      std::string record) {
  return {std::move(name),
          [fields = std::move(fields),
           record = std::move(record)](const OrderedJson& v) -> std::optional<Error> {
            if (!v.is_object()) return std::nullopt;
            return DecodeObject(v, fields(), record);
          },
          "object"};
}

Error DecodeObject(const OrderedJson& obj, const std::vector<JsonField>& fields,
                   std::string_view record) {
  if (!obj.is_object()) {
    return Error::New("json: cannot unmarshal " + jsonKindName(obj) + " into " +
                      std::string(record) + " of type object");
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const JsonField* target = nullptr;
    for (const JsonField& f : fields) {
      if (f.name == key) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const JsonField& f : fields) {
        if (!EqualFoldAscii(f.name, key)) continue;
        // A member spelled exactly like the field elsewhere in the object wins.
        if (obj.contains(f.name)) break;
        target = &f;
        break;
      }
    }
    if (target == nullptr || it.value().is_null()) continue;
    std::optional<Error> result = target->assign(it.value());
    if (!result) {
      return Error::New("json: cannot unmarshal " + jsonKindName(it.value()) + " into field " +
                        std::string(record) + "." + target->name + " of type " + target->kind);
    }
    if (*result) return *result;
  }
  return Error();
}

Result<OrderedJson> ParseJson(std::string_view text) {
  try {
    return {OrderedJson::parse(text.begin(), text.end()), Error()};
  } catch (const OrderedJson::parse_error& e) {
    // nlohmann's text ends with "; last read: '...'", a quote of the input that
    // may hold a password: cut it off.
    std::string what = e.what();
    auto quote = what.find("; last read:");
    if (quote != std::string::npos) what.erase(quote);
    auto bracket = what.find("] ");
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    return {OrderedJson(), Error::New("invalid JSON: " + what)};
  }
}

}  // namespace tenvo::util
