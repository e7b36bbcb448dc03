#include "sys/failpoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace vask::sys::failpoint {

namespace {

struct Armed {
  int remaining = 1;
  std::function<void()> action;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Armed, std::less<>> points;
  bool envRead = false;
  // Whether the environment was read and no point is armed: Hit returns at
  // once without the mutex (points sit on hot paths of test builds).
  std::atomic<bool> idle{false};
};

// Process-wide on purpose: a failure point stands for the whole process ending.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: reachable from any thread at exit
  return *r;
}

// VASK_FAILPOINT=name[:n], read once, on the first point reached.
void armFromEnv(Registry& r) {
  r.envRead = true;
  const char* v = std::getenv("VASK_FAILPOINT");
  if (v == nullptr || *v == '\0') return;
  std::string_view s(v);
  int hit = 1;
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    std::string_view n = s.substr(colon + 1);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), hit);
    if (ec != std::errc() || p != n.data() + n.size() || hit < 1) hit = 1;
    s = s.substr(0, colon);
  }
  r.points[std::string(s)] = Armed{hit, KillSelf};
}

}  // namespace

void Arm(std::string name, int hit, std::function<void()> action) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.points[std::move(name)] = Armed{hit < 1 ? 1 : hit, std::move(action)};
  r.idle.store(false);
}

void DisarmAll() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.points.clear();
  r.idle.store(r.envRead);
}

void Hit(std::string_view name) {
  Registry& r = registry();
  if (r.idle.load(std::memory_order_acquire)) return;
  std::function<void()> action;
  {
    std::lock_guard l(r.mu);
    if (!r.envRead) armFromEnv(r);
    auto it = r.points.find(name);
    if (it == r.points.end() || --it->second.remaining > 0) {
      r.idle.store(r.points.empty());
      return;
    }
    action = std::move(it->second.action);
    r.points.erase(it);
    r.idle.store(r.points.empty());
  }
  if (action) action();
}

void KillSelf() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace vask::sys::failpoint
