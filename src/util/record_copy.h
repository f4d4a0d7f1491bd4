// CopyData copies one record into another of a different type field by field,
// through JSON: table records to wire messages and back.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tenvo::util {

// CopyData(src, dst) writes src as a JSON object and stores each member in the
// field of dst with the same JSON name, names compared without regard to case
// (an exact match first). Members without a field are dropped, fields without a
// member keep their values, and a value that does not fit its field's type
// leaves that field unchanged. Nothing is reported.
//
// The source type needs the usual nlohmann::json `to_json(json&, const S&)`,
// found by argument-dependent lookup. The target type needs
// `AssignFields(const nlohmann::json& obj, T& dst)`, also found that way, which
// stores what fits; a FieldTable does that for plain structs, and other kinds
// of records (wire messages) can supply their own.

// The member of the JSON object obj called name: an exact match, else the first
// whose name equals it without regard to ASCII case; nullptr when none.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

namespace detail {

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class V>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class V>
concept HasAssignFields = requires(const nlohmann::json& obj, V& v) { AssignFields(obj, v); };

template <class I>
bool fitsSigned(std::int64_t x) {
  if constexpr (std::is_signed_v<I>) {
    return x >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
           x <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
  } else {
    return x >= 0 && static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  }
}

template <class I>
bool fitsUnsigned(std::uint64_t x) {
  return x <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
}

}  // namespace detail

// Stores the JSON value v in out when it fits out's type and returns true;
// otherwise returns false and out is unchanged. What fits: a string for text,
// a boolean for bool, a number with an integral value in range for integers
// (also 3.0, as a JSON number carries no int/float distinction), any number for
// floating point, null or a fitting value for std::optional, an array of
// fitting values for std::vector, an object for a record with AssignFields,
// anything for nlohmann::json; other types as nlohmann::json converts them.
template <class V>
bool AssignValue(const nlohmann::json& v, V& out) {
  if constexpr (std::is_same_v<V, nlohmann::json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<V>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (!detail::fitsUnsigned<V>(u)) return false;
      out = static_cast<V>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (!detail::fitsSigned<V>(i)) return false;
      out = static_cast<V>(i);
      return true;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return false;
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        auto i = static_cast<std::int64_t>(d);
        if (!detail::fitsSigned<V>(i)) return false;
        out = static_cast<V>(i);
        return true;
      }
      if (d >= 0 && d < 18446744073709551616.0) {
        auto u = static_cast<std::uint64_t>(d);
        if (!detail::fitsUnsigned<V>(u)) return false;
        out = static_cast<V>(u);
        return true;
      }
    }
    return false;
  } else if constexpr (std::is_floating_point_v<V>) {
    if (!v.is_number()) return false;
    out = v.get<V>();
    return true;
  } else if constexpr (detail::IsOptional<V>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename V::value_type value{};
    if (out) value = *out;
    if (!AssignValue(v, value)) return false;
    out = std::move(value);
    return true;
  } else if constexpr (detail::IsVector<V>::value) {
    if (!v.is_array()) return false;
    V values;
    values.reserve(v.size());
    for (const auto& item : v) {
      typename V::value_type value{};
      if (!AssignValue(item, value)) return false;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return true;
  } else if constexpr (detail::HasAssignFields<V>) {
    if (!v.is_object()) return false;
    AssignFields(v, out);
    return true;
  } else {
    try {
      V value = v.get<V>();
      out = std::move(value);
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }
}

// The fields of a record type T by JSON name, for its AssignFields:
//
//   void AssignFields(const nlohmann::json& obj, ShopRow& row) {
//     static const FieldTable<ShopRow> fields =
//         FieldTable<ShopRow>().Field("F_SHOPID", &ShopRow::ShopID).Field("F_NAME", &ShopRow::Name);
//     fields.Assign(obj, row);
//   }
template <class T>
class FieldTable {
 public:
  // Stores a JSON value in a record when it fits; returns whether it did.
  using Setter = std::function<bool(const nlohmann::json&, T&)>;

  // A data member, filled by AssignValue.
  template <class M>
  FieldTable& Field(std::string jsonName, M T::*member) {
    return Field(std::move(jsonName),
                 Setter([member](const nlohmann::json& v, T& rec) { return AssignValue(v, rec.*member); }));
  }

  // A field with a setter of its own (conversions, setter methods).
  FieldTable& Field(std::string jsonName, Setter set) {
    fields_.push_back({std::move(jsonName), std::move(set)});
    return *this;
  }

  // Stores each member of obj in its field, as CopyData describes.
  void Assign(const nlohmann::json& obj, T& dst) const {
    if (!obj.is_object()) return;
    for (const auto& field : fields_) {
      const nlohmann::json* value = FindMember(obj, field.name);
      if (!value) continue;
      try {
        field.set(*value, dst);
      } catch (...) {
        // A setter that throws stores nothing more; the field keeps its value.
      }
    }
  }

 private:
  struct Entry {
    std::string name;
    Setter set;
  };
  std::vector<Entry> fields_;
};

template <class S, class T>
  requires detail::HasAssignFields<T>
void CopyData(const S& src, T& dst) {
  nlohmann::json obj;
  try {
    obj = src;
  } catch (...) {
    return;
  }
  if (!obj.is_object()) return;
  try {
    AssignFields(obj, dst);
  } catch (...) {
    // As documented: no error is reported; what was stored stays.
  }
}

}  // namespace tenvo::util
