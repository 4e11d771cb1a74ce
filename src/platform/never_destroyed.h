#ifndef CORVEL_PLATFORM_NEVER_DESTROYED_H_
#define CORVEL_PLATFORM_NEVER_DESTROYED_H_

#include <new>
#include <utility>

namespace corvel::platform {

// A platform service built in static storage on first use and never
// destroyed: threads still running while the module unloads or the process
// ends, and other objects' destructors, may use it after static destruction
// has begun. Nothing is taken from the heap, so unloading leaks nothing.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_NEVER_DESTROYED_H_
