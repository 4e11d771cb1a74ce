#include "answer.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace corvel::fuzzing {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// A small decimal number, with anything after its digits ignored.
std::size_t Number(const std::string& text, std::size_t ceiling) {
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min(value * 10 + static_cast<std::size_t>(c - '0'), ceiling);
  }
  return value;
}

void ReadLine(const std::string& line, Answer& answer, std::size_t& repeat) {
  if (line.empty()) return;
  if (line[0] == '~') {
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (name == "status") {
      answer.status = rest;
    } else if (name == "no-status") {
      answer.status.reset();
    } else if (name == "chunks") {
      std::istringstream sizes(rest);
      std::string size;
      while (sizes >> size && answer.chunks.size() < 64) answer.chunks.push_back(Number(size, 1 << 20));
    } else if (name == "fail-after") {
      answer.fail_after = Number(rest, 1 << 24);
    } else if (name == "index-jumps") {
      answer.index_jumps = true;
    } else if (name == "short-size") {
      answer.short_size = true;
    } else if (name == "reported-size") {
      answer.reported_size = static_cast<std::uint32_t>(Number(rest, 0xFFFFFFFFu));
    } else if (name == "content-length") {
      answer.content_length = true;
    } else if (name == "repeat") {
      repeat = std::max<std::size_t>(Number(rest, 1 << 24), 1);
    } else {
      answer.options[name] = rest;
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return;
  std::string value = line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  answer.headers.push_back({line.substr(0, colon), std::move(value)});
}

}  // namespace

std::string Answer::Option(const std::string& name, const std::string& fallback) const {
  const auto found = options.find(name);
  return found != options.end() ? found->second : fallback;
}

std::vector<std::string> Answer::HeaderValues(const std::string& name) const {
  std::vector<std::string> values;
  for (const fakes::HeaderField& field : headers) {
    if (SameName(field.name, name)) values.push_back(field.value);
  }
  return values;
}

Answer ParseAnswer(const std::string& text, std::size_t maxBody) {
  Answer answer;
  std::size_t repeat = 1;
  std::size_t at = 0;
  bool in_body = false;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() && end != std::string::npos) {
      in_body = true;
      break;
    }
    ReadLine(line, answer, repeat);
  }
  if (in_body) {
    const std::string once = text.substr(at);
    if (!once.empty()) repeat = std::min(repeat, maxBody / once.size() + 1);
    answer.body.reserve(once.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) answer.body += once;
    if (answer.body.size() > maxBody) answer.body.resize(maxBody);
  }
  return answer;
}

void FillIn(Answer& answer, const std::string& name, const std::function<std::string()>& value) {
  std::optional<std::string> text;
  for (fakes::HeaderField& field : answer.headers) {
    if (field.value != name) continue;
    if (!text) text = value();
    field.value = *text;
  }
}

fakes::Exchange ToExchange(const Answer& answer, const std::string& name) {
  fakes::Exchange exchange;
  exchange.name = name;
  exchange.status_text = answer.status;
  exchange.response_headers = answer.headers;
  exchange.response_body = answer.body;
  if (answer.content_length) exchange.WithContentLength();
  exchange.chunks = answer.chunks;
  exchange.read_fails_after = answer.fail_after;
  exchange.index_jumps_to_not_found = answer.index_jumps;
  exchange.needed_size_without_terminator = answer.short_size;
  exchange.reported_needed_size = answer.reported_size;
  return exchange;
}

std::vector<std::string> SplitAnswers(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t marker = text.find("\n~~~\n", start);
    if (marker == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, marker + 1 - start));
    start = marker + 5;
  }
}

std::string AsCaptured(const std::string& value, std::size_t limit) {
  return std::string(value.c_str()).substr(0, limit);
}

}  // namespace corvel::fuzzing
