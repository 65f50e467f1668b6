/*
 * Turns the text of a revision index and a host's identity into a yes or no for one step.
 * read_phase_lines gives the share for each end revision and read_host_identity the host's name;
 * decide_phase hashes that name with the end revision and the archive key into a position and
 * compares it with the share. No state is kept between calls, so the same inputs give the same
 * answer on every run.
 */
#include "revision/phase.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "files/sha256.h"
#include "files/transfer_check.h"

namespace {

constexpr std::string_view kSeparators = " \t\r";
constexpr std::size_t kMaxIdentityLength = 256;
// A host-id or machine-id file is a line; anything far longer is not one.
constexpr std::size_t kIdentityReadLimit = 4096;

// The fields are views into the caller's text, so they are valid only as long as that text is. A
// carriage return counts as a separator, which lets lines ending in "\r\n" parse like the others.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t start = line.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    std::size_t end = line.find_first_of(kSeparators);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end);
  }
}

}  // namespace

std::optional<int> parse_phase_percent(std::string_view text) {
  // The limit of three digits keeps the sum below 1000, so it cannot overflow. It also means "007"
  // gives 7 while "0100" is refused.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  int value = 0;
  for (char digit : text) value = value * 10 + (digit - '0');
  if (value > 100) return std::nullopt;
  return value;
}

std::map<std::string, int> read_phase_lines(std::string_view index_text) {
  std::map<std::string, int> phases;
  while (!index_text.empty()) {
    std::size_t end = index_text.find('\n');
    std::string_view line = index_text.substr(0, end);
    // On a last line without a newline, end is npos and end + 1 would wrap to 0: nothing would be
    // removed and the loop would not end.
    index_text.remove_prefix(end == std::string_view::npos ? index_text.size() : end + 1);
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 2 || fields[0] != kPhaseTag) continue;
    std::optional<int> percent = fields.size() == 3 ? parse_phase_percent(fields[2]) : std::nullopt;
    const int share = percent.value_or(0);  // a doubtful line halts the step
    auto [at, added] = phases.emplace(std::string(fields[1]), share);
    // emplace leaves an existing entry alone, so a repeated line has to lower it here: 50 then 5
    // ends at 5.
    if (!added && share < at->second) at->second = share;
  }
  return phases;
}

std::optional<std::string> host_identity_from_text(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end + 1);
  // Measured after trimming, so 256 bytes followed by a line end still pass.
  if (text.size() > kMaxIdentityLength || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_host_identity(const std::string& host_id_file,
                                              const std::string& machine_id_file) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as an existing host-id file and
  // machine_id_file is not used.
  const bool own = ::lstat(host_id_file.c_str(), &info) == 0;
  const std::string& chosen = own ? host_id_file : machine_id_file;
  std::string text;
  if (read_whole_file(chosen, kIdentityReadLimit, text) != 0) return std::nullopt;
  return host_identity_from_text(text);
}

std::string phase_archive_key(const RevisionRecord& step) {
  if (step.sha256) return sha256_hex(*step.sha256);
  return step.file_name.value_or("");
}

int phase_position(std::string_view host_id, std::string_view to, std::string_view archive_key) {
  Sha256 hash;
  const unsigned char separator = 0;
  auto add = [&hash](std::string_view text) {
    hash.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  add(host_id);
  // Without the zero byte, "ab" + "c" and "a" + "bc" would feed the same bytes to the hash.
  hash.update(&separator, 1);
  add(to);
  hash.update(&separator, 1);
  add(archive_key);
  Sha256Digest digest = hash.finish();
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<int>(number % kPhasePositions);
}

PhaseOverride phase_override_from_text(const char* text) {
  if (text && std::strcmp(text, "include") == 0) return PhaseOverride::include;
  if (text && std::strcmp(text, "exclude") == 0) return PhaseOverride::exclude;
  return PhaseOverride::published;
}

PhaseDecision decide_phase(std::optional<int> percent, const std::optional<std::string>& host_id,
                           std::string_view to, std::string_view archive_key,
                           PhaseOverride override_choice) {
  PhaseDecision decision;
  decision.percent = percent.value_or(100);
  decision.phased = decision.percent < 100;
  if (host_id) decision.position = phase_position(*host_id, to, archive_key);
  // Position 558 gives 5 + 1 = 6, since 558 < 600 but not < 500. It is worked out for unphased
  // steps too.
  decision.joins_at = decision.position ? *decision.position / 100 + 1 : 100;
  if (!decision.phased) return decision;
  switch (override_choice) {
    case PhaseOverride::include:
      // A halted step stays halted: the publisher pulled it.
      decision.take = decision.percent > 0;
      break;
    case PhaseOverride::exclude:
      decision.take = false;
      decision.joins_at = 100;
      break;
    case PhaseOverride::published:
      // The comparison is strict: position 600 is out at 6 percent and in at 7.
      decision.take = decision.position && *decision.position < decision.percent * 100;
      break;
  }
  return decision;
}

std::string phase_position_text(int position) {
  char text[16];
  // The zero padding turns 605 into "6.05" rather than "6.5".
  std::snprintf(text, sizeof text, "%d.%02d", position / 100, position % 100);
  return text;
}
