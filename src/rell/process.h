// The read loops of the packet framework: ProcessMerge reads merged frames,
// Process plain ones, and both hand every received packet to a handler.
//
// A loop runs in the caller's thread until the connection ends, a frame is
// malformed (a length of 0 or less, a length above the socket's maximum message
// size, a body that is not a valid Snappy block or decodes to nothing or to more
// than one largest packet, a packet length that is negative or runs past the
// run), or the socket is closed; then it closes the socket. A frame length is
// checked before anything is allocated for it, and the body's memory grows with
// the bytes that arrive (1 MiB, then doubling). Packets before a malformed one
// have already been handed on; a partial packet never is.
//
// Hand-off: with SyncProcess (or without an executor) the handler runs in the
// reading thread; otherwise each packet is one job given to the executor (for
// example a GoPool), so the packets of one link are handled concurrently. A
// failure (exception) inside a handler ends only that handler's job.
#pragma once

#include <functional>
#include <memory>

#include "rell/packet.h"
#include "rell/socket.h"
#include "sys/error.h"

namespace vask::rell {

// The handler's error is ignored by the loops.
using Handler = std::function<Error(const std::shared_ptr<RellSocket>& socket, Packet packet)>;
// Runs one job, now or later, in some task.
using Executor = std::function<void(std::function<void()> job)>;

// Reads exactly n bytes into buf; any read error fails the whole read.
Error readStream(RellSocket& socket, char* buf, size_t n);

// The largest frame the loop accepts (asked once each frame's length has
// arrived, capped by the socket's maximum message size): lets a user accept
// only small frames while a peer is not yet trusted. A merged frame's decoded
// run is capped alike.
using FrameLimit = std::function<int64_t()>;
// Runs the handling of one received frame (every packet it carries), calling
// frame exactly once: lets a user act once per frame (e.g. send what the
// handlers of its packets answered together).
using FrameScope = std::function<void(const std::function<void()>& frame)>;

// Returns "socket close" when the loop ended, or the "500" error when a failure
// inside the loop ended it.
Error ProcessMerge(std::shared_ptr<RellSocket> socket, Handler handler, Executor executor,
                   FrameLimit limit = nullptr, FrameScope scope = nullptr);
Error Process(std::shared_ptr<RellSocket> socket, Handler handler, Executor executor);

}  // namespace vask::rell
