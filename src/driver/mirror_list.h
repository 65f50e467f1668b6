// The list of repositories behind "mirrors FILE". FILE is private to its
// owner (as a password file: a regular file of the caller's that neither
// group nor others can read, not reached through a symbolic link) and holds
// one line per repository, in the words the command line takes:
//
//   # comment
//   https updates.example.org pub
//   ftp ftp2.example.org pub user -
//   the password of user on ftp2, as the line after its "-"
//   file /srv/mirror
//   retries 2        # a settings line may end in a comment
//   retry-delay 5
//
// Any kind of repository but "mirrors" may be listed; the first is tried
// first. A password word "-" takes the next line of FILE whole. The
// settings lines set how often a transient failure is retried on one mirror
// (0 to 10) and the first wait before a retry in seconds (0 to 3600,
// fractions allowed); each later wait is five times the one before. A word
// that starts with "#" ends a settings line; a repository line's words are
// all its own ("#" may be part of a password or a path).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "source/mirror_source.h"

struct MirrorEntry {
  std::string name;  // the line's words without the login: "ftp host path"
  Settings settings;
};

struct MirrorList {
  std::vector<MirrorEntry> entries;
  RetryPolicy retry;
};

// The list that `text` holds, or nullopt with `problem` ("line N: ...").
std::optional<MirrorList> parse_mirror_list(const std::string& text, std::string& problem);

// Reads and parses the mirror list at `path` (checked as said above).
std::optional<MirrorList> read_mirror_list(const std::string& path, std::string& problem);
