/*
 * Folds queued batches into one by replaying them in order over an ordered map of puts and an
 * ordered set of deletes, and sizes or checks a batch by its keys and values.
 */
#include "level1/core/batch_group.h"

#include <set>

#include "stub/serialize.h"

namespace vask::level1 {

BatchPacket MergeBatches(const std::vector<BatchRef>& batches, std::vector<std::string>* reput) {
  // Batch 1 puts a=1 and deletes b, batch 2 puts b=2 and deletes a: the puts end as b=2, the
  // deletes as a, and reput as b. Erasing from the other side at each step keeps a key out of
  // both.
  std::map<std::string, std::string> puts;
  std::set<std::string> dels;
  std::set<std::string> deleted;  // by any batch so far
  for (const auto& [kv, del] : batches) {
    if (kv != nullptr) {
      for (const auto& [k, v] : *kv) {
        dels.erase(k);
        puts[k] = v;
      }
    }
    if (del != nullptr) {
      for (const auto& k : *del) {
        puts.erase(k);
        dels.insert(k);
        if (reput != nullptr) deleted.insert(k);
      }
    }
  }
  if (reput != nullptr) {
    reput->clear();
    for (const auto& [k, v] : puts) {
      if (deleted.count(k) > 0) reput->push_back(k);
    }
  }
  BatchPacket bp;
  // Moved in (the __set_ forms copy).
  bp.Kvmap = std::move(puts);
  bp.__isset.Kvmap = true;
  bp.Dels.assign(dels.begin(), dels.end());
  bp.__isset.Dels = true;
  return bp;
}

size_t BatchBytes(const std::map<std::string, std::string>& kv,
                  const std::vector<std::string>& dels) {
  size_t n = 0;
  for (const auto& [k, v] : kv) n += k.size() + v.size();
  for (const auto& k : dels) n += k.size();
  return n;
}

}  // namespace vask::level1

namespace vask::level1 {

bool BatchCarriable(const std::map<std::string, std::string>& kv,
                    const std::vector<std::string>& dels) {
  for (const auto& [k, v] : kv) {
    if (k.size() > stub::kMaxSectionKeyLen) return false;
  }
  for (const auto& k : dels) {
    if (k.size() > stub::kMaxSectionKeyLen) return false;
  }
  return true;
}

}  // namespace vask::level1
