#include "rell/transport.h"

#include <cerrno>

namespace vask::rell {

int32_t GetMaxMessageSize(const TConfiguration* cfg) {
  if (cfg == nullptr || cfg->MaxMessageSize <= 0) return DEFAULT_MAX_MESSAGE_SIZE;
  return cfg->MaxMessageSize;
}

int32_t GetMaxFrameSize(const TConfiguration* cfg) {
  if (cfg == nullptr) return DEFAULT_MAX_FRAME_SIZE;
  int32_t frame = cfg->MaxFrameSize <= 0 ? DEFAULT_MAX_FRAME_SIZE : cfg->MaxFrameSize;
  int32_t msg = GetMaxMessageSize(cfg);
  return frame < msg ? frame : msg;
}

Duration GetConnectTimeout(const TConfiguration* cfg) {
  if (cfg == nullptr || cfg->ConnectTimeout < Duration::zero()) return DEFAULT_CONNECT_TIMEOUT;
  return cfg->ConnectTimeout;
}

Duration GetSocketTimeout(const TConfiguration* cfg) {
  if (cfg == nullptr || cfg->SocketTimeout < Duration::zero()) return DEFAULT_SOCKET_TIMEOUT;
  return cfg->SocketTimeout;
}

std::shared_ptr<void> GetTLSConfig(const TConfiguration* cfg) {
  return cfg == nullptr ? nullptr : cfg->TLSConfig;
}

std::unique_ptr<logging::Logging> NewLogger() {
  auto l = std::make_unique<logging::Logging>();
  l->SetLevel(logging::LEVEL_DEBUG);
  l->SetFormat(logging::FORMAT_DATE | logging::FORMAT_TIME);
  return l;
}

namespace {

class EofCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "rell.eof"; }
  std::string message(int) const override { return "EOF"; }
};

const EofCategory& Eof() {
  static const EofCategory cat;
  return cat;
}

bool IsTimeout(std::error_code e) {
  if (!e) return false;
  if (e.category() != std::generic_category() && e.category() != std::system_category()) {
    return false;
  }
  return e.value() == EAGAIN || e.value() == EWOULDBLOCK || e.value() == ETIMEDOUT;
}

}  // namespace

std::error_code EofError() { return std::error_code(1, Eof()); }

TTransportException TTransportException::New(int typeId, std::string msg, std::error_code err) {
  TTransportException t;
  t.failed_ = true;
  t.transport_ = true;
  t.typeId_ = typeId;
  t.msg_ = std::move(msg);
  t.err_ = err;
  return t;
}

TTransportException TTransportException::Plain(std::string msg) {
  TTransportException t;
  t.failed_ = true;
  t.msg_ = std::move(msg);
  return t;
}

bool TTransportException::Timeout() const {
  if (!failed_) return false;
  return (transport_ && typeId_ == TIMED_OUT) || IsTimeout(err_);
}

TTransportException NewTTransportExceptionFromError(std::error_code err) {
  if (!err) return TTransportException();
  int kind = UNKNOWN_TRANSPORT_EXCEPTION;
  if (IsTimeout(err)) {
    kind = TIMED_OUT;
  } else if (err == EofError()) {
    kind = END_OF_FILE;
  }
  return TTransportException::New(kind, err.message(), err);
}

}  // namespace vask::rell
