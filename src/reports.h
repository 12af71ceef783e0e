// Private to the library: JSON text helpers shared by the reports and the
// probe, and the failure phrases that name a cause shared by every step.
#ifndef VORLO_REPORTS_H
#define VORLO_REPORTS_H

#include <cstddef>

namespace vorlo {

// Copies `src` into `dst` (capacity `cap` >= 3 bytes, NUL included) so it
// can stand between double quotes in JSON and names the same bytes:
//   - `"` and `\` get a backslash;
//   - a well-formed UTF-8 character is copied as it is, as is every other
//     byte from 0x20 to 0x7F;
//   - a control byte 0x01-0x1F, and each byte that is not part of a
//     well-formed UTF-8 character (a stray 0x80-0xFF, a cut, overlong or
//     surrogate sequence), is written as \u00XX with its value XX in lower
//     case hex: the Latin-1 character of that number. The text stays valid
//     JSON and valid UTF-8; a reader gets the original bytes back by turning
//     each \u0080-\u00ff escape into the byte of that value (a real U+0080-
//     U+00FF character is never escaped, it arrives as raw UTF-8).
// Room: the first byte is taken when its form fits (a plain byte or a
// two-byte escape always does); before each later byte the copy stops
// unless two bytes and the NUL still fit. A UTF-8 character and a \u00XX
// escape are written whole or not at all, so a cut never leaves half of
// one.
void json_escape(const char* src, char* dst, std::size_t cap);

// `value` with exactly `decimals` digits after a '.', whatever the process
// locale says, into `dst` (NUL-terminated, at most `cap` bytes).
// Nothing (an empty text) when it does not fit.
void format_fixed(double value, int decimals, char* dst, std::size_t cap);

// The same with printf in the C locale: format_fixed's way where the C++
// library lacks floating-point std::to_chars. Both print the exact binary
// value rounded, so they give the same digits.
void format_fixed_c_locale(double value, int decimals, char* dst, std::size_t cap);

// The phrase for a failure the system's limits caused, whatever step met
// it: "too many open files" for the descriptor limit of the process or of
// the system (EMFILE, ENFILE), "oom" for memory (ENOMEM); null for every
// other AVERROR code, which the failing step then names itself.
const char* resource_failure(int averror);

} // namespace vorlo

#endif
