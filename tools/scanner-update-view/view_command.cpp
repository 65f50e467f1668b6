#include "view_command.h"

#include <sys/wait.h>

std::optional<ViewCommand> parse_view_command(const std::vector<std::string>& words) {
  ViewCommand command;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-v") {
      command.verbose = true;
    } else if (word == "--pending" || word == "--rollback") {
      if (command.mode != ViewMode::run) return std::nullopt;  // one mode at a time
      command.mode = word == "--pending" ? ViewMode::pending : ViewMode::rollback;
    } else if (word == "--dry-run") {
      command.dry_run = true;
    } else if (word == "--log") {
      if (++i == words.size()) return std::nullopt;
      command.log_file = words[i];
    } else if (word.rfind("--log=", 0) == 0) {
      command.log_file = word.substr(6);
    } else {
      if (word == "--") ++i;
      break;
    }
  }
  if (command.log_file && command.log_file->empty()) return std::nullopt;
  command.updater_arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (command.dry_run && command.mode != ViewMode::rollback) return std::nullopt;
  if (command.mode == ViewMode::pending && command.updater_arguments.empty()) return std::nullopt;
  if (command.mode == ViewMode::rollback && !command.updater_arguments.empty()) return std::nullopt;
  if (command.mode != ViewMode::run && command.log_file) return std::nullopt;
  return command;
}

std::string view_usage(const std::string& name) {
  return "usage: " + name + " [-v] [--log FILE] [--] <scanner-update arguments>\n" + "       " +
         name + " [-v] --pending [--] <repository arguments>\n" + "       " + name +
         " --rollback [--dry-run]\n";
}

int view_exit_status(const RunOutcome& outcome) {
  if (WIFSIGNALED(outcome.wait_status)) return 128 + WTERMSIG(outcome.wait_status);
  if (WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) != 0) {
    return WEXITSTATUS(outcome.wait_status);
  }
  if (!outcome.connected || outcome.error_reported || outcome.stream_broken) return 1;
  return 0;
}
