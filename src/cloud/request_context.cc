#include "cloud/request_context.h"

#include <cstring>
#include <new>

#include "support/results.h"

namespace corvel {

std::int32_t NetResponseCallback(std::int32_t result, const char* body, std::int32_t length,
                                 void* context) {
  if (context == nullptr) return CallbackResult::kNoRequest;
  if (result != TransferResult::kOk) return CallbackResult::kNotStored;
  CIncrementRequest* request = *static_cast<CIncrementRequest**>(context);
  if (request == nullptr) return CallbackResult::kNoRequest;
  if (length == 0) return CallbackResult::kStored;
  // A negative length or a missing body cannot be copied; keeping the old
  // body is safer than guessing.
  if (length < 0 || body == nullptr) {
    request->bodyLost = true;
    return CallbackResult::kNotStored;
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
  if (!copy) {
    request->bodyLost = true;
    return CallbackResult::kNotStored;
  }
  std::memcpy(copy.get(), body, static_cast<std::size_t>(length));
  copy[static_cast<std::size_t>(length)] = '\0';
  request->body = std::move(copy);
  request->bodyLength = length;
  return CallbackResult::kStored;
}

std::string BodyText(const CIncrementRequest& request) {
  if (request.body == nullptr || request.bodyLength <= 0) return std::string();
  return std::string(request.body.get(), static_cast<std::size_t>(request.bodyLength));
}

}  // namespace corvel
