#include "util/json_decode.h"

#include <cctype>
#include <limits>
#include <unordered_map>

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

// Builds the document from the parser's events. nlohmann's own builder finds
// each member name by a linear search of the object so far (ordered_json keeps
// members in a vector), which makes an object of n members cost n squared;
// here every open object carries a hash index of its names. A repeated name
// keeps its first place and takes the last value, as with nlohmann's builder.
class DocumentBuilder final : public nlohmann::json_sax<OrderedJson> {
 public:
  OrderedJson take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

  bool null() override { return put(OrderedJson(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(OrderedJson(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(OrderedJson(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(OrderedJson(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override {
    return put(OrderedJson(v)) != nullptr;
  }
  bool string(string_t& v) override { return put(OrderedJson(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override {
    return put(OrderedJson::binary(std::move(v))) != nullptr;
  }
  bool start_object(std::size_t) override { return open(OrderedJson::object()); }
  bool key(string_t& k) override {
    open_.back().pendingKey = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(OrderedJson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    if (e.id == 406) {
      // "number overflow parsing '<the number>'": say where instead of quoting.
      failure_ = "number out of range at byte " + std::to_string(position);
      return false;
    }
    // nlohmann's text ends with "; last read: '...'", a quote of the input that
    // may hold a password: cut it off, and the "[json.exception...] " prefix.
    std::string what = e.what();
    auto quote = what.find("; last read:");
    if (quote != std::string::npos) what.erase(quote);
    auto bracket = what.find("] ");
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    failure_ = what;
    return false;
  }

 private:
  struct OpenContainer {
    OrderedJson* value;
    std::unordered_map<std::string, std::size_t> positions;  // objects: name -> index
    std::string pendingKey;
  };
  using Members = std::vector<std::pair<const std::string, OrderedJson>>;

  // Places v in the innermost open container (or as the root) and returns
  // where it now lives. Only the innermost container grows, so the addresses
  // of the open ones stay valid.
  OrderedJson* put(OrderedJson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OpenContainer& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<OrderedJson::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    Members& members = parent.value->get_ref<OrderedJson::object_t&>();
    auto [at, added] = parent.positions.try_emplace(parent.pendingKey, members.size());
    if (!added) {
      members[at->second].second = std::move(v);
      return &members[at->second].second;
    }
    members.emplace_back(std::move(parent.pendingKey), std::move(v));
    return &members.back().second;
  }
  bool open(OrderedJson container) {
    // Copying, printing and comparing a document recurse once per level: a
    // text nested deeper than any reply or file of ours is refused here,
    // before it can exhaust a thread's stack.
    if (open_.size() >= kMaxJsonDepth) {
      failure_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    OrderedJson* placed = put(std::move(container));
    open_.push_back({placed, {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  OrderedJson root_;
  std::vector<OpenContainer> open_;
  std::string failure_;
};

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
  // Which fields have a member spelled exactly like them: one pass, so that an
  // object of many members costs members x fields, never members squared.
  std::vector<bool> spelledExactly(fields.size(), false);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name == it.key()) spelledExactly[f] = true;
    }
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
      for (size_t f = 0; f < fields.size(); ++f) {
        if (!EqualFoldAscii(fields[f].name, key)) continue;
        // A member spelled exactly like the field elsewhere in the object wins.
        if (!spelledExactly[f]) target = &fields[f];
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
  DocumentBuilder builder;
  try {
    if (OrderedJson::sax_parse(text.begin(), text.end(), &builder)) {
      return {builder.take(), Error()};
    }
  } catch (const OrderedJson::exception& e) {
    // The builder turns every parse failure into a value; this catches what
    // the library might still throw, without quoting the input.
    return {OrderedJson(), Error::New("invalid JSON: error " + std::to_string(e.id))};
  }
  return {OrderedJson(), Error::New("invalid JSON: " + builder.failure())};
}

}  // namespace tenvo::util
