// Small generic list and map conversions.
//
// "Absent" lists and maps are passed as null pointers (and returned as an empty
// optional or a null pointer); an empty list is present. Absent is a value, not
// a failure: none of these helpers can fail. The helpers over
// container::Map take a snapshot through Range, so they may run while other
// threads change the map; the result then holds some consistent subset.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "container/map.h"

namespace vask::util {

// A copy sorted in ascending order; the input is not changed.
template <class T>
std::vector<T> ArraySliceAsc(const std::vector<T>& a) {
  std::vector<T> out(a);
  std::sort(out.begin(), out.end());
  return out;
}

// True when both lists are present, have the same length and hold the same
// elements in any order.
template <class T>
bool ArrayEqual(const std::vector<T>* a, const std::vector<T>* b) {
  if (a == nullptr || b == nullptr || a->size() != b->size()) return false;
  return ArraySliceAsc(*a) == ArraySliceAsc(*b);
}
template <class T>
bool ArrayEqual(const std::vector<T>& a, const std::vector<T>& b) {
  return ArrayEqual(&a, &b);
}

template <class T>
bool ArrayContain(const std::vector<T>& a, const T& v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

// A copy without the elements equal to v, order kept.
template <class T>
std::vector<T> ArraySub2(const std::vector<T>& a, const T& v) {
  std::vector<T> out;
  out.reserve(a.size());
  for (const T& e : a) {
    if (!(e == v)) out.push_back(e);
  }
  return out;
}

// A map from each element of the list to v.
template <class T, class V>
std::unordered_map<T, V> ArrayToMap2(const std::vector<T>& a, const V& v) {
  std::unordered_map<T, V> out;
  out.reserve(a.size());
  for (const T& e : a) out.insert_or_assign(e, v);
  return out;
}

// The keys of the map in its walk order (unspecified).
template <class K, class V>
std::vector<K> MapToArray(const container::Map<K, V>& m) {
  std::vector<K> out;
  m.Range([&](const K& k, const V&) {
    out.push_back(k);
    return true;
  });
  return out;
}
template <class K, class V>
std::optional<std::vector<K>> MapToArray(const container::Map<K, V>* m) {
  if (m == nullptr) return std::nullopt;
  return MapToArray(*m);
}

// Copies every entry into a new concurrent map (null for an absent input).
template <class K, class V>
std::unique_ptr<container::Map<K, V>> Map2SyncMap(const std::unordered_map<K, V>* m) {
  if (m == nullptr) return nullptr;
  auto out = std::make_unique<container::Map<K, V>>();
  for (const auto& [k, v] : *m) out->Put(k, v);
  return out;
}
template <class K, class V>
std::unique_ptr<container::Map<K, V>> Map2SyncMap(const std::unordered_map<K, V>& m) {
  return Map2SyncMap(&m);
}

// Copies every entry into a plain map (empty optional for an absent input).
template <class K, class V>
std::optional<std::unordered_map<K, V>> SyncMap2Map(const container::Map<K, V>* m) {
  if (m == nullptr) return std::nullopt;
  std::unordered_map<K, V> out;
  m->Range([&](const K& k, const V& v) {
    out.insert_or_assign(k, v);
    return true;
  });
  return out;
}
template <class K, class V>
std::unordered_map<K, V> SyncMap2Map(const container::Map<K, V>& m) {
  return *SyncMap2Map(&m);
}

}  // namespace vask::util
