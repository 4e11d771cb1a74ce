#ifndef CORVEL_SUPPORT_SECURE_MEMORY_H_
#define CORVEL_SUPPORT_SECURE_MEMORY_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace corvel {

// Overwrites `size` bytes with zeros in a way the compiler may not drop,
// for memory that held a secret and is about to be released or reused.
// memset through a volatile pointer: the compiler cannot know what it calls,
// so it cannot drop the call, and the zeroing runs at memset's speed (a
// byte-wise volatile loop cost about 1 ms per MiB of body).
inline void SecureZero(void* data, std::size_t size) {
  static void* (*const volatile zero_fill)(void*, int, std::size_t) = &std::memset;
  if (size > 0) zero_fill(data, 0, size);
}

// Zeroes a string's whole storage (its capacity, not just its length) and
// empties it. The storage itself stays with the string.
template <typename Char>
void SecureClear(std::basic_string<Char>& text) {
  text.resize(text.capacity());
  SecureZero(&text[0], text.size() * sizeof(Char));
  text.clear();
}

// A string that zeroes its storage when it goes out of scope. Growing it
// may move it and leave a copy behind, so reserve before filling it.
template <typename Char>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(std::basic_string<Char> text) : text_(std::move(text)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { SecureClear(text_); }

  std::basic_string<Char>& get() { return text_; }
  const std::basic_string<Char>& get() const { return text_; }

 private:
  std::basic_string<Char> text_;
};

}  // namespace corvel

#endif  // CORVEL_SUPPORT_SECURE_MEMORY_H_
