#ifndef CORVEL_TESTS_UNIT_CLOUD_COUNTING_HEAP_H_
#define CORVEL_TESTS_UNIT_CLOUD_COUNTING_HEAP_H_

#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "cloud/host_records.h"

namespace corvel {

// A host heap over the C runtime's that counts what it hands out, keeps the
// largest amount held at once, and refuses the allocation numbered
// `refuse_from` (1 for the first) and every one after it when told to.
// Install it with ScopedHostHeap; safe from any thread.
class CountingHostHeap : public HostHeap {
 public:
  void RefuseFrom(std::size_t allocation) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_from_ = allocation;
  }

  // Allocations asked for, refused ones included.
  std::size_t allocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }
  std::size_t refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  // Blocks handed out and not yet released, and their bytes.
  std::size_t live_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_.size();
  }
  std::size_t peak_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_bytes_;
  }
  // The size of the first allocation asked for; 0 when none was.
  std::size_t first_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_size_;
  }

  void* Allocate(std::size_t size) override { return Take(size, false); }
  void* AllocateZeroed(std::size_t count, std::size_t size) override {
    return Take(count * size, true);
  }
  void Release(void* block) override {
    if (block == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = sizes_.find(block);
      // A block from before the installation is the runtime's too.
      if (found != sizes_.end()) {
        held_bytes_ -= found->second;
        sizes_.erase(found);
      }
    }
    std::free(block);
  }

 private:
  void* Take(std::size_t bytes, bool zeroed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++allocations_;
    if (allocations_ == 1) first_size_ = bytes;
    if (refuse_from_ && allocations_ >= *refuse_from_) {
      ++refused_;
      return nullptr;
    }
    void* block = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (block == nullptr) return nullptr;
    sizes_[block] = bytes;
    held_bytes_ += bytes;
    if (held_bytes_ > peak_bytes_) peak_bytes_ = held_bytes_;
    return block;
  }

  mutable std::mutex mutex_;
  std::optional<std::size_t> refuse_from_;
  std::size_t allocations_ = 0;
  std::size_t refused_ = 0;
  std::size_t first_size_ = 0;
  std::map<void*, std::size_t> sizes_;
  std::size_t held_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
};

// Installs a host heap for its lifetime, then puts back the one before.
class ScopedHostHeap {
 public:
  explicit ScopedHostHeap(HostHeap& heap) : previous_(SetHostHeapForTesting(&heap)) {}
  ScopedHostHeap(const ScopedHostHeap&) = delete;
  ScopedHostHeap& operator=(const ScopedHostHeap&) = delete;
  ~ScopedHostHeap() { SetHostHeapForTesting(previous_); }

 private:
  HostHeap* const previous_;
};

}  // namespace corvel

#endif  // CORVEL_TESTS_UNIT_CLOUD_COUNTING_HEAP_H_
