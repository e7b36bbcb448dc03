// Settings of the packet framework.
//
// TConfiguration holds the settings of one socket (a zero field means the
// default); the Get* functions read them safely from a missing configuration.
// A configuration is a plain value, set up before the socket is shared and only
// read afterwards.
//
// Every operation of the package reports failure as a vask::Error (a transport
// failure carries the platform's text, e.g. "Connection not open", "EOF"); the
// package throws no exception of its own.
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

#include "logging/logging.h"
#include "sys/error.h"

namespace vask::rell {

using Duration = std::chrono::nanoseconds;

inline constexpr int32_t DEFAULT_MAX_MESSAGE_SIZE = 104857600;
inline constexpr int32_t DEFAULT_MAX_FRAME_SIZE = 16384000;
inline constexpr Duration DEFAULT_CONNECT_TIMEOUT{0};
inline constexpr Duration DEFAULT_SOCKET_TIMEOUT{0};
// Deadline of a frame write when the configuration names none. A frame write
// never waits without one: a peer that stops reading would otherwise hold the
// writer token, and with it every sender on the link, for ever. Half a minute
// lets the largest frame cross a slow link and is about when the keep-alive
// gives a silent peer up.
inline constexpr Duration DEFAULT_WRITE_TIMEOUT = std::chrono::seconds(30);
inline constexpr int64_t DEFAULT_SOCKET_CHAN_LEN = 32768;  // capacity of the send queue

struct TConfiguration {
  bool Packet64Bits = false;     // 8-byte length prefixes instead of 4-byte ones
  bool SnappyMergeData = false;  // a merged frame's body is one Snappy block
  bool SyncProcess = false;      // handle a received packet in the reading task
  int32_t MaxMessageSize = 0;    // largest packet or frame; <= 0: the default
  int32_t MaxFrameSize = 0;      // declared frame limit; nothing checks it
  Duration ConnectTimeout{0};    // time-out of Open; <= 0: none
  Duration SocketTimeout{0};     // deadline of each Read (and write, see below); <= 0: none
  // Deadline of each frame write; <= 0: SocketTimeout when that is set, else
  // DEFAULT_WRITE_TIMEOUT. Writes always have a deadline.
  Duration WriteTimeout{0};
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
// Always positive (see WriteTimeout).
Duration GetWriteTimeout(const TConfiguration* cfg);
std::shared_ptr<void> GetTLSConfig(const TConfiguration* cfg);

}  // namespace vask::rell
