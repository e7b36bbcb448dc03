// The client call dispatcher on arbitrary bytes: the first byte says whether
// the connection has logged in, the rest is what the client sent. Calls are
// handled one after another, as the connection loop does, until the
// dispatcher says the connection ends.
#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vkcli/codec.h"
#include "vkcli/processor.h"

namespace {

using namespace vask;
using namespace vask::vkcli;

// Answers every operation with an empty value; two operations fail, one of
// them with the abandon-request error, so every way out is taken.
class Handler : public Icli {
 public:
  Result<idl::Ack> Ping(CallCtx&, int64_t) override { return idl::Ack(); }
  Result<idl::Ack> Auth(CallCtx& c, const std::string& s) override {
    // Only the exact string "u=p" logs the connection in. Any other string gets the same empty
    // Ack, so the answer does not tell the two apart; the difference shows in isAuth, which the
    // loop reads before the next call to pick the message budget (64 KiB before login, -1 after).
    // The flag is set under the connection's own mutex.
    if (s == "u=p") {
      std::lock_guard<std::mutex> g(c.cli()->mux);
      c.cli()->isAuth = true;
    }
    return idl::Ack();
  }
  Result<idl::Ack> Create(CallCtx&, const idl::TableBean*) override { return idl::Ack(); }
  Result<idl::Ack> Alter(CallCtx&, const idl::TableBean*) override { return idl::Ack(); }
  Result<idl::Ack> Drop(CallCtx&, const std::string&) override { return idl::Ack(); }
  Result<int64_t> SelectId(CallCtx&, const std::string&) override { return 1; }
  Result<int64_t> SelectIdByIdx(CallCtx&, const std::string&, const std::string&,
                                const std::string&) override {
    return 2;
  }
  Result<idl::DataBean> SelectById(CallCtx&, const std::string&, int64_t id) override {
    // The id goes back unchanged, so zero, negative and extreme values from the input also reach
    // the encoding of the answer.
    idl::DataBean d;
    d.id = id;
    return d;
  }
  Result<idl::DataBean> SelectByIdx(CallCtx&, const std::string&, const std::string&,
                                    const std::string&) override {
    return idl::DataBean();
  }
  Result<std::vector<idl::DataBean>> SelectsByIdLimit(CallCtx&, const std::string&, int64_t,
                                                      int64_t) override {
    return std::vector<idl::DataBean>(1);
  }
  Result<std::vector<idl::DataBean>> SelectAllByIdx(CallCtx&, const std::string&,
                                                    const std::string&,
                                                    const std::string&) override {
    return std::vector<idl::DataBean>();
  }
  Result<std::vector<idl::DataBean>> SelectByIdxLimit(CallCtx&, const std::string&,
                                                      const std::string&,
                                                      const std::vector<std::string>* v, int64_t,
                                                      int64_t) override {
    // The list pointer may be null, which gives no rows. Otherwise there is one empty row per
    // value up to 4: 2 values give 2 rows, 50 give 4, so a long list in the input cannot make the
    // answer large.
    return std::vector<idl::DataBean>(v == nullptr ? 0 : std::min<size_t>(v->size(), 4));
  }
  Result<idl::AckBean> Update(CallCtx&, const idl::TableBean*) override { return idl::AckBean(); }
  Result<idl::AckBean> Delete(CallCtx&, const idl::TableBean*) override { return idl::AckBean(); }
  Result<idl::AckBean> Insert(CallCtx&, const idl::TableBean* tb) override {
    idl::AckBean b;
    // The column count comes back as seq, which ties the answer to what was decoded; a null bean
    // leaves seq at its default.
    if (tb != nullptr) b.seq = static_cast<int64_t>(tb->columns.size());
    return b;
  }
  Result<idl::TableBean> ShowTable(CallCtx&, const std::string&) override {
    // An ordinary error: the loop has no test for it, so calls go on unless the dispatcher clears
    // cont or sets transport.
    return Error::Text("411");
  }
  Result<std::vector<idl::TableBean>> ShowAllTables(CallCtx&) override {
    return std::vector<idl::TableBean>(2);
  }
  Result<idl::AckBean> DeleteBatch(CallCtx&, const std::string&,
                                   const std::vector<int64_t>*) override {
    return idl::AckBean();
  }
  Result<std::vector<idl::DataBean>> SelectByIdxDescLimit(CallCtx&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          int64_t, int64_t) override {
    return std::vector<idl::DataBean>();
  }
  Result<std::vector<idl::DataBean>> SelectByIdxAscLimit(CallCtx&, const std::string&,
                                                         const std::string&, const std::string&,
                                                         int64_t, int64_t) override {
    return std::vector<idl::DataBean>();
  }
  Result<int64_t> SelectIdByIdxSeq(CallCtx&, const std::string&, const std::string&,
                                   const std::string&, int64_t) override {
    // If the dispatcher hands this error back in its result, the loop stops on it through
    // IsAbandonRequest.
    return ErrAbandonRequest();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte must exist: it is read as the login flag, and size - 1 would wrap around for an
  // empty input.
  if (size == 0) return 0;
  // One processor serves all inputs. The handler has no fields, so login state lives in the
  // CliContext made anew for each input and does not leak into the next.
  static const std::shared_ptr<IcliProcessor> proc = NewIcliProcessor(std::make_shared<Handler>());
  using apache::thrift::transport::TMemoryBuffer;
  auto conf = std::make_shared<apache::thrift::TConfiguration>(1 << 20);
  // OBSERVE reads the caller's bytes in place without copying or owning them, which is enough
  // because the buffer does not outlive this call. The cast is there only because the constructor
  // takes a non-const pointer.
  auto mem = std::make_shared<TMemoryBuffer>(
      const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1), TMemoryBuffer::OBSERVE);
  auto in = std::make_shared<CliBufferedTransport>(mem, 8192, conf);
  auto outBuf = std::make_shared<TMemoryBuffer>();
  CliProtocol ip(in);
  CliProtocol op(outBuf);
  CliContext cli(1, in);
  // Only the lowest bit counts: a first byte of 3 starts logged in, 2 does not and needs an Auth
  // call in the input.
  cli.isAuth = (data[0] & 1) != 0;
  // The bound ends the run even if the dispatcher keeps asking for another call.
  for (int calls = 0; calls < 10000; calls++) {
    // As a connection does: a small budget until the connection has logged in.
    in->ResetMessageBudget(cli.isAuth ? -1 : 64 * 1024);
    ProcessResult r = proc->Process(cli, ip, op);
    // Answers are dropped after each call, so output does not pile up over a long run of calls.
    outBuf->resetBuffer();
    // Nothing here catches exceptions, so one that escapes Process counts as a failure of the
    // input.
    if (!r.cont || r.transport || IsAbandonRequest(r.err)) break;
  }
  return 0;
}
