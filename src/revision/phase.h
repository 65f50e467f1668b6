// Phased steps: a publisher releases the step that ends at a revision to a
// share of the hosts first, with a comment line of the index
//
//   #phase TO PERCENT
//
// (PERCENT a whole number from 0 to 100; 100, or no line, releases the step
// to every host; 0 halts it). Older updaters skip the line as a comment and
// take the step. Each host decides on its own, from its identity and the
// step alone, whether it is in:
//
//   position = SHA-256(host id, 0x00, TO, 0x00, archive key), its first 8
//              bytes read as an unsigned big-endian number, modulo 10000,
//              in hundredths of a percent: a place in [0, 100) %.
//   The host takes the step when position < PERCENT * 100.
//
// The archive key is the step's archive digest written as 64 lower-case hex
// digits, or its archive name when the line gives no digest: a new archive
// for the same step draws every host anew. For a fixed step a host that is
// in at some share stays in at every higher one.
//
// Where the text is doubtful the decision keeps a host back rather than
// move it on:
//   - a "#phase TO ..." line that is not exactly "#phase TO PERCENT" with a
//     whole number 0..100 counts as 0 (halted) for TO; a "#phase" line
//     without TO names no step and is skipped;
//   - several lines for one TO: the lowest share counts;
//   - a host without a usable identity takes a phased step only at 100.
// The identity is the installation's host-id file when there is one, else
// /etc/machine-id: the text with its trailing blanks and line ends removed,
// 1 to 256 bytes, no zero byte. A host-id file that is there but unusable
// leaves the host without identity (it does not fall back to a machine-id
// that clones may share). The identity never leaves the host.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "revision/revision_file.h"

inline constexpr std::string_view kPhaseTag = "#phase";

// Positions are hundredths of a percent: 0 .. kPhasePositions - 1.
inline constexpr int kPhasePositions = 10000;

// The share of each phased step in an index's text, by the step's end
// revision (the rules above for malformed and repeated lines).
std::map<std::string, int> read_phase_lines(std::string_view index_text);

// A phase line's share: a whole number 0..100 in decimal digits, or
// nullopt.
std::optional<int> parse_phase_percent(std::string_view text);

// The identity in a host-id or machine-id file's text, or nullopt when it is
// not a usable one.
std::optional<std::string> host_identity_from_text(std::string_view text);

// This host's identity: `host_id_file` (the installation's) when it exists,
// else `machine_id_file`; nullopt when the one used is unusable or neither
// exists.
std::optional<std::string> read_host_identity(const std::string& host_id_file,
                                              const std::string& machine_id_file);

// What identifies the step's archive in the draw: its digest in hex, or
// its name.
std::string phase_archive_key(const RevisionRecord& step);

// The host's position for a step, in hundredths of a percent (0..9999).
int phase_position(std::string_view host_id, std::string_view to, std::string_view archive_key);

// How a host treats phased steps: as published, every one now (except a
// halted one), or none until it reaches 100.
enum class PhaseOverride { published, include, exclude };

// The override an environment value names: "include" or "exclude"; any
// other value (or none) keeps to what is published.
PhaseOverride phase_override_from_text(const char* text);

struct PhaseDecision {
  bool phased = false;          // the index gives the step a share below 100
  bool take = true;             // the host takes the step now
  int percent = 100;            // the share published
  std::optional<int> position;  // this host's, when it has an identity
  int joins_at = 0;             // the lowest whole share at which the host takes it (1..100)
};

// The decision for one step of a host: `percent` from read_phase_lines
// (nullopt: no line).
PhaseDecision decide_phase(std::optional<int> percent, const std::optional<std::string>& host_id,
                           std::string_view to, std::string_view archive_key,
                           PhaseOverride override_choice = PhaseOverride::published);

// A position written as a percentage with two decimals ("60.37").
std::string phase_position_text(int position);
