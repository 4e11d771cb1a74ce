#ifndef CORVEL_TESTS_E2E_SUPPORT_WIRE_CHECKS_H_
#define CORVEL_TESTS_E2E_SUPPORT_WIRE_CHECKS_H_

// What test hosts compute themselves to check the wire, independently of the
// library: MD5 from the system's CryptoAPI, and queries split as logged.

#include <string>
#include <utility>
#include <vector>

namespace corvel::e2e {

// Lower-case hexadecimal MD5 of `data`; empty when CryptoAPI fails.
std::string Md5Hex(const std::string& data);

// A query string's parameters, in order, undecoded.
using Parameters = std::vector<std::pair<std::string, std::string>>;
Parameters SplitQuery(const std::string& query);

}  // namespace corvel::e2e

#endif  // CORVEL_TESTS_E2E_SUPPORT_WIRE_CHECKS_H_
