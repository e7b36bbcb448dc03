/*
 * Resolves a socket's settings on each call, putting defaults in place of a null configuration or
 * unset limits and time-outs, without changing the configuration or keeping state.
 */
#include "rell/transport.h"

namespace vask::rell {

int32_t GetMaxMessageSize(const TConfiguration* cfg) {
  if (cfg == nullptr || cfg->MaxMessageSize <= 0) return DEFAULT_MAX_MESSAGE_SIZE;
  return cfg->MaxMessageSize;
}

int32_t GetMaxFrameSize(const TConfiguration* cfg) {
  if (cfg == nullptr) return DEFAULT_MAX_FRAME_SIZE;
  int32_t frame = cfg->MaxFrameSize <= 0 ? DEFAULT_MAX_FRAME_SIZE : cfg->MaxFrameSize;
  // The message limit caps the frame limit: with MaxMessageSize 1000 and MaxFrameSize 0, the
  // default of 16384000 is cut to 1000.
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

Duration GetWriteTimeout(const TConfiguration* cfg) {
  if (cfg == nullptr) return DEFAULT_WRITE_TIMEOUT;
  // Tested for above zero, while GetSocketTimeout lets zero through: a zero returned here would
  // mean a write with no deadline.
  if (cfg->WriteTimeout > Duration::zero()) return cfg->WriteTimeout;
  if (cfg->SocketTimeout > Duration::zero()) return cfg->SocketTimeout;
  return DEFAULT_WRITE_TIMEOUT;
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

}  // namespace vask::rell
