#include "cloud/host_records.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "config/settings.h"

namespace corvel {
namespace {

// Null: the C runtime's own.
std::atomic<HostHeap*> g_installed_heap{nullptr};

HostHeap* InstalledHeap() { return g_installed_heap.load(std::memory_order_acquire); }

}  // namespace

HostHeap* SetHostHeapForTesting(HostHeap* replacement) {
  return g_installed_heap.exchange(replacement, std::memory_order_acq_rel);
}

void* HeapAllocate(std::size_t size) {
  HostHeap* heap = InstalledHeap();
  return heap != nullptr ? heap->Allocate(size) : std::malloc(size);
}

bool WithinHandoutBound(std::int64_t count, std::size_t recordBytes, std::uint64_t extraBytes) {
  if (count < 0) return false;
  const std::uint64_t bound = config::kMaxHandoutBytes;
  // Each term is checked alone first, so the sum cannot overflow.
  if (extraBytes > bound || recordBytes > bound) return false;
  if (recordBytes != 0 && static_cast<std::uint64_t>(count) > bound / recordBytes) return false;
  return static_cast<std::uint64_t>(count) * recordBytes + extraBytes <= bound;
}

void* HeapAllocateZeroed(std::size_t count, std::size_t size) {
  // Refused before calloc sees it, whatever its own overflow check does.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  HostHeap* heap = InstalledHeap();
  return heap != nullptr ? heap->AllocateZeroed(count, size) : std::calloc(count, size);
}

void HeapRelease(void* block) {
  HostHeap* heap = InstalledHeap();
  if (heap != nullptr) {
    heap->Release(block);
  } else {
    std::free(block);
  }
}

NetSvReturnInfo* NewSvReturnInfo() {
  auto* info = AllocateRecords<NetSvReturnInfo>(1);
  if (info != nullptr) info->size = CORVEL_SV_RETURN_INFO_SIZE;
  return info;
}

NetSessionData* NewSessionData(std::int32_t dataLength) {
  if (dataLength < 0) return nullptr;
  auto* record = AllocateRecords<NetSessionData>(1);
  if (record == nullptr) return nullptr;
  record->fullData = 1;
  // A length of 0 still gets a buffer of its own, so `data` is never null in
  // a record the host did not empty itself.
  auto* data = static_cast<std::uint8_t*>(
      HeapAllocate(dataLength > 0 ? static_cast<std::size_t>(dataLength) : 1));
  if (data == nullptr) {
    HeapRelease(record);
    return nullptr;
  }
  record->size = CORVEL_SESSION_DATA_SIZE;
  record->data = data;
  record->dataLength = dataLength;
  return record;
}

std::int32_t ReleaseSessionData(NetSessionData* records, std::int32_t count) {
  if (records == nullptr || count <= 0) return CORVEL_NOTHING_RELEASED;
  for (std::int32_t i = 0; i < count; ++i) {
    HeapRelease(records[i].data);
    records[i].data = nullptr;
  }
  HeapRelease(records);
  return CORVEL_RELEASED;
}

std::int32_t ReleaseSvReturnInfo(NetSvReturnInfo* info) {
  if (info == nullptr) return CORVEL_NOTHING_RELEASED;
  HeapRelease(info);
  return CORVEL_RELEASED;
}

std::int32_t ReleaseRecordArray(void* array) {
  HeapRelease(array);
  return CORVEL_RELEASED;
}

}  // namespace corvel
