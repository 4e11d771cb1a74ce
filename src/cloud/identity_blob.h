#ifndef CORVEL_CLOUD_IDENTITY_BLOB_H_
#define CORVEL_CLOUD_IDENTITY_BLOB_H_

#include <string>

#include <json/value.h>

#include "platform/host_modules.h"
#include "platform/wide_string.h"

namespace corvel {

// The identity blob that the switch requests end with: "&data=" and the
// URL-escaped, encrypted identity document (system version, host version,
// machine identifier). Built once per process, under the identity lock; a
// second caller waits for the first to finish and then finds it built.
void EnsureIdentityBlob();
// The blob as built; empty before the first EnsureIdentityBlob.
WString IdentityBlob();

// The identity document for these narrow (ANSI) values, as the compact JSON
// writer writes it: members in byte order, no blanks, one newline at the end.
std::string IdentityDocument(const std::string& osver, const std::string& browserver,
                             const std::string& mid);
// The machine identifier from the registry (at most 259 characters); read
// again on each call until a non-empty value was read, then kept.
WString GetMachineId();

// The file version of `path` as "major.minor.build.revision", or "" when it
// has no readable version resource.
WString GetFileVersionText(const WChar* path);
// The same for a loaded module; null means the process's executable.
WString GetModuleVersionText(platform::ModuleHandle module);

// Forgets the blob and the machine identifier, as at load. For tests.
void ResetIdentityBlobForTesting();

}  // namespace corvel

#endif  // CORVEL_CLOUD_IDENTITY_BLOB_H_
