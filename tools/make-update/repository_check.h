// The publisher's and the mirror's check of a whole repository before it is
// served: every step line complete and safe (names that stay inside the
// installation, one step per revision, no chain that loops), every archive
// present with the size and SHA-256 its line gives and read as an
// installation reads it (files/archive_entry_check.h: compression methods,
// checksums, directory entries, names leaving the installation, the platform
// tag), no byte-order mark before a revision, the "#expires" time not
// passed, every "#phase" line well formed and naming the end of a step,
// and, with a public key, update.rev.minisig a valid signature of
// update.rev by that key.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Every fault found, each a line of text naming the file and what is wrong;
// empty when the repository is fit to serve. `key_file` may be empty: the
// signature and the "#expires" line are then only checked when present.
std::vector<std::string> check_repository(const std::string& repository,
                                          const std::string& key_file, std::time_t now);

// Each step of the index's text and its phase, a line each in the order of
// the index: "FROM -> TO: every host", "FROM -> TO: phased, P% of hosts" or
// "FROM -> TO: halted (0% of hosts)".
std::vector<std::string> step_phases(const std::string& index_text);
