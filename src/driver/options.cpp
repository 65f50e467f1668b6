#include "driver/options.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/whole_number.h"
#include "driver/select_source.h"
#include "driver/settings.h"
#include "installation/hold.h"
#include "installation/retention.h"
#include "report/failure_cause.h"
#include "report/front_end.h"
#include "report/report.h"
#include "update/install_lock.h"
#include "update/runs.h"
#include "update/space_reclaim.h"

namespace {

const char* program_name = "scanner-update";

constexpr const char* kUsage =
    "usage:\t%s [flags] ftp host path [user password]\n"
    "\t%s [flags] ftp-socks proxyhost proxyport host path [user password]\n"
    "\t%s [flags] ftp-wwwproxy proxyhost host path [user password]\n"
    "\t%s [flags] file path\n"
    "\t%s -s dir\n"
    "\n"
    "         flags and options:\n"
    "            -i port      interface port\n"
    "            -l logfile   output to log file\n"
    "            -r dir       retrieve files to dir, but do not install\n"
    "            -s dir       show signatures of retrieved files in dir\n"
    "            -t           output with timestamps\n"
    "            -v           verbose output\n";

// Keeps the password and blanks the argument word, so that the process list
// does not show it.
std::string take_secret(char* word) {
  std::string secret(word);
  std::memset(word, 'x', std::strlen(word));
  return secret;
}

// The password word that stands for "the first line of standard input",
// so that a password never has to appear in a command line.
constexpr const char* kPasswordFromInput = "-";
// The most of an overlong password line that is read and dropped, so that
// an endless input cannot keep the start-up reading.
constexpr std::size_t kMaxPasswordLineLength = 64 * 1024;

}  // namespace

std::string read_password_line(int fd) {
  std::string line;
  std::size_t length = 0;
  char c;
  while (length < kMaxPasswordLineLength && ::read(fd, &c, 1) == 1 && c != '\n') {
    ++length;
    // One byte beyond the cap, so that a CR LF end after a password of
    // full length is still recognised.
    if (line.size() <= kMaxPasswordLength) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxPasswordLength) line.resize(kMaxPasswordLength);
  return line;
}

namespace {

// Stores the user and password words of the longer FTP forms.
void take_login(char** words, Settings& into, const std::function<std::string()>& password_input) {
  into.ftp_user = words[0];
  if (std::strcmp(words[1], kPasswordFromInput) == 0) {
    into.ftp_password = password_input();
  } else {
    into.ftp_password = take_secret(words[1]);
  }
}

// Matches the positional words against the forms; false for any other.
bool take_positional_form(int count, char** words) {
  if (std::strcmp(words[0], "mirrors") == 0 && count == 2) {
    settings.mirror_list = words[1];
    return true;
  }
  return read_repository_form(count, words, settings,
                              [] { return read_password_line(STDIN_FILENO); });
}

}  // namespace

bool read_repository_form(int count, char** words, Settings& into,
                          const std::function<std::string()>& password_input) {
  std::string keyword = words[0];
  if (keyword == "ftp" && (count == 3 || count == 5)) {
    into.ftp_host = words[1];
    into.repository_path = words[2];
    if (count == 5) take_login(words + 3, into, password_input);
  } else if (keyword == "ftp-wwwproxy" && (count == 4 || count == 6)) {
    into.www_proxy_host = words[1];
    into.ftp_host = words[2];
    into.repository_path = words[3];
    if (count == 6) take_login(words + 4, into, password_input);
  } else if (keyword == "ftp-socks" && (count == 5 || count == 7)) {
    into.socks_host = words[1];
    into.socks_port = leading_int(words[2]);
    into.ftp_host = words[3];
    into.repository_path = words[4];
    if (count == 7) take_login(words + 5, into, password_input);
  } else if ((keyword == "http" || keyword == "https") && (count == 3 || count == 5)) {
    into.web_scheme = keyword;
    into.web_host = words[1];
    into.repository_path = words[2];
    if (count == 5) take_login(words + 3, into, password_input);
  } else if (keyword == "file" && count == 2) {
    into.repository_path = words[1];
  } else {
    return false;
  }
  return true;
}

const char* usage_format() { return kUsage; }

namespace {

// The running program's file, as the kernel knows it.
constexpr const char* kProgramFile = "/proc/self/exe";

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// True when `name` is a path to the program file itself, not a symbolic
// link to it (nor any other file a caller put in the first word). Where the
// kernel does not tell, a path that is no link counts.
bool names_program_file(const char* name) {
  struct stat named, program;
  if (::lstat(name, &named) != 0 || S_ISLNK(named.st_mode)) return false;
  if (::stat(kProgramFile, &program) != 0) return true;
  return same_file(named, program);
}

[[noreturn]] void cannot_enter(const std::string& directory, int error) {
  std::fprintf(stderr, "Cannot enter the program directory %s: %s\n", directory.c_str(),
               std::strerror(error));
  std::exit(1);
}

// Changes into the directory of the program file and checks that the
// program file is there under its name; ends the run when it cannot, as the
// caller's directory must never stand in for the installation.
int enter_program_file_dir() {
  char target[PATH_MAX];
  ssize_t length = ::readlink(kProgramFile, target, sizeof target - 1);
  if (length <= 0) cannot_enter(kProgramFile, length == 0 ? ENOENT : errno);
  std::string path(target, static_cast<std::size_t>(length));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) cannot_enter(path, ENOENT);
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  if (::chdir(directory.c_str()) != 0) cannot_enter(directory, errno);
  struct stat there, program;
  if (::stat(path.c_str() + slash + 1, &there) != 0 || ::stat(kProgramFile, &program) != 0 ||
      !same_file(there, program))
    cannot_enter(directory, ENOENT);
  return 0;
}

}  // namespace

int enter_program_dir(char* name) {
  // A bare name found on the search path, a symbolic link to the program or
  // a first word that names some other file would leave the run in a
  // directory that is not the installation, with its own ./add_db.
  char* slash = std::strrchr(name, '/');
  if (slash != nullptr && slash != name && names_program_file(name)) {
    *slash = '\0';
    int result = ::chdir(name);
    *slash = '/';
    if (result == 0) return 0;
  }
  return enter_program_file_dir();
}

void print_usage(const char* name) {
  std::fprintf(stderr, kUsage, name, name, name, name, name);
  std::exit(1);
}

void parse_options(int argc, char** argv) {
  program_name = argv[0];
  int option;
  while ((option = ::getopt(argc, argv, "i:l:r:s:tv")) != -1) {
    switch (option) {
      case 'i':
        settings.interface_port = leading_int(optarg);
        break;
      case 'l':
        settings.log_file = optarg;
        break;
      case 'r':
        settings.retrieve_dir = optarg;
        break;
      case 's':
        settings.signature_dir = optarg;
        break;
      case 't':
        settings.timestamps_option = 1;
        break;
      case 'v':
        settings.verbose = 1;
        break;
      default:
        print_usage(program_name);
    }
  }
  int count = argc - optind;
  char** words = argv + optind;

  if (settings.signature_dir) {
    if (settings.retrieve_dir && count > 0) print_usage(program_name);
    return;
  }
  if (count == 0 || !take_positional_form(count, words)) print_usage(program_name);

  if (settings.interface_port != -1 && (settings.log_file || settings.timestamps_option)) {
    std::fputs("options 'l' and 't' cannot be specified with option 'i'\n", stderr);
    print_usage(program_name);
  }
}

std::string local_user_name() {
  const char* login = ::getlogin();
  if (login != nullptr) return std::string(login).substr(0, 20);
  return "user" + std::to_string(::getuid());
}

void set_default_user() { fill_default_user(settings); }

void fill_default_user(Settings& repository) {
  if (!repository.ftp_host && !repository.socks_host) return;
  std::string user = local_user_name();
  if (repository.ftp_host && !repository.ftp_password) repository.ftp_password = user + "@";
  if (repository.socks_host) repository.socks_user = user;
}

namespace {

// An install run that takes no step past the revision the installation is
// held at (installation/hold.h). A hold that cannot be read keeps every
// step back: it says why. The updater's exit status: 1 when a hold after a
// failed health check stopped the run, else 0.
int install_honouring_hold(RepositorySource& source) {
  Hold hold;
  int held = read_hold(".", hold);
  if (held == -1) {
    report(MSG_ERROR, "Could not read the hold in %s (%s): no step is installed", kHoldFile,
           std::strerror(errno));
    return 0;
  }
  int result = install_updates(
      source,
      held == 1 ? std::optional<HeldRevision>(held_revision(hold, remove_hold)) : std::nullopt);
  return result == kStoppedByQuarantine ? 1 : 0;
}

// The retention policy the viewer passed on: the steps whose backups stay
// when a step is short of space. None when not given, 0 or unreadable (in
// doubt nothing is pruned).
std::optional<unsigned> passed_keep_backups() {
  const char* value = std::getenv(kKeepBackupsVariable);
  if (!value || !*value || std::strlen(value) > 6 ||
      std::strspn(value, "0123456789") != std::strlen(value)) {
    return std::nullopt;
  }
  unsigned keep = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
  if (keep == 0) return std::nullopt;
  return keep;
}

}  // namespace

int updater_main(int argc, char** argv) {
  install_out_of_memory_handler();
  // A peer that closes its end makes writes fail instead of ending the run.
  ::signal(SIGPIPE, SIG_IGN);
  // Files the run creates (current.rev, UpdateNotes, the log) must never be
  // writable by others, whatever mask the caller left.
  ::umask(::umask(022) | 022);

  // The command line first: the password word is blanked as early as can be.
  parse_options(argc, argv);
  set_verbose(settings.verbose != 0);
  enter_program_dir(argv[0]);
  set_default_user();
  if (settings.log_file) open_log_file(settings.log_file->c_str());
  if (settings.timestamps_option) set_timestamps(1);
  if (settings.interface_port != -1) connect_front_end(settings.interface_port);

  if (settings.signature_dir) {
    list_signatures(*settings.signature_dir);
    return 0;
  }

  UniqueFd lock = acquire_install_lock();
  if (!lock) return 1;
  if (std::optional<unsigned> keep = passed_keep_backups()) {
    set_space_reclaimer([keep = *keep] { return prune_for_space(keep); });
  }

  clear_failure_cause();
  std::unique_ptr<RepositorySource> source = select_source(settings);
  if (!source) {
    report(MSG_ERROR, "Could not reach update repository: %s", error_text);
    report_failure_cause();
    return 1;
  }
  int status = 0;
  if (settings.retrieve_dir) {
    retrieve_updates(*source, *settings.retrieve_dir);
  } else {
    status = install_honouring_hold(*source);
  }
  source->close();
  return status;
}
