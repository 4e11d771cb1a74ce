#include "fakes/fake_system_info.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>


namespace corvel::fakes {
namespace {

// A block the fake filled: this tag, the resource's position, then the
// fixed file information, then filler up to the size asked for.
constexpr char kBlockTag[4] = {'V', 'R', 'E', 'S'};
constexpr std::size_t kFixedInfoOffset = 8;

WString Lower(const WChar* text) {
  WString lowered;
  for (; text != nullptr && *text != 0; ++text) {
    const WChar c = *text;
    lowered += c >= 'A' && c <= 'Z' ? static_cast<WChar>(c - 'A' + 'a') : c;
  }
  return lowered;
}

}  // namespace

void FakeSystemInfo::SetOsVersion(std::optional<std::pair<std::uint32_t, std::uint32_t>> version) {
  std::lock_guard<std::mutex> lock(mutex_);
  os_version_ = version;
}

void FakeSystemInfo::SetModulePath(platform::ModuleHandle module, WString path) {
  std::lock_guard<std::mutex> lock(mutex_);
  module_paths_[module] = std::move(path);
}

void FakeSystemInfo::SetVersionResource(const WString& path, VersionResource resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  resources_.emplace_back(Lower(path.c_str()), resource);
}

void FakeSystemInfo::SetShellValue(platform::RegistryRoot root, const WString& subKey,
                                   const WString& name, std::uint32_t type, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[{static_cast<int>(root), Lower(subKey.c_str()), Lower(name.c_str())}] =
      Value{type, std::move(bytes)};
}

void FakeSystemInfo::SetShellString(const WString& subKey, const WString& name,
                                    const WString& text, bool terminated) {
  std::string bytes(reinterpret_cast<const char*>(text.c_str()),
                    (text.size() + (terminated ? 1 : 0)) * sizeof(WChar));
  SetShellValue(platform::RegistryRoot::kLocalMachine, subKey, name, platform::kRegSz,
                std::move(bytes));
}

int FakeSystemInfo::os_version_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return os_version_calls_;
}

std::vector<WString> FakeSystemInfo::version_size_queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_size_queries_;
}

std::vector<std::uint32_t> FakeSystemInfo::version_read_sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_read_sizes_;
}

std::vector<FakeSystemInfo::ShellRead> FakeSystemInfo::shell_reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shell_reads_;
}

bool FakeSystemInfo::OsVersion(std::uint32_t* major, std::uint32_t* minor) {
  if (before_os_version) before_os_version();
  std::lock_guard<std::mutex> lock(mutex_);
  ++os_version_calls_;
  if (!os_version_) return false;
  if (major != nullptr) *major = os_version_->first;
  if (minor != nullptr) *minor = os_version_->second;
  return true;
}

std::uint32_t FakeSystemInfo::ModuleFileName(platform::ModuleHandle module, WChar* buffer,
                                             std::uint32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer == nullptr || capacity == 0) return 0;
  const auto found = module_paths_.find(module);
  if (found == module_paths_.end()) return 0;
  const WString& path = found->second;
  // As Windows since Vista: a path that does not fit is cut, terminated, and
  // reported with the buffer's full size.
  if (path.size() >= capacity) {
    std::copy(path.begin(), path.begin() + (capacity - 1), buffer);
    buffer[capacity - 1] = 0;
    return capacity;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  return static_cast<std::uint32_t>(path.size());
}

std::uint32_t FakeSystemInfo::FileVersionInfoSize(const WChar* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_size_queries_.push_back(path != nullptr ? WString(path) : WString());
  const WString wanted = Lower(path);
  for (const auto& [resource_path, resource] : resources_) {
    if (resource_path == wanted) return resource.size;
  }
  return 0;
}

bool FakeSystemInfo::FileVersionInfo(const WChar* path, std::uint32_t size, void* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_read_sizes_.push_back(size);
  const WString wanted = Lower(path);
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    const VersionResource& resource = resources_[i].second;
    if (resources_[i].first != wanted) continue;
    if (resource.fail_read || block == nullptr) return false;
    // Every byte asked for is written, so a buffer smaller than it claims
    // shows under AddressSanitizer.
    auto* bytes = static_cast<unsigned char*>(block);
    std::memset(bytes, 0xAB, size);
    platform::FixedFileInfo fixed{};
    fixed.signature = 0xFEEF04BD;
    fixed.fileVersionMs = resource.version_ms;
    fixed.fileVersionLs = resource.version_ls;
    const std::uint32_t position = static_cast<std::uint32_t>(i);
    constexpr std::size_t whole = kFixedInfoOffset + sizeof(platform::FixedFileInfo);
    unsigned char header[whole];
    std::memcpy(header, kBlockTag, sizeof(kBlockTag));
    std::memcpy(header + sizeof(kBlockTag), &position, sizeof(position));
    std::memcpy(header + kFixedInfoOffset, &fixed, sizeof(fixed));
    std::memcpy(bytes, header, std::min<std::size_t>(whole, size));
    return true;
  }
  return false;
}

bool FakeSystemInfo::QueryVersionValue(const void* block, const WChar* subBlock,
                                       const void** value, std::uint32_t* length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value != nullptr) *value = nullptr;
  if (length != nullptr) *length = 0;
  const auto* bytes = static_cast<const unsigned char*>(block);
  if (bytes == nullptr || std::memcmp(bytes, kBlockTag, sizeof(kBlockTag)) != 0) {
    ADD_FAILURE() << "VerQueryValueW on a block GetFileVersionInfoW did not fill";
    return false;
  }
  std::uint32_t position = 0;
  std::memcpy(&position, bytes + sizeof(kBlockTag), sizeof(position));
  if (position >= resources_.size()) {
    ADD_FAILURE() << "VerQueryValueW on a damaged block";
    return false;
  }
  const VersionResource& resource = resources_[position].second;
  if (subBlock == nullptr || WString(subBlock) != CORVEL_W("\\") || !resource.has_root) {
    return false;
  }
  if (value != nullptr) *value = bytes + kFixedInfoOffset;
  if (length != nullptr) *length = resource.root_length;
  return true;
}

std::int32_t FakeSystemInfo::ShellGetValue(platform::RegistryRoot root, const WChar* subKey,
                                           const WChar* name, std::uint32_t* type, void* data,
                                           std::uint32_t* size) {
  std::lock_guard<std::mutex> lock(mutex_);
  shell_reads_.push_back({root, subKey != nullptr ? WString(subKey) : WString(),
                          name != nullptr ? WString(name) : WString(),
                          size != nullptr ? *size : 0});
  const auto found = values_.find({static_cast<int>(root), Lower(subKey), Lower(name)});
  if (found == values_.end()) return platform::kRegistryFileNotFound;
  const Value& stored = found->second;
  if (type != nullptr) *type = stored.type;
  if (size == nullptr) return platform::kRegistrySuccess;
  const std::uint32_t room = *size;
  *size = static_cast<std::uint32_t>(stored.bytes.size());
  if (stored.bytes.size() > room) {
    // The buffer's content is undefined then: leave some junk in it.
    if (data != nullptr) std::memset(data, 'J', room);
    return platform::kRegistryMoreData;
  }
  if (data != nullptr) std::memcpy(data, stored.bytes.data(), stored.bytes.size());
  return platform::kRegistrySuccess;
}

}  // namespace corvel::fakes
