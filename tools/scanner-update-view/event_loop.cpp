#include "event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installation/installation_status.h"
#include "link_view.h"
#include "password_input.h"
#include "peer_process.h"
#include "run_record.h"
#include "viewer_text.h"

namespace {

constexpr std::size_t kReadSize = 65536;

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
             std::string(kViewerName) + ": cannot run " + argv[0] + ": " + reason + "\n",
             Priority::error);
  ::_exit(kCannotRun);
}

// The directory of the updater's program file: the installation.
std::string directory_of(const std::string& program) {
  std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : program.substr(0, slash);
}

class Viewer {
 public:
  Viewer(const ViewCommand& command, int log, const std::string& updater)
      : log_(log),
        install_(asks_to_install(command.updater_arguments)),
        view_(output_options(command.verbose), command.quiet, LinkOutputs{.log = log},
              FailureContext{directory_of(updater), command.updater_arguments,
                             command.keep_backups}) {}

  // Runs the updater with `arguments` (its path first, "-i port" added
  // here) and follows it to its end; a `password` goes to the updater's
  // standard input. The exit status of the viewer.
  int run(const std::string& updater, const std::vector<std::string>& arguments,
          const std::optional<std::string>& password);

  const RunTrace& trace() const { return view_.trace(); }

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
  int finish();

  int log_;       // the --log file, or -1
  bool install_;  // an install run (closed in the log as failed when interrupted)
  LinkView view_;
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
  RunOutcome outcome_;
};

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
      view_.set_width(terminal_width());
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
        view_.close_bar();
        say(std::string("refused a connection that did not come from ") + kUpdaterName,
            STDERR_FILENO, Priority::warning);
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
  if (got > 0) {
    view_.take(buffer, static_cast<std::size_t>(got));
    return;
  }
  link_.reset();
  view_.link_ended();
}

int Viewer::finish() {
  view_.close_bar();
  const int status = outcome_.wait_status;
  if (!connected_ && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    say(std::string(kUpdaterName) + " ended without connecting to the viewer");
  }
  if (interrupt_) {
    // The viewer ends here: the log gets the run's closing line now.
    std::optional<std::string> closing = closing_log_line(
        RunVerdict::failed, std::nullopt, read_installation_status(view_.installation()).installed);
    if (install_ && closing) {
      write_viewer_log_line(
          log_, *closing + " (interrupted by signal " + std::to_string(interrupt_) + ")");
    }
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
  outcome_.error_reported = view_.error_reported();
  outcome_.stream_broken = view_.stream_broken();
  int exit_status = view_exit_status(outcome_);
  view_.show_closing_line(exit_status != 0);
  return exit_status;
}

}  // namespace

int follow_updater(const ViewCommand& command, int log, const std::string& updater,
                   const std::vector<std::string>& arguments,
                   const std::optional<std::string>& password, RunTrace& trace) {
  Viewer viewer(command, log, updater);
  int status = viewer.run(updater, arguments, password);
  trace = viewer.trace();
  return status;
}

ViewOptions console_view_options(bool verbose) { return output_options(verbose); }
