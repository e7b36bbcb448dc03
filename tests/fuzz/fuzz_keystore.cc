// The key store file as a node loads it at start (storeAdmin::Load: a KeyBean in
// the compact protocol, zlib-wrapped or plain). Whatever was loaded must survive
// being written back: after one change the file is loaded again and must give
// the same accounts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/scratch.h"
#include "keystore/keystore.h"

using namespace vask::keystore;

namespace {

void SameAccounts(const storeAdmin& a, const storeAdmin& b) {
  struct Kind {
    std::vector<std::string> (storeAdmin::*list)() const;
    std::pair<UserBean, bool> (storeAdmin::*get)(const std::string&) const;
  };
  const Kind kinds[] = {{&storeAdmin::AdminList, &storeAdmin::GetAdmin},
                        {&storeAdmin::ClientList, &storeAdmin::GetClient},
                        {&storeAdmin::MqList, &storeAdmin::GetMq}};
  for (const Kind& k : kinds) {
    const auto names = (a.*k.list)();
    if (names != (b.*k.list)()) __builtin_trap();
    for (const auto& n : names) {
      if ((a.*k.get)(n) != (b.*k.get)(n)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& dir = vask::fuzz::Scratch();
  std::error_code ec;
  std::filesystem::remove_all(dir / "ks", ec);
  std::filesystem::create_directory(dir / "ks");
  vask::fuzz::WriteBytes(dir / "ks/keystore", vask::fuzz::AsView(data, size));

  auto file = _keyStore::NewKeyStore(dir / "ks", "keystore");
  if (!file.ok()) __builtin_trap();
  storeAdmin first(nullptr);
  first.Load(file.value().get());
  first.PutOther("fuzz", "probe");  // rewrites the whole file

  storeAdmin second(nullptr);
  second.Load(file.value().get());
  SameAccounts(first, second);
  if (second.GetOther("fuzz") != std::make_pair(std::string("probe"), true)) __builtin_trap();
  return 0;
}
