// Handlers: the cluster core's handlers of the inter-node requests that the
// handshake does not handle (Pon, Pon2, Pon3 requests, PubMq, PullData
// requests, ReInit, ProxyCall requests, BroadToken requests). The link layer's
// receiver calls them on its handler pool, one job per received packet, with
// the authenticated link and the decoded fields; answers and acknowledgements
// of this node's own requests never come here (the reader delivers them).
//
//   Handlers h(node, core, logger, errLog);
//   h.seams.pubLiveTask = ...;   h.ops.Insert = ...;   // during start-up
//   link.SetHandlers(&h);
//
// What each message gets back:
//   Pon        acknowledgement after handling: 1 when handling failed (a
//              finished transaction: "514"), else 0; a repeated message id is
//              not handled again and gets 0.
//   Pon2       acknowledgement 0 on receipt, then handled once per message id.
//   Pon3       (request) a Pon3 answer with the request's SyncId.
//   PubMq      acknowledgement 1 on receipt (id above 0); delivered once per id.
//   ReInit     applied every time; acknowledgement 0 (id above 0).
//   ProxyCall  (ctype 1) a ProxyCall ctype 2 with the same id and pType.
//   PullData   (requests) served by the log administration (its own answers).
//   BroadToken (request) handed to the lock route, which answers.
// Acknowledgements are queued on the link (NodeWare::syncTxAck) and travel
// merged.
//
// Peer checks: a PonBean whose Fromuuid is not the link's peer is refused
// (Pon: acknowledgement 1; Pon2, Pon3: dropped), except a counter broadcast
// (Ptype 1 with IsExcu), which carries the id of the request it answers.
//
// The work of other parts comes through `seams` (task registry, responders, log
// administration, queue, lock route, state administration) and the table
// operations through `ops`; both are filled during start-up and constant
// afterwards. An empty seam means: nothing to do (see each line).
//
// One per node. Thread safety: every handler may run on any thread, many at
// once; the seen-id sets are concurrent. Handlers may block (they run on the
// handler pool, never on a reader, a timer callback or GoPool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/limitmap.h"
#include "level1/core/core.h"
#include "level1/link/ivnet_serv.h"
#include "logging/logging.h"
#include "stub/bean.h"
#include "sys/error.h"
#include "sys/node.h"

namespace vask::level1 {

// Calls into other parts of the core and into higher layers.
struct HandlerSeams {
  // Task registry: is txid a finished transaction (trashTx)? Empty: never.
  std::function<bool(int64_t txid)> inTrash;
  // Hands pb, received from peer, to the live task of its Txid: nullopt when
  // there is none (nothing done), else the task's result (a confirmation from
  // another node than the task's coordinator is refused there). Empty: no task
  // is ever live.
  std::function<std::optional<Error>(const PonBean& pb, int64_t peer)> pubLiveTask;
  // The same for a peer's view of a batch this node coordinates, taken only
  // where it cannot complete the task (so on the link's reader): nullopt when
  // not taken (the view then goes the pool's way). Empty: never taken.
  std::function<std::optional<Error>(const PonBean& pb, int64_t peer)> pubUnconfirmedView;
  // Responders of messages without a live task, by Ptype. Empty: dropped.
  std::function<void(const PonBean&)> pas_ponIncrkey;    // 1 (run on GoPool)
  std::function<Error(const PonBean&)> pas_ponBatch;     // 2, 22
  // The first step of a batch (Ptype 2, IsFirst, not IsVerify), on the link's
  // reader: pas_ponBatch's answer, or nullopt when it is not taken there (it
  // then goes to pas_ponBatch on the pool). Never waits. Empty: never taken
  // (a test that holds pas_ponBatch clears it).
  std::function<std::optional<Error>(PonBean pb)> pas_ponBatchOnReader;
  std::function<void(const PonBean&)> pas_ponGet;        // 3
  std::function<void(const PonBean&)> pas_ponSyncKey;    // 4
  std::function<void(const PonBean&)> pas_ponGetRemote;  // 31
  std::function<void(const PonBean&)> pas_ponStat;       // 5
  std::function<void(const PonBean&)> pas_ponLoad;       // 6
  std::function<void(const PonBean&)> pas_ponTime;       // 7
  std::function<void(const PonBean&)> pas_ponSeq;        // 8
  // Counter request (Pon3 Ptype 1): serves req and calls answer (at most once,
  // before it returns) with the attempt to answer (a SyncId) and the Value; nullopt
  // answers without a value (this node does not issue the key). A resend of a
  // request being served is answered by the running step. Empty: no answer.
  using IncrAnswer = std::function<void(int64_t syncId, std::optional<std::string> value)>;
  std::function<void(const PonBean& req, const IncrAnswer& answer)> incrNetKeyExcu;
  // Counter broadcast (Pon Ptype 1 with IsExcu), applied before the
  // acknowledgement, whose result it decides. Empty: pas_ponIncrkey.
  std::function<Error(const PonBean& pb)> applyIncr;
  // Local store read (Pon3 Ptype 3). Empty: the node's hook Level0Get.
  std::function<Result<std::string>(const std::string& key)> GetLocal;
  // Log administration: serve a PullData request (every type but the answer
  // type 2) of peer uuid with answers carrying syncId. Empty: unanswered.
  std::function<void(int64_t uuid, int64_t syncId, const LogDataBean& ldb)> ServePullData;
  // Message queue: deliver to local subscribers. Empty: dropped.
  std::function<void(int8_t mqType, const std::string& payload)> ClusPub;
  // State administration: run the on-RUN actions again (catalogue reload).
  std::function<void()> syncRunInject;
  // Lock route: a named-lock request of peer uuid; answers carry syncId.
  // Empty: dropped.
  std::function<void(const TokenTrans& tt, int64_t uuid, int64_t syncId)> processTokenTrans;
};

// The table operations run for forwarded requests, by operation number. The
// first argument `call` is 1 (forwarded: serve here, do not forward again). An
// empty slot is answered like an unknown operation number: with the request.
struct ProxyOps {
  using Stub = stub::TableStub;
  using Stubs = std::vector<stub::TableStub>;
  using S = const std::string&;
  std::function<Result<int64_t>(int call, const Stub&)> Insert;                     // 1
  std::function<Result<int64_t>(int call, const Stub&)> InsertMq;                   // 2
  std::function<Result<int64_t>(int call, const Stub&)> SelectId;                   // 3
  std::function<Result<int64_t>(int call, S table, S idx, S value)> SelectIdByIdx;  // 4
  std::function<Result<Stub>(int call, const Stub&)> SelectById;                    // 5
  std::function<Result<Stubs>(int call, const Stub&, int64_t start, int64_t limit)>
      SelectsByIdLimit;                                                          // 6
  std::function<Result<Stub>(int call, S table, S idx, S value)> SelectByIdx;    // 7
  std::function<Result<Stubs>(int call, S table, S idx, S value)> SelectsByIdx;  // 8
  std::function<Result<Stubs>(int call, S table, S idx, const std::vector<std::string>& values,
                              int64_t start, int64_t limit)>
      SelectsByIdxLimit;                                                                 // 9
  std::function<Error(int call, const Stub&)> Update;                                    // 10
  std::function<Error(int call, const Stub&)> Delete;                                    // 11
  std::function<Error(const Stub&)> CreateTable;                                         // 12
  std::function<Error(const Stub&)> AlterTable;                                          // 13
  std::function<Error(const Stub&)> CreateTableMq;                                       // 14
  std::function<Error(const Stub&)> DropTable;                                           // 15
  std::function<Stubs()> LoadTableInfo;                                                  // 16
  std::function<Stubs()> LoadMQTableInfo;                                                // 17
  std::function<Error(int call, S table, int64_t first, int64_t last)> DeleteBatches;    // 18
  std::function<Error(int call, S table, const std::vector<int64_t>& ids)> DeleteBatch;  // 19
  std::function<Result<Stubs>(int call, S table, S idx, S value, int64_t start, int64_t limit)>
      SelectByIdxDescLimit;  // 20
  std::function<Result<Stubs>(int call, S table, S idx, S value, int64_t start, int64_t limit)>
      SelectByIdxAscLimit;  // 21
  std::function<Result<int64_t>(int call, S table, S idx, S value, int64_t seq)>
      SelectIdByIdxSeq;  // 22
};

// Runs the forwarded operation pType of req and builds the reply: the result
// in the operation's field, an error's text in Err. Unknown numbers and empty
// slots give the request itself.
stub::TableParam RunProxyOp(const ProxyOps& ops, int8_t pType, const stub::TableParam& req);

// Binds the seams of the task registry and the responders to the core's.
class Handlers;
void BindTransactions(Handlers& h, Core& core);

class Handlers : public MessageHandlers {
 public:
  // Bound of each seen-id set.
  static constexpr int64_t kSeenIds = 1048576;
  // Largest inflated Snappy payload of a PubMq or ProxyCall: a packet never
  // carries more.
  static constexpr size_t kMaxInflated = size_t{100} << 20;

  Handlers(sys::Node& node, Core& core, logging::Logging* logger, logging::Logging* errLog);
  ~Handlers() override;

  HandlerSeams seams;
  ProxyOps ops;

  // Largest view decoded on the reader (a view is far smaller; a larger one is
  // not decoded twice).
  static constexpr size_t kReaderPonMax = 1024;
  // Largest first message of a batch taken on the reader: a larger one (a
  // reader decoding it would hold up the link's answers) goes to the pool.
  static constexpr size_t kReaderFirstMax = size_t{256} << 10;
  // Taken on the reader, acknowledged there (posted), never waiting:
  //  - a peer's view of a batch this node coordinates, while the batch waits
  //    for its first step: added to the task;
  //  - the first message of a batch another node coordinates: its task made
  //    and its view sent (seams.pas_ponBatchOnReader).
  // Anything else, or one of these that would wait, goes to Pon on the pool.
  bool PonOnReader(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
                   int64_t id) override;
  void Pon(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes,
           int64_t id) override;
  void Pon2(const std::shared_ptr<vkContext>& vc, const PonBean& pb, int64_t id) override;
  void Pon3(const std::shared_ptr<vkContext>& vc, std::string_view ponBeanBytes, int64_t id,
            bool ack) override;
  void PubMq(const std::shared_ptr<vkContext>& vc, int64_t syncId, int8_t mqType,
             std::string_view bs) override;
  void PullData(const std::shared_ptr<vkContext>& vc, int64_t syncId,
                const LogDataBean& ldb) override;
  void ReInit(const std::shared_ptr<vkContext>& vc, int64_t syncId, const SysBean& sbean) override;
  void ProxyCall(const std::shared_ptr<vkContext>& vc, int64_t syncId, std::string_view paramData,
                 int8_t pType, int8_t ctype) override;
  void BroadToken(const std::shared_ptr<vkContext>& vc, int64_t syncId, const TokenTrans& tt,
                  bool ack) override;

 private:
  // The handling of a Pon whose id is new: the error that makes its
  // acknowledgement 1.
  Error handlePon(const std::shared_ptr<vkContext>& vc, const PonBean& pb);
  void handlePon2(const std::shared_ptr<vkContext>& vc, const PonBean& pb);
  bool fromPeer(const std::shared_ptr<vkContext>& vc, const PonBean& pb) const;
  // PonOnReader for the first message of a batch.
  bool firstOnReader(const std::shared_ptr<vkContext>& vc, std::string_view bs, int64_t id);
  bool inTrash(int64_t txid) const;
  void ack(const std::shared_ptr<vkContext>& vc, int64_t id, int8_t result);
  void goJob(std::function<void()> job);

  sys::Node& node_;
  Core& core_;
  logging::Logging* logger_;
  logging::Logging* errLog_;
  std::unique_ptr<container::LimitMap<int64_t, uint8_t>> rePon_;
  std::unique_ptr<container::LimitMap<int64_t, uint8_t>> reMq_;
};

}  // namespace vask::level1
