/*
 * Answers decoded client calls by running each as one operation on a table layer and folding the
 * outcome into the shape that call returns. Every operation passes through guard, which holds the
 * connection's mux while its body checks the login, checks the arguments where it needs to, calls
 * the table layer and converts the result. The state that links calls is in CliContext: Auth sets
 * isAuth there, and everything but Ping needs it, so a client has to log in first. Failures leave
 * by different doors: writes and definitions put them into an Ack, some reads pass an Error on,
 * and row selects show an empty result. At the end an adapter forwards the table layer's methods
 * to a Level2, and the NewHandler overloads put the parts together.
 */
#include "vkcli/handler.h"

#include <openssl/crypto.h>

#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "sys/errcode.h"
#include "util/checksum.h"
#include "vkcli/conn.h"

namespace vask::vkcli {

using stub::TableStub;
using Stubs = std::vector<stub::TableStub>;

// ---- answer beans ----

idl::Ack newAck(bool ok, int64_t code, const std::string& text) {
  idl::Ack a;
  a.ok = ok;
  a.errCode = code;
  a.errorDesc = text;
  return a;
}

// The success answer of a write. seq stays 0 for Update, Delete and DeleteBatch; Insert overwrites
// it with the new row's id.
idl::AckBean newAckBean() {
  idl::AckBean b;
  b.seq = 0;
  b.__set_ack(newAck(true, 0, ""));
  return b;
}

namespace {

// A decimal integer with an optional sign, the whole text, fitting int64.
bool parseInt64(const std::string& s, int64_t* out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  const bool plus = b != e && *b == '+';
  if (plus) b++;  // from_chars takes "-" but not "+"
  // Empty text and a lone "+" end here, so the reads of *b below always have a character to look
  // at.
  if (b == e) return false;
  // A digit must follow a "+" ("+-5" is no number); blanks are refused too.
  if ((plus || *b != '-') && (*b < '0' || *b > '9')) return false;
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 but leaves p
  // before e and is refused. "9223372036854775808" is one too large and gives an error code, as
  // does a lone "-". For "+42" the sign was skipped above and 42 is stored.
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

}  // namespace

// Code 0 means that the code is to be found in the text. With (0, "1234") the ack carries code
// 1234 and text "1234"; with (0, "disk full") it carries ERR_UNDEFINED_TEXT and keeps the text. An
// empty text is replaced by the digits of the code, so errorDesc is never empty.
idl::Ack newErrAck(int64_t code, const std::string& text) {
  if (code == 0) {
    int64_t n = 0;
    code = parseInt64(text, &n) ? n : sys::ERR_UNDEFINED_TEXT;
  }
  return newAck(false, code, text.empty() ? std::to_string(code) : text);
}

namespace {

// The failure twin of newAckBean: seq is 0, so a refused write carries no row id. Code and text
// follow the rules of newErrAck.
idl::AckBean errAckBean(int64_t code, const std::string& text) {
  idl::AckBean b;
  b.seq = 0;
  b.__set_ack(newErrAck(code, text));
  return b;
}

// Takes the stub apart: its columns move into the answer, so the caller must not read them
// afterwards. A stub without columns gives a bean with the id alone and vBean marked absent.
idl::DataBean toDataBean(TableStub&& s) {
  idl::DataBean d;
  d.id = s.ID;
  if (s.__isset.Field) {
    d.vBean = std::move(s.Field);  // the generated setter copies
    // A direct assignment bypasses the generated setter, so the presence flag has to be set by
    // hand.
    d.__isset.vBean = true;
  }
  return d;
}

// Uses up the list it is given and keeps its order. The rows are moved one by one, so large values
// are not held twice while the answer is built.
std::vector<idl::DataBean> toDataBeans(Result<Stubs>&& r) {
  std::vector<idl::DataBean> out;
  if (!r.ok()) return out;  // a list select never fails: empty stands for the error
  out.reserve(r->size());
  for (TableStub& s : *r) out.push_back(toDataBean(std::move(s)));
  return out;
}

// Copies, since the table structure is shared and const. Only the names of the indexes go out: the
// value kept with each in t.Idx is dropped and 0 put in its place.
idl::TableBean toTableBean(const level2::TableStruct& t) {
  idl::TableBean b;
  b.name = t.Tablename;
  b.__set_columns(t.Fields);
  std::map<std::string, int8_t> idx;
  for (const auto& [name, v] : t.Idx) idx.emplace(name, 0);
  b.__set_Idx(std::move(idx));
  return b;
}

// The smallest stub that names a table, or one row of it when an id is given. Field and Idx stay
// marked absent.
TableStub stubOf(const std::string& name, int64_t id = 0) {
  TableStub s;
  s.Tablename = name;
  s.ID = id;
  return s;
}

// A definition (Create, Alter) or a row to insert: name, columns and Idx, the
// maps handed on as they came, absent or not. When the bean is the call's own
// (ctx.Owns) its maps are taken, not copied (a row's values may be large).
TableStub defOf(const idl::TableBean& tb, const CallCtx& ctx) {
  // The bean's id is not carried over, so an Insert hands down ID 0 even when the client sent an
  // id.
  TableStub s = stubOf(tb.name);
  if (ctx.Owns(&tb)) {
    // Casting const away is allowed only because the object itself was not declared const, which
    // is what Owns stands for. After the moves below the bean's maps are used up although its
    // presence flags still say true, so nothing may read them later in the call.
    auto& own = const_cast<idl::TableBean&>(tb);  // not const: the dispatcher's argument
    if (own.__isset.columns) {
      s.Field = std::move(own.columns);
      s.__isset.Field = true;
    }
    if (own.__isset.Idx) {
      s.Idx = std::move(own.Idx);
      s.__isset.Idx = true;
    }
    return s;
  }
  if (tb.__isset.columns) s.__set_Field(tb.columns);
  if (tb.__isset.Idx) s.__set_Idx(tb.Idx);
  return s;
}

// An absent id reads as 0, which Update and Delete both refuse, as they need at least 1.
int64_t idOf(const idl::TableBean& tb) { return tb.__isset.id ? tb.id : 0; }

constexpr int kOrigin = 0;  // calls from this node's own clients

// The handler: stateless apart from what it was given.
class processor final : public Icli {
 public:
  // Refusing a null table layer here lets every method use d_.tables without a test. The other
  // dependencies may be absent and are tested where they are used.
  explicit processor(HandlerDeps d) : d_(std::move(d)) {
    if (!d_.tables) throw std::invalid_argument("client handler without a table layer");
  }

  // The one operation besides Auth that does not ask for a login. It still goes through guard, so
  // it waits for the connection's mux like the others.
  Result<idl::Ack> Ping(CallCtx& ctx, int64_t /*i*/) override {
    return guard<idl::Ack>("Ping", ctx,
                           [&](CliContext&) -> Result<idl::Ack> { return newAck(true, 0, ""); });
  }

  Result<idl::Ack> Auth(CallCtx& ctx, const std::string& s) override {
    return guard<idl::Ack>(
        "Auth", ctx,
        [&](CliContext& cli) -> Result<idl::Ack> {
          // The flag is cleared as it is read, so it refuses this one Auth and the next is checked
          // again.
          const bool unchecked = std::exchange(cli.refuseNextAuth, false);
          // unchecked is tested first, so a refused Auth costs no account lookup and no digest.
          if (!unchecked && checkAccount(s)) {
            cli.isAuth = true;
            return newAck(true, 0, "");
          }
          // Unchecked refusals count as well, and a successful login does not set the count back.
          // With kMaxFailedLogins at 3, the first two refusals leave the connection open and the
          // third sets endAfterAnswer. Closing right here instead would lose the "no pass" answer.
          cli.failedLogins++;
          if (cli.failedLogins >= kMaxFailedLogins) cli.endAfterAnswer = true;
          // Logged after the count is updated, because the line reports from endAfterAnswer
          // whether the connection ends.
          logRefused(s, cli, unchecked);
          return newAck(false, sys::ERR_AUTH_NOPASS, "no pass");
        },
        /*secretArgs=*/true);
  }

  // The login is tested before the arguments, so a client that has not logged in gets the same
  // refusal whatever it sent. Create, Alter and Drop put this refusal into the Ack, while the
  // operations further down return it as an Error.
  Result<idl::Ack> Create(CallCtx& ctx, const idl::TableBean* tb) override {
    return guard<idl::Ack>("Create", ctx, [&](CliContext& cli) -> Result<idl::Ack> {
      if (!loggedIn(cli)) return newErrAck(sys::ERR_AUTH_NOPASS, "");
      if (tb == nullptr || tb->name.empty()) return newErrAck(sys::ERR_NO_MATCH_PARAM, "");
      return ackOf(d_.tables->CreateTable(defOf(*tb, ctx)));
    });
  }

  // Only the name is required here. A definition without columns or indexes is passed on with
  // those maps marked absent, for the table layer to judge.
  Result<idl::Ack> Alter(CallCtx& ctx, const idl::TableBean* tb) override {
    return guard<idl::Ack>("Alter", ctx, [&](CliContext& cli) -> Result<idl::Ack> {
      if (!loggedIn(cli)) return newErrAck(sys::ERR_AUTH_NOPASS, "");
      if (tb == nullptr || tb->name.empty()) return newErrAck(sys::ERR_NO_MATCH_PARAM, "");
      return ackOf(d_.tables->AlterTable(defOf(*tb, ctx)));
    });
  }

  Result<idl::Ack> Drop(CallCtx& ctx, const std::string& name) override {
    return guard<idl::Ack>("Drop", ctx, [&](CliContext& cli) -> Result<idl::Ack> {
      if (!loggedIn(cli)) return newErrAck(sys::ERR_AUTH_NOPASS, "");
      if (name.empty()) return newErrAck(sys::ERR_NO_MATCH_PARAM, "");
      return ackOf(d_.tables->DropTable(stubOf(name)));
    });
  }

  // An error of the table layer reaches the caller unchanged, unlike in the row selects, where it
  // turns into an empty answer.
  Result<int64_t> SelectId(CallCtx& ctx, const std::string& name) override {
    return guard<int64_t>("SelectId", ctx, [&](CliContext& cli) -> Result<int64_t> {
      if (!loggedIn(cli)) return notLoggedIn();
      return d_.tables->SelectId(kOrigin, stubOf(name));
    });
  }

  Result<int64_t> SelectIdByIdx(CallCtx& ctx, const std::string& name, const std::string& column,
                                const std::string& value) override {
    return guard<int64_t>("SelectIdByIdx", ctx, [&](CliContext& cli) -> Result<int64_t> {
      if (!loggedIn(cli)) return notLoggedIn();
      return d_.tables->SelectIdByIdx(kOrigin, name, column, value);
    });
  }

  // Neither name nor id is checked here. An id that matches nothing and an error both come back as
  // a DataBean with id 0.
  Result<idl::DataBean> SelectById(CallCtx& ctx, const std::string& name, int64_t id) override {
    return guard<idl::DataBean>("SelectById", ctx, [&](CliContext& cli) -> Result<idl::DataBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      return rowOf(d_.tables->SelectById(kOrigin, stubOf(name, id)));
    });
  }

  Result<idl::DataBean> SelectByIdx(CallCtx& ctx, const std::string& name,
                                    const std::string& column, const std::string& value) override {
    return guard<idl::DataBean>("SelectByIdx", ctx, [&](CliContext& cli) -> Result<idl::DataBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      return rowOf(d_.tables->SelectByIdx(kOrigin, name, column, value));
    });
  }

  // startId and limit are handed on as the client sent them, with no lower or upper bound applied
  // here.
  Result<std::vector<idl::DataBean>> SelectsByIdLimit(CallCtx& ctx, const std::string& name,
                                                      int64_t startId, int64_t limit) override {
    return guard<std::vector<idl::DataBean>>(
        "SelectsByIdLimit", ctx, [&](CliContext& cli) -> Result<std::vector<idl::DataBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          return toDataBeans(d_.tables->SelectsByIdLimit(kOrigin, stubOf(name), startId, limit));
        });
  }

  Result<std::vector<idl::DataBean>> SelectAllByIdx(CallCtx& ctx, const std::string& name,
                                                    const std::string& column,
                                                    const std::string& value) override {
    return guard<std::vector<idl::DataBean>>(
        "SelectAllByIdx", ctx, [&](CliContext& cli) -> Result<std::vector<idl::DataBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          return toDataBeans(d_.tables->SelectsByIdx(kOrigin, name, column, value));
        });
  }

  Result<std::vector<idl::DataBean>> SelectByIdxLimit(CallCtx& ctx, const std::string& name,
                                                      const std::string& column,
                                                      const std::vector<std::string>* value,
                                                      int64_t startId, int64_t limit) override {
    return guard<std::vector<idl::DataBean>>(
        "SelectByIdxLimit", ctx, [&](CliContext& cli) -> Result<std::vector<idl::DataBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          // A null list is treated as an empty one. The static object gives the reference
          // something to bind to without building a vector per call, and C++ makes its first
          // construction thread-safe.
          static const std::vector<std::string> kNone;
          return toDataBeans(d_.tables->SelectsByIdxLimit(
              kOrigin, name, column, value != nullptr ? *value : kNone, startId, limit));
        });
  }

  Result<idl::AckBean> Update(CallCtx& ctx, const idl::TableBean* tb) override {
    return guard<idl::AckBean>("Update", ctx, [&](CliContext& cli) -> Result<idl::AckBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      // The null test has to come first, as the rest read through tb. An empty column map is
      // refused like an absent one: id 7 with no columns would change nothing.
      if (tb == nullptr || tb->name.empty() || idOf(*tb) <= 0 || !tb->__isset.columns ||
          tb->columns.empty()) {
        return errAckBean(sys::ERR_NO_MATCH_PARAM, "");
      }
      // Only name, id and columns go into the row; an Idx map sent along with an Update is
      // ignored.
      TableStub row = stubOf(tb->name, idOf(*tb));
      if (ctx.Owns(tb)) {
        // The same taking of the call's own bean as in defOf. Name and id were copied out above,
        // and the bean's columns must not be read after this line.
        row.Field = std::move(const_cast<idl::TableBean*>(tb)->columns);
        row.__isset.Field = true;
      } else {
        row.__set_Field(tb->columns);
      }
      return ackBeanOf(d_.tables->Update(kOrigin, row));
    });
  }

  Result<idl::AckBean> Delete(CallCtx& ctx, const idl::TableBean* tb) override {
    return guard<idl::AckBean>("Delete", ctx, [&](CliContext& cli) -> Result<idl::AckBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      // The row is found by name and id alone; columns in the bean play no part.
      if (tb == nullptr || tb->name.empty() || idOf(*tb) < 1) {
        return errAckBean(sys::ERR_NO_MATCH_PARAM, "");
      }
      return ackBeanOf(d_.tables->Delete(kOrigin, stubOf(tb->name, idOf(*tb))));
    });
  }

  Result<idl::AckBean> Insert(CallCtx& ctx, const idl::TableBean* tb) override {
    return guard<idl::AckBean>("Insert", ctx, [&](CliContext& cli) -> Result<idl::AckBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      // Unlike Update, a column map that is present but empty is let through; only an absent one
      // is refused.
      if (tb == nullptr || tb->name.empty() || !tb->__isset.columns) {
        return errAckBean(sys::ERR_NO_MATCH_PARAM, "");
      }
      Result<int64_t> id = d_.tables->Insert(kOrigin, defOf(*tb, ctx));
      // An id drawn before a failed write is never reported as a new row.
      if (!id.ok()) return errAckBean(0, id.error().text());
      // An id below 1 counts as a failure even without an error. The code goes in as digits with
      // code 0, so newErrAck parses it back and both errCode and errorDesc show ERR_UNDEFINED.
      if (id.value() < 1) return errAckBean(0, std::to_string(sys::ERR_UNDEFINED));
      idl::AckBean b = newAckBean();
      b.seq = id.value();
      return b;
    });
  }

  Result<idl::TableBean> ShowTable(CallCtx& ctx, const std::string& name) override {
    return guard<idl::TableBean>("ShowTable", ctx, [&](CliContext& cli) -> Result<idl::TableBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      // The shared pointer keeps this structure alive while it is copied into the answer, even if
      // the table layer lets go of it meanwhile. Null means that no such table is known.
      std::shared_ptr<const level2::TableStruct> t = d_.tables->GetTable(name);
      if (!t) return Error::Code(sys::ERR_TABLE_NOEXIST);
      return toTableBean(*t);
    });
  }

  Result<std::vector<idl::TableBean>> ShowAllTables(CallCtx& ctx) override {
    return guard<std::vector<idl::TableBean>>(
        "ShowAllTables", ctx, [&](CliContext& cli) -> Result<std::vector<idl::TableBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          std::vector<idl::TableBean> out;
          std::shared_ptr<const level2::TableMap> all = d_.tables->GetTableList();
          // No table map at all is answered as an empty list, not as an error.
          if (!all) return out;
          out.reserve(all->size());
          // Entries without a structure are skipped, so the answer may be shorter than the map.
          // The name sent comes from the structure, not from the map's key.
          for (const auto& [name, t] : *all) {
            if (t) out.push_back(toTableBean(*t));
          }
          return out;
        });
  }

  Result<idl::AckBean> DeleteBatch(CallCtx& ctx, const std::string& name,
                                   const std::vector<int64_t>* ids) override {
    return guard<idl::AckBean>("DeleteBatch", ctx, [&](CliContext& cli) -> Result<idl::AckBean> {
      if (!loggedIn(cli)) return notLoggedIn();
      // The list must be there and hold something. The ids themselves are not checked for range or
      // duplicates here.
      if (name.empty() || ids == nullptr || ids->empty()) {
        return errAckBean(sys::ERR_NO_MATCH_PARAM, "");
      }
      return ackBeanOf(d_.tables->DeleteBatch(kOrigin, name, *ids));
    });
  }

  Result<std::vector<idl::DataBean>> SelectByIdxDescLimit(CallCtx& ctx, const std::string& name,
                                                          const std::string& column,
                                                          const std::string& value, int64_t startId,
                                                          int64_t limit) override {
    return guard<std::vector<idl::DataBean>>(
        "SelectByIdxDescLimit", ctx, [&](CliContext& cli) -> Result<std::vector<idl::DataBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          return toDataBeans(
              d_.tables->SelectByIdxDescLimit(kOrigin, name, column, value, startId, limit));
        });
  }

  Result<std::vector<idl::DataBean>> SelectByIdxAscLimit(CallCtx& ctx, const std::string& name,
                                                         const std::string& column,
                                                         const std::string& value, int64_t startId,
                                                         int64_t limit) override {
    return guard<std::vector<idl::DataBean>>(
        "SelectByIdxAscLimit", ctx, [&](CliContext& cli) -> Result<std::vector<idl::DataBean>> {
          if (!loggedIn(cli)) return notLoggedIn();
          return toDataBeans(
              d_.tables->SelectByIdxAscLimit(kOrigin, name, column, value, startId, limit));
        });
  }

  // seq goes down unchecked, and as in SelectId an error comes back as an error rather than as id
  // 0.
  Result<int64_t> SelectIdByIdxSeq(CallCtx& ctx, const std::string& name, const std::string& column,
                                   const std::string& value, int64_t seq) override {
    return guard<int64_t>("SelectIdByIdxSeq", ctx, [&](CliContext& cli) -> Result<int64_t> {
      if (!loggedIn(cli)) return notLoggedIn();
      return d_.tables->SelectIdByIdxSeq(kOrigin, name, column, value, seq);
    });
  }

 private:
  // The answer to a failure caught by the guard: the undefined failure 500 in
  // the operation's own shape, never an empty success.
  template <class T>
  static Result<T> failed() {
    // The two ack types have room for an error inside the answer; the other types have none, so
    // for them the Result itself carries it. A select that throws is therefore answered with an
    // error, while one whose table layer returns an error reads as empty.
    if constexpr (std::is_same_v<T, idl::Ack>) {
      return newErrAck(sys::ERR_UNDEFINED, "");
    } else if constexpr (std::is_same_v<T, idl::AckBean>) {
      return errAckBean(sys::ERR_UNDEFINED, "");
    } else {
      return Error::Code(sys::ERR_UNDEFINED);
    }
  }

  // Runs body holding the connection's mux; a failure thrown inside is caught
  // (after the lock is released), logged and answered 500. With secretArgs the
  // failure's text is left out of the log line: it might quote an argument.
  template <class T, class Body>
  Result<T> guard(const char* op, CallCtx& ctx, Body body, bool secretArgs = false) const {
    try {
      CliContext* cli = ctx.cli();
      // Thrown rather than returned, so that a missing context takes the same path as other
      // failures: one log line, then the 500.
      if (cli == nullptr) throw std::logic_error("call without connection state");
      // Held for the whole body, which is what lets loggedIn call closeLocked. A body must not
      // lock mux again, since a std::mutex locked twice by one thread is undefined behaviour.
      std::lock_guard<std::mutex> g(cli->mux);
      return body(*cli);
    } catch (const std::exception& e) {
      logFailure(op, secretArgs ? "(text withheld)" : e.what());
    } catch (...) {
      logFailure(op, "unknown failure");
    }
    // Reached only from the two handlers above; a body that returns has already given its own
    // answer.
    return failed<T>();
  }

  void logFailure(const char* op, const char* what) const noexcept {
    // Logging is optional. The method is noexcept, so an exception let out of the logger would end
    // the process; hence the catch below.
    if (d_.logger == nullptr) return;
    try {
      d_.logger->Error("client call ", op, " failed: ", what);
    } catch (...) {
      // A logger that cannot write does not change the answer.
    }
  }

  // One line per refused login: the account name as the client gave it
  // (made printable and cut short) and the address; the password never. A
  // text that is not "name=password" names no account: its first part
  // might be a password typed in the wrong place.
  void logRefused(const std::string& s, const CliContext& cli, bool unchecked) const noexcept {
    if (d_.authLog == nullptr) return;
    try {
      const size_t eq = s.find('=');
      std::string name = "(none)";
      // The same split as in checkAccount: exactly one "=". "bob=x" is logged as "bob", while
      // "a=b=c" and a text without "=" stay at (none).
      if (eq != std::string::npos && s.find('=', eq + 1) == std::string::npos) {
        name = "\"";
        // At most the first 64 bytes of the name are shown, which bounds the length of the line.
        for (size_t i = 0; i < eq && i < 64; i++) {
          const auto c = static_cast<unsigned char>(s[i]);
          // A quote or backslash is escaped too, so a name can neither end its quotes early nor
          // pass for an escape. A line feed, 0x0a, becomes \x0a: the high half gives '0' and the
          // low half, 10, gives 'a'. Bytes from 0x7f up are written the same way, so UTF-8 names
          // appear as hex.
          if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            static const char* kHex = "0123456789abcdef";
            name += "\\x";
            name += kHex[c >> 4];
            name += kHex[c & 15];
          } else {
            name += static_cast<char>(c);
          }
        }
        // eq is also the length of the name, so 64 bytes are shown in full and 65 get the dots.
        if (eq > 64) name += "...";
        name += "\"";
      }
      d_.authLog->Warn("client login refused", unchecked ? " unchecked" : "", ": account ", name,
                       " from ", cli.peer.empty() ? "(unknown)" : cli.peer,
                       unchecked ? ", too many failed logins from this address" : "",
                       cli.endAfterAnswer ? ", connection closed" : "");
    } catch (...) {
    }
  }

  // The login rule: a connection that has not logged in is closed at once
  // (the caller holds mux). The answer written after it never arrives.
  static bool loggedIn(CliContext& cli) {
    if (cli.isAuth) return true;
    cli.closeLocked();
    return false;
  }
  // For the operations that answer a missing login with an Error instead of an Ack.
  static Error notLoggedIn() { return Error::Code(sys::ERR_AUTH_NOPASS); }

  // Code 0 makes newErrAck read the code from the error's text, so a numeric text reaches the
  // client as its code and any other as ERR_UNDEFINED_TEXT.
  static idl::Ack ackOf(const Error& e) { return e ? newErrAck(0, e.text()) : newAck(true, 0, ""); }
  static idl::AckBean ackBeanOf(const Error& e) {
    return e ? errAckBean(0, e.text()) : newAckBean();
  }
  // A single-row select never fails: no row and an error both read as the
  // empty DataBean.
  static idl::DataBean rowOf(Result<TableStub>&& r) {
    if (!r.ok()) {
      idl::DataBean empty;
      empty.id = 0;
      return empty;
    }
    return toDataBean(std::move(r).value());
  }

  // The account check of Auth: "name=password" split at every "=" into
  // exactly two parts; the MD5 of the password, in upper-case hex, compared in
  // constant time with the account's stored digest. A failure counts as a
  // failed check.
  bool checkAccount(const std::string& s) const noexcept {
    try {
      // For "bob=secret" eq is 3: the name is the first 3 bytes and the password starts at byte 4.
      // An empty name or password passes this test and is left to the lookup and the comparison.
      const size_t eq = s.find('=');
      if (eq == std::string::npos || s.find('=', eq + 1) != std::string::npos) return false;
      // Without an account source every login fails.
      if (!d_.getClient) return false;
      auto [user, found] = d_.getClient(s.substr(0, eq));
      if (!found) return false;
      std::string digest = util::MD5(std::string_view(s).substr(eq + 1));
      // The sizes must be compared first: CRYPTO_memcmp reads digest.size() bytes from both sides
      // and would run past a shorter stored digest. The comparison is exact, so a digest stored in
      // lower case does not match.
      const bool same = digest.size() == user.Pwd.size() &&
                        CRYPTO_memcmp(digest.data(), user.Pwd.data(), digest.size()) == 0;
      // Wipes the digest before its memory is given back; unlike a plain memset, this call is not
      // dropped by the optimizer.
      OPENSSL_cleanse(digest.data(), digest.size());
      return same;
    } catch (...) {
      return false;
    }
  }

  // Const after construction, so calls can read it without a lock of its own. The mux taken in
  // guard belongs to a single connection and does not keep calls of different connections apart.
  const HandlerDeps d_;
};

// ---- the table layer of a node ----

class Level2Tables final : public TableLayer {
 public:
  // Checked once, so the forwarding methods below can use l2_ without a test.
  explicit Level2Tables(std::shared_ptr<level2::Level2> l2) : l2_(std::move(l2)) {
    if (!l2_) throw std::invalid_argument("client handler without a Level2");
  }

  // The three definition calls take no origin, while the row operations below pass on the call
  // value they are given.
  Error CreateTable(const Stub& def) override { return l2_->CreateTable(def); }
  Error AlterTable(const Stub& def) override { return l2_->AlterTable(def); }
  Error DropTable(const Stub& def) override { return l2_->DropTable(def); }
  Result<int64_t> SelectId(int call, const Stub& row) override { return l2_->SelectId(call, row); }
  Result<int64_t> SelectIdByIdx(int call, const std::string& table, const std::string& idx,
                                const std::string& value) override {
    return l2_->SelectIdByIdx(call, table, idx, value);
  }
  Result<Stub> SelectById(int call, const Stub& row) override { return l2_->SelectById(call, row); }
  Result<Stub> SelectByIdx(int call, const std::string& table, const std::string& idx,
                           const std::string& value) override {
    return l2_->SelectByIdx(call, table, idx, value);
  }
  Result<Stubs> SelectsByIdLimit(int call, const Stub& row, int64_t start, int64_t limit) override {
    return l2_->SelectsByIdLimit(call, row, start, limit);
  }
  Result<Stubs> SelectsByIdx(int call, const std::string& table, const std::string& idx,
                             const std::string& value) override {
    return l2_->SelectsByIdx(call, table, idx, value);
  }
  Result<Stubs> SelectsByIdxLimit(int call, const std::string& table, const std::string& idx,
                                  const std::vector<std::string>& values, int64_t start,
                                  int64_t limit) override {
    return l2_->SelectsByIdxLimit(call, table, idx, values, start, limit);
  }
  Error Update(int call, const Stub& row) override { return l2_->Update(call, row); }
  Error Delete(int call, const Stub& row) override { return l2_->Delete(call, row); }
  Result<int64_t> Insert(int call, const Stub& row) override { return l2_->Insert(call, row); }
  Error DeleteBatch(int call, const std::string& table, const std::vector<int64_t>& ids) override {
    return l2_->DeleteBatch(call, table, ids);
  }
  Result<Stubs> SelectByIdxDescLimit(int call, const std::string& table, const std::string& idx,
                                     const std::string& value, int64_t start,
                                     int64_t limit) override {
    return l2_->SelectByIdxDescLimit(call, table, idx, value, start, limit);
  }
  Result<Stubs> SelectByIdxAscLimit(int call, const std::string& table, const std::string& idx,
                                    const std::string& value, int64_t start,
                                    int64_t limit) override {
    return l2_->SelectByIdxAscLimit(call, table, idx, value, start, limit);
  }
  Result<int64_t> SelectIdByIdxSeq(int call, const std::string& table, const std::string& idx,
                                   const std::string& value, int64_t seq) override {
    return l2_->SelectIdByIdxSeq(call, table, idx, value, seq);
  }
  // Table structures are looked up in the Vask member of the Level2, not through its own methods
  // as the row operations are.
  std::shared_ptr<const level2::TableStruct> GetTable(const std::string& name) override {
    return l2_->Vask.GetTable(name);
  }
  std::shared_ptr<const level2::TableMap> GetTableList() override {
    return l2_->Vask.GetTableList();
  }

 private:
  // Shared ownership: the Level2 lives at least as long as this adapter, and so as long as a
  // handler that holds it.
  const std::shared_ptr<level2::Level2> l2_;
};

}  // namespace

// Throws std::invalid_argument when l2 is null.
std::shared_ptr<TableLayer> TablesOf(std::shared_ptr<level2::Level2> l2) {
  return std::make_shared<Level2Tables>(std::move(l2));
}

// Throws std::invalid_argument when deps has no table layer.
std::shared_ptr<Icli> NewHandler(HandlerDeps deps) {
  return std::make_shared<processor>(std::move(deps));
}

// Only the tables are required. Without a keystore getClient stays empty and every login is
// refused; without logs the handler writes no lines.
std::shared_ptr<Icli> NewHandler(std::shared_ptr<level2::Level2> tables,
                                 std::shared_ptr<keystore::Keystore> ks,
                                 std::shared_ptr<log::Logs> logs) {
  HandlerDeps d;
  d.tables = TablesOf(std::move(tables));
  if (ks) {
    // The lambda holds its own shared pointer, so the keystore stays alive as long as the handler
    // can ask it for an account.
    d.getClient = [ks](const std::string& name) { return ks->StoreAdmin.GetClient(name); };
  }
  // Plain pointers into *logs, valid only while that object lives.
  d.logger = logs ? &logs->Logger : nullptr;
  d.authLog = logs ? &logs->loggerSys : nullptr;
  // Keeps the object behind the two pointers above alive with the handler. It has to come after
  // them, since the move leaves logs null and both would then be set to null.
  d.keepAlive = std::move(logs);
  return NewHandler(std::move(d));
}

}  // namespace vask::vkcli
