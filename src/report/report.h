// Every message the updater shows goes through report(): a kind and a
// printf-style format. With a front end connected the message becomes a
// frame on the link; otherwise it is rendered on standard output (the
// console, or the log file that replaces it) according to its kind.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using MessageKind = int;

constexpr MessageKind MSG_ERROR = 26;
constexpr MessageKind MSG_STATUS = 27;
constexpr MessageKind MSG_PROGRESS = 28;
constexpr MessageKind MSG_VERBOSE = 29;
// A fault the run got past (a mirror that failed while another served).
constexpr MessageKind MSG_WARNING = 37;
constexpr MessageKind MSG_SIGNATURE = 33;
constexpr MessageKind MSG_SIGNATURE_END = 34;
constexpr MessageKind MSG_FILE = 35;
constexpr MessageKind MSG_COMMENT = 36;

// Formats and emits one message. Never fails towards the caller. On the
// console (or the log that replaces it) the text is shown terminal-safe
// (report/terminal_text.h); a front end receives it as it is.
void report(MessageKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The console rendering of one message, as report() prints it without a
// front end ("" when the kind shows nothing; report() passes the text made
// terminal-safe first). `timestamp` is the prefix to use for the kinds that
// carry one.
std::string render_console(MessageKind kind, const std::string& text, bool verbose,
                           const std::string& timestamp);

// Collects the frames of the messages reported during its lifetime and
// sends them to the front end in one write when it ends (see
// begin_frame_batch in report/front_end.h); the bytes of the stream do not
// change. Without a front end it changes nothing.
class FrameBatch {
 public:
  FrameBatch();
  ~FrameBatch();
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;
};

// Holds back the reports of a failure while something else may still
// succeed in its place (another mirror): from the first MSG_ERROR reported
// during its lifetime, that report and every one after it are kept instead
// of shown. The owner then drops them (the failure was got past) or
// releases them as they were. Reports before the first error pass as
// usual. One hold at a time; whatever is still held at its end is released.
class HeldReports {
 public:
  HeldReports();
  ~HeldReports();
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

  // The text of the first error held, "" when none.
  std::string first_error() const;
  // Holds nothing more; what is held stays for release or drop.
  void stop_holding();
  // Shows what is held, in order, and holds nothing more.
  void release();
  // Forgets what is held, and holds nothing more.
  void drop();
  // Takes a report when the hold is active; false to let it pass.
  bool take(MessageKind kind, const std::string& text);

 private:
  struct Held {
    MessageKind kind;
    std::string text;
  };
  std::vector<Held> held_;
  bool active_ = true;
};

// A front end in the same process (the viewer's own commands): while set,
// every message goes to `sink` as it is, instead of the console or a link.
// An empty function gives the console back. The sink it replaces.
using MessageSink = std::function<void(MessageKind kind, const std::string& text)>;
MessageSink set_message_sink(MessageSink sink);

// Every report dropped while it lives (the fetch of an index that may not
// change what a run says); the sink before it is set again at its end.
class SilencedReports {
 public:
  SilencedReports() : previous_(set_message_sink([](MessageKind, const std::string&) {})) {}
  ~SilencedReports() { set_message_sink(std::move(previous_)); }
  SilencedReports(const SilencedReports&) = delete;
  SilencedReports& operator=(const SilencedReports&) = delete;

 private:
  MessageSink previous_;
};

// Writes the timestamp prefix to standard output when timestamps are on.
void print_timestamp();

// The prefix for `when`: the first 19 characters of ctime() and ": ".
std::string timestamp_prefix(long long when);

// Switches timestamps on (nonzero) or off; returns 0.
int set_timestamps(int on);

// Shows MSG_VERBOSE messages on the console (or the log) when on; they are
// left out until then. A front end receives them either way.
void set_verbose(bool on);

// Makes `path` the process's standard output (appended, created 0644) and
// switches timestamps on. Ends the process with status 1, after
// "Unable to open logfile %s\n" on standard error, when it cannot.
int open_log_file(const char* path);

// Opens the log file `path` for appending (created 0644 less the mask)
// without following a symbolic link at its last component; an existing log
// must be a regular file. A descriptor (close-on-exec not set), or -1.
int open_log_for_append(const char* path);

// Zero-filled memory of `size` bytes, or "Out of memory" and exit status 1.
// Release with free().
void* xmalloc(std::size_t size);

// Makes every failed C++ allocation end the process as xmalloc does.
void install_out_of_memory_handler();

// Descriptor of the front-end link, -1 while there is none.
extern int front_end_fd;
