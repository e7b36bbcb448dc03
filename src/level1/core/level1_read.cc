// The reads and counters of the cluster facade: local reads go to the node's
// local store as stored; GetValue and GetAndIncrKey are the cluster's (SyncPos).
#include "level1/core/level1.h"
#include "level1/core/syncpos.h"
#include "level1/recover.h"
#include "level1/service/vnet_service.h"

namespace vask::level1 {

namespace {

// Plain text rather than a numeric code, and distinct from the store's not-found error, so a
// caller can tell a missing store from a missing key.
Error NoStore() { return Error::Text("local store not available"); }

}  // namespace

Result<std::string> Level1::GetLocal(const std::string& key) {
  // The lambda names its return type because its two returns differ, an Error and the store's
  // result; errRecover turns a failure thrown inside into an error result.
  return errRecover(logger_, "GetLocal", [&]() -> Result<std::string> {
    level0::Level0* l0 = svc_.level0();
    if (l0 == nullptr) return NoStore();
    return l0->Get(key);
  });
}

Result<std::map<std::string, std::string>> Level1::GetLocalLike(const std::string& prefix) {
  return errRecover(logger_, "GetLocalLike", [&]() -> Result<std::map<std::string, std::string>> {
    // Fetched anew on each call and tested before use, since the service can hand back null; that
    // case gives an error, not an empty map.
    level0::Level0* l0 = svc_.level0();
    if (l0 == nullptr) return NoStore();
    return l0->GetByPrefix(prefix);
  });
}

Result<std::vector<std::string>> Level1::GetLocalKeysLike(const std::string& prefix) {
  return errRecover(logger_, "GetLocalKeysLike", [&]() -> Result<std::vector<std::string>> {
    level0::Level0* l0 = svc_.level0();
    if (l0 == nullptr) return NoStore();
    return l0->GetKeysPrefix(prefix);
  });
}

Result<std::vector<std::string>> Level1::GetLocalKeysLikeLimit(const std::string& prefix,
                                                               int64_t limit) {
  return errRecover(logger_, "GetLocalKeysLikeLimit", [&]() -> Result<std::vector<std::string>> {
    level0::Level0* l0 = svc_.level0();
    if (l0 == nullptr) return NoStore();
    // The limit is passed on unchecked, so the store decides what zero or a negative value means.
    return l0->GetKeysPrefixLimit(prefix, limit);  // at most limit keys
  });
}

Result<std::optional<std::string>> Level1::GetValue(const std::string& key) {
  return pos_->GetValue(key);
}

Result<int64_t> Level1::GetAndIncrKey(const std::string& key) { return pos_->GetAndIncrKey(key); }

// Hands over the whole list at once; looping over GetAndIncrKey would use up earlier keys' values
// when a later key failed.
Result<std::vector<int64_t>> Level1::GetAndIncrKeys(const std::vector<std::string>& keys) {
  return pos_->GetAndIncrKeys(keys);
}

}  // namespace vask::level1
