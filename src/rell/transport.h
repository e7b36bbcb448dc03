// Settings and failures of the packet framework.
//
// TConfiguration holds the settings of one socket (a zero field means the
// default); the Get* functions read them safely from a missing configuration.
// TTransportException is the failure value of every socket operation: empty on
// success, otherwise either a transport failure with one of the five kinds or a
// plain error (the size check, "too much blocking data", "socket close").
//
// Both are plain values; a configuration is set up before the socket is shared
// and only read afterwards.
//
// The package keeps no logger of its own: the one line it logs (a packet or
// frame refused by the size check) goes to the logger named by the socket's
// configuration, which the socket's user owns (NewLogger makes one in the
// package's form); without one nothing is logged, the error is still returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "logging/logging.h"
#include "sys/error.h"

namespace vask::rell {

using Duration = std::chrono::nanoseconds;

inline constexpr int32_t DEFAULT_MAX_MESSAGE_SIZE = 104857600;
inline constexpr int32_t DEFAULT_MAX_FRAME_SIZE = 16384000;
inline constexpr Duration DEFAULT_CONNECT_TIMEOUT{0};
inline constexpr Duration DEFAULT_SOCKET_TIMEOUT{0};
inline constexpr int64_t DEFAULT_SOCKET_CHAN_LEN = 32768;  // capacity of the send queue

// Transport failure kinds.
inline constexpr int UNKNOWN_TRANSPORT_EXCEPTION = 0;
inline constexpr int NOT_OPEN = 1;
inline constexpr int ALREADY_OPEN = 2;
inline constexpr int TIMED_OUT = 3;
inline constexpr int END_OF_FILE = 4;

struct TConfiguration {
  bool Packet64Bits = false;        // 8-byte length prefixes instead of 4-byte ones
  bool SnappyMergeData = false;     // a merged frame's body is one Snappy block
  bool SyncProcess = false;         // handle a received packet in the reading task
  int32_t MaxMessageSize = 0;       // largest packet or frame; <= 0: the default
  int32_t MaxFrameSize = 0;         // declared frame limit; nothing checks it
  Duration ConnectTimeout{0};       // time-out of Open; <= 0: none
  Duration SocketTimeout{0};        // deadline of each Read and writebytes; <= 0: none
  std::shared_ptr<void> TLSConfig;  // TLS settings; nothing uses them
  // Where size-check refusals are logged at error level; null: not logged. Not
  // owned: it must outlive the socket.
  logging::Logging* Logger = nullptr;
};

// A logger in the package's form: level debug, date and time without the file
// name, standard output only. Its owner (for example the node's link layer)
// keeps it alive as long as the sockets that name it.
std::unique_ptr<logging::Logging> NewLogger();

int32_t GetMaxMessageSize(const TConfiguration* cfg);
int32_t GetMaxFrameSize(const TConfiguration* cfg);
Duration GetConnectTimeout(const TConfiguration* cfg);
Duration GetSocketTimeout(const TConfiguration* cfg);
std::shared_ptr<void> GetTLSConfig(const TConfiguration* cfg);

// The platform's end-of-stream error: what a read of a connection closed by the
// peer reports.
std::error_code EofError();

class TTransportException {
 public:
  TTransportException() = default;  // success

  static TTransportException New(int typeId, std::string msg, std::error_code err = {});
  static TTransportException Plain(std::string msg);

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true on a failure
  bool IsTransport() const { return failed_ && transport_; }

  int TypeId() const { return typeId_; }
  const std::string& Error() const { return msg_; }
  std::error_code Err() const { return err_; }
  std::error_code Unwrap() const { return err_; }
  // The kind is TIMED_OUT or the wrapped error is a time-out.
  bool Timeout() const;

  // The system's error value carrying the same text (success when ok()).
  ::vask::Error ToError() const { return ok() ? ::vask::Error() : ::vask::Error::Text(msg_); }

 private:
  bool failed_ = false;
  bool transport_ = false;
  int typeId_ = UNKNOWN_TRANSPORT_EXCEPTION;
  std::string msg_;
  std::error_code err_;
};

// None for none; TIMED_OUT for a time-out, END_OF_FILE for the end-of-stream
// error, else UNKNOWN_TRANSPORT_EXCEPTION; the text is the error's message.
TTransportException NewTTransportExceptionFromError(std::error_code err);

// The count and error of one read or write.
struct IoResult {
  int64_t n = 0;
  TTransportException err;
};

}  // namespace vask::rell
