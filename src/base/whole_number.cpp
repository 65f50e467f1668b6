/*
 * Both readers gather decimal digits in an unsigned magnitude and apply the sign last, catching
 * overflow on the way. The strict one yields nothing on a stray byte or a value out of range; the
 * lenient one stops at the first non-digit and clamps to int.
 */
#include "base/whole_number.h"

#include <cctype>
#include <climits>

namespace {

// The digits at the start of `text` as a magnitude no greater than `cap`,
// or nullopt when they exceed it; `used` tells how many bytes were digits.
std::optional<unsigned long long> digits_up_to(std::string_view text, unsigned long long cap,
                                               std::size_t& used) {
  unsigned long long value = 0;
  used = 0;
  for (; used < text.size() && text[used] >= '0' && text[used] <= '9'; ++used) {
    unsigned digit = static_cast<unsigned>(text[used] - '0');
    // Tested before multiplying, so the new value never exceeds `cap`, which must be at least 9
    // for the subtraction. With cap 9223372036854775807 and value 922337203685477580, a digit 7
    // passes and an 8 is refused.
    if (value > (cap - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<long long> parse_whole_number(std::string_view text, long long lowest,
                                            long long highest) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    if (lowest >= 0) return std::nullopt;
    text.remove_prefix(1);
  }
  // Catches a lone "-" as well, which digits_up_to would read as 0.
  if (text.empty()) return std::nullopt;
  // The magnitude of LLONG_MIN is one more than LLONG_MAX.
  unsigned long long cap = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1
                                    : static_cast<unsigned long long>(LLONG_MAX);
  std::size_t used = 0;
  std::optional<unsigned long long> magnitude = digits_up_to(text, cap, used);
  if (!magnitude || used != text.size()) return std::nullopt;
  // Negated while unsigned, because the magnitude of LLONG_MIN does not fit a long long.
  long long value =
      negative ? static_cast<long long>(0 - *magnitude) : static_cast<long long>(*magnitude);
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

int leading_int(const char* text) {
  std::string_view rest(text);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  unsigned long long value = 0;
  for (std::size_t at = 0; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at) {
    value = value * 10 + static_cast<unsigned>(rest[at] - '0');
    // Beyond this point both signs saturate, so stopping loses nothing and keeps a long run of
    // digits from wrapping `value`.
    if (value > static_cast<unsigned long long>(INT_MAX) + 1) break;
  }
  if (negative)
    return value > static_cast<unsigned long long>(INT_MAX) ? INT_MIN : -static_cast<int>(value);
  return value > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}
