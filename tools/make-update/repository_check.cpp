/*
 * Checks an update repository before hosts use it and returns its faults as text, an empty list
 * meaning that none was found. The index is read once into a string and its lines are split into
 * steps and full images, which the later checks compare with each other and with the archives on
 * disk. A shared collector gathers the messages, so one bad line or archive doesn't end the run;
 * only an unreadable index does. Parsing has to come first, because the later checks skip fields
 * it has already reported. A second entry point reuses the same parser to describe how far each
 * step is rolled out.
 */
#include "repository_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/archive_entry_check.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "revision/index_chain.h"
#include "revision/index_expiry.h"
#include "revision/phase.h"
#include "update/signed_index.h"

namespace {

// Counted in bytes without the newline, so a line of exactly 249 passes. The fault text in
// read_steps spells the number out and must change with it.
constexpr std::size_t kLineLimit = 249;
// What a Windows editor writes before the first line of a text file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One index line with its fields kept as written, so that messages can quote them. Size and digest
// may still be malformed here, and an empty digest_field means the line had no fifth field. Later
// checks must test both before converting them.
struct Step {
  int line = 0;
  std::string from, to, archive, size_field, digest_field;
};

// Collects messages in the order the checks find them. Use at() for a fault tied to an index line
// and add() for one about a whole file.
class Faults {
 public:
  explicit Faults(std::string index_name) : index_name_(std::move(index_name)) {}
  void add(const std::string& text) { faults_.push_back(text); }
  void at(int line, const std::string& text) {
    add(index_name_ + ":" + std::to_string(line) + ": " + text);
  }
  // Moves the list out, so call it last, once all checks have run.
  std::vector<std::string> take() { return std::move(faults_); }

 private:
  std::string index_name_;
  std::vector<std::string> faults_;
};

// Splits on runs of whitespace, so tabs, repeated blanks and a trailing carriage return leave no
// trace in the fields. A blank line gives an empty vector, which callers must test before they
// look at fields[0].
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

bool is_safe_revision_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Keeps the path built from the repository directory and this name from climbing out by its text.
// Subdirectories are allowed: "a/b.tar" passes, while "/b.tar" and "a/../b.tar" fail. Only a whole
// ".." component counts, so "..b" passes.
bool is_safe_archive_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part == "..") return false;
  }
  return true;
}

// The limit of ten digits keeps the later std::stoll from overflowing, and the digit test keeps it
// from throwing on other text. Signs are refused too.
bool is_decimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// A "#full TO ARCHIVE SIZE SHA256" line as a Step whose FROM is the tag;
// nullopt for any other line.
std::optional<Step> image_line(int number, const std::vector<std::string>& fields, Faults& faults) {
  if (fields.empty() || fields[0] != kFullImageTag) return std::nullopt;
  // A short image line also ends as nullopt, but the caller then skips it as a line starting with
  // '#', so it gets just this one fault.
  if (fields.size() < 4) {
    faults.at(number, "a full image needs #full TO ARCHIVE SIZE SHA256");
    return std::nullopt;
  }
  Step image{number,    fields[0], fields[1],
             fields[2], fields[3], fields.size() > 4 ? fields[4] : ""};
  // From here on faults are recorded but the image is still returned, so the chain and archive
  // checks can report more about it in the same run.
  if (!is_safe_revision_name(image.to)) faults.at(number, "unsafe revision name");
  if (!is_safe_archive_name(image.archive))
    faults.at(number, "unsafe archive name " + image.archive);
  if (!is_decimal(image.size_field)) faults.at(number, "size is not a number: " + image.size_field);
  if (image.digest_field.empty()) {
    faults.at(number, "full image of " + image.to + " has no archive digest");
  } else if (!parse_sha256_hex(image.digest_field)) {
    faults.at(number, "not a SHA-256 digest: " + image.digest_field);
  }
  return image;
}

// Reads the step lines, and the image lines into `images`; the faults of
// single lines go to `faults`.
std::vector<Step> read_steps(const std::string& text, Faults& faults, std::vector<Step>& images) {
  std::vector<Step> steps;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++number;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The unterminated tail is still parsed as a line. Setting end to the text size puts start
      // one past it, which ends the loop.
      faults.at(number, "the last line lacks its newline");
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > kLineLimit) faults.at(number, "line longer than 249 characters");
    if (line.starts_with(kByteOrderMark)) {
      faults.at(number,
                "a byte-order mark before the revision: installations read it as part of the "
                "revision, so the step is never reached");
    }
    std::vector<std::string> fields = split_fields(line);
    // Must come before the '#' test below, which would drop image lines as comments.
    if (std::optional<Step> image = image_line(number, fields, faults)) {
      images.push_back(*image);
      continue;
    }
    if (fields.empty() || fields[0][0] == '#') continue;
    if (fields.size() < 4) {
      faults.at(number, "a step needs FROM TO ARCHIVE SIZE SHA256");
      continue;
    }
    // Fields after the fifth are ignored. As with images, a step with faulty fields is still kept
    // for the later checks.
    Step step{number,    fields[0], fields[1],
              fields[2], fields[3], fields.size() > 4 ? fields[4] : ""};
    if (!is_safe_revision_name(step.from) || !is_safe_revision_name(step.to)) {
      faults.at(number, "unsafe revision name");
    }
    if (!is_safe_archive_name(step.archive))
      faults.at(number, "unsafe archive name " + step.archive);
    if (!is_decimal(step.size_field)) faults.at(number, "size is not a number: " + step.size_field);
    if (step.digest_field.empty()) {
      faults.at(number, "step " + step.from + " -> " + step.to + " has no archive digest");
    } else if (!parse_sha256_hex(step.digest_field)) {
      faults.at(number, "not a SHA-256 digest: " + step.digest_field);
    }
    steps.push_back(step);
  }
  return steps;
}

// One step per starting revision (the updater uses the first), and no chain
// that comes back to a revision it passed.
void check_chain(const std::vector<Step>& steps, Faults& faults) {
  // Points into `steps`, which must not change while the map is in use. emplace keeps the first
  // entry for a revision, which matches the step an updater takes.
  std::map<std::string, const Step*> first_step;
  for (const Step& step : steps) {
    auto [found, added] = first_step.emplace(step.from, &step);
    if (!added) {
      faults.at(step.line, "a second step from " + step.from + " (line " +
                               std::to_string(found->second->line) + " is the one used)");
    }
  }
  // Walks start from each revision, so many of them run into the same loop; this set reports each
  // revision once. With r1 -> r2, r2 -> r3 and r3 -> r2, the walk from r1 reports r2 at the third
  // line, the walk from r2 adds nothing, and the walk from r3 reports r3 at the second line.
  std::set<std::string> reported;
  for (const auto& [start, unused] : first_step) {
    std::set<std::string> passed{start};
    std::string reached = start;
    for (std::size_t hops = 0; hops <= first_step.size(); ++hops) {
      auto next = first_step.find(reached);
      if (next == first_step.end()) break;
      reached = next->second->to;
      // A revision not seen on this walk means the chain is still moving on; a failed insert means
      // it has come back.
      if (passed.insert(reached).second) continue;
      if (reported.insert(reached).second) {
        faults.at(next->second->line, "the steps loop back to revision " + reached);
      }
      break;
    }
  }
}

// One image per revision, each of a revision the chain passes (the head
// included), so that a host that installs it can walk on.
void check_images(const std::string& index_path, const std::vector<Step>& images, Faults& faults) {
  IndexChain chain;
  // The chain is read from the file again by its own reader, not built from the parsed steps.
  // Without it there is nothing to place the images in.
  if (read_index_chain(index_path.c_str(), chain) != 0) return;  // the line faults tell why
  std::map<std::string, int> first_image;
  for (const Step& image : images) {
    auto [found, added] = first_image.emplace(image.to, image.line);
    if (!added) {
      faults.at(image.line, "a second full image of " + image.to + " (line " +
                                std::to_string(found->second) + " is the one used)");
    }
    if (!chain.place_of(image.to)) {
      faults.at(image.line, "full image of " + image.to +
                                ", a revision the chain of steps neither reaches nor ends at");
    }
  }
}

// Compares each archive with the size and digest its line gives. It serves steps and full images
// alike, and an archive named on two lines is checked against both.
void check_archives(const std::string& repository, const std::vector<Step>& steps, Faults& faults) {
  for (const Step& step : steps) {
    std::string path = repository + "/" + step.archive;
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    // fstat on the open descriptor ties the size to the same file whose bytes are hashed below.
    if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      faults.add(path + ": missing or unreadable");
      continue;
    }
    // A malformed size already has its line fault and is passed over. A wrong size doesn't stop
    // the digest check, so both may be reported.
    if (is_decimal(step.size_field) && std::stoll(step.size_field) != info.st_size) {
      faults.add(path + ": " + std::to_string(info.st_size) + " bytes, the index says " +
                 step.size_field);
    }
    std::optional<Sha256Digest> wanted = parse_sha256_hex(step.digest_field);
    // A missing or malformed digest was reported when the line was parsed.
    if (!wanted) continue;
    TransferCheck check;
    if (copy_fd(in.get(), -1, -1, 0, &check) < 0) {
      faults.add(path + ": cannot be read");
    } else if (check.finish() != *wanted) {
      faults.add(path + ": does not match its SHA-256 digest in the index");
    }
  }
}

// Reads every archive as an installation reads it.
void check_archive_contents(const std::string& repository, const std::vector<Step>& steps,
                            Faults& faults) {
  std::set<std::string> checked;
  for (const Step& step : steps) {
    std::string path = repository + "/" + step.archive;
    struct stat info;
    // An archive shared by several steps is read once. Missing or irregular files are skipped
    // silently because check_archives, which runs earlier, has reported them.
    if (!checked.insert(step.archive).second || ::stat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    for (const std::string& fault : archive_faults(path)) faults.add(path + ": " + fault);
  }
}

// Each "#phase" line is "#phase TO PERCENT" with a whole share 0..100, once
// for TO, and TO ends a step: an updater reads anything else as a halt.
void check_phases(const std::string& text, const std::vector<Step>& steps, Faults& faults) {
  std::set<std::string> ends, phased;
  for (const Step& step : steps) ends.insert(step.to);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counts lines by newline just as read_steps does, so both give the same number for a line.
    ++number;
    std::vector<std::string> fields = split_fields(line);
    if (fields.empty() || fields[0] != kPhaseTag) continue;
    // A malformed line is dropped before it enters `phased`, so a correct line for the same
    // revision after it isn't called a second one.
    if (fields.size() != 3 || !parse_phase_percent(fields[2])) {
      faults.at(number,
                "a phase line is \"#phase TO PERCENT\" with PERCENT 0 to 100 (updaters "
                "read this one as a halt)");
      continue;
    }
    if (!phased.insert(fields[1]).second) {
      faults.at(number, "a second phase for " + fields[1] + " (updaters take the lowest)");
    }
    if (ends.count(fields[1]) == 0) faults.at(number, "no step ends at " + fields[1]);
  }
}

// `required` decides only whether a missing line is a fault; a malformed or past expiry is
// reported either way. An expiry equal to `now` still passes.
void check_expiry(const std::string& index_text, bool required, std::time_t now, Faults& faults,
                  const std::string& index_path) {
  std::time_t expires = 0;
  int found = find_index_expiry(index_text, expires);
  if (found < 0) {
    faults.add(index_path + ": malformed or repeated #expires line");
  } else if (found == 0) {
    if (required) faults.add(index_path + ": no #expires line (make-update -e DAYS writes one)");
  } else if (expires < now) {
    faults.add(index_path + ": expired at " + format_utc_time(expires));
  }
}

}  // namespace

// An empty key_file means the index is checked as unsigned: no signature is verified and an expiry
// line is optional. `now` comes from the caller, so the expiry result depends on the time passed
// in.
std::vector<std::string> check_repository(const std::string& repository,
                                          const std::string& key_file, std::time_t now) {
  const std::string index_path = repository + "/" + kIndexFile;
  Faults faults(index_path);
  std::ifstream in(index_path, std::ios::binary);
  if (!in) {
    faults.add(index_path + ": cannot be read");
    return faults.take();
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  const std::string index_text = contents.str();

  std::vector<Step> images;
  std::vector<Step> steps = read_steps(index_text, faults, images);
  check_chain(steps, faults);
  check_images(index_path, images, faults);
  check_archives(repository, steps, faults);
  check_archives(repository, images, faults);
  check_archive_contents(repository, steps, faults);
  check_phases(index_text, steps, faults);
  check_expiry(index_text, !key_file.empty(), now, faults, index_path);
  if (!key_file.empty()) {
    std::string message;
    MinisignKey key;
    // The signature is tried only if the key loads, so `message` tells of whichever of the two
    // failed.
    if (load_key_file(key_file, key, message) != 0 ||
        verify_index_signature_by({key}, index_path, repository + "/" + kIndexSignatureName,
                                  message) != 0) {
      faults.add(message);
    }
  }
  return faults.take();
}

// Gives one text line per step in index order, without judging the index: the parser's faults are
// collected and dropped. Phases are looked up by the revision a step ends at, so steps with the
// same target share one.
std::vector<std::string> step_phases(const std::string& index_text) {
  Faults ignored("");
  std::map<std::string, int> phases = read_phase_lines(index_text);
  std::vector<std::string> lines;
  std::vector<Step> images;
  for (const Step& step : read_steps(index_text, ignored, images)) {
    std::string line = step.from + " -> " + step.to + ": ";
    auto phase = phases.find(step.to);
    // No phase line counts the same as 100. A phase of 25 for r2 gives "r1 -> r2: phased, 25% of
    // hosts".
    if (phase == phases.end() || phase->second >= 100) {
      line += "every host";
    } else if (phase->second == 0) {
      line += "halted (0% of hosts)";
    } else {
      line += "phased, " + std::to_string(phase->second) + "% of hosts";
    }
    lines.push_back(line);
  }
  return lines;
}
