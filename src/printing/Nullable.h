// Nullable values of the printer and print job records: a value or none, with their JSON forms (none is
// null; arrays list only the elements that have a value).
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/Json.h"

namespace velm {

// A calendar time as stored, without a time zone; written as "yyyy-mm-ddThh:nn:ss.zzzZ".
struct TDateTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  // The UTC calendar time of a Unix time.
  static TDateTime FromUnixTime(std::time_t time);
  std::string ToText() const;
  bool operator==(const TDateTime&) const = default;
};

template <class T>
class TNullable {
 public:
  TNullable() = default;
  // A value converts implicitly (record.Name = "Office").
  template <class U, class = std::enable_if_t<std::is_convertible_v<U, T> &&
                                              !std::is_same_v<std::decay_t<U>, TNullable>>>
  TNullable(U&& value) : value_(std::forward<U>(value)), has_(true) {}  // NOLINT

  bool HasValue() const { return has_; }
  // Throws std::logic_error("Variable has no value") when there is none.
  const T& Value() const {
    if (!has_) throw std::logic_error("Variable has no value");
    return value_;
  }
  void SetValue(T value) {
    value_ = std::move(value);
    has_ = true;
  }
  void Clear() {
    value_ = T{};
    has_ = false;
  }
  json ToJSON() const {
    if (!has_) return nullptr;
    if constexpr (std::is_same_v<T, TDateTime>)
      return value_.ToText();
    else
      return value_;
  }

 private:
  T value_{};
  bool has_ = false;
};

using TNullableUInt32 = TNullable<std::uint32_t>;
using TNullableUInt16 = TNullable<std::uint16_t>;
using TNullableString = TNullable<std::string>;
using TNullableBoolean = TNullable<bool>;
using TNullableDateTime = TNullable<TDateTime>;

// A list of nullable elements; the field itself has a value when it holds a list at all.
template <class T>
class TNullableArray {
 public:
  TNullableArray() = default;
  TNullableArray(std::vector<T> values) : has_(true) {  // NOLINT
    for (auto& value : values) items_.emplace_back(std::move(value));
  }

  bool HasValue() const { return has_; }
  const std::vector<TNullable<T>>& Items() const { return items_; }
  void Add(TNullable<T> item) {
    items_.push_back(std::move(item));
    has_ = true;
  }
  void Clear() {
    items_.clear();
    has_ = false;
  }
  // null without a list; otherwise the elements that have a value, in order.
  json ToJSON() const {
    if (!has_) return nullptr;
    json array = json::array();
    for (const auto& item : items_)
      if (item.HasValue()) array.push_back(item.ToJSON());
    return array;
  }

 private:
  std::vector<TNullable<T>> items_;
  bool has_ = false;
};

using TNullableUInt16Array = TNullableArray<std::uint16_t>;
using TNullableStringArray = TNullableArray<std::string>;

}  // namespace velm
