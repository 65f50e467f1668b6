// Writing zip archives in the form the updater reads: what the publisher's
// tool uses to build update archives, and what tests use to build fixtures.
// Entries are deflated or stored; the archive comment carries the notes.
#pragma once

#include <memory>
#include <optional>
#include <string>

class ZipWriter {
 public:
  // Creates (or replaces) the archive at `path`; check valid() afterwards.
  explicit ZipWriter(const std::string& path);

  bool valid() const { return archive_ != nullptr; }

  // Adds one entry named `name` holding `data`. False on failure.
  bool add(const std::string& name, const std::string& data, bool deflate = true);

  // Adds one entry named `name` holding the contents of the file `source`.
  bool add_file(const std::string& name, const std::string& source);

  // Writes the central directory with `comment` as the archive comment and
  // closes the archive. False on failure.
  bool close(const std::optional<std::string>& comment = std::nullopt);

 private:
  struct Closer {
    void operator()(void* archive) const;
  };
  std::unique_ptr<void, Closer> archive_;
};
