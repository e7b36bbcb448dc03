/*
 * Copies a settings record member by member. The copy constructor lets the members take their
 * initial values and then runs the assignment, so both ways of copying share one list.
 */
#include "sys/options.h"

namespace vask::sys {

// The atomics make the implicit copy impossible; copies are taken only while no
// other thread changes the settings (start-up and tests).
Options::Options(const Options& o) { *this = o; }

Options& Options::operator=(const Options& o) {
  // Assigning a record to itself changes nothing, so the copying is skipped.
  if (this == &o) return *this;
  PWD = o.PWD;
  PUBLICKEY = o.PUBLICKEY;
  PRIVATEKEY = o.PRIVATEKEY;
  NAMESPACE = o.NAMESPACE;
  DBFILEDIR = o.DBFILEDIR;
  ROOTPATHLOG = o.ROOTPATHLOG;
  BINLOGSIZE = o.BINLOGSIZE;
  LOGON = o.LOGON;
  SYNC = o.SYNC;
  // Copied without conversion: the number is in megabytes or bytes depending on whether Flag() has
  // already run on the source.
  DBBUFFER = o.DBBUFFER;
  MERGETIME = o.MERGETIME;
  ZLV = o.ZLV;
  TZLIB = o.TZLIB;
  DATAZLIB = o.DATAZLIB;
  DEBUGADDR = o.DEBUGADDR;
  WaitTimeout = o.WaitTimeout;
  TransTimeout = o.TransTimeout;
  ConnectTimeout = o.ConnectTimeout;
  SocketTimeout = o.SocketTimeout;
  ReadTimeout = o.ReadTimeout;
  COCURRENT_PUT = o.COCURRENT_PUT;
  COCURRENT_GET = o.COCURRENT_GET;
  GOMAXLIMIT = o.GOMAXLIMIT;
  FREELOCKTIME = o.FREELOCKTIME;
  CLUSTER_NUM_FINAL = o.CLUSTER_NUM_FINAL;
  // Node::SetOptions calls live.Reseed before it assigns; afterwards old and new would compare
  // equal and a change from 0 to 3 would never reach the live value.
  CLUSTER_NUM.store(o.CLUSTER_NUM.load());
  STORENODENUM.store(o.STORENODENUM.load());
  MEMLIMIT = o.MEMLIMIT;
  GOGC = o.GOGC;
  CLITLS = o.CLITLS;
  ADMINTLS = o.ADMINTLS;
  MQTLS = o.MQTLS;
  WSORIGIN = o.WSORIGIN;
  CLICRT = o.CLICRT;
  CLIKEY = o.CLIKEY;
  MQCRT = o.MQCRT;
  MQKEY = o.MQKEY;
  ADMINCRT = o.ADMINCRT;
  ADMINKEY = o.ADMINKEY;
  CLIADDR = o.CLIADDR;
  MQADDR = o.MQADDR;
  ADDR = o.ADDR;
  WEBADMINADDR = o.WEBADMINADDR;
  VASKJSON = o.VASKJSON;
  CMD = o.CMD;
  INIT = o.INIT;
  return *this;
}

}  // namespace vask::sys
