// ClusterApi: everything the table layer uses of the layers below it, as one
// struct of function slots. The node binds the cluster core (Level1, its peer
// registry, its link service and its state administrator) and the local store
// into it at start; tests bind a stand-alone fake over a real local store
// (tests/level2/fake_cluster.h). The table layer never reaches the layers below
// by another way.
//
//   ClusterApi api;
//   api.Batch = [&l1](int16_t kind, db::KV puts, std::vector<std::string> dels) {
//     return l1.Batch(kind, std::move(puts), std::move(dels));
//   };
//
// Every slot is filled before Level2 is made and not changed afterwards; the
// slots are called from any thread at once. Slots that block (Batch,
// GetAndIncrKey(s), GetValue, BroadcastProxy, BroadcastReinit) are never called
// while the caller holds a catalogue lock for reading.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "stub/bean.h"
#include "sys/error.h"

namespace vask::level2 {

struct ClusterApi {
  // ---- cluster-wide write and counters (Level1) ----
  // The replicated atomic write of puts then deletes. kind: 1 insert, 2 update,
  // 3 delete. Values of row keys ("2_0_") are stored inside the row envelope.
  // Errors are code texts ("501", "502", "505", "506", "512", ...). The maps
  // are taken by value: a caller that moves them in (a large row) is not
  // copied again on the way to the store.
  std::function<Error(int16_t kind, db::KV puts, std::vector<std::string> dels)> Batch;
  // The next value of a cluster-wide counter (from 1): "502" or "503" on failure.
  std::function<Result<int64_t>(const std::string& key)> GetAndIncrKey;
  // The next value of each key, in the order given, as one step (an insert's
  // row id and entry numbers: one counter write, one wait); errors as
  // GetAndIncrKey, and on an error no value is handed out.
  std::function<Result<std::vector<int64_t>>(const std::vector<std::string>& keys)> GetAndIncrKeys;

  // ---- reads of this node's store (Level1) ----
  // The stored value (a row value stays in its envelope); absence is the
  // store's not-found error (db::IsNotFound).
  std::function<Result<std::string>(const std::string& key)> GetLocal;
  // Every key with the prefix and its stored value.
  std::function<Result<db::KV>(const std::string& prefix)> GetLocalLike;
  // Every key with the prefix, in key order.
  std::function<Result<std::vector<std::string>>(const std::string& prefix)> GetLocalKeysLike;
  // The first keys with the prefix in key order; at most limit + 1 of them.
  std::function<Result<std::vector<std::string>>(const std::string& prefix, int64_t limit)>
      GetLocalKeysLikeLimit;
  // A row's record out of its envelope, asking the storing nodes when this
  // node does not store it; the store's not-found error when absent; nullopt
  // when no node gave a value without an error.
  std::function<Result<std::optional<std::string>>(const std::string& key)> GetValue;

  // ---- this node's store only (Level0): not replicated, not logged ----
  std::function<Error(const db::KV& puts, const std::vector<std::string>& dels)> LocalBatch;
  // Whether the key exists in this node's store; a read error counts as absent.
  std::function<bool(const std::string& key)> Has;

  // ---- running nodes (peer registry) ----
  // The running peers, followed by this node's id when it is running.
  std::function<std::vector<int64_t>()> GetAllRunUUID;
  // The running peers only, each once.
  std::function<std::vector<int64_t>()> remoteRunUUID;
  // The read balancer: a less loaded running peer's id, or 0 to serve here.
  std::function<int64_t()> LB;
  // The executing node of key among the running nodes (the rendezvous choice
  // that counters use): this node's id when option clus is 0, 0 when nobody
  // runs. Writes that read a key and write it back run there (level2.h).
  // Unbound: every key is executed here.
  std::function<int64_t(const std::string& key)> ExcuNode;

  // ---- link service ----
  // Offers a request (kind ctype 1) of operation pType to the running peer
  // uuid (any running peer, one after another, for 0) and returns the first
  // answer. No answer: nullopt with the last failure's code (518, 506, 504), or
  // 0 when no running peer matched.
  std::function<std::pair<std::optional<stub::TableParam>, ErrCodeType>(
      const stub::TableParam& tp, int64_t uuid, int8_t pType, int8_t ctype)>
      BroadcastProxy;
  // Tells every linked peer to take this node's schema mode and storing-node
  // count and to reload its catalogues; waits for the acknowledgements. 0 when
  // every peer acknowledged, else the failure's code (506).
  std::function<ErrCodeType()> BroadcastReinit;

  // ---- state administrator ----
  // Registers fn under id (a later registration under the same id replaces
  // it). The cluster core runs every registered function, each in a task of
  // its own, when this node has announced RUN and on every re-initialisation.
  std::function<void(int64_t id, std::function<void()> fn)> addInject;

  // ---- binary log (used by the table export) ----
  // One binary-log record of a batch packet (puts, dels) with a fresh
  // transaction id and the current cluster time.
  std::function<Result<std::string>(const db::KV& puts, const std::vector<std::string>& dels)>
      WriteBatchLogRecord;
};

}  // namespace vask::level2
