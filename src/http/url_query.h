#ifndef CORVEL_HTTP_URL_QUERY_H_
#define CORVEL_HTTP_URL_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/wide_string.h"

namespace corvel {

// Form parameters in key order (UTF-16 units compared as unsigned numbers).
using FormParams = std::map<WString, WString>;
// Raw form items, sent as they are, before the parameters.
using FormItems = std::vector<WString>;

// UTF-8 bytes of `text`, URL-escaped (at most 4095 characters). Null gives "".
std::string EncodeFormValue(const WChar* text);
inline std::string EncodeFormValue(const WString& text) { return EncodeFormValue(text.c_str()); }

// The raw items joined by "&", then "key=value" for each parameter, escaped.
std::string EncodeFormBody(const FormItems& items, const FormParams& params);

// Splits `url` into host and path (the query stays on the path) and sets
// *port; a URL without a scheme is tried again as plain HTTP. On failure the
// port is 80 and the result false. Capacities count wide characters.
bool SplitUrl(const WChar* url, WChar* host, std::uint32_t hostCapacity, std::uint16_t* port,
              WChar* path, std::uint32_t pathCapacity);

// Undoes %XX escapes ("+" stays "+") in at most the first 4094 characters.
WString UnescapeUrl(const WChar* text);

}  // namespace corvel

#endif  // CORVEL_HTTP_URL_QUERY_H_
