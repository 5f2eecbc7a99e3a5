// Number texts for trace lines, progress displays and settings, and the two number tricks the
// newsrc arithmetic and the waiting-time reports rely on.
//
// Number-pool texts: NumberText returns a pointer into one of 50 buffers of the calling
// thread used in turn; it stays valid until that thread has made 50 further number texts. String-pool
// texts follow the string pool's rule (KString.h). Callers copy what they keep.
#pragma once

#include <cstdint>

// value in radix (2..36; anything else means 10), zero-padded on the left to width characters
// when shorter. A negative value is "-" and its magnitude, never zero-padded. All 64 bits are
// converted. Number-pool text.
const char* NumberText(std::int64_t value, int radix = 10, int width = 0);

// "value/total" in decimal; with pad, a non-negative value is zero-padded to the digit count of
// total (5 of 120 gives "005/120"). String-pool text.
const char* NumberRatioText(std::int64_t value, std::int64_t total, int pad = 0);

// Characters of the decimal text of value, the "-" included.
int DigitCount(std::int64_t value);

// An optional "-" and decimal digits; the first other character ends the number. Null, empty,
// or a text beginning with a blank or "+" gives 0. Values beyond the 64-bit range stop at its
// limits instead of wrapping round.
std::int64_t ParseInt64(const char* text);

// The decimal digits of value with its last digits digits raised to 9 (digits -1, or more than
// there are: all of them); with carry, and digits fewer than the digits of value, the digit just
// before them is raised by 1 unless it is a 9. 1234 with 2 gives 1299, with carry 1399. The sign
// of a negative value is kept; a result beyond the 64-bit range stops at its limit.
std::int64_t FillNines(std::int64_t value, int digits, int carry = 0);

// Whether a waiting time is worth reporting: 1 when minimum is not 0 and value is below it;
// otherwise below 60 every multiple of 15, from 60 on every multiple of 60.
int IsTick(std::int64_t value, std::int64_t minimum = 0);

// Library shutdown: clears every buffer of the number pool.
void ClearNumberPool();
