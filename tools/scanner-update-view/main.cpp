// scanner-update-view: runs the scanner-update that sits beside it with a
// front-end link to itself, shows the updater's messages as its console
// would (with a live progress bar on a terminal), and ends with a status
// that tells a finished update from a failed one.
//
// One thread, one poll loop over three descriptors: the listening socket
// until the updater has connected, then the link; and a signalfd that
// carries the child's end, interrupts to pass on, and terminal resizes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/settings.h"
#include "files/unique_fd.h"
#include "installation_status.h"
#include "peer_process.h"
#include "pending.h"
#include "project_version.h"
#include "quiet_view.h"
#include "report/frame_decoder.h"
#include "report/front_end.h"
#include "report/report.h"
#include "report/terminal_text.h"
#include "rollback.h"
#include "view_command.h"
#include "view_renderer.h"

namespace {

constexpr const char* kViewerName = "scanner-update-view";
constexpr const char* kUpdaterName = "scanner-update";
constexpr std::size_t kReadSize = 65536;
// Exit status when the updater cannot be started at all, as a shell gives it.
constexpr int kCannotRun = 127;

void write_text(int fd, const std::string& text) {
  if (fd >= 0 && !text.empty()) write_all(fd, text.data(), text.size());
}

void say(const std::string& text) {
  write_text(STDERR_FILENO, std::string(kViewerName) + ": " + text + "\n");
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

ViewOptions output_options(bool verbose) {
  ViewOptions options;
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  options.colour =
      options.terminal && !(no_colour && *no_colour) && !(term && std::strcmp(term, "dumb") == 0);
  options.verbose = verbose;
  options.width = options.terminal ? terminal_width() : 80;
  return options;
}

// The directory of the viewer's own program file: the installation.
std::optional<std::string> own_directory() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  std::string self(path, static_cast<std::size_t>(length));
  std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return self.substr(0, slash == 0 ? 1 : slash);
}

// The updater in the directory of the viewer's own program file.
std::optional<std::string> updater_path() {
  std::optional<std::string> directory = own_directory();
  if (!directory) return std::nullopt;
  return (directory->back() == '/' ? *directory : *directory + "/") + kUpdaterName;
}

// Works in the installation directory, as the updater does, so that its
// files and a relative "file" repository are found the same way.
bool enter_installation() {
  std::optional<std::string> directory = own_directory();
  if (directory && ::chdir(directory->c_str()) == 0) return true;
  say("cannot enter the installation directory");
  return false;
}

// Reads the repository arguments (the last `count` words of `argv`) into
// the settings with the updater's own parser, which also blanks a password
// in the viewer's command line. Only the repository forms and -v belong
// here; false for anything else.
bool take_repository_arguments(int argc, char** argv, std::size_t count) {
  std::vector<char*> words = {const_cast<char*>(kUpdaterName)};
  for (int i = argc - static_cast<int>(count); i < argc; ++i) words.push_back(argv[i]);
  words.push_back(nullptr);
  parse_options(static_cast<int>(words.size()) - 1, words.data());
  if (settings.interface_port != -1 || settings.log_file || settings.retrieve_dir ||
      settings.signature_dir || settings.timestamps_option) {
    return false;
  }
  set_default_user();
  return true;
}

int look_ahead(const ViewCommand& command, int argc, char** argv) {
  if (!enter_installation()) return kPendingFailed;
  if (!take_repository_arguments(argc, argv, command.updater_arguments.size())) {
    say("--pending takes the repository arguments and -v only");
    write_text(STDERR_FILENO, view_usage(kViewerName));
    return kPendingFailed;
  }
  // -v among the repository arguments counts as well as the viewer's own.
  set_verbose(command.verbose || settings.verbose != 0);
  return show_pending_steps();
}

// A socket listening on 127.0.0.1 on a port the system chooses; its address
// is stored in `address`. Non-blocking, so that a connection that went away
// between poll and accept cannot stall the loop.
UniqueFd listen_on_loopback(sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The signals the loop takes through its signalfd. They stay blocked for the
// viewer's whole life; the child gets the original mask back.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// In the child: default dispositions and the original mask, then the
// updater. `argv` is ready before the fork; the viewer has one thread, so
// the message on failure may allocate.
[[noreturn]] void exec_updater(const std::vector<char*>& argv, const sigset_t& original_mask,
                               int input) {
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  if (input >= 0 && ::dup2(input, STDIN_FILENO) < 0) ::_exit(kCannotRun);
  ::execv(argv[0], argv.data());
  const char* reason = std::strerror(errno);
  write_text(STDERR_FILENO,
             std::string(kViewerName) + ": cannot run " + argv[0] + ": " + reason + "\n");
  ::_exit(kCannotRun);
}

class Viewer {
 public:
  Viewer(const ViewCommand& command, UniqueFd log)
      : log_(std::move(log)),
        renderer_(output_options(command.verbose)),
        quiet_(command.quiet ? std::optional<QuietView>(QuietView()) : std::nullopt) {}

  // Runs the updater with `arguments` (its path first, "-i port" added
  // here) and follows it to its end; a `password` goes to the updater's
  // standard input. The exit status of the viewer.
  int run(const std::string& updater, const std::vector<std::string>& arguments,
          const std::optional<std::string>& password);

 private:
  bool link_finished() const { return connected_ ? !link_ : child_exited_; }
  void poll_once();
  void take_signals();
  void accept_updater();
  enum class Claim { updater, closed, foreign };
  Claim claim_of(const sockaddr_in& client);
  void take_link(UniqueFd peer);
  bool child_has_exited();
  void read_link();
  void end_of_link();
  void show(const Frame& frame);
  void stream_broken();
  void write_log(int kind, const std::string& text);
  int finish();

  UniqueFd log_;
  ViewRenderer renderer_;
  std::optional<QuietView> quiet_;  // with --quiet
  UniqueFd listener_;
  sockaddr_in server_address_{};
  UniqueFd link_;
  // Connections whose client end was closed before the viewer could see who
  // held it, while the updater still ran: a quick updater's link, or another
  // process's. Decided when the updater connects or ends.
  std::vector<UniqueFd> held_;
  UniqueFd signals_;
  pid_t child_ = -1;
  bool child_exited_ = false;
  bool connected_ = false;
  bool refused_shown_ = false;
  int interrupt_ = 0;  // the first interrupting signal received
  FrameDecoder decoder_;
  RunOutcome outcome_;
};

// A pipe that holds `text` and is closed for writing: its reading end, or
// an invalid descriptor.
UniqueFd pipe_holding(const std::string& text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  UniqueFd reading(ends[0]), writing(ends[1]);
  // A password is far smaller than a pipe's buffer: the write never waits.
  if (write_all(writing.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return UniqueFd();
  return reading;
}

int Viewer::run(const std::string& updater, const std::vector<std::string>& arguments,
                const std::optional<std::string>& password) {
  UniqueFd input;
  if (password) {
    input = pipe_holding(*password + "\n");
    if (!input) {
      say(std::string("cannot hand the password over: ") + std::strerror(errno));
      return 1;
    }
  }
  listener_ = listen_on_loopback(server_address_);
  if (!listener_) {
    say(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    return 1;
  }
  std::vector<std::string> words = {updater, "-i", std::to_string(ntohs(server_address_.sin_port))};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  sigset_t watched = watched_signals();
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &watched, &original);
  signals_.reset(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    say(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }
  child_ = ::fork();
  if (child_ < 0) {
    say(std::string("cannot start ") + kUpdaterName + ": " + std::strerror(errno));
    return 1;
  }
  if (child_ == 0) exec_updater(argv, original, input.get());
  input.reset();

  while (!(link_finished() && child_exited_)) poll_once();
  return finish();
}

void Viewer::poll_once() {
  bool listening = !connected_ && !child_exited_;
  bool reading = connected_ && link_;
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
  if (listening) fds[1].fd = listener_.get();
  if (reading) fds[1].fd = link_.get();
  if (::poll(fds, 2, -1) < 0) return;  // EINTR: poll again
  if (fds[0].revents) take_signals();
  if (fds[1].revents && listening) accept_updater();
  if (fds[1].revents && reading) read_link();
  // A child that ended before the viewer saw its connection left it queued.
  if (!connected_ && child_exited_) accept_updater();
}

void Viewer::take_signals() {
  signalfd_siginfo info{};
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int signal_number = static_cast<int>(info.ssi_signo);
    if (signal_number == SIGWINCH) {
      renderer_.set_width(terminal_width());
    } else if (signal_number != SIGCHLD) {
      // Interrupts typed at the terminal reach the updater anyway; one sent
      // to the viewer alone is passed on so that both end the same way.
      if (!interrupt_) interrupt_ = signal_number;
      if (!child_exited_) ::kill(child_, signal_number);
    }
  }
  child_has_exited();
}

void Viewer::accept_updater() {
  while (!connected_) {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    UniqueFd peer(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&client), &size, SOCK_CLOEXEC));
    if (!peer) break;
    Claim claim = claim_of(client);
    if (claim == Claim::updater) {
      take_link(std::move(peer));
    } else if (claim == Claim::closed) {
      held_.push_back(std::move(peer));
    } else {
      if (!refused_shown_) {
        write_text(STDOUT_FILENO, renderer_.close_bar());
        say(std::string("refused a connection that did not come from ") + kUpdaterName);
      }
      refused_shown_ = true;
    }
  }
  // An updater that ended without a link of its own held open: its messages
  // are on the connection it closed, the first one held. Its data wait in
  // the socket however long the updater has been gone.
  if (!connected_ && child_exited_ && !held_.empty()) take_link(std::move(held_.front()));
}

void Viewer::take_link(UniqueFd peer) {
  link_ = std::move(peer);
  connected_ = outcome_.connected = true;
  listener_.reset();  // exactly one connection
  held_.clear();
}

Viewer::Claim Viewer::claim_of(const sockaddr_in& client) {
  PeerOwner owner = connection_owner(child_, client, server_address_);
  // The client end may have been closed, or the updater ended, between the
  // two looks at /proc (the socket, then the process's descriptors): a
  // socket that is still open and not the updater's is found so again.
  if (owner == PeerOwner::other) {
    child_has_exited();
    owner = connection_owner(child_, client, server_address_);
  }
  if (owner == PeerOwner::process) return Claim::updater;
  // Nobody holds the client end any more: who did cannot be told now. The
  // updater keeps its link open for as long as it runs, so such a
  // connection is its link only if it ends without holding another.
  return owner == PeerOwner::gone ? Claim::closed : Claim::foreign;
}

bool Viewer::child_has_exited() {
  if (!child_exited_ && ::waitpid(child_, &outcome_.wait_status, WNOHANG) == child_) {
    child_exited_ = true;
  }
  return child_exited_;
}

void Viewer::read_link() {
  char buffer[kReadSize];
  ssize_t got = ::read(link_.get(), buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    end_of_link();
    return;
  }
  // After a malformed frame the rest is read and dropped, so that the
  // updater never blocks on a full link.
  if (decoder_.failed()) return;
  std::vector<Frame> frames;
  bool sound = decoder_.feed(buffer, static_cast<std::size_t>(got), frames);
  for (const Frame& frame : frames) show(frame);
  if (!sound) stream_broken();
}

void Viewer::end_of_link() {
  link_.reset();
  bool was_failed = decoder_.failed();
  if (!decoder_.finish() && !was_failed) stream_broken();
}

void Viewer::show(const Frame& frame) {
  if (frame.kind == MSG_ERROR && !nothing_to_do_message(frame.text)) {
    outcome_.error_reported = true;
  }
  if (!quiet_ || quiet_->shows_now(frame)) {
    write_text(STDOUT_FILENO, renderer_.show(frame, monotonic_seconds()));
  }
  write_log(frame.kind, frame.text);
}

void Viewer::stream_broken() {
  outcome_.stream_broken = true;
  std::string text =
      "broken message stream from " + std::string(kUpdaterName) + ": " + decoder_.error();
  write_text(STDOUT_FILENO, renderer_.close_bar());
  say(text);
  write_log(MSG_ERROR, text);
}

void Viewer::write_log(int kind, const std::string& text) {
  if (!log_) return;
  // Rendered as the updater's own log file would hold it, verbose steps
  // included; repository text in it is made terminal-safe, as there.
  write_text(log_.get(), render_console(kind, terminal_safe_text(text), true,
                                        timestamp_prefix(std::time(nullptr))));
}

int Viewer::finish() {
  write_text(STDOUT_FILENO, renderer_.close_bar());
  const int status = outcome_.wait_status;
  if (!connected_ && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    say(std::string(kUpdaterName) + " ended without connecting to the viewer");
  }
  if (interrupt_) {
    // End as an interrupted plain updater run would.
    ::signal(interrupt_, SIG_DFL);
    sigset_t interrupt_only;
    sigemptyset(&interrupt_only);
    sigaddset(&interrupt_only, interrupt_);
    ::raise(interrupt_);
    ::sigprocmask(SIG_UNBLOCK, &interrupt_only, nullptr);
    return 128 + interrupt_;
  }
  if (WIFSIGNALED(status)) {
    say(std::string(kUpdaterName) + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  int exit_status = view_exit_status(outcome_);
  if (quiet_) {
    if (std::optional<Frame> closing = quiet_->closing_line(exit_status != 0)) {
      write_text(STDOUT_FILENO, renderer_.show(*closing, monotonic_seconds()));
    }
  }
  return exit_status;
}

// Opened as the updater opens its own log: never through a symbolic link,
// only a regular file.
UniqueFd open_view_log(const std::string& path) {
  UniqueFd fd(open_log_for_append(path.c_str()));
  if (fd && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return fd;
}

// The version in the what(1) mark of the program file at `path`, or
// nothing when the file cannot be read or holds no mark.
std::optional<std::string> version_in_program_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  const std::string data = contents.str();
  const std::string mark = std::string("@(#)") + kUpdaterName + " ";
  std::size_t at = data.find(mark);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + mark.size();
  std::size_t end = data.find('\0', start);
  if (end == std::string::npos || end == start || end - start > 64) return std::nullopt;
  return data.substr(start, end - start);
}

// The viewer's version, then the version of the updater beside it. 1 when
// the updater's cannot be read.
int show_versions(const std::optional<std::string>& updater) {
  write_text(STDOUT_FILENO, std::string(kViewerName) + " " + SCANNER_UPDATE_VERSION + "\n");
  std::optional<std::string> version;
  if (updater) version = version_in_program_file(*updater);
  if (!version) {
    say("cannot read the version of " + (updater ? *updater : std::string(kUpdaterName)));
    return 1;
  }
  write_text(STDOUT_FILENO, std::string(kUpdaterName) + " " + *version + "\n");
  return 0;
}

// --status: the installation's state from its files, for people and for
// monitoring scripts (exit status).
int show_status() {
  std::optional<std::string> directory = own_directory();
  if (!directory) {
    say("cannot find its own directory");
    return 1;
  }
  InstallationStatus status = read_installation_status(*directory);
  write_text(STDOUT_FILENO, status_report(*directory, status));
  return status_exit(status);
}

// The first line of a password file, which must be a regular file that no
// one but its owner (the caller) can read; nothing after saying why not.
std::optional<std::string> read_password_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    say("cannot open the password file " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 ||
      info.st_uid != ::geteuid()) {
    say("the password file " + path + " must be a regular file of yours that only you can read");
    return std::nullopt;
  }
  char buffer[kMaxPasswordLength];
  ssize_t got = ::read(file.get(), buffer, sizeof buffer);
  if (got < 0) {
    say("cannot read the password file " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string password(buffer, static_cast<std::size_t>(got));
  password = password.substr(0, password.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Overwrites the password word among the viewer's own arguments, so that
// the process list never shows it for longer than the start takes.
void blank_password_word(int argc, char** argv, const ViewCommand& command) {
  std::optional<std::size_t> at = password_word(command.updater_arguments);
  if (!at) return;
  std::size_t index = static_cast<std::size_t>(argc) - command.updater_arguments.size() + *at;
  if (std::strcmp(argv[index], kPasswordFromInput) == 0) return;
  std::memset(argv[index], 'x', std::strlen(argv[index]));
}

// Replaces the password word of `command` by "-" and gives the password
// that the updater is to read from its standard input: the word itself, or
// the password file's line. Nothing to hand over when the word is "-"
// already (the caller's standard input then reaches the updater). False
// after saying what is wrong.
bool take_password(ViewCommand& command, std::optional<std::string>& password) {
  std::optional<std::size_t> at = password_word(command.updater_arguments);
  if (!at) {
    if (!command.password_file) return true;
    say("--password-file needs the scanner-update form with user and password, the password "
        "given as \"-\"");
    return false;
  }
  std::string& word = command.updater_arguments[*at];
  if (command.password_file) {
    if (word != kPasswordFromInput) {
      say("with --password-file give the password word as \"-\"");
      return false;
    }
    password = read_password_file(*command.password_file);
    return password.has_value();
  }
  if (word != kPasswordFromInput) {
    password = word;
    word = kPasswordFromInput;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string error;
  std::optional<ViewCommand> command = parse_view_command(words, &error);
  if (command) blank_password_word(argc, argv, *command);
  if (!command) {
    say(error);
    write_text(STDERR_FILENO, view_usage(kViewerName));
    return 1;
  }
  switch (command->action) {
    case ViewAction::help:
      write_text(STDOUT_FILENO, view_help(kViewerName));
      return 0;
    case ViewAction::version:
      return show_versions(updater_path());
    case ViewAction::status:
      return show_status();
    case ViewAction::pending:
      ::signal(SIGPIPE, SIG_IGN);
      return look_ahead(*command, argc, argv);
    case ViewAction::rollback:
      ::signal(SIGPIPE, SIG_IGN);
      if (!enter_installation()) return 1;
      return roll_back(command->dry_run);
    case ViewAction::run:
      break;
  }
  if (std::optional<std::string> refused = refused_updater_arguments(command->updater_arguments)) {
    say(*refused);
    return 1;
  }
  // A reader that goes away must not end the viewer before the updater.
  ::signal(SIGPIPE, SIG_IGN);

  UniqueFd log;
  if (command->log_file) {
    log = open_view_log(*command->log_file);
    if (!log) {
      write_text(STDERR_FILENO, "Unable to open logfile " + *command->log_file + "\n");
      return 1;
    }
  }
  std::optional<std::string> updater = updater_path();
  if (!updater) {
    say(std::string("cannot find its own directory to start ") + kUpdaterName);
    return kCannotRun;
  }
  std::optional<std::string> password;
  if (!take_password(*command, password)) return 1;
  Viewer viewer(*command, std::move(log));
  return viewer.run(*updater, command->updater_arguments, password);
}
