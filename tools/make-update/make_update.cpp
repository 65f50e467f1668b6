// make-update: what a publisher runs to add one step to an update
// repository.
//
//   make-update [options] STAGING REPOSITORY FROM TO
//   make-update -e DAYS REPOSITORY
//   make-update -c REPOSITORY [KEY.pub]
//   make-update --full [options] STAGING REPOSITORY TO
//   make-update --trim REV REPOSITORY
//   make-update --phase TO PERCENT REPOSITORY
//
// Writes the archive REPOSITORY/ARCHIVE holding every regular file below the
// staging directory as an entry "path%mode%owner%group" (a symbolic link to
// a regular file inside the staging tree under its own name, with the
// contents it leads to; a link leading out of the tree, a FIFO, socket or
// device, and a name with a control character are refused, each named,
// before anything is written), the platform tag
// "linux", and whatever the options add, then appends "FROM TO ARCHIVE SIZE
// SHA256" to REPOSITORY/update.rev (created when missing). A step whose
// starting revision already has one, or whose archive is already there, is
// refused with nothing changed: installations that fetched the published
// archive or walked the published index would disagree with the repository.
// -r replaces that step instead (its index line, in place, and the
// archive). The archive and the index are written under temporary names and
// renamed into place when whole, so a reader never sees either cut; the
// archive is on disk before the index that names it is replaced.
//
// The mode is the staged file's. Owner and group are 0 unless given with -o
// and -g, whoever runs make-update: the ids of a publisher's own account, or
// of the developer whose checkout was staged, mean nothing on an
// installation and would let that account rewrite files a root run uses.
// -k keeps each staged file's own owner and group instead, for a publisher
// who set them deliberately. As a packaging linter would, it refuses staged
// files that are group- or world-writable or carry set-user-id or
// set-group-id bits (every installation would get them), naming each,
// unless -f is given.
//
// The "#expires" line of the index (what installations with trusted keys
// need) is written with -e, or refreshed to 30 days when the index already
// has one or the repository is signed (holds update.rev.minisig). Signing
// is the publisher's own step afterwards: minisign -Sm update.rev. With -c
// the whole repository is checked instead (see repository_check.h); the
// exit status is 1 when anything is wrong, each fault named on stderr; each
// step's phase is listed on stdout when the index phases any step.
//
// --phase writes the "#phase TO PERCENT" line (revision/phase.h) for the
// step that ends at TO, in place of any earlier one: the share of hosts
// that take it (0 halts it, 100 gives it to every host). Like -e it changes
// the index, so a signed repository must be signed again afterwards.
//
//   -a ARCHIVE  archive name in the repository (default update-TO.zip)
//   -n FILE     the update notes: FILE's text becomes the archive comment
//   -d FILE     add the database file FILE (ending in .vdb) under its base name
//   -p FILE     add FILE as the update program TO.exe
//   -o OWNER    numeric owner for every entry
//   -g GROUP    numeric group for every entry
//   -k          keep each staged file's owner and group (where -o, -g do not
//               set them)
//   -T          leave out the platform tag (an archive for another platform)
//   -f          include writable and set-id staged files all the same
//   -r          replace the step from FROM (and an archive of the same name)
//   -e DAYS     write "#expires" DAYS days from now (with REPOSITORY alone:
//               only that)
//   -c          check REPOSITORY (and its signature, given KEY.pub)
//
// --full publishes a full image of revision TO: an archive of the whole
// data tree at TO (entries as for a step, the database files vulndata.idx
// and vulndata.dat whole) and the index line "#full TO ARCHIVE SIZE SHA256",
// which updaters without images read as a comment. A host that cannot walk
// the chain (a new one, one at a revision the index no longer lists)
// installs it and walks on from TO. STAGING may be a reference installation
// at TO: the installation's own files (its programs, state and revision
// files, backup/, tmp/, trusted-keys/, logs) are left out, and named. One
// image per revision: -r replaces it, -a names its archive (default
// full-TO.zip).
//
// --trim drops the steps of the chain before REV and their archives, and
// the images older than the newest image at or before REV: refused unless
// an image at REV or later on the chain keeps every host from being
// stranded.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/installation_layout.h"
#include "base/unique_fd.h"
#include "files/archive_entry_check.h"
#include "files/file_helpers.h"
#include "files/transfer_check.h"
#include "files/zip_writer.h"
#include "index_trim.h"
#include "project_version.h"
#include "repository_check.h"
#include "revision/index_expiry.h"
#include "revision/phase.h"
#include "revision/revision_file.h"
#include "update/signed_index.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCommentLength = 65535;
constexpr long kDefaultExpiryDays = 30;
constexpr long kMaxExpiryDays = 36500;

enum class Mode { add_step, refresh_expiry, check, full_image, trim };

struct Options {
  std::optional<std::string> archive;
  std::optional<std::string> notes_file;
  std::vector<std::string> databases;
  std::optional<std::string> program;
  std::optional<long> owner;
  std::optional<long> group;
  bool keep_staged_ids = false;
  bool platform_tag = true;
  bool force = false;
  bool replace_step = false;
  std::optional<long> expiry_days;
  Mode mode = Mode::add_step;
  std::string staging, repository, from, to;
  std::string key_file;  // check mode
  std::string trim_revision;
};

// A file being written under a temporary name that the failure path must
// remove: fail() ends the program without unwinding.
std::string unfinished_file;

[[noreturn]] void fail(const std::string& message) {
  if (!unfinished_file.empty()) ::unlink(unfinished_file.c_str());
  std::fprintf(stderr, "make-update: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: make-update [-a archive] [-n notes] [-d file.vdb]... [-p program]\n"
      "                   [-o owner] [-g group] [-k] [-T] [-f] [-r] [-e days]\n"
      "                   staging repository from to\n"
      "       make-update -e days repository\n"
      "       make-update -c repository [key.pub]\n"
      "       make-update --full [-a archive] [-n notes] [-o owner] [-g group] [-k] [-f]\n"
      "                   [-r] [-e days] staging repository to\n"
      "       make-update --trim rev repository\n"
      "       make-update --phase to percent repository\n",
      stderr);
  std::exit(2);
}

long parse_id(const char* text) {
  char* end = nullptr;
  long id = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || id < 0) fail(std::string("not a numeric id: ") + text);
  return id;
}

// A word of update.rev: non-empty, without blanks.
void check_field(const std::string& what, const std::string& value) {
  if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos)
    fail(what + " must be one word: \"" + value + "\"");
}

Options parse_options(int argc, char** argv) {
  Options options;
  int option;
  static const struct option kLongOptions[] = {{"full", no_argument, nullptr, 'F'},
                                               {"trim", no_argument, nullptr, 'R'},
                                               {nullptr, 0, nullptr, 0}};
  while ((option = ::getopt_long(argc, argv, "a:n:d:p:o:g:kTfre:c", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'F':
        options.mode = Mode::full_image;
        break;
      case 'R':
        options.mode = Mode::trim;
        break;
      case 'a':
        options.archive = optarg;
        break;
      case 'n':
        options.notes_file = optarg;
        break;
      case 'd':
        options.databases.push_back(optarg);
        break;
      case 'p':
        options.program = optarg;
        break;
      case 'o':
        options.owner = parse_id(optarg);
        break;
      case 'g':
        options.group = parse_id(optarg);
        break;
      case 'k':
        options.keep_staged_ids = true;
        break;
      case 'T':
        options.platform_tag = false;
        break;
      case 'f':
        options.force = true;
        break;
      case 'r':
        options.replace_step = true;
        break;
      case 'e':
        options.expiry_days = parse_id(optarg);
        if (*options.expiry_days < 1 || *options.expiry_days > kMaxExpiryDays) {
          fail(std::string("not a number of days from 1 to 36500: ") + optarg);
        }
        break;
      case 'c':
        options.mode = Mode::check;
        break;
      default:
        usage();
    }
  }
  int operands = argc - optind;
  if (options.mode == Mode::trim) {
    if (operands != 2) usage();
    options.trim_revision = argv[optind];
    options.repository = argv[optind + 1];
    check_field("the revision", options.trim_revision);
    return options;
  }
  if (options.mode == Mode::full_image) {
    if (operands != 3) usage();
    if (!options.databases.empty() || options.program || !options.platform_tag) {
      fail("a full image carries the data tree whole: -d, -p and -T do not apply");
    }
    options.staging = argv[optind];
    options.repository = argv[optind + 1];
    options.to = argv[optind + 2];
    if (!options.archive) options.archive = "full-" + options.to + ".zip";
    check_field("the revision", options.to);
    check_field("the archive name", *options.archive);
    if (options.archive->find('/') != std::string::npos) fail("the archive name holds a \"/\"");
    return options;
  }
  if (options.mode == Mode::check) {
    if (operands < 1 || operands > 2) usage();
    options.repository = argv[optind];
    if (operands == 2) options.key_file = argv[optind + 1];
    return options;
  }
  if (operands == 1 && options.expiry_days) {
    options.mode = Mode::refresh_expiry;
    options.repository = argv[optind];
    return options;
  }
  if (operands != 4) usage();
  options.staging = argv[optind];
  options.repository = argv[optind + 1];
  options.from = argv[optind + 2];
  options.to = argv[optind + 3];
  if (!options.archive) options.archive = "update-" + options.to + ".zip";
  check_field("the starting revision", options.from);
  check_field("the new revision", options.to);
  check_field("the archive name", *options.archive);
  if (options.archive->find('/') != std::string::npos) fail("the archive name holds a \"/\"");
  return options;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string entry_name(const std::string& path, mode_t mode, long owner, long group) {
  char fields[64];
  std::snprintf(fields, sizeof fields, "%%%o%%%ld%%%ld", static_cast<unsigned>(mode & 07777), owner,
                group);
  return path + fields;
}

// Why a staged path cannot be an entry name, or "": a control character
// (a newline would break every listing of one path a line) or a "%".
std::string name_fault(const std::string& path) {
  for (unsigned char byte : path) {
    if (byte < 0x20 || byte == 0x7f) return "its name holds a control character";
  }
  return "";
}

// Whether `target` (canonical) lies inside `root` (canonical).
bool inside(const fs::path& target, const fs::path& root) {
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return root_end == root.end();
}

// Why the staged entry `entry` cannot be archived, or "". A symbolic link
// is archived under its own name with the contents of the regular file it
// leads to, which must lie inside the staging tree (`root`, canonical): a
// link leading out would publish a file of the publisher's machine under a
// path that leads out of every installation.
std::string staged_fault(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code error;
  fs::file_status own = entry.symlink_status(error);
  if (error) return "cannot be read: " + error.message();
  if (fs::is_regular_file(own) || fs::is_directory(own)) return "";
  if (!fs::is_symlink(own))
    return "neither a regular file nor a directory (a FIFO, socket or device)";
  fs::path target = fs::canonical(entry.path(), error);
  if (error) return "a symbolic link that leads nowhere";
  if (!inside(target, root)) return "a symbolic link that leads out of the staging tree";
  if (!fs::is_regular_file(fs::status(target, error)))
    return "a symbolic link to something other than a regular file";
  return "";
}

// The files below the staging directory, by relative path: regular files,
// and links to regular files inside it (archived with the contents they lead
// to). Anything an installation could not take (see staged_fault and
// name_fault) is refused, each named, before anything is written.
//
// With `leave_out_own` the installation's own files and directories are
// passed over (each named once): the staging directory is a reference
// installation.
std::vector<std::string> staged_files(const std::string& staging, bool leave_out_own = false) {
  std::vector<std::string> files;
  std::error_code error;
  const fs::path root = fs::canonical(staging, error);
  if (error) fail("cannot read the staging directory " + staging + ": " + error.message());
  bool refused = false;
  // Paths relative to the staging directory as spelled, never through a
  // link: a link's entry has the link's own name.
  std::string prefix = fs::path(staging).generic_string();
  if (!prefix.ends_with('/')) prefix += '/';
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end;
       it.increment(error)) {
    std::string path = it->path().generic_string().substr(prefix.size());
    if (leave_out_own && is_installation_own_path(path)) {
      bool directory = it->is_directory(error) && !it->is_symlink(error);
      if (directory) it.disable_recursion_pending();
      std::printf("left out %s%s (the installation's own)\n", path.c_str(), directory ? "/" : "");
      continue;
    }
    std::string fault = name_fault(path);
    if (fault.empty()) fault = staged_fault(*it, root);
    if (!fault.empty()) {
      std::fprintf(stderr, "make-update: %s: %s\n", path.c_str(), fault.c_str());
      refused = true;
      continue;
    }
    if (it->is_directory(error) && !it->is_symlink(error)) continue;
    if (path.find('%') != std::string::npos) fail("a staged path holds \"%\": " + path);
    files.push_back(path);
  }
  if (error) fail("cannot read the staging directory " + staging + ": " + error.message());
  if (refused) fail("refusing what installations cannot take (nothing written)");
  std::sort(files.begin(), files.end());
  return files;
}

void add_entry(ZipWriter& zip, const std::string& name, const std::string& source) {
  if (!zip.add_file(name, source)) fail("cannot add " + source + " as " + name);
}

// What a staged file's mode would give every installation that it should
// not have, or "" when nothing.
std::string mode_fault(mode_t mode) {
  std::string fault;
  if (mode & S_IWGRP) fault += ", group-writable";
  if (mode & S_IWOTH) fault += ", world-writable";
  if (mode & S_ISUID) fault += ", set-user-id";
  if (mode & S_ISGID) fault += ", set-group-id";
  return fault.empty() ? fault : fault.substr(2);
}

// Refuses, naming every one, the staged files whose modes mode_fault
// objects to.
void check_staged_modes(const std::string& staging, const std::vector<std::string>& files) {
  bool faulty = false;
  for (const std::string& path : files) {
    struct stat info;
    if (::stat((staging + "/" + path).c_str(), &info) != 0) fail("cannot read " + path);
    std::string fault = mode_fault(info.st_mode);
    if (fault.empty()) continue;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    std::fprintf(stderr, "make-update: %s: mode %s is %s\n", path.c_str(), mode, fault.c_str());
    faulty = true;
  }
  if (faulty) fail("refusing unsafe modes (-f includes them anyway)");
}

int build_archive(const Options& options, const std::string& archive_path,
                  const std::vector<std::string>& files) {
  if (!options.force) check_staged_modes(options.staging, files);
  ZipWriter zip(archive_path);
  if (!zip.valid()) fail("cannot create " + archive_path);
  int entries = 0;
  bool has_tag = false;
  for (const std::string& path : files) {
    std::string source = options.staging + "/" + path;
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) fail("cannot read " + source);
    long owner = options.owner.value_or(options.keep_staged_ids ? info.st_uid : 0);
    long group = options.group.value_or(options.keep_staged_ids ? info.st_gid : 0);
    add_entry(zip, entry_name(path, info.st_mode, owner, group), source);
    has_tag = has_tag || path == kPlatformTag;
    ++entries;
  }
  long owner = options.owner.value_or(0);
  long group = options.group.value_or(0);
  for (const std::string& database : options.databases) {
    std::string base = fs::path(database).filename().string();
    if (!base.ends_with(".vdb")) fail("a database file must end in .vdb: " + database);
    add_entry(zip, entry_name(base, 0644, owner, group), database);
    ++entries;
  }
  if (options.program) {
    add_entry(zip, entry_name(options.to + ".exe", 0755, owner, group), *options.program);
    ++entries;
  }
  if (options.platform_tag && !has_tag) {
    if (!zip.add(entry_name(kPlatformTag, 0644, owner, group), std::string(kPlatformTag) + "\n"))
      fail("cannot add the tag");
    ++entries;
  }
  std::optional<std::string> notes;
  if (options.notes_file) {
    notes = read_file(*options.notes_file);
    if (notes->size() > kMaxCommentLength) fail("the notes exceed 65535 bytes");
    if (notes->find('\0') != std::string::npos) fail("the notes hold a zero byte");
  }
  if (!zip.close(notes)) fail("cannot write " + archive_path);
  return entries;
}

void sync_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file || ::fsync(file.get()) != 0) fail("cannot sync " + path + ": " + std::strerror(errno));
}

std::string archive_digest(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  TransferCheck check;
  if (!in || copy_fd(in.get(), -1, -1, 0, &check) < 0) fail("cannot read " + path);
  return sha256_hex(check.finish());
}

std::string index_path_of(const std::string& repository) { return repository + "/" + kIndexFile; }

// The index's text, or "" when the repository has none yet.
std::string read_index(const std::string& repository) {
  std::string index_path = index_path_of(repository);
  return fs::exists(index_path) ? read_file(index_path) : std::string();
}

// Replaces the index whole (temporary file, synced, renamed into place).
void write_index(const std::string& repository, const std::string& text) {
  if (replace_file(index_path_of(repository), text, TemporaryKind::replacement) != 0) {
    fail("cannot write " + index_path_of(repository) + ": " + std::strerror(errno));
  }
}

// The first word of an index line.
std::string first_word(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

// Refuses a step that the repository already has, unless -r asks to
// replace it: a step from the same revision, or an archive of the same name.
void check_step_is_new(const Options& options) {
  if (options.replace_step) return;
  std::istringstream lines(read_index(options.repository));
  for (std::string line; std::getline(lines, line);) {
    if (first_word(line) == options.from) {
      fail("update.rev already has a step from " + options.from + " (-r replaces it): " + line);
    }
  }
  if (fs::exists(fs::symlink_status(options.repository + "/" + *options.archive))) {
    fail(*options.archive + " is already in " + options.repository + " (-r replaces it)");
  }
}

// Adds the step to the index: in place of the step from the same revision
// that -r replaces, or at the end.
void add_step_line(const Options& options, long long size, const std::string& digest) {
  std::string step = options.from + ' ' + options.to + ' ' + *options.archive + ' ' +
                     std::to_string(size) + ' ' + digest;
  std::string rewritten;
  bool placed = false;
  std::istringstream lines(read_index(options.repository));
  for (std::string line; std::getline(lines, line);) {
    if (first_word(line) != options.from) {
      rewritten += line + "\n";
    } else if (!placed) {
      rewritten += step + "\n";
      placed = true;
    }
  }
  if (!placed) rewritten += step + "\n";
  write_index(options.repository, rewritten);
}

// The staged files that belong to a full image: the data tree, without the
// installation's own files when STAGING is a reference installation. Those
// left out are named, so that the publisher sees what the image lacks.
std::vector<std::string> image_files(const std::string& staging) {
  return staged_files(staging, true);
}

// The "#full" line of `revision` in the index text, or "".
std::string image_line_of(const std::string& index_text, const std::string& revision) {
  std::istringstream lines(index_text);
  for (std::string line; std::getline(lines, line);) {
    std::optional<FullImageRecord> image = parse_full_image_line(line);
    if (image && image->revision == revision) return line;
  }
  return "";
}

// One image per revision, one archive per name: refused as a step is,
// unless -r replaces it.
void check_image_is_new(const Options& options) {
  if (options.replace_step) return;
  std::string existing = image_line_of(read_index(options.repository), options.to);
  if (!existing.empty()) {
    fail("update.rev already has a full image of " + options.to + " (-r replaces it): " + existing);
  }
  if (fs::exists(fs::symlink_status(options.repository + "/" + *options.archive))) {
    fail(*options.archive + " is already in " + options.repository + " (-r replaces it)");
  }
}

// Adds the image's line: in place of the image of the same revision that
// -r replaces, or at the end.
void add_image_line(const Options& options, long long size, const std::string& digest) {
  std::string image = std::string(kFullImageTag) + ' ' + options.to + ' ' + *options.archive + ' ' +
                      std::to_string(size) + ' ' + digest;
  std::string rewritten;
  bool placed = false;
  std::istringstream lines(read_index(options.repository));
  for (std::string line; std::getline(lines, line);) {
    std::optional<FullImageRecord> old = parse_full_image_line(line);
    if (!old || old->revision != options.to) {
      rewritten += line + "\n";
    } else if (!placed) {
      rewritten += image + "\n";
      placed = true;
    }
  }
  if (!placed) rewritten += image + "\n";
  write_index(options.repository, rewritten);
}

bool is_expiry_line(const std::string& line) {
  std::istringstream words(line);
  std::string first;
  return words >> first && first == kExpiresTag;
}

// Writes the index again with one "#expires" line, first, `days` from now;
// every older "#expires" line is dropped. Replaced through a temporary file,
// so a reader sees either index whole.
void write_expiry(const std::string& repository, long days) {
  std::string existing = read_index(repository);
  std::string rewritten =
      std::string(kExpiresTag) + " " + format_utc_time(std::time(nullptr) + days * 86400) + "\n";
  std::istringstream lines(existing);
  for (std::string line; std::getline(lines, line);) {
    if (!is_expiry_line(line)) rewritten += line + "\n";
  }
  write_index(repository, rewritten);
}

// The expiry to write after adding a step: -e, or the default when the
// repository is already a signed one.
std::optional<long> expiry_after_step(const Options& options) {
  if (options.expiry_days) return options.expiry_days;
  bool has_expiry = false;
  std::istringstream lines(read_index(options.repository));
  for (std::string line; !has_expiry && std::getline(lines, line);) {
    has_expiry = is_expiry_line(line);
  }
  if (has_expiry || fs::exists(options.repository + "/" + kIndexSignatureName)) {
    return kDefaultExpiryDays;
  }
  return std::nullopt;
}

void remind_to_sign(const std::string& repository) {
  if (fs::exists(repository + "/" + kIndexSignatureName)) {
    std::printf("%s/update.rev changed: sign it again (minisign -Sm update.rev)\n",
                repository.c_str());
  }
}

int check_mode(const Options& options) {
  // The steps' phases, when the index phases any: an index without phase
  // lines is checked as it always was.
  std::string index_text = read_index(options.repository);
  if (!read_phase_lines(index_text).empty()) {
    for (const std::string& line : step_phases(index_text)) std::printf("%s\n", line.c_str());
  }
  std::vector<std::string> faults =
      check_repository(options.repository, options.key_file, std::time(nullptr));
  for (const std::string& fault : faults) std::fprintf(stderr, "make-update: %s\n", fault.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s: no faults found%s\n", options.repository.c_str(),
              options.key_file.empty() ? " (signature not checked)" : "");
  return 0;
}

bool is_phase_line(const std::string& line, const std::string& to) {
  std::istringstream words(line);
  std::string tag, end;
  return words >> tag >> end && tag == kPhaseTag && end == to;
}

// make-update --phase TO PERCENT REPOSITORY: the index written again with
// one "#phase" line for TO, where the first one stood (else at the end). The
// step may come later: phased first, it is never published to every host.
[[noreturn]] void set_phase(int argc, char** argv) {
  if (argc != 5) usage();
  const std::string to = argv[2], repository = argv[4];
  check_field("the revision", to);
  std::optional<int> percent = parse_phase_percent(argv[3]);
  if (!percent) fail(std::string("not a share from 0 to 100: ") + argv[3]);
  if (!fs::is_directory(repository)) fail("no repository " + repository);
  const std::string phase_line =
      std::string(kPhaseTag) + " " + to + " " + std::to_string(*percent) + "\n";
  std::string rewritten;
  bool placed = false, step_found = false;
  std::istringstream lines(read_index(repository));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string from, end;
    if (words >> from >> end && from[0] != '#' && end == to) step_found = true;
    if (!is_phase_line(line, to)) {
      rewritten += line + "\n";
    } else if (!placed) {
      rewritten += phase_line;
      placed = true;
    }
  }
  if (!placed) rewritten += phase_line;
  write_index(repository, rewritten);
  std::printf("%s: step to %s released to %d%% of hosts\n", index_path_of(repository).c_str(),
              to.c_str(), *percent);
  // Phasing a step before adding it leaves no moment in which the step is
  // published to every host.
  if (!step_found) {
    std::printf("%s: no step ends at %s yet: the line waits for it\n",
                index_path_of(repository).c_str(), to.c_str());
  }
  remind_to_sign(repository);
  std::exit(0);
}

// --help and --version, alone on the command line, are answered on
// standard output; any other command line goes to parse_options.
void answer_help_or_version(int argc, char** argv) {
  if (argc != 2) return;
  std::string word = argv[1];
  if (word == "--version") {
    std::printf("make-update %s\n", SCANNER_UPDATE_VERSION);
    std::exit(0);
  }
  if (word == "--help") {
    std::fputs(
        "usage: make-update [-a archive] [-n notes] [-d file.vdb]... [-p program]\n"
        "                   [-o owner] [-g group] [-k] [-T] [-f] [-r] [-e days]\n"
        "                   staging repository from to\n"
        "       make-update -e days repository\n"
        "       make-update -c repository [key.pub]\n"
        "       make-update --full [-a archive] [-n notes] [-o owner] [-g group] [-k] [-f]\n"
        "                   [-r] [-e days] staging repository to\n"
        "       make-update --trim rev repository\n"
        "       make-update --phase to percent repository\n"
        "\n"
        "Adds the step FROM -> TO to the update repository: an archive of every regular\n"
        "file below STAGING, appended to REPOSITORY/update.rev with its size and SHA-256.\n"
        "Sign the index afterwards with: minisign -Sm REPOSITORY/update.rev\n"
        "\n"
        "  -a ARCHIVE  archive name in the repository (default update-TO.zip)\n"
        "  -n FILE     the update notes: FILE's text becomes the archive comment\n"
        "  -d FILE     add the database file FILE (ending in .vdb) under its base name\n"
        "  -p FILE     add FILE as the update program TO.exe\n"
        "  -o OWNER    numeric owner for every entry (default 0)\n"
        "  -g GROUP    numeric group for every entry (default 0)\n"
        "  -k          keep each staged file's own owner and group (where -o and -g\n"
        "              do not set them)\n"
        "  -T          leave out the platform tag (an archive for another platform)\n"
        "  -f          include group- or world-writable and set-id staged files,\n"
        "              which are refused otherwise\n"
        "  -r          replace the step from FROM and an archive of the same name,\n"
        "              which are refused otherwise\n"
        "  -e DAYS     write the #expires line DAYS days from now (default 30 when the\n"
        "              index has one or the repository is signed)\n"
        "  -c          check the repository: steps, archives, expiry, and the signature\n"
        "              of update.rev.minisig by KEY.pub when given; lists each step's\n"
        "              phase\n"
        "  --phase TO PERCENT REPOSITORY\n"
        "              release the step that ends at TO to PERCENT (0 to 100) of the\n"
        "              hosts: 0 halts it, 100 gives it to every host\n"
        "  --full      publish a full image of revision TO: every file of STAGING (a\n"
        "              reference installation's own files left out) as the index line\n"
        "              #full TO ARCHIVE SIZE SHA256 (default archive full-TO.zip)\n"
        "  --trim      drop the steps before REV and their archives, and the images\n"
        "              older than the newest at or before REV; refused unless a full\n"
        "              image at REV or later is published\n"
        "  --help      show this help\n"
        "  --version   show the version\n",
        stdout);
    std::exit(0);
  }
}

// Builds the archive of the step or image into the repository under its
// name; its size and digest.
std::pair<long long, std::string> publish_archive(const Options& options,
                                                  const std::vector<std::string>& files,
                                                  int& entries) {
  std::string archive_path = options.repository + "/" + *options.archive;
  unfinished_file = archive_path + ".new";
  entries = build_archive(options, unfinished_file, files);
  long long size = static_cast<long long>(fs::file_size(unfinished_file));
  std::string digest = archive_digest(unfinished_file);
  // The archive is on disk under its name before the index that names it
  // is replaced: after a power cut the index never names an empty archive.
  sync_file(unfinished_file);
  if (std::rename(unfinished_file.c_str(), archive_path.c_str()) != 0) {
    fail("cannot put " + archive_path + " in place: " + std::strerror(errno));
  }
  unfinished_file.clear();
  if (sync_directory(options.repository) != 0)
    fail("cannot sync " + options.repository + ": " + std::strerror(errno));
  return {size, digest};
}

int full_image_mode(const Options& options) {
  if (!fs::is_directory(options.staging)) fail("no staging directory " + options.staging);
  std::error_code error;
  fs::create_directories(options.repository, error);
  if (error) fail("cannot create " + options.repository + ": " + error.message());
  check_image_is_new(options);
  std::vector<std::string> files = image_files(options.staging);
  int entries = 0;
  auto [size, digest] = publish_archive(options, files, entries);
  std::optional<long> expiry_days = expiry_after_step(options);
  add_image_line(options, size, digest);
  if (expiry_days) write_expiry(options.repository, *expiry_days);
  std::printf("%s/%s: full image of %s, %d entries, %lld bytes\n", options.repository.c_str(),
              options.archive->c_str(), options.to.c_str(), entries, size);
  remind_to_sign(options.repository);
  return 0;
}

int trim_mode(const Options& options) {
  if (!fs::is_directory(options.repository)) fail("no repository " + options.repository);
  TrimPlan plan = plan_trim(index_path_of(options.repository), options.trim_revision);
  if (!plan.refusal.empty()) fail("refusing to trim: " + plan.refusal);
  if (plan.dropped.empty()) {
    std::printf("%s: nothing before %s to trim\n", options.repository.c_str(),
                options.trim_revision.c_str());
    return 0;
  }
  std::optional<long> expiry_days = expiry_after_step(options);
  // The index goes first: a reader never meets a line whose archive is gone.
  write_index(options.repository, plan.index_text);
  if (expiry_days) write_expiry(options.repository, *expiry_days);
  for (const std::string& line : plan.dropped) std::printf("removed line: %s\n", line.c_str());
  long long freed = 0;
  for (const std::string& archive : plan.archives) {
    std::string path = options.repository + "/" + archive;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      std::printf("removed %s: already missing\n", archive.c_str());
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      std::fprintf(stderr, "make-update: cannot remove %s: %s\n", path.c_str(),
                   std::strerror(errno));
      continue;
    }
    if (S_ISREG(info.st_mode)) freed += info.st_size;
    std::printf("removed %s (%lld bytes)\n", archive.c_str(), static_cast<long long>(info.st_size));
  }
  std::printf("%s: %zu lines and %zu archives removed before %s, %lld bytes freed\n",
              options.repository.c_str(), plan.dropped.size(), plan.archives.size(),
              options.trim_revision.c_str(), freed);
  remind_to_sign(options.repository);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--phase") == 0) set_phase(argc, argv);
  Options options = parse_options(argc, argv);
  if (options.mode == Mode::check) return check_mode(options);
  if (options.mode == Mode::full_image) return full_image_mode(options);
  if (options.mode == Mode::trim) return trim_mode(options);
  if (options.mode == Mode::refresh_expiry) {
    if (!fs::is_directory(options.repository)) fail("no repository " + options.repository);
    write_expiry(options.repository, *options.expiry_days);
    remind_to_sign(options.repository);
    return 0;
  }
  if (!fs::is_directory(options.staging)) fail("no staging directory " + options.staging);
  std::error_code error;
  fs::create_directories(options.repository, error);
  if (error) fail("cannot create " + options.repository + ": " + error.message());

  check_step_is_new(options);
  std::string archive_path = options.repository + "/" + *options.archive;
  int entries = 0;
  auto [size, digest] = publish_archive(options, staged_files(options.staging), entries);
  std::optional<long> expiry_days = expiry_after_step(options);
  add_step_line(options, size, digest);
  if (expiry_days) write_expiry(options.repository, *expiry_days);
  std::printf("%s: %d entries, %lld bytes, %s -> %s\n", archive_path.c_str(), entries, size,
              options.from.c_str(), options.to.c_str());
  remind_to_sign(options.repository);
  return 0;
}
