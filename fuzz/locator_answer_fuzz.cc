// The locator's answer as the push manager takes it: any body, as a current
// lookup's 200, a failed lookup and a stale one. A connection is opened only
// for a JSON object whose "status" is "ok" and whose "ip", "port" and "sid"
// are strings that are not empty.

#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <string>

#include <json/value.h>

#include "fakes/fake_window.h"
#include "fakes/forwarding.h"
#include "harness.h"
#include "push/long_net_mgr.h"
#include "push/push_messages.h"
#include "support/json_text.h"
#include "support/strings.h"

namespace {

using corvel::WString;

// No thread is ever made, so a worker the answer opens only waits to be
// stopped, and stopping it deletes it at once.
class NoThreads : public corvel::fakes::ForwardingThreads {
 public:
  corvel::platform::ThreadHandle StartThread(corvel::platform::ThreadStart, void*) override {
    ++started;
    return nullptr;
  }
  int started = 0;
};

// The answer handed to the manager as a lookup's thread hands it.
void Deliver(corvel::CLongNetMgr& manager, std::int32_t status, const std::string& body,
             std::uint32_t generation) {
  auto* result = new corvel::LookupResult{status, nullptr, 0, generation};
  if (!body.empty()) {
    result->body = static_cast<char*>(std::malloc(body.size()));
    FUZZ_CHECK(result->body != nullptr);
    std::memcpy(result->body, body.data(), body.size());
    result->length = static_cast<std::int32_t>(body.size());
  }
  bool handled = false;
  manager.OnMessage(corvel::WM_LONGNET_LOOKUP, static_cast<std::uintptr_t>(status),
                    reinterpret_cast<std::intptr_t>(result), handled);
}

bool NonEmptyString(const Json::Value& root, const char* name) {
  return root.isMember(name) && root[name].isString() && !root[name].asString().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);

  corvel::fakes::FakeWindows windows;
  corvel::fakes::ScopedService<corvel::platform::MessageWindows> installed_windows(windows);
  NoThreads threads;
  corvel::fakes::ScopedService<corvel::platform::Threads> installed_threads(threads);

  // What the answer says, read with the JSON library itself.
  Json::Value root;
  const bool parsed = corvel::ParseJsonText(body.c_str(), root);
  const bool usable = parsed && root.isObject() && root.isMember("status") &&
                      root["status"].isString() && root["status"].asString() == "ok" &&
                      NonEmptyString(root, "ip") && NonEmptyString(root, "port") &&
                      NonEmptyString(root, "sid");

  {
    corvel::CLongNetMgr manager;
    manager.RegisterMessageIds();
    Deliver(manager, 200, body, 0);
    const WString sid = manager.GetSid().text();
    // A member that starts with a zero character reads as empty text.
    const bool opens = usable && !corvel::JsonMemberToWide(root, "ip").empty() &&
                       !corvel::JsonMemberToWide(root, "port").empty() &&
                       !corvel::JsonMemberToWide(root, "sid").empty();
    if (opens) {
      FUZZ_CHECK(sid == corvel::JsonMemberToWide(root, "sid") && threads.started == 1);
    } else {
      FUZZ_CHECK(sid.empty() && threads.started == 0);
    }
    manager.Disconnect();
  }

  // A failed lookup and the answer to a lookup since replaced open nothing.
  for (const auto& [status, generation] : {std::pair<std::int32_t, std::uint32_t>{404, 0},
                                           {0, 0}, {-6, 0}, {200, 1}}) {
    threads.started = 0;
    corvel::CLongNetMgr manager;
    Deliver(manager, status, body, generation);
    FUZZ_CHECK(manager.GetSid().empty() && threads.started == 0);
    manager.Disconnect();
  }
  return 0;
}
