#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "report/front_end.h"
#include "report/terminal_text.h"

int front_end_fd = -1;

namespace {

int timestamps_on = 0;
HeldReports* active_hold = nullptr;
bool verbose_on = false;
MessageSink message_sink;

// Formats into a buffer sized to the text, so that a long message (the notes
// of an update can be many thousand characters) is carried whole. Uses no
// heap when the text fits the stack buffer.
std::string format_message(const char* format, va_list args) {
  char small[4096];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, length);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int open_log_for_append(const char* path) {
  // A link planted where the log goes would make the run append to (or
  // create) a file of the link's choosing; a FIFO would hold the run.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat info;
  int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status == -1 ||
      ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string timestamp_prefix(long long when) {
  time_t t = static_cast<time_t>(when);
  char buffer[32];
  const char* text = ctime_r(&t, buffer);
  if (!text) return std::string();
  return std::string(text, std::min<std::size_t>(19, std::strlen(text))) + ": ";
}

void print_timestamp() {
  if (timestamps_on) {
    std::fputs(timestamp_prefix(std::time(nullptr)).c_str(), stdout);
  }
}

int set_timestamps(int on) {
  timestamps_on = on;
  return 0;
}

void set_verbose(bool on) { verbose_on = on; }

MessageSink set_message_sink(MessageSink sink) {
  MessageSink previous = std::move(message_sink);
  message_sink = std::move(sink);
  return previous;
}

std::string render_console(MessageKind kind, const std::string& text, bool verbose,
                           const std::string& timestamp) {
  switch (kind) {
    case MSG_ERROR:
      return timestamp + "Error: " + text + "\n";
    case MSG_WARNING:
      return timestamp + "Warning: " + text + "\n";
    case MSG_PROGRESS:
      return std::string();
    case MSG_VERBOSE:
      return verbose ? timestamp + text + "\n" : std::string();
    case MSG_FILE:
      return "  FILE: " + text + "\n";
    case MSG_COMMENT:
      return "COMMENT: " + text + "\n";
    default:
      return timestamp + text + "\n";
  }
}

void report(MessageKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_message(format, args);
  va_end(args);

  if (active_hold && active_hold->take(kind, text)) return;
  if (message_sink) {
    message_sink(kind, text);
    return;
  }
  if (front_end_fd != -1) {
    queue_message(front_end_fd, kind, text.c_str());
    return;
  }
  std::string timestamp = timestamps_on ? timestamp_prefix(std::time(nullptr)) : std::string();
  // Messages carry repository text; none of it may steer the terminal
  // that shows the console or the log.
  write_stdout(render_console(kind, terminal_safe_text(text), verbose_on, timestamp));
}

HeldReports::HeldReports() { active_hold = this; }

HeldReports::~HeldReports() { release(); }

void HeldReports::stop_holding() {
  active_ = false;
  if (active_hold == this) active_hold = nullptr;
}

std::string HeldReports::first_error() const {
  for (const Held& held : held_) {
    if (held.kind == MSG_ERROR) return held.text;
  }
  return std::string();
}

void HeldReports::release() {
  stop_holding();
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (const Held& report_held : held) report(report_held.kind, "%s", report_held.text.c_str());
}

void HeldReports::drop() {
  stop_holding();
  held_.clear();
}

bool HeldReports::take(MessageKind kind, const std::string& text) {
  if (!active_ || (held_.empty() && kind != MSG_ERROR)) return false;
  held_.push_back({kind, text});
  return true;
}

FrameBatch::FrameBatch() { begin_frame_batch(); }

FrameBatch::~FrameBatch() { end_frame_batch(); }

int open_log_file(const char* path) {
  int fd = open_log_for_append(path);
  if (fd < 0) {
    std::fprintf(stderr, "Unable to open logfile %s\n", path);
    std::exit(1);
  }
  if (fd != STDOUT_FILENO) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);  // dup2 leaves the new descriptor inheritable
    ::close(fd);
  }
  set_timestamps(1);
  return 0;
}

namespace {

[[noreturn]] void out_of_memory() {
  // Reporting must not allocate: a short fixed message only.
  if (front_end_fd != -1) {
    flush_frame_batch();  // what was reported before comes first
    send_message(front_end_fd, MSG_ERROR, "Out of memory");
  } else {
    print_timestamp();
    std::fputs("Error: Out of memory\n", stdout);
    std::fflush(stdout);
  }
  std::_Exit(1);
}

}  // namespace

void* xmalloc(std::size_t size) {
  void* block = std::calloc(1, size ? size : 1);
  if (!block) out_of_memory();
  return block;
}

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }
