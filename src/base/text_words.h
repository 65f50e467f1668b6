// Lines and words of small texts that the programs read whole: a mirror
// list, the kernel's table of locks, a process's stat line. Words are the
// runs of characters between white space (blank, tab, line and page ends,
// carriage return), as a stream reads them, without the stream library
// (whose locale machinery would make up a third of the updater's code).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The words of `text`, in order.
std::vector<std::string> split_words(std::string_view text);

// The lines of `text` without their "\n" ends; a last line without its end
// counts, the empty rest after a final "\n" does not.
std::vector<std::string> split_lines(std::string_view text);
