// Private to the library: JSON text helpers shared by the reports and the
// probe.
#ifndef VORLO_REPORTS_H
#define VORLO_REPORTS_H

#include <cstddef>

namespace vorlo {

// Copies `src` into `dst` (capacity `cap` >= 3 bytes, NUL included) so it
// can stand between double quotes in JSON: `"` and `\` get a backslash,
// control bytes 0x01-0x1F are dropped, every other byte (UTF-8 included) is
// copied. Stops early, rather than cut an escape, when room runs out.
void json_escape(const char* src, char* dst, std::size_t cap);

// `value` with exactly `decimals` digits after a '.', whatever the process
// locale says, into `dst` (NUL-terminated, at most `cap` bytes).
// Nothing (an empty text) when it does not fit.
void format_fixed(double value, int decimals, char* dst, std::size_t cap);

// The same with printf in the C locale: format_fixed's way where the C++
// library lacks floating-point std::to_chars. Both print the exact binary
// value rounded, so they give the same digits.
void format_fixed_c_locale(double value, int decimals, char* dst, std::size_t cap);

} // namespace vorlo

#endif
