/*
 * Converts 64-bit integers to text and back and does small digit-level calculations on them.
 * NumberText builds its result in a local buffer, then copies it into the next slot of the calling
 * thread's ring of buffers, while NumberRatioText hands its text to the string pool. FillNines
 * edits the decimal text and reads it back through ParseInt64, so it takes over the clamping done
 * there.
 */
#include "foundation/KNumber.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "foundation/KString.h"

namespace {

// Radix 2 of a 64-bit magnitude, the sign and the terminator fit with room to spare.
constexpr size_t kNumberBuffer = 72;
constexpr size_t kPoolSize = 50;

// Per thread, as the string pool (foundation/KString.h).
thread_local std::mutex g_numberPoolLock;
thread_local char g_numberPool[kPoolSize][kNumberBuffer];
thread_local size_t g_numberSlot = 0;

// Digits of a magnitude in radix, most significant first, into out (no terminator); returns
// how many.
size_t Digits(std::uint64_t magnitude, unsigned radix, char* out) {
    char reversed[kNumberBuffer];
    size_t n = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        unsigned d = static_cast<unsigned>(magnitude % radix);
        reversed[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= radix;
    } while (magnitude != 0);
    for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

std::uint64_t Magnitude(std::int64_t value) {
    // Complement plus one in unsigned arithmetic also covers the smallest value, whose negation
    // does not fit a signed 64-bit integer.
    return value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
}

std::string Decimal(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace

const char* NumberText(std::int64_t value, int radix, int width) {
    unsigned r = (radix >= 2 && radix <= 36) ? static_cast<unsigned>(radix) : 10u;
    char text[kNumberBuffer];
    size_t n = 0;
    if (value < 0) {
        text[n++] = '-';
        n += Digits(Magnitude(value), r, text + n);
    } else {
        char digits[kNumberBuffer];
        size_t d = Digits(static_cast<std::uint64_t>(value), r, digits);
        size_t w = width > 0 ? static_cast<size_t>(width) : 0;
        // Leaves one byte for the terminator, so a width of 100 gives 71 characters.
        if (w > kNumberBuffer - 1) w = kNumberBuffer - 1;
        while (n + d < w) text[n++] = '0';
        std::memcpy(text + n, digits, d);
        n += d;
    }
    text[n] = 0;
    std::lock_guard lock(g_numberPoolLock);
    g_numberSlot = (g_numberSlot + 1) % kPoolSize;
    std::memcpy(g_numberPool[g_numberSlot], text, n + 1);
    return g_numberPool[g_numberSlot];
}

const char* NumberRatioText(std::int64_t value, std::int64_t total, int pad) {
    std::string v = Decimal(value);
    if (pad && value >= 0) {
        size_t want = static_cast<size_t>(DigitCount(total));
        if (v.size() < want) v.insert(0, want - v.size(), '0');
    }
    v += '/';
    v += Decimal(total);
    return PoolCopy(std::string_view(v));
}

int DigitCount(std::int64_t value) {
    return static_cast<int>(Decimal(value).size());
}

std::int64_t ParseInt64(const char* text) {
    if (!text) return 0;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    // Accumulate the magnitude, stopping at the limit the sign allows.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        unsigned d = static_cast<unsigned>(*text - '0');
        // Tested before multiplying, so the magnitude cannot wrap: for a positive number and d = 8
        // the bound is 922337203685477579, so 922337203685477580 followed by 8 is clamped.
        if (magnitude > (limit - d) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + d;
    }
    // Negated while still unsigned, so a magnitude of 2 to the 63rd becomes the smallest value
    // without signed overflow.
    if (negative) return magnitude == 0 ? 0 : static_cast<std::int64_t>(~magnitude + 1);
    return static_cast<std::int64_t>(magnitude);
}

std::int64_t FillNines(std::int64_t value, int digits, int carry) {
    std::string text = std::to_string(Magnitude(value));
    size_t length = text.size();
    size_t fill = (digits < 0 || static_cast<size_t>(digits) >= length)
                      ? length
                      : static_cast<size_t>(digits);
    for (size_t i = length - fill; i < length; ++i) text[i] = '9';
    // With digits 0 nothing is filled and the carry raises the last digit, so 1234 becomes 1235.
    // When every digit is filled, none is left in front to raise.
    if (carry && fill < length) {
        char& before = text[length - fill - 1];
        if (before < '9') ++before;
    }
    if (value < 0) text.insert(0, 1, '-');
    return ParseInt64(text.c_str());
}

// A value equal to minimum still has to pass the multiple test. With no minimum, 45 gives 1, 75
// gives 0 and 120 gives 1.
int IsTick(std::int64_t value, std::int64_t minimum) {
    if (minimum != 0 && value < minimum) return 1;
    if (value < 60) return value % 15 == 0 ? 1 : 0;
    return value % 60 == 0 ? 1 : 0;
}

// The pool is per thread, so this empties only the calling thread's buffers; texts it obtained
// earlier then read as empty.
void ClearNumberPool() {
    std::lock_guard lock(g_numberPoolLock);
    std::memset(g_numberPool, 0, sizeof g_numberPool);
    g_numberSlot = 0;
}
