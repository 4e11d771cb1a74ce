#ifndef CORVEL_HTTP_HTTP_TRANSFER_H_
#define CORVEL_HTTP_HTTP_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/permission_gate.h"
#include "platform/internet.h"
#include "platform/threads.h"
#include "platform/wide_string.h"

namespace corvel {

class InternetExchange;

// Told once when a transfer is over: the result (TransferResult::kOk, an
// HTTP status or another TransferResult), the body (null unless kOk; valid
// only during the call), its length and the context given to SetUrl. Its
// return is ignored.
using TransferCallback = std::int32_t (*)(std::int32_t result, const char* body,
                                          std::int32_t length, void* context);

// One HTTP or HTTPS request through WinINet, run on the calling thread (Run)
// or on a worker thread (Start), with chosen response headers captured.
//
// Results: a TransferResult (support/result_list.h says what each means) or
// an HTTP status other than 200. Running out of memory for the response
// counts as kBodyIncomplete.
class CLumHttpTransfer {
 public:
  static constexpr std::int32_t kMaxBodyBytes = 5 * 1024 * 1024;

  CLumHttpTransfer();
  explicit CLumHttpTransfer(const NetPermitRequest& permit);
  CLumHttpTransfer(const CLumHttpTransfer&) = delete;
  CLumHttpTransfer& operator=(const CLumHttpTransfer&) = delete;
  // Stops a running worker first (see Stop).
  virtual ~CLumHttpTransfer();

  // Copies the URL: kUrlSet, or kNoUrlGiven for a null URL (nothing changes
  // then). Results here are TransferSetupResult values.
  int SetUrl(const WChar* url, TransferCallback callback, void* context);
  // Adds a header name to capture, its first 64 occurrences at most; a null
  // or empty name is ignored. kDone.
  int AddResponseHeaderName(const char* name);
  // Copies the body: kDone; a null pointer or zero length changes nothing:
  // kNoBody.
  int SetPostData(const void* data, std::uint32_t length);
  // Sends the caller's bytes without copying them, which spares a large
  // upload a second copy: they must stay valid and unchanged until Run
  // returns. Start copies them first, so a worker never reads them. Results
  // as SetPostData.
  int LendPostData(const void* data, std::uint32_t length);
  // Appends "name: value\r\n": kDone; a null or empty name or value:
  // kBadHeader.
  int AddRequestHeader(const char* name, const char* value);

  // Runs on the calling thread; true exactly when the result is kOk.
  bool Run();
  // Runs on a new worker thread whose exit code is the result; false when
  // the thread could not be created. Start again only after the callback.
  bool Start();
  // Copies occurrence *index (0 without index) of a captured header with its
  // terminator when it is shorter than capacity: kHeaderCopied, else
  // kNoHeader. Sets *index to the number of occurrences captured.
  int GetResponseHeader(const char* name, char* buffer, std::uint32_t capacity,
                        std::int32_t* index) const;
  // Ends a running worker: raises the stop event, waits up to 15 x 1000 ms,
  // then terminates the thread with exit code kTerminated; kStopped. Once
  // the worker is gone a raise it did not see is cleared, so it cannot end
  // the next run.
  int Stop();
  // Lets Cancel end a Run under way on another thread: makes the stop event
  // now (Start makes it itself). Call before the run; false when it cannot
  // be made.
  bool MakeCancellable();
  // Asks the run under way, or the next one, (Run after MakeCancellable, or
  // Start) to end at its next look at the stop event, and returns at once:
  // unlike Stop it does not wait. Safe from any thread.
  void Cancel();

 private:
  // The worker thread's start routine; `transfer` is the object.
  static std::uint32_t WorkerMain(void* transfer);
  // The whole transfer, shared by Run and the worker: the result, with the
  // callback told (except for kNoUrl). Never throws.
  std::int32_t Transfer();
  // Everything up to the end of the exchange; the callback is told only of
  // a complete body, and `calledBack` says so.
  std::int32_t Perform(InternetExchange& exchange, bool& calledBack);
  std::int32_t ReadResponseBody(platform::Internet& internet, platform::InternetHandle request,
                                std::uint64_t expectedLength, bool& calledBack);
  void CaptureWatchedHeaders(platform::Internet& internet, platform::InternetHandle request);
  // A wait of 0 on the stop event; a raise is used up by seeing it.
  bool StopRequested();
  // Calls the callback, if any. What it throws is dropped like its answer:
  // it changes no result, and on a worker nothing above would catch it.
  void TellCallback(std::int32_t result, const char* body, std::int32_t length) noexcept;

  // The thread service the object was made with: its event, its worker and
  // every wait go through this one.
  platform::Threads& threads_;
  platform::ThreadHandle worker_ = nullptr;
  platform::EventHandle stop_event_ = nullptr;  // made by the first Start
  std::optional<WString> url_;
  TransferCallback callback_ = nullptr;
  void* context_ = nullptr;
  std::vector<char> body_;                       // a copied request body
  const char* post_data_ = nullptr;              // the body sent: body_'s or lent; null: none
  std::uint32_t post_length_ = 0;
  std::vector<std::string> request_headers_;     // complete lines, in order added
  std::set<std::string> watched_headers_;        // byte-wise order
  std::multimap<std::string, std::string, std::less<>> captured_headers_;
  NetPermitRequest permit_;
};

}  // namespace corvel

#endif  // CORVEL_HTTP_HTTP_TRANSFER_H_
