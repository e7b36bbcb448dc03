// The system's error codes. An error made from one has the decimal code as its
// whole text; peers and clients receive that text.
#pragma once

#include "sys/error.h"

namespace vask::sys {

inline constexpr ErrCodeType ERR_FILENOTEXIST = 201;
inline constexpr ErrCodeType ERR_NO_MATCH_PARAM = 401;
inline constexpr ErrCodeType ERR_TABLE_FEILD_EXIST = 408;
inline constexpr ErrCodeType ERR_TABLE_EXIST = 409;
inline constexpr ErrCodeType ERR_DATA_NOEXIST = 410;
inline constexpr ErrCodeType ERR_TABLE_NOEXIST = 411;
inline constexpr ErrCodeType ERR_COLUMN_NOEXIST = 412;
inline constexpr ErrCodeType ERR_IDX_NOEXIST = 413;
// An undefined failure: what the table layer answers for a failure it caught
// (and the client service for an insert that gave neither an id nor an error).
inline constexpr ErrCodeType ERR_UNDEFINED = 500;
inline constexpr ErrCodeType ERR_NO_RUNSTAT = 501;
inline constexpr ErrCodeType ERR_NO_CLUSTER = 502;
inline constexpr ErrCodeType ERR_INCR_SEQ = 503;
inline constexpr ErrCodeType ERR_NODE_NOFOUND = 504;
inline constexpr ErrCodeType ERR_CLUS_NOMATCH = 505;
inline constexpr ErrCodeType ERR_TIMEOUT = 506;
inline constexpr ErrCodeType ERR_BATCHFAIL = 512;
inline constexpr ErrCodeType ERR_TXOVER = 514;
inline constexpr ErrCodeType ERR_UUID_REUSE = 515;
inline constexpr ErrCodeType ERR_SYNCDATA = 516;
inline constexpr ErrCodeType ERR_BROADCAST = 518;
inline constexpr ErrCodeType ERR_SETSTAT = 519;
inline constexpr ErrCodeType ERR_PROXY = 520;
inline constexpr ErrCodeType ERR_LOADLOG = 522;
// The code of a client acknowledgement whose error text is not a decimal
// code (the client service's error answers); never a table-layer error.
inline constexpr ErrCodeType ERR_UNDEFINED_TEXT = 1300;
inline constexpr ErrCodeType ERR_AUTH_NOPASS = 1301;

}  // namespace vask::sys

namespace vask::util {
// The error made from a code ("519" for ERR_SETSTAT).
inline Error Errors(ErrCodeType code) { return Error::Code(code); }
}  // namespace vask::util
