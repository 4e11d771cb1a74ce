#ifndef CORVEL_CLOUD_HOST_RECORDS_H_
#define CORVEL_CLOUD_HOST_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "corvel/corvel.h"

namespace corvel {

// The library's heap for every block handed to the host. The host returns
// blocks only through the release exports, which pair with these.
void* HeapAllocate(std::size_t size);
void* HeapAllocateZeroed(std::size_t count, std::size_t size);
void HeapRelease(void* block);

// An allocator under the host heap, which a test installs to count blocks or
// to refuse one. Its blocks must be the C runtime's malloc blocks: one given
// before it was installed may come back to it, and the other way round.
class HostHeap {
 public:
  HostHeap() = default;
  HostHeap(const HostHeap&) = delete;
  HostHeap& operator=(const HostHeap&) = delete;
  virtual ~HostHeap() = default;

  // malloc and calloc: null when memory runs out. AllocateZeroed sees no
  // count and size whose product overflows.
  virtual void* Allocate(std::size_t size) = 0;
  virtual void* AllocateZeroed(std::size_t count, std::size_t size) = 0;
  // free: null is allowed.
  virtual void Release(void* block) = 0;
};

// Installs `replacement` (null restores the C runtime's malloc, calloc and
// free) and returns the one it replaces, null for the runtime's. For tests;
// not safe while other threads use the heap.
HostHeap* SetHostHeapForTesting(HostHeap* replacement);

// An array of `count` zero-filled records for the host, or null when memory
// runs out (or count is not positive).
template <typename Record>
Record* AllocateRecords(std::int32_t count) {
  if (count <= 0) return nullptr;
  return static_cast<Record*>(HeapAllocateZeroed(static_cast<std::size_t>(count), sizeof(Record)));
}

// Whether `count` records of `recordBytes` each, with `extraBytes` besides,
// stay within what one export call may hand the host
// (config::kMaxHandoutBytes). Asked before the records are allocated.
bool WithinHandoutBound(std::int64_t count, std::size_t recordBytes,
                        std::uint64_t extraBytes = 0);

// A zero-filled NetSvReturnInfo with its size set, or null.
NetSvReturnInfo* NewSvReturnInfo();

// The operations behind the allocation and release exports.
NetSessionData* NewSessionData(std::int32_t dataLength);
std::int32_t ReleaseSessionData(NetSessionData* records, std::int32_t count);
std::int32_t ReleaseSvReturnInfo(NetSvReturnInfo* info);
std::int32_t ReleaseRecordArray(void* array);

}  // namespace corvel

#endif  // CORVEL_CLOUD_HOST_RECORDS_H_
