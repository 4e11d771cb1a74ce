#ifndef CORVEL_PLATFORM_SERVICE_SLOT_H_
#define CORVEL_PLATFORM_SERVICE_SLOT_H_

#include <atomic>

namespace corvel::platform {

// The instance of one platform service that the core uses: the platform's
// own, unless a test has installed a replacement.
template <typename Service, Service& (*PlatformInstance)()>
class ServiceSlot {
 public:
  Service& Get() const {
    Service* installed = replacement_.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : PlatformInstance();
  }

  Service* Replace(Service* replacement) {
    return replacement_.exchange(replacement, std::memory_order_acq_rel);
  }

 private:
  std::atomic<Service*> replacement_{nullptr};
};

}  // namespace corvel::platform

#endif  // CORVEL_PLATFORM_SERVICE_SLOT_H_
