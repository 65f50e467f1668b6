// Whole numbers read from text that another party wrote: a host address, a
// port, a server's reply, a state file. `parse_whole_number` takes a number
// only when the text is that number and nothing else (decimal digits, a
// minus sign only where the range allows negative values) and the number
// lies in the range; anything else, an overflow included, is refused. So no
// number wraps into another one on its way in.
// `leading_int` is the lenient reading of a command-line word (the digits
// at its start, 0 for none) that saturates instead of wrapping, so that a
// huge word stays out of any range a caller checks afterwards.
#pragma once

#include <optional>
#include <string_view>

// The number `text` spells, when it lies in [lowest, highest].
std::optional<long long> parse_whole_number(std::string_view text, long long lowest,
                                            long long highest);

// atoi's reading of `text` (leading blanks, a sign, the digits that follow),
// saturated to the range of int.
int leading_int(const char* text);
