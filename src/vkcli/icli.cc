#include "vkcli/icli.h"

namespace vask::vkcli {

namespace {
constexpr const char* kAbandon = "abandon request";
}

void CliContext::close() {
  std::lock_guard<std::mutex> g(mux);
  closeLocked();
}

void CliContext::closeLocked() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    if (tt) tt->close();
  } catch (...) {
    // A transport that fails to close is closed as far as this side goes.
  }
}

Error ErrAbandonRequest() { return Error::Text(kAbandon); }

bool IsAbandonRequest(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->ok()) return false;
    if (c->code() == 0 && c->text() == kAbandon) return true;
  }
  return false;
}

}  // namespace vask::vkcli
