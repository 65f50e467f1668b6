// What the viewer says under an error of the updater. The updater sends the
// cause of a failure as the one MSG_VERBOSE line right after its error (the
// path and the system's error text, a server's reply, a child's exit
// status); the viewer shows that line in every mode, --quiet included, with
// a relative path at its head made absolute: the updater works in the
// installation directory, which a reader of the journal or of a cron mail
// does not see. Where the error and its cause tell what to do, a hint
// follows: the lock that cannot be opened for lack of permission, an
// installation without a revision, a port out of range, a step short of
// space that pruning old backups would make room for.
#pragma once

#include <optional>
#include <string>
#include <vector>

// What the hints draw on besides the error and its cause.
struct FailureContext {
  std::string installation;                    // the installation directory, absolute
  std::vector<std::string> updater_arguments;  // as the viewer passes them on
  std::optional<long> keep_backups = {};       // the run's --keep-backups, when given
};

// The cause with the relative paths it starts with made absolute against
// `installation`: "PATH: text", where PATH holds no blank and is no URL, and
// "copying PATH to PATH: text". Any other cause (a server's reply, a
// connection, a command line) comes back as it is.
std::string absolute_cause(const std::string& cause, const std::string& installation);

// The hint that goes under `error` (the updater's MSG_ERROR text) and its
// `cause` (as absolute_cause gives it, "" when none came), or nothing.
std::optional<std::string> failure_hint(const std::string& error, const std::string& cause,
                                        const FailureContext& context);

// The first port in the repository words of `arguments` that is out of the
// range 1 to 65535, with the word that holds it; nothing when all are in it.
struct PortOutOfRange {
  std::string port;
  std::string word;
};
std::optional<PortOutOfRange> port_out_of_range(const std::vector<std::string>& arguments);

// `text` quoted for a POSIX shell where it needs it.
std::string shell_word(const std::string& text);
