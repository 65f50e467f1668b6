// Text that came from a repository (notes, entry names, revision names, a
// server's reply) made harmless for a terminal before it reaches the
// console or a log that an administrator will `cat`: a control character
// could retitle or clear the terminal, or worse. Every C0 control other
// than tab and line feed, DEL, every C1 control (U+0080 to U+009F, in UTF-8)
// and every byte 0x80 to 0x9F outside a valid UTF-8 sequence (which a
// terminal may take as a C1 control) is shown as "?". Everything else,
// other invalid UTF-8 included, passes unchanged.
#pragma once

#include <string>
#include <string_view>

std::string terminal_safe_text(std::string_view text);

// The text with carriage returns before a newline dropped and then made
// terminal-safe, so that a message (which may quote archive names and notes
// from the repository) cannot drive the terminal.
std::string printable_for_terminal(const std::string& text);
