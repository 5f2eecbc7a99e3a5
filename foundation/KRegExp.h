// The system's regular expression engine: a compiler from an expression to an immutable node
// program and a backtracking matcher that finds the leftmost match. Callers that want
// case-insensitive matching (all of the system's) lower-case both sides first, as
// KString::FindRegExp does.
//
// Syntax: the special characters are ^ $ . [ ( ) | ? + * and the backslash. A run of other
// characters is one literal (when a run of two or more is followed by *, + or ?, the operator takes
// its last character only); . any character; ^ and $ the start and end of the text wherever they
// stand; [set] and [^set] with ranges a-z ("]" or "-" first, and "-" last, are members); \c the
// character c; (e) a group (at most 9); e1|e2 the first alternative that lets the whole expression
// match; a* a+ greedy, giving back one at a time; a? one tried before none.
//
// Refused (Compile returns null): more than 9 groups; an unbalanced "(" or ")"; *, + or ? at the
// start of an alternative or after another of them; * or + on something that can match the empty
// text; a "[" without "]"; a range whose end is below its start; a trailing backslash; an
// expression whose node program would take more than 32767 bytes in the classic one-byte-opcode,
// 16-bit-link encoding (so about 32,000 characters at most; an expression of 100,000 is refused).
// Expression and text end at their first NUL character, as the C strings they stand for do.
//
// The matcher has no recursion: its backtracking stack lives on the heap, so long texts and long
// expressions cannot overflow the thread's stack. Since the syntax has no back-references, whether
// the rest of the program matches from a given node and position does not depend on how it got
// there; the matcher remembers the (node, position) pairs that failed during one Search, which
// bounds nested repetitions such as (a|aa)*b to polynomial time without changing any result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Where the whole match (index 0) and each group 1-9 started and ended; -1 for a group the match
// did not pass. A group repeated by a loop reports its last repetition.
struct KRegExpGroups {
    std::int64_t start[10];
    std::int64_t end[10];
};

// Which byte values occur in a text: the input of KRegExp::MayMatch, made in one pass over the
// text, so that one text tried against several expressions is looked at once.
struct KRegExpBytes {
    std::uint64_t bits[4] = {};
    // foldCase: A-Z are counted as a-z, for an expression compiled lowered (as SearchNoCase and
    // KString::FindRegExp run it).
    static KRegExpBytes Of(std::string_view text, bool foldCase);
    bool Has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

class KRegExp {
  public:
    // Compiles expr; null on a compile failure. The caller owns the result.
    static std::unique_ptr<KRegExp> Compile(std::string_view expr);
    // The same through a small thread-safe cache keyed by the expression text, so a pattern used
    // on millions of subjects is compiled once. The program is immutable and may be shared by any
    // number of threads; a failed compile is remembered as well (null again).
    static std::shared_ptr<const KRegExp> CompileCached(std::string_view expr);
    // Why expr does not compile, in words for a status line ("an unbalanced \"(\"", ...);
    // null when it compiles. The text is a constant.
    static const char* CompileFault(std::string_view expr);

    // Leftmost match in text: its start offset, or -1. On a match *length (when not null)
    // receives the match length, which may be 0; it is left alone when there is no match.
    // Safe to call from several threads at once on the same object.
    std::int64_t Search(std::string_view text, std::int64_t* length) const;
    // The same, also filling *groups (when not null) on a match.
    std::int64_t Search(std::string_view text, std::int64_t* length, KRegExpGroups* groups) const;
    // Search on text with A-Z lowered (the system's one case mapping), for an expression
    // compiled lowered: what FindRegExp does, without a heap copy of the text per call (the
    // lowered copy lives in a per-thread buffer).
    std::int64_t SearchNoCase(std::string_view text, std::int64_t* length,
                              KRegExpGroups* groups = nullptr) const;
    // Where the last match begins: the last answer of searching text, then the rest of it
    // from one past each match found while that rest is not empty; -1 when the first search
    // finds nothing. That is the rightmost place at which a match begins, except that an empty
    // match at the very end counts only when the place before it begins none. "^" stands for
    // the start of the whole text here (searching a rest would take the rest's start), so an
    // expression with "^" gets the rightmost place by that reading. One walk back from the end,
    // trying only places where a match can begin, with one failure memo for all of them: the
    // work is bounded as one Search's is. The text ends at its first NUL, as in Search.
    std::int64_t SearchLast(std::string_view text) const;

    // False when no match can lie in a text that holds only the bytes in `present`: every match
    // holds some bytes (each character of a literal outside * and ?, a member of each set, of
    // each group) that the text lacks. True says nothing about a match. A few word compares,
    // far less than a Search; a text with a byte after a NUL is judged on all of its bytes, so
    // the answer stays safe for Search, which stops at the NUL.
    bool MayMatch(const KRegExpBytes& present) const;

    // The plain-word path of FindRegExp: the first occurrence of needle in text with A-Z taken
    // as a-z on both sides, or -1 (also for an empty needle). Copies nothing. The scan looks
    // for the word's two rarest bytes (by how common each is in news subjects) sixteen places
    // at a time where the processor has SSE2, else by memchr on the rarest one.
    // Where the processor has AVX2 as well, thirty-two places at a time.
    static std::int64_t FindNoCase(std::string_view text, std::string_view needle);
    // A plain word made ready for FindNoCase once, for a caller that looks for it in many texts:
    // the word as given and lowered, with the places of its two rarest bytes. Plain data, so a
    // per-thread copy costs no set-up on each use.
    struct PlainWord {
        static constexpr std::size_t kMaxLength = 63;
        // The bytes of the two anchors and the case bit each needs (0x20 for a letter), each
        // repeated over 32 bytes: the vector scans load them rather than build them per text.
        alignas(32) unsigned char want1[32];
        alignas(32) unsigned char want2[32];
        alignas(32) unsigned char case1[32];
        alignas(32) unsigned char case2[32];
        // A word of up to 16 bytes compared with a text in one step: lowered, and the case bit
        // of its letters; fullMask has a bit per byte of the word (0 for longer words).
        alignas(16) unsigned char word16[16];
        alignas(16) unsigned char case16[16];
        std::uint32_t fullMask;
        char written[kMaxLength + 1];  // NUL-ended
        char lowered[kMaxLength];
        std::uint32_t length;
        std::uint32_t a1, a2;
        std::uint32_t scan;  // the WordScan this processor runs best
        // False (and the word unusable) for an empty word or one longer than kMaxLength.
        bool Prepare(std::string_view word);
        // Whether the NUL-ended expression is this word as written: one walk over it.
        bool Is(const char* expression) const {
            for (std::uint32_t i = 0; i < length; ++i)
                if (expression[i] != written[i]) return false;
            return expression[length] == 0;
        }
    };
    // FindNoCase for a prepared word (Prepare answered true); the same answers.
    static std::int64_t FindNoCase(std::string_view text, const PlainWord& word);
    // The memchr scan, which FindNoCase uses where there is no SSE2; the same answers. Public so
    // that it is tested on every machine.
    static std::int64_t FindNoCasePortable(std::string_view text, std::string_view needle);
    // Each scan FindNoCase may use, by name, for the tests: the answer of FindNoCase, or -2 when
    // this processor (or build) lacks the scan.
    enum class WordScan { kPortable, kSse2, kAvx2 };
    static std::int64_t FindNoCaseUsing(WordScan scan, std::string_view text,
                                        std::string_view needle);

    // Test support: the size (in bits) up to which a search's failure memo is a bitmap rather
    // than a set; returns the previous limit. Results never depend on it.
    static std::uint64_t SetMemoBitmapLimitForTest(std::uint64_t bits);

    ~KRegExp();
    KRegExp(const KRegExp&) = delete;
    KRegExp& operator=(const KRegExp&) = delete;

  private:
    KRegExp();
    struct Program;
    std::unique_ptr<Program> program_;
};
