// GetUserKey against the two bare WinINet form POSTs over HTTPS that it
// makes (the stamp, then the key), under Wine against the development
// server. The library's digests, Base64 and data protection are counted on
// its side. Run by bench/run-wine-bench.
//
//   user_key_bench.exe [--quick]
#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "bare_wininet.h"
#include "bench_output.h"
#include "devserver_admin.h"

namespace {

using corvel::bench::Clock;
using corvel::bench::MillisecondsSince;

const wchar_t kUser[] = L"bench";
const wchar_t kAgent[] =
    L"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727; "
    L"Nimbrel)";
// As the library sends them: it also keeps the answer, which holds the key,
// out of the system's cache.
const DWORD kFormFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                         INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES |
                         INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_NO_UI | INTERNET_FLAG_SECURE;

int32_t LibraryKey() {
  char buffer[2048];
  return GetUserKey(kUser, buffer, sizeof buffer);
}

// The form POSTs of the last key retrieval the server saw, in the order
// sent: their path and bodies. The key request's stamp and sign stay valid
// while the stamp does, so the bodies can be sent again as they are.
struct LoggedForms {
  std::wstring path;
  std::vector<std::string> bodies;
};

LoggedForms LastKeyRetrieval(const corvel::e2e::DevServerAdmin& admin) {
  const Json::Value log = admin.Log(0);
  LoggedForms forms;
  for (Json::ArrayIndex i = log.size(); i-- > 0 && forms.bodies.size() < 2;) {
    const Json::Value& entry = log[i];
    if (entry["method"].asString() != "POST" || entry["scheme"].asString() != "https") continue;
    const std::string body = corvel::e2e::DecodeBase64(entry["body_b64"].asString());
    const bool wanted = forms.bodies.empty() ? body.rfind("a=thirdkey&", 0) == 0
                                             : body == "a=common&m=stamp";
    if (!wanted) continue;
    forms.bodies.insert(forms.bodies.begin(), body);
    const std::string path = entry["path"].asString();
    forms.path.assign(path.begin(), path.end());
  }
  return forms;
}

// One form POST the way the keyed request makes it, read to its end.
corvel::bench::BareAnswer BareForm(const std::wstring& path, const std::string& body,
                                   bool handed_over) {
  constexpr wchar_t kFormType[] = L"Content-Type: application/x-www-form-urlencoded\r\n";
  corvel::bench::BareRequest request(kAgent, corvel::e2e::kHttpsPort, L"POST", path, kFormFlags);
  if (handed_over) {
    const std::string own(body);
    request.SendHandedOver(kFormType, own);
  } else {
    request.Send(kFormType, body);
  }
  return corvel::bench::ReadAnswer(request, {"API-RESULT", "API-VERIFY"});
}

// Both POSTs; true when both were answered with result 1, a digest and a body.
// With `handed_over`, each send is made on a pool thread (see EmitTimes).
bool BareKey(const LoggedForms& forms, bool handed_over = false) {
  bool accepted = true;
  for (const std::string& body : forms.bodies) {
    const corvel::bench::BareAnswer answer = BareForm(forms.path, body, handed_over);
    accepted = accepted && answer.status == HTTP_STATUS_OK && answer.headers[0] == "1" &&
               !answer.headers[1].empty() && answer.bytes > 0;
  }
  return accepted;
}

void Compare(int rounds) {
  const char what[] = "user key retrieval";
  corvel::e2e::DevServerAdmin admin;
  admin.ClearLog();
  if (LibraryKey() != CORVEL_KEY_WRITTEN) {  // warm-up, and the bodies to repeat
    std::printf("%s: the library's retrieval failed\n", what);
    return;
  }
  const LoggedForms forms = LastKeyRetrieval(admin);
  // The repeated requests must be accepted as the library's were, or the two
  // times are not of the same work.
  if (forms.bodies.size() != 2 || !BareKey(forms)) {
    std::printf("%s: the bare form POSTs were not both accepted\n", what);
    return;
  }
  // Interleaved, so that drift on the machine hits both alike.
  std::vector<double> library, bare, bare_handed_over;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const int32_t result = LibraryKey();
    library.push_back(MillisecondsSince(start));
    start = Clock::now();
    const bool accepted = BareKey(forms);
    bare.push_back(MillisecondsSince(start));
    start = Clock::now();
    const bool accepted_handed_over = BareKey(forms, true);
    bare_handed_over.push_back(MillisecondsSince(start));
    if (result != CORVEL_KEY_WRITTEN || !accepted || !accepted_handed_over) ++failures;
  }
  admin.ClearLog();
  if (failures > 0) {
    std::printf("%s: %d of %d rounds had a refused request; no figures\n", what, failures,
                rounds);
    return;
  }
  corvel::bench::EmitTimes("user_key", 0, library, bare, Json::Value(), bare_handed_over);
}

}  // namespace

int main(int argc, char** argv) {
  const corvel::bench::Options options(argc, argv);
  try {
    Compare(options.Rounds(40, 3));
  } catch (const std::exception& problem) {
    std::printf("user key bench: %s\n", problem.what());
    return 1;
  }
  return 0;
}
