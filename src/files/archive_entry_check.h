// The checks of an update archive's entries that need no data read: what an
// entry's header says (its compression method, whether it is encrypted, its
// name), made for every entry before anything is extracted; and the whole
// reading of an archive as an installation reads it, fault by fault, for the
// publisher's check (make-update -c).
//
// Installations extract only what they decode and check: stored (method 0)
// and deflate (method 8) entries, whose CRC-32 is compared when the entry's
// data have been read. Any other method (bzip2, 12, as `zip -Z bzip2`
// writes, lzma, zstd...) would be passed through undecoded and unchecked by
// the zip library, so it is refused, named with its number. An encrypted
// entry cannot be read either. A name with a backslash (written by some
// Windows tools for a path) would become one file of that name at the top of
// the installation: refused too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entry that marks an archive as one for this platform.
inline constexpr const char* kPlatformTag = "linux";

// The name of the zip compression method `method` ("bzip2"), or "unknown".
const char* compression_method_name(unsigned method);

// Why an entry with this header cannot be installed as written, or nullopt.
std::optional<std::string> entry_header_fault(std::string_view name, unsigned method,
                                              unsigned flags);

// How many entries an archive holds and how large they are inflated, as
// their headers say.
struct ArchiveShape {
  unsigned long long entries = 0;
  unsigned long long bytes = 0;
};

// Checks the header of every entry of the archive at `path`. 0, or -1 with
// the cause "<entry name>: <fault>" noted (or that the archive cannot be
// read). The shape, when asked for, is filled on the way.
int check_entry_headers(const std::string& path, ArchiveShape* shape = nullptr);

// Every fault that an installation would find reading the archive at `path`,
// each "entry <name>: <fault>" or a fault of the whole archive: an entry's
// header (entry_header_fault), a directory entry, a path leading out of the
// installation, data that are damaged or fail their checksum, no platform
// tag. Empty when an installation would install it.
std::vector<std::string> archive_faults(const std::string& path);
