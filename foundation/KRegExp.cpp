// The regular expression engine: a recursive-descent parser (its depth is bounded by the nine
// groups) builds a small tree, which is laid out as a linked node program with the classic shape:
// chains of branch nodes for alternatives and loops, star and plus nodes over single-character
// nodes, group open and close nodes. The matcher walks that program with an explicit stack of
// choice points and remembers failed (choice point, position) pairs for the rest of the search.
#include "foundation/KRegExp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

enum Op : std::uint8_t {
    kEnd = 0,
    kBol = 1,
    kEol = 2,
    kAny = 3,
    kAnyOf = 4,
    kAnyBut = 5,
    kBranch = 6,
    kBack = 7,
    kExactly = 8,
    kNothing = 9,
    kStar = 10,
    kPlus = 11,
    kOpen = 20,
    kClose = 30,
};

constexpr int kMaxGroups = 9;
// The program limit is stated in the sizes of the classic encoding (one opcode byte, a 16-bit link,
// NUL-terminated operands), whatever this file's own layout takes, so that exactly the same
// expressions are refused.
constexpr std::int64_t kMaxProgramBytes = 32767;
constexpr std::int64_t kNodeBytes = 3;

bool IsSpecial(char c) {
    switch (c) {
        case '^':
        case '$':
        case '.':
        case '[':
        case '(':
        case ')':
        case '|':
        case '?':
        case '+':
        case '*':
        case '\\':
            return true;
        default:
            return false;
    }
}

bool IsRepeat(char c) {
    return c == '*' || c == '+' || c == '?';
}

struct ByteSet {
    std::array<std::uint64_t, 4> bits{};
    void Add(unsigned c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
    bool Has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    void Merge(const ByteSet& o) {
        for (int i = 0; i < 4; ++i) bits[i] |= o.bits[i];
    }
    int Count() const {
        int n = 0;
        for (std::uint64_t w : bits) n += __builtin_popcountll(w);
        return n;
    }
};

// ---- Parse tree ----

struct AltAst;

struct AtomAst {
    Op kind = kNothing;           // kExactly, kAny, kAnyOf, kAnyBut, kBol, kEol or kOpen
    std::string literal;          // kExactly
    int set = -1;                 // kAnyOf, kAnyBut: index into the set table
    std::unique_ptr<AltAst> alt;  // kOpen
};

struct PieceAst {
    AtomAst atom;
    char repeat = 0;  // 0, '*', '+' or '?'
    bool simple = false;
};

struct SeqAst {
    std::vector<PieceAst> pieces;
};

struct AltAst {
    int group = 0;  // 1-9 for a group, 0 for the whole expression
    std::vector<SeqAst> branches;
};

// One parser for both the size count and the tree; every refusal returns false. The byte count
// follows the classic layout so that the size limit refuses the same expressions; counting stops
// as soon as the limit is passed, so a huge expression is refused without building all of it.
class Parser {
  public:
    explicit Parser(std::string_view expr) : e_(expr) {}

    bool Parse(AltAst* top) {
        bool width = false;
        if (!ParseAlt(top, false, &width)) return false;
        return Grow(kNodeBytes);  // end
    }

    std::vector<ByteSet> TakeSets() { return std::move(sets_); }

  private:
    bool AtEnd() const { return pos_ >= e_.size(); }
    char Peek() const { return pos_ < e_.size() ? e_[pos_] : '\0'; }
    bool Grow(std::int64_t n) {
        bytes_ += n;
        return bytes_ <= kMaxProgramBytes;
    }

    bool ParseAlt(AltAst* alt, bool paren, bool* width) {
        *width = true;
        if (paren) {
            if (groups_ >= kMaxGroups) return false;
            alt->group = ++groups_;
            if (!Grow(2 * kNodeBytes)) return false;  // open, close
        }
        for (;;) {
            alt->branches.emplace_back();
            bool w = false;
            if (!ParseSeq(&alt->branches.back(), &w)) return false;
            if (!w) *width = false;
            if (AtEnd() || Peek() != '|') break;
            ++pos_;
        }
        if (paren) {
            if (AtEnd() || Peek() != ')') return false;
            ++pos_;
            return true;
        }
        return AtEnd();  // what is left can only be a ")" without its "("
    }

    bool ParseSeq(SeqAst* seq, bool* width) {
        *width = false;
        if (!Grow(kNodeBytes)) return false;  // branch
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            seq->pieces.emplace_back();
            bool w = false;
            if (!ParsePiece(&seq->pieces.back(), &w)) return false;
            if (w) *width = true;
        }
        if (seq->pieces.empty()) return Grow(kNodeBytes);  // nothing
        return true;
    }

    bool ParsePiece(PieceAst* piece, bool* width) {
        bool simple = false;
        if (!ParseAtom(&piece->atom, width, &simple)) return false;
        char op = Peek();
        if (AtEnd() || !IsRepeat(op)) return true;
        if (!*width && op != '?') return false;  // * or + on what can match the empty text
        ++pos_;
        if (!AtEnd() && IsRepeat(Peek())) return false;  // a**, a+? ...
        piece->repeat = op;
        piece->simple = simple;
        *width = op == '+';
        if (op == '?') return Grow(3 * kNodeBytes);
        return Grow(simple ? kNodeBytes : 4 * kNodeBytes);
    }

    bool ParseAtom(AtomAst* atom, bool* width, bool* simple) {
        *width = false;
        *simple = false;
        char c = e_[pos_++];
        switch (c) {
            case '^':
                atom->kind = kBol;
                return Grow(kNodeBytes);
            case '$':
                atom->kind = kEol;
                return Grow(kNodeBytes);
            case '.':
                atom->kind = kAny;
                *width = *simple = true;
                return Grow(kNodeBytes);
            case '[':
                *width = *simple = true;
                return ParseSet(atom);
            case '(': {
                atom->kind = kOpen;
                atom->alt = std::make_unique<AltAst>();
                return ParseAlt(atom->alt.get(), true, width);
            }
            case '?':
            case '+':
            case '*':
                return false;  // repeats nothing
            case '\\':
                if (AtEnd()) return false;
                atom->kind = kExactly;
                atom->literal.assign(1, e_[pos_++]);
                *width = *simple = true;
                return Grow(kNodeBytes + 2);
            default: {
                std::size_t start = pos_ - 1;
                std::size_t end = pos_;
                while (end < e_.size() && !IsSpecial(e_[end])) ++end;
                std::size_t len = end - start;
                // ab* means a(b*): the operator takes the run's last character only.
                if (len > 1 && end < e_.size() && IsRepeat(e_[end])) --len;
                if (!Grow(kNodeBytes + static_cast<std::int64_t>(len) + 1)) return false;
                atom->kind = kExactly;
                atom->literal.assign(e_.substr(start, len));
                pos_ = start + len;
                *width = true;
                *simple = len == 1;
                return true;
            }
        }
    }

    // Called behind the "[". A range starts at the character written before its "-", whatever
    // that was, so [a-c-e] is a-e and [a-z-0] is refused.
    bool ParseSet(AtomAst* atom) {
        ByteSet set;
        std::int64_t members = 0;
        atom->kind = kAnyOf;
        if (Peek() == '^' && !AtEnd()) {
            atom->kind = kAnyBut;
            ++pos_;
        }
        if (!AtEnd() && (Peek() == ']' || Peek() == '-')) {
            set.Add(static_cast<unsigned char>(e_[pos_++]));
            ++members;
        }
        while (!AtEnd() && Peek() != ']') {
            if (Peek() == '-') {
                ++pos_;
                if (AtEnd() || Peek() == ']') {
                    set.Add('-');
                    ++members;
                } else {
                    int from = static_cast<unsigned char>(e_[pos_ - 2]) + 1;
                    int to = static_cast<unsigned char>(e_[pos_]);
                    if (from > to + 1) return false;
                    for (int ch = from; ch <= to; ++ch) set.Add(static_cast<unsigned>(ch));
                    members += to - from + 1;
                    ++pos_;
                }
            } else {
                set.Add(static_cast<unsigned char>(e_[pos_++]));
                ++members;
            }
            if (bytes_ + members > kMaxProgramBytes) return false;
        }
        if (AtEnd()) return false;  // no "]"
        ++pos_;
        atom->set = static_cast<int>(sets_.size());
        sets_.push_back(set);
        return Grow(kNodeBytes + members + 1);
    }

    std::string_view e_;
    std::size_t pos_ = 0;
    int groups_ = 0;
    std::int64_t bytes_ = 0;
    std::vector<ByteSet> sets_;
};

// ---- Node program ----

struct Node {
    Op op = kNothing;
    Op sub = kNothing;          // star, plus: the repeated single-character node's opcode
    unsigned char ch = 0;       // star, plus over a literal: its character; open, close: group
    unsigned char lookch = 0;   // star, plus: the first character of the literal that follows
    bool look = false;          // star, plus: lookch is known
    std::int32_t next = -1;     // the node to go on with
    std::int32_t operand = -1;  // branch: first node of this alternative; exactly: literal offset
    std::int32_t alt = -1;      // branch: the next alternative of the chain, -1 for the last one
    std::int32_t len = 0;       // exactly: literal length
    std::int32_t set = -1;      // sets, star, plus: index into the set table
    std::int32_t memo = -1;     // choice points: failure memo slot
};

enum class Scan : std::uint8_t { kAnchored, kEverywhere, kPrefix, kFewChars, kFirstSet };
constexpr int kMaxFewChars = 3;

// A backtracking entry: a chain of alternatives with the next one to try (node, -1 once the last
// is running; count is the chain's head), a repetition with its current count, or a group
// bound to restore (node is the bound's index, pos its old value).
struct Frame {
    std::int64_t pos;
    std::int64_t count;
    std::int32_t node;
    std::int32_t kind;
};
constexpr std::int32_t kFrameBranch = 0;
constexpr std::int32_t kFrameRepeat = 1;
constexpr std::int32_t kFrameUndo = 2;

// Failure memos up to this many bits (32 MB) are bitmaps; larger ones (texts of megabytes with
// many choice points) are sets of the failed pairs, which grow only with the work done.
std::atomic<std::size_t> gMemoBitmapLimit{std::size_t{1} << 28};

// Per-thread working memory of the matcher, reused from search to search so that a search
// allocates nothing once the buffers have grown to the texts seen.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<std::uint64_t> bits;
    std::unordered_set<std::uint64_t> bigMemo;
    // Per repetition slot, the last run [from, to] at every position of which it failed.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::size_t stride = 0;
    std::size_t slots = 0;
    bool ready = false;
    bool big = false;
    bool runsReady = false;

    void Begin(std::size_t slotCount, std::size_t textLength) {
        slots = slotCount;
        stride = textLength + 1;
        ready = false;
        runsReady = false;
    }
    // A star or plus over one character that failed at pos, where its run of matching
    // characters ends at end, fails at every later position up to end as well: the run from
    // there ends at the same place, so the counts it can try lead to a subset of the positions
    // already tried. Remembering that keeps "foo.*bar" over a text of many "foo"s linear.
    bool FailedInRun(std::int32_t slot, std::int64_t pos) const {
        if (slot < 0 || !runsReady) return false;
        const auto& r = runs[static_cast<std::size_t>(slot)];
        return pos >= r.first && pos <= r.second;
    }
    // Two failed stretches of the same run (same end) join: a repetition backed off from its
    // end tries its followers at ever earlier places.
    void SetFailedRun(std::int32_t slot, std::int64_t from, std::int64_t to) {
        if (slot < 0) return;
        if (!runsReady) {
            runs.assign(slots, {1, 0});
            runsReady = true;
        }
        auto& r = runs[static_cast<std::size_t>(slot)];
        if (r.second == to && r.first <= r.second && r.first < from) from = r.first;
        r = {from, to};
    }
    // The largest count worth trying at pos for a run ending at end: every place from the
    // failed stretch's start plus min on has been tried as a follower already.
    std::int64_t UntriedCount(std::int32_t slot, std::int64_t pos, std::int64_t end,
                              std::int64_t min, std::int64_t count) const {
        if (slot < 0 || !runsReady) return count;
        const auto& r = runs[static_cast<std::size_t>(slot)];
        if (r.second != end || r.first > r.second || pos >= r.first) return count;
        std::int64_t cap = r.first + min - 1 - pos;
        return cap < count ? cap : count;
    }
    bool Failed(std::int32_t slot, std::int64_t pos) const {
        if (slot < 0 || !ready) return false;
        std::size_t key = static_cast<std::size_t>(slot) * stride + static_cast<std::size_t>(pos);
        if (big) return bigMemo.count(key) != 0;
        return (bits[key >> 6] >> (key & 63)) & 1;
    }
    void SetFailed(std::int32_t slot, std::int64_t pos) {
        if (slot < 0) return;
        if (!ready) {
            std::size_t total = slots * stride;
            std::size_t limit = gMemoBitmapLimit.load(std::memory_order_relaxed);
            big = stride > limit || total > limit;
            if (big) {
                bigMemo.clear();
            } else {
                bits.assign((total + 63) / 64, 0);
            }
            ready = true;
        }
        std::size_t key = static_cast<std::size_t>(slot) * stride + static_cast<std::size_t>(pos);
        if (big) {
            bigMemo.insert(key);
        } else {
            bits[key >> 6] |= std::uint64_t{1} << (key & 63);
        }
    }
    // Gives back what one very long text made the buffers grow to.
    void Trim() {
        if (frames.capacity() > (std::size_t{1} << 16)) std::vector<Frame>().swap(frames);
        if (bits.capacity() > (std::size_t{1} << 17)) std::vector<std::uint64_t>().swap(bits);
        if (bigMemo.size() > (std::size_t{1} << 16))
            std::unordered_set<std::uint64_t>().swap(bigMemo);
        if (runs.capacity() > (std::size_t{1} << 16))
            std::vector<std::pair<std::int64_t, std::int64_t>>().swap(runs);
    }
};

Scratch& ThreadScratch() {
    static thread_local Scratch scratch;
    return scratch;
}

}  // namespace

struct KRegExp::Program {
    std::vector<Node> nodes;
    std::string literals;
    std::vector<ByteSet> sets;
    std::int32_t entry = -1;
    std::int32_t slots = 0;

    Scan scan = Scan::kEverywhere;
    std::string prefix;    // kPrefix: every match begins with it
    std::string required;  // when not empty: every match contains it
    // An expression that is nothing but literal alternatives (mp3|flac|ogg): at a position the
    // first of them that is there wins, which a compare per alternative decides without the
    // matcher.
    std::vector<std::string> words;
    unsigned char fewChars[kMaxFewChars] = {};  // kFewChars: the characters a match begins with
    int fewCount = 0;
    std::array<bool, 256> first{};
    // Every match holds at least one byte of each of these sets (a few of the smallest).
    std::vector<ByteSet> needs;

    // ---- building ----

    std::int32_t Add(Op op) {
        nodes.emplace_back();
        nodes.back().op = op;
        return static_cast<std::int32_t>(nodes.size() - 1);
    }

    std::int32_t EmitAlt(const AltAst& alt, std::int32_t ender) {
        std::int32_t head = -1;
        std::int32_t prev = -1;
        for (const SeqAst& seq : alt.branches) {
            std::int32_t b = Add(kBranch);
            std::int32_t body = EmitSeq(seq, ender);
            nodes[b].operand = body;
            if (prev < 0) {
                head = b;
            } else {
                nodes[prev].alt = b;
            }
            prev = b;
        }
        return head;
    }

    std::int32_t EmitSeq(const SeqAst& seq, std::int32_t k) {
        if (seq.pieces.empty()) {
            std::int32_t n = Add(kNothing);
            nodes[n].next = k;
            return n;
        }
        for (auto it = seq.pieces.rbegin(); it != seq.pieces.rend(); ++it) k = EmitPiece(*it, k);
        return k;
    }

    std::int32_t EmitPiece(const PieceAst& piece, std::int32_t k) {
        if (piece.repeat == 0) return EmitAtom(piece.atom, k);
        if (piece.repeat != '?' && piece.simple) {
            std::int32_t n = Add(piece.repeat == '*' ? kStar : kPlus);
            Node& node = nodes[n];
            node.sub = piece.atom.kind;
            node.set = piece.atom.set;
            if (piece.atom.kind == kExactly)
                node.ch = static_cast<unsigned char>(piece.atom.literal[0]);
            node.next = k;
            return n;
        }
        // The loop and option shapes end in an empty node, so that the chain of alternatives
        // they build never runs on into a chain of the piece that follows.
        std::int32_t done = Add(kNothing);
        nodes[done].next = k;
        std::int32_t none = Add(kBranch);
        nodes[none].operand = done;
        if (piece.repeat == '?') {
            std::int32_t one = Add(kBranch);
            nodes[one].alt = none;
            std::int32_t body = EmitAtom(piece.atom, done);
            nodes[one].operand = body;
            return one;
        }
        std::int32_t again = Add(kBranch);
        nodes[again].alt = none;
        std::int32_t back = Add(kBack);
        if (piece.repeat == '*') {
            nodes[back].next = again;
            std::int32_t body = EmitAtom(piece.atom, back);
            nodes[again].operand = body;
            return again;
        }
        nodes[again].operand = back;
        std::int32_t body = EmitAtom(piece.atom, again);
        nodes[back].next = body;
        return body;
    }

    std::int32_t EmitAtom(const AtomAst& atom, std::int32_t k) {
        if (atom.kind == kOpen) {
            int group = atom.alt->group;
            std::int32_t open = Add(static_cast<Op>(kOpen + group));
            std::int32_t close = Add(static_cast<Op>(kClose + group));
            nodes[open].ch = nodes[close].ch = static_cast<unsigned char>(group);
            nodes[close].next = k;
            std::int32_t body = EmitAlt(*atom.alt, close);
            nodes[open].next = body;
            return open;
        }
        std::int32_t n = Add(atom.kind);
        Node& node = nodes[n];
        node.next = k;
        node.set = atom.set;
        if (atom.kind == kExactly) {
            node.operand = static_cast<std::int32_t>(literals.size());
            node.len = static_cast<std::int32_t>(atom.literal.size());
            literals += atom.literal;
        }
        return n;
    }

    // Links go straight past empty nodes, back nodes and lone branches, which only pass on.
    std::int32_t Resolve(std::int32_t i) const {
        for (std::size_t steps = 0; i >= 0 && steps <= nodes.size(); ++steps) {
            const Node& n = nodes[static_cast<std::size_t>(i)];
            if (n.op == kNothing || n.op == kBack) {
                i = n.next;
            } else if (n.op == kBranch && n.alt < 0) {
                i = n.operand;
            } else {
                break;
            }
        }
        return i;
    }

    void Link() {
        entry = Resolve(entry);
        for (Node& n : nodes) {
            n.next = Resolve(n.next);
            if (n.op == kBranch) n.operand = Resolve(n.operand);
        }
        std::vector<bool> target(nodes.size(), false);
        target[static_cast<std::size_t>(entry)] = true;
        for (const Node& n : nodes) {
            if (n.next >= 0) target[static_cast<std::size_t>(n.next)] = true;
            if (n.op == kBranch && n.operand >= 0)
                target[static_cast<std::size_t>(n.operand)] = true;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Node& n = nodes[i];
            if (!target[i]) continue;
            if ((n.op == kBranch && n.alt >= 0) || n.op == kStar || n.op == kPlus) n.memo = slots++;
            if ((n.op == kStar || n.op == kPlus) && n.next >= 0 &&
                nodes[static_cast<std::size_t>(n.next)].op == kExactly) {
                n.look = true;
                n.lookch = static_cast<unsigned char>(literals[static_cast<std::size_t>(
                    nodes[static_cast<std::size_t>(n.next)].operand)]);
            }
        }
    }

    // ---- where a match can begin ----

    void FirstOfAlt(const AltAst& alt, ByteSet* set, bool* nullable) const {
        *nullable = false;
        for (const SeqAst& seq : alt.branches) {
            bool n = true;
            for (const PieceAst& piece : seq.pieces) {
                bool pn = false;
                FirstOfAtom(piece.atom, set, &pn);
                if (piece.repeat == '*' || piece.repeat == '?') pn = true;
                if (!pn) {
                    n = false;
                    break;
                }
            }
            if (n) *nullable = true;
        }
    }

    void FirstOfAtom(const AtomAst& atom, ByteSet* set, bool* nullable) const {
        *nullable = false;
        switch (atom.kind) {
            case kExactly:
                set->Add(static_cast<unsigned char>(atom.literal[0]));
                break;
            case kAny:
                for (unsigned c = 1; c < 256; ++c) set->Add(c);
                break;
            case kAnyOf:
                set->Merge(sets[static_cast<std::size_t>(atom.set)]);
                break;
            case kAnyBut:
                for (unsigned c = 1; c < 256; ++c)
                    if (!sets[static_cast<std::size_t>(atom.set)].Has(
                            static_cast<unsigned char>(c)))
                        set->Add(c);
                break;
            case kOpen:
                FirstOfAlt(*atom.alt, set, nullable);
                break;
            default:  // ^ and $ take no character
                *nullable = true;
                break;
        }
    }

    void Analyse(const AltAst& top) {
        ByteSet set;
        bool nullable = false;
        FirstOfAlt(top, &set, &nullable);
        const std::vector<PieceAst>* pieces =
            top.branches.size() == 1 ? &top.branches[0].pieces : nullptr;
        auto plainLiteral = [](const PieceAst& p) {
            return p.repeat == 0 && p.atom.kind == kExactly;
        };
        if (pieces && !pieces->empty() && (*pieces)[0].repeat == 0 &&
            (*pieces)[0].atom.kind == kBol) {
            scan = Scan::kAnchored;
        } else if (nullable) {
            scan = Scan::kEverywhere;
        } else if (pieces && plainLiteral((*pieces)[0])) {
            scan = Scan::kPrefix;
            for (std::size_t i = 0; i < pieces->size() && plainLiteral((*pieces)[i]); ++i)
                prefix += (*pieces)[i].atom.literal;
        } else if (set.Count() <= kMaxFewChars) {
            // A few memchr scans beat a table walk over every character.
            scan = Scan::kFewChars;
            for (unsigned c = 0; c < 256; ++c)
                if (set.Has(static_cast<unsigned char>(c)))
                    fewChars[fewCount++] = static_cast<unsigned char>(c);
        } else {
            scan = Scan::kFirstSet;
        }
        for (unsigned c = 0; c < 256; ++c) first[c] = set.Has(static_cast<unsigned char>(c));
        if (top.branches.size() > 1) {
            for (const SeqAst& seq : top.branches) {
                bool plain = !seq.pieces.empty();
                std::string word;
                for (const PieceAst& piece : seq.pieces) {
                    plain = plain && plainLiteral(piece);
                    if (plain) word += piece.atom.literal;
                }
                if (!plain) {
                    words.clear();
                    break;
                }
                words.push_back(std::move(word));
            }
        }
        // Every match holds each literal of the one top-level sequence; the longest of them
        // (adjacent literals joined) rules out most texts at once.
        if (pieces && scan != Scan::kPrefix) {
            std::string run;
            for (std::size_t i = 0; i <= pieces->size(); ++i) {
                if (i < pieces->size() && plainLiteral((*pieces)[i])) {
                    run += (*pieces)[i].atom.literal;
                    continue;
                }
                if (run.size() >= required.size() && !run.empty()) required = run;
                run.clear();
            }
        }
    }

    // ---- what every match holds ----

    // The sets of which a match of the sequence holds one member each: a piece that must be
    // there at least once (no * or ?) gives one per character of its literal, its set, what the
    // sequence of its group needs, or for a group of alternatives the union of what each
    // alternative needs; ".", "^" and "$" give none.
    void NeedsOfSeq(const SeqAst& seq, std::vector<ByteSet>* out) const {
        for (const PieceAst& piece : seq.pieces) {
            if (piece.repeat == '*' || piece.repeat == '?') continue;
            const AtomAst& atom = piece.atom;
            switch (atom.kind) {
                case kExactly:
                    for (char c : atom.literal) {
                        ByteSet one;
                        one.Add(static_cast<unsigned char>(c));
                        out->push_back(one);
                    }
                    break;
                case kAnyOf:
                    out->push_back(sets[static_cast<std::size_t>(atom.set)]);
                    break;
                case kAnyBut: {
                    // The text stops at its first NUL, so NUL is never a member.
                    ByteSet but;
                    for (unsigned c = 1; c < 256; ++c)
                        if (!sets[static_cast<std::size_t>(atom.set)].Has(
                                static_cast<unsigned char>(c)))
                            but.Add(c);
                    out->push_back(but);
                    break;
                }
                case kOpen: {
                    // A group of one sequence needs all that the sequence needs.
                    if (atom.alt->branches.size() == 1) {
                        NeedsOfSeq(atom.alt->branches[0], out);
                        break;
                    }
                    ByteSet any;
                    if (OneOfAlt(*atom.alt, &any)) out->push_back(any);
                    break;
                }
                default:
                    break;
            }
        }
    }

    // One set a match of any alternative holds a member of: the union of each alternative's
    // smallest needed set. False when some alternative needs nothing.
    bool OneOfAlt(const AltAst& alt, ByteSet* out) const {
        for (const SeqAst& seq : alt.branches) {
            std::vector<ByteSet> own;
            NeedsOfSeq(seq, &own);
            if (own.empty()) return false;
            const ByteSet* best = &own[0];
            for (const ByteSet& s : own)
                if (s.Count() < best->Count()) best = &s;
            out->Merge(*best);
        }
        return true;
    }

    void AnalyseNeeds(const AltAst& top) {
        std::vector<ByteSet> all;
        if (top.branches.size() == 1) {
            NeedsOfSeq(top.branches[0], &all);
        } else {
            ByteSet any;
            if (OneOfAlt(top, &any)) all.push_back(any);
        }
        // The smallest sets rule out the most texts; a handful is enough for a quick test.
        std::stable_sort(all.begin(), all.end(), [](const ByteSet& a, const ByteSet& b) {
            return a.Count() < b.Count();
        });
        constexpr std::size_t kMaxNeeds = 6;
        for (const ByteSet& s : all) {
            if (needs.size() >= kMaxNeeds) break;
            bool known = false;
            for (const ByteSet& n : needs) known = known || n.bits == s.bits;
            if (!known) needs.push_back(s);
        }
    }

    // ---- matching ----

    std::int64_t Repeat(const Node& n, const unsigned char* s, std::int64_t pos,
                        std::int64_t len) const {
        std::int64_t i = pos;
        switch (n.sub) {
            case kAny:
                return len - pos;
            case kExactly:
                while (i < len && s[i] == n.ch) ++i;
                break;
            case kAnyOf: {
                const ByteSet& set = sets[static_cast<std::size_t>(n.set)];
                while (i < len && set.Has(s[i])) ++i;
                break;
            }
            case kAnyBut: {
                const ByteSet& set = sets[static_cast<std::size_t>(n.set)];
                while (i < len && !set.Has(s[i])) ++i;
                break;
            }
            default:
                break;
        }
        return i - pos;
    }

    // The largest count from *count down to min after which the rest may match; false when none.
    static bool NextCount(const Node& n, const unsigned char* s, std::int64_t pos, std::int64_t len,
                          std::int64_t* count) {
        std::int64_t min = n.op == kPlus ? 1 : 0;
        std::int64_t c = *count;
        if (n.look) {
            while (c >= min && (pos + c >= len || s[pos + c] != n.lookch)) --c;
        }
        *count = c;
        return c >= min;
    }

    // Runs the program from start; the end of the match, or -1. bounds (20 entries: starts of
    // groups 0-9, then their ends) is kept up to date when not null.
    std::int64_t Run(const unsigned char* s, std::int64_t len, std::int64_t start, Scratch& sc,
                     std::int64_t* bounds) const {
        std::vector<Frame>& frames = sc.frames;
        frames.clear();
        std::int32_t at = entry;
        std::int64_t pos = start;
        for (;;) {
            const Node& n = nodes[static_cast<std::size_t>(at)];
            bool ok = true;
            switch (n.op) {
                case kEnd:
                    return pos;
                case kBol:
                    ok = pos == 0;
                    at = n.next;
                    break;
                case kEol:
                    ok = pos == len;
                    at = n.next;
                    break;
                case kAny:
                    ok = pos < len;
                    ++pos;
                    at = n.next;
                    break;
                case kAnyOf:
                    ok = pos < len && sets[static_cast<std::size_t>(n.set)].Has(s[pos]);
                    ++pos;
                    at = n.next;
                    break;
                case kAnyBut:
                    ok = pos < len && !sets[static_cast<std::size_t>(n.set)].Has(s[pos]);
                    ++pos;
                    at = n.next;
                    break;
                case kExactly:
                    ok = len - pos >= n.len &&
                         s[pos] == static_cast<unsigned char>(
                                       literals[static_cast<std::size_t>(n.operand)]) &&
                         std::memcmp(literals.data() + n.operand, s + pos,
                                     static_cast<std::size_t>(n.len)) == 0;
                    pos += n.len;
                    at = n.next;
                    break;
                case kBranch:
                    if (n.alt < 0) {
                        at = n.operand;
                        break;
                    }
                    if (sc.Failed(n.memo, pos)) {
                        ok = false;
                        break;
                    }
                    frames.push_back(Frame{pos, at, n.alt, kFrameBranch});
                    at = n.operand;
                    break;
                case kStar:
                case kPlus: {
                    if (sc.Failed(n.memo, pos) || sc.FailedInRun(n.memo, pos)) {
                        ok = false;
                        break;
                    }
                    const std::int64_t run = Repeat(n, s, pos, len);
                    std::int64_t count =
                        sc.UntriedCount(n.memo, pos, pos + run, n.op == kPlus ? 1 : 0, run);
                    if (!NextCount(n, s, pos, len, &count)) {
                        sc.SetFailed(n.memo, pos);
                        sc.SetFailedRun(n.memo, pos, pos + run);
                        ok = false;
                        break;
                    }
                    frames.push_back(Frame{pos, count, at, kFrameRepeat});
                    pos += count;
                    at = n.next;
                    break;
                }
                case kNothing:
                case kBack:
                    at = n.next;
                    break;
                default:  // group open or close
                    if (bounds) {
                        int slot = n.op >= kClose ? 10 + n.ch : n.ch;
                        frames.push_back(Frame{bounds[slot], 0, slot, kFrameUndo});
                        bounds[slot] = pos;
                    }
                    at = n.next;
                    break;
            }
            if (ok) continue;
            // Backtrack to the latest choice point that has something left to try.
            for (;;) {
                if (frames.empty()) return -1;
                Frame& f = frames.back();
                if (f.kind == kFrameBranch) {
                    if (f.node < 0) {
                        sc.SetFailed(nodes[static_cast<std::size_t>(f.count)].memo, f.pos);
                        frames.pop_back();
                        continue;
                    }
                    const Node& b = nodes[static_cast<std::size_t>(f.node)];
                    pos = f.pos;
                    at = b.operand;
                    f.node = b.alt;
                    break;
                }
                if (f.kind == kFrameRepeat) {
                    const Node& r = nodes[static_cast<std::size_t>(f.node)];
                    std::int64_t count = f.count - 1;
                    if (!NextCount(r, s, f.pos, len, &count)) {
                        sc.SetFailed(r.memo, f.pos);
                        sc.SetFailedRun(r.memo, f.pos, f.pos + Repeat(r, s, f.pos, len));
                        frames.pop_back();
                        continue;
                    }
                    f.count = count;
                    pos = f.pos + count;
                    at = r.next;
                    break;
                }
                bounds[f.node] = f.pos;
                frames.pop_back();
            }
        }
    }
};

KRegExp::KRegExp() = default;
KRegExp::~KRegExp() = default;

std::unique_ptr<KRegExp> KRegExp::Compile(std::string_view expr) {
    try {
        expr = expr.substr(0, expr.find('\0'));
        AltAst top;
        Parser parser(expr);
        if (!parser.Parse(&top)) return nullptr;
        auto program = std::make_unique<Program>();
        program->sets = parser.TakeSets();
        std::int32_t end = program->Add(kEnd);
        program->entry = program->EmitAlt(top, end);
        program->Link();
        program->Analyse(top);
        program->AnalyseNeeds(top);
        std::unique_ptr<KRegExp> re(new KRegExp());
        re->program_ = std::move(program);
        return re;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// The process-wide cache; compiled programs are immutable, so one may serve every thread.
// Bounded in entries and in expression bytes; when full it starts afresh, which costs at most
// one compile per expression still in use.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const KRegExp>> entries;
    std::size_t bytes = 0;
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

// A few entries each thread saw last, looked at before the shared cache's lock.
struct RecentCache {
    static constexpr int kSize = 4;
    std::string key[kSize];
    std::shared_ptr<const KRegExp> re[kSize];
    bool used[kSize] = {};
    int next = 0;
};

}  // namespace

std::shared_ptr<const KRegExp> KRegExp::CompileCached(std::string_view expr) {
    expr = expr.substr(0, expr.find('\0'));
    static thread_local RecentCache recent;
    for (int i = 0; i < RecentCache::kSize; ++i)
        if (recent.used[i] && recent.key[i] == expr) return recent.re[i];
    std::shared_ptr<const KRegExp> re;
    try {
        Cache& cache = TheCache();
        std::string key(expr);
        bool known = false;
        {
            std::lock_guard guard(cache.lock);
            auto it = cache.entries.find(key);
            if (it != cache.entries.end()) {
                re = it->second;  // null for an expression that did not compile
                known = true;
            }
        }
        if (!known) {
            // Compiled outside the lock; two threads racing for the same text both compile it
            // and one copy stays.
            re = Compile(expr);
            std::lock_guard guard(cache.lock);
            if (cache.entries.size() >= Cache::kMaxEntries ||
                cache.bytes + key.size() > Cache::kMaxBytes) {
                cache.entries.clear();
                cache.bytes = 0;
            }
            if (cache.entries.emplace(key, re).second) cache.bytes += key.size();
        }
        int slot = recent.next;
        recent.next = (recent.next + 1) % RecentCache::kSize;
        recent.key[slot] = std::move(key);
        recent.re[slot] = re;
        recent.used[slot] = true;
    } catch (const std::bad_alloc&) {
        return re;
    }
    return re;
}

std::uint64_t KRegExp::SetMemoBitmapLimitForTest(std::uint64_t bits) {
    return gMemoBitmapLimit.exchange(static_cast<std::size_t>(bits));
}

namespace {
// A text is matched up to its first NUL, as the C strings it mostly comes from end there.
std::string_view UpToNul(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);  // never hand a null pointer to memchr
    if (const void* nul = std::memchr(text.data(), 0, text.size()))
        return text.substr(0,
                           static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    return text;
}
}  // namespace

std::int64_t KRegExp::Search(std::string_view text, std::int64_t* length) const {
    return Search(text, length, nullptr);
}

std::int64_t KRegExp::Search(std::string_view text, std::int64_t* length,
                             KRegExpGroups* groups) const {
    const Program& p = *program_;
    text = UpToNul(text);
    if (!p.required.empty() && text.find(p.required) == std::string_view::npos) return -1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto len = static_cast<std::int64_t>(text.size());
    try {
        Scratch& sc = ThreadScratch();
        sc.Begin(static_cast<std::size_t>(p.slots), text.size());
        std::int64_t bounds[20];
        std::int64_t* b = groups ? bounds : nullptr;
        std::int64_t found = -1;
        std::int64_t end = -1;
        auto attempt = [&](std::int64_t start) {
            if (b) std::fill(bounds, bounds + 20, -1);
            if (!p.words.empty()) {
                for (const std::string& w : p.words) {
                    if (static_cast<std::size_t>(len - start) >= w.size() &&
                        std::memcmp(s + start, w.data(), w.size()) == 0) {
                        found = start;
                        end = start + static_cast<std::int64_t>(w.size());
                        return true;
                    }
                }
                return false;
            }
            end = p.Run(s, len, start, sc, b);
            if (end < 0) return false;
            found = start;
            return true;
        };
        switch (p.scan) {
            case Scan::kAnchored:
                attempt(0);
                break;
            case Scan::kEverywhere:
                for (std::int64_t i = 0; i <= len; ++i)
                    if (attempt(i)) break;
                break;
            case Scan::kPrefix:
                for (std::size_t i = text.find(p.prefix); i != std::string_view::npos;
                     i = text.find(p.prefix, i + 1))
                    if (attempt(static_cast<std::int64_t>(i))) break;
                break;
            case Scan::kFewChars: {
                // The next occurrence of each character; the nearest one is tried.
                const unsigned char* stop = s + len;
                const unsigned char* next[kMaxFewChars];
                auto find = [stop](const unsigned char* from, unsigned char c) {
                    const void* hit = std::memchr(from, c, static_cast<std::size_t>(stop - from));
                    return hit ? static_cast<const unsigned char*>(hit) : stop;
                };
                for (int k = 0; k < p.fewCount; ++k) next[k] = find(s, p.fewChars[k]);
                for (;;) {
                    const unsigned char* at = stop;
                    for (int k = 0; k < p.fewCount; ++k)
                        if (next[k] < at) at = next[k];
                    if (at == stop || attempt(at - s)) break;
                    for (int k = 0; k < p.fewCount; ++k)
                        if (next[k] == at) next[k] = find(at + 1, p.fewChars[k]);
                }
                break;
            }
            case Scan::kFirstSet:
                for (std::int64_t i = 0; i < len; ++i)
                    if (p.first[s[i]] && attempt(i)) break;
                break;
        }
        sc.Trim();
        if (found < 0) return -1;
        if (length) *length = end - found;
        if (groups) {
            for (int g = 0; g < 10; ++g) {
                groups->start[g] = bounds[g];
                groups->end[g] = bounds[10 + g];
            }
            groups->start[0] = found;
            groups->end[0] = end;
        }
        return found;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

std::int64_t KRegExp::SearchLast(std::string_view text) const {
    const Program& p = *program_;
    text = UpToNul(text);
    if (text.empty()) return -1;
    if (!p.required.empty() && text.find(p.required) == std::string_view::npos) return -1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto len = static_cast<std::int64_t>(text.size());
    try {
        Scratch& sc = ThreadScratch();
        // Whether the rest of the program matches from a node and place does not depend on
        // where the attempt began, so one memo serves every attempt, in any order.
        sc.Begin(static_cast<std::size_t>(p.slots), text.size());
        auto attempt = [&](std::int64_t start) {
            if (!p.words.empty()) {
                for (const std::string& w : p.words)
                    if (static_cast<std::size_t>(len - start) >= w.size() &&
                        std::memcmp(s + start, w.data(), w.size()) == 0)
                        return true;
                return false;
            }
            return p.Run(s, len, start, sc, nullptr) >= 0;
        };
        std::int64_t found = -1;
        switch (p.scan) {
            case Scan::kAnchored:
                if (attempt(0)) found = 0;
                break;
            case Scan::kEverywhere:
                // Only an expression that can match the empty text can begin a match at the
                // end; a walk that finds the place before it stops there.
                if (attempt(len)) {
                    found = attempt(len - 1) ? len - 1 : len;
                    break;
                }
                for (std::int64_t i = len - 1; i >= 0; --i)
                    if (attempt(i)) {
                        found = i;
                        break;
                    }
                break;
            case Scan::kPrefix:
                for (std::size_t i = text.rfind(p.prefix); i != std::string_view::npos;
                     i = i == 0 ? std::string_view::npos : text.rfind(p.prefix, i - 1))
                    if (attempt(static_cast<std::int64_t>(i))) {
                        found = static_cast<std::int64_t>(i);
                        break;
                    }
                break;
            case Scan::kFewChars:
            case Scan::kFirstSet:
                for (std::int64_t i = len - 1; i >= 0; --i)
                    if (p.first[s[i]] && attempt(i)) {
                        found = i;
                        break;
                    }
                break;
        }
        sc.Trim();
        return found;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

inline unsigned char Fold(unsigned char c) {
    return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
}

// A-Z to a-z eight bytes at a time: a byte below 0x80 gets 0x20 added when it lies in A..Z; the
// sums cannot carry into the next byte because every operand byte stays below 0x80.
void FoldInto(char* out, const char* in, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        std::uint64_t low7 = x & ~kHigh;
        std::uint64_t aboveZ = low7 + 0x2525252525252525ULL;  // high bit set from '[' up
        std::uint64_t fromA = low7 + 0x3f3f3f3f3f3f3f3fULL;   // high bit set from 'A' up
        std::uint64_t upper = (fromA ^ aboveZ) & ~x & kHigh;
        x |= upper >> 2;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(Fold(static_cast<unsigned char>(in[i])));
}

}  // namespace

std::int64_t KRegExp::SearchNoCase(std::string_view text, std::int64_t* length,
                                   KRegExpGroups* groups) const {
    static thread_local std::string folded;
    try {
        folded.resize(text.size());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    FoldInto(folded.data(), text.data(), text.size());
    std::int64_t at = Search(folded, length, groups);
    if (folded.capacity() > (std::size_t{1} << 20)) std::string().swap(folded);
    return at;
}

namespace {

// How common each byte is in news subjects and headers, lowered: a rough rank, 0 for the most
// common. Binary posts fill their subjects with digits, blanks, "." "-" "/" "(" ")" "[" "]" and
// the letters of "part", "rar", "yenc", "re:"; the plain-word search anchors on the rarest bytes
// of its word, so that "remastered" is looked for by its "m" and "d", not by its "r".
struct ByteRank {
    std::array<std::uint8_t, 256> rank{};
    ByteRank() {
        static const char kCommonFirst[] =
            " e0a1r2t.so3in5l49-68p7c\"d/m)(u[]hgbfy:vkw_x+,j'z&q!#@=~;%$*>?<^|{}`";
        rank.fill(255);
        std::uint8_t r = 0;
        for (const char* c = kCommonFirst; *c; ++c) rank[static_cast<unsigned char>(*c)] = r++;
        // Bytes not named (controls, 8-bit) are rarer than any named one.
        for (unsigned c = 0; c < 256; ++c)
            if (rank[c] == 255) rank[c] = static_cast<std::uint8_t>(r + (c >= 0x80 ? 1 : 2));
    }
};

const ByteRank& Ranks() {
    static const ByteRank ranks;
    return ranks;
}

// The two places of the (lowered) word whose bytes are rarest: first the rarest, then the next
// rarest at another place. A word of one byte gives the same place twice.
void PickAnchors(const unsigned char* w, std::size_t m, std::size_t* a1, std::size_t* a2) {
    const ByteRank& r = Ranks();
    std::size_t best = 0;
    for (std::size_t i = 1; i < m; ++i)
        if (r.rank[w[i]] > r.rank[w[best]]) best = i;
    std::size_t second = best;
    for (std::size_t i = 0; i < m; ++i) {
        if (i == best) continue;
        if (second == best || r.rank[w[i]] > r.rank[w[second]]) second = i;
    }
    *a1 = best;
    *a2 = second;
}

inline bool FoldedEqual(const unsigned char* s, const unsigned char* lowered, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j)
        if (Fold(s[j]) != lowered[j]) return false;
    return true;
}

}  // namespace

namespace {

// A word prepared for the search: lowered, with its two anchors. The last word of each thread is
// kept, since one word is mostly looked for in many texts in a row.
struct PreparedWord {
    std::string lowered;
    std::string written;
    std::size_t a1 = 0, a2 = 0;

    void Prepare(std::string_view word) {
        written.assign(word);
        lowered.resize(word.size());
        for (std::size_t j = 0; j < word.size(); ++j)
            lowered[j] = static_cast<char>(Fold(static_cast<unsigned char>(word[j])));
        PickAnchors(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), &a1,
                    &a2);
    }
};

const PreparedWord& Prepared(std::string_view word) {
    static thread_local PreparedWord last;
    if (last.written.size() != word.size() ||
        std::memcmp(last.written.data(), word.data(), word.size()) != 0) {
        last.Prepare(word);
        // A very long word is not kept past this search's next one.
        if (word.size() > 4096) last.written.clear();
    }
    return last;
}

}  // namespace

namespace {

// memchr (the C library's own vector scan) for each case of the rarest byte, the nearer hit
// tried first: the scan where there is no vector unit to use directly.
std::int64_t ScanByRarest(const unsigned char* s, std::size_t last, const unsigned char* w,
                          std::size_t m, std::size_t a1, std::size_t a2) {
    const unsigned char c1 = w[a1], c2 = w[a2];
    const bool letter1 = c1 >= 'a' && c1 <= 'z';
    const unsigned char upper1 = letter1 ? static_cast<unsigned char>(c1 - 32) : c1;
    const unsigned char* from = s + a1;
    const unsigned char* end = s + last + a1 + 1;  // one past the anchor of the last place
    auto next = [end](const unsigned char* at, unsigned char c) {
        const void* hit = std::memchr(at, c, static_cast<std::size_t>(end - at));
        return hit ? static_cast<const unsigned char*>(hit) : end;
    };
    const unsigned char* lo = next(from, c1);
    const unsigned char* up = letter1 ? next(from, upper1) : end;
    while (lo != end || up != end) {
        const unsigned char* at = lo < up ? lo : up;
        std::size_t pos = static_cast<std::size_t>(at - from);
        if (Fold(s[pos + a2]) == c2 && FoldedEqual(s + pos, w, m))
            return static_cast<std::int64_t>(pos);
        if (at == lo) {
            lo = next(lo + 1, c1);
        } else {
            up = next(up + 1, upper1);
        }
    }
    return -1;
}

#if defined(__SSE2__)
// Sixteen places at a time: the bytes at both anchors of each place are compared at once (a
// letter with its case bit set, so both cases meet the lowered byte) and only the places where
// both agree are compared in full. The last block ends at the last place, overlapping the one
// before: the places it tries again held no match. Texts too short for one block go byte by byte.
std::int64_t ScanPairs(const unsigned char* s, std::size_t last, const unsigned char* w,
                       std::size_t m, std::size_t a1, std::size_t a2) {
    const unsigned char c1 = w[a1], c2 = w[a2];
    if (last < 15) {
        for (std::size_t pos = 0; pos <= last; ++pos)
            if (Fold(s[pos + a1]) == c1 && Fold(s[pos + a2]) == c2 && FoldedEqual(s + pos, w, m))
                return static_cast<std::int64_t>(pos);
        return -1;
    }
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(c1));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(c2));
    const __m128i case1 = _mm_set1_epi8(c1 >= 'a' && c1 <= 'z' ? 0x20 : 0);
    const __m128i case2 = _mm_set1_epi8(c2 >= 'a' && c2 <= 'z' ? 0x20 : 0);
    for (std::size_t pos = 0;; pos += 16) {
        if (pos + 15 > last) pos = last - 15;
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos + a1));
        __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos + a2));
        __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b1, case1), want1),
                                   _mm_cmpeq_epi8(_mm_or_si128(b2, case2), want2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
        while (mask) {
            std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
            if (FoldedEqual(s + at, w, m)) return static_cast<std::int64_t>(at);
            mask &= mask - 1;
        }
        if (pos + 15 == last) return -1;
    }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define QUELMAR_WIDE_SCAN 1
#endif

#if defined(__SSE2__)
// Whether the prepared word stands at s + at, of a text of `size` bytes: one compare of 16 bytes
// where the word is that short and 16 bytes are there to read, else byte by byte.
inline bool PlainWordAt(const unsigned char* s, std::size_t at, std::size_t size,
                        const KRegExp::PlainWord& word) {
    if (word.fullMask && at + 16 <= size) {
        __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(word.case16));
        __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(word.word16));
        auto eq = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(t, c), w)));
        return (eq & word.fullMask) == word.fullMask;
    }
    return FoldedEqual(s + at, reinterpret_cast<const unsigned char*>(word.lowered), word.length);
}

// ScanPairs for a prepared word: its anchors' vectors are loaded, not built.
std::int64_t ScanPlainSse2(const unsigned char* s, std::size_t last,
                           const KRegExp::PlainWord& word) {
    if (last < 15)
        return ScanPairs(s, last, reinterpret_cast<const unsigned char*>(word.lowered), word.length,
                         word.a1, word.a2);
    const std::size_t size = last + word.length;
    const __m128i want1 = _mm_load_si128(reinterpret_cast<const __m128i*>(word.want1));
    const __m128i want2 = _mm_load_si128(reinterpret_cast<const __m128i*>(word.want2));
    const __m128i case1 = _mm_load_si128(reinterpret_cast<const __m128i*>(word.case1));
    const __m128i case2 = _mm_load_si128(reinterpret_cast<const __m128i*>(word.case2));
    const unsigned char* s1 = s + word.a1;
    const unsigned char* s2 = s + word.a2;
    for (std::size_t pos = 0;; pos += 16) {
        if (pos + 15 > last) pos = last - 15;
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + pos));
        __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + pos));
        __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b1, case1), want1),
                                   _mm_cmpeq_epi8(_mm_or_si128(b2, case2), want2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
        while (mask) {
            std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
            if (PlainWordAt(s, at, size, word)) return static_cast<std::int64_t>(at);
            mask &= mask - 1;
        }
        if (pos + 15 == last) return -1;
    }
}
#endif

#if defined(QUELMAR_WIDE_SCAN)
// Thirty-two places at a time, for processors with AVX2 (chosen at run time). Texts too short
// for one block go sixteen at a time.
__attribute__((target("avx2"))) std::int64_t ScanPlainAvx2(const unsigned char* s,
                                                           std::size_t last,
                                                           const KRegExp::PlainWord& word) {
    if (last < 31) return ScanPlainSse2(s, last, word);
    const std::size_t size = last + word.length;
    const __m256i want1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(word.want1));
    const __m256i want2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(word.want2));
    const __m256i case1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(word.case1));
    const __m256i case2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(word.case2));
    const unsigned char* s1 = s + word.a1;
    const unsigned char* s2 = s + word.a2;
    for (std::size_t pos = 0;; pos += 32) {
        if (pos + 31 > last) pos = last - 31;
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + pos));
        __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s2 + pos));
        __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(b1, case1), want1),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(b2, case2), want2));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
        while (mask) {
            std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
            if (PlainWordAt(s, at, size, word)) return static_cast<std::int64_t>(at);
            mask &= mask - 1;
        }
        if (pos + 31 == last) return -1;
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

using WordScan = std::int64_t (*)(const unsigned char*, std::size_t, const unsigned char*,
                                  std::size_t, std::size_t, std::size_t);

// For words too long to prepare as PlainWord.
std::int64_t FindLongWord(std::string_view text, std::string_view needle, WordScan scan) {
    if (needle.empty() || needle.size() > text.size()) return -1;
    const PreparedWord& word = Prepared(needle);
    return scan(reinterpret_cast<const unsigned char*>(text.data()), text.size() - needle.size(),
                reinterpret_cast<const unsigned char*>(word.lowered.data()), needle.size(), word.a1,
                word.a2);
}

WordScan LongWordScan() {
#if defined(__SSE2__)
    return ScanPairs;
#else
    return ScanByRarest;
#endif
}

// The word of a caller that passes it as text each time: prepared again only when it changes.
const KRegExp::PlainWord* PreparedPlain(std::string_view needle) {
    static thread_local KRegExp::PlainWord last{};
    // An empty word is never prepared (the kept one would otherwise answer for it unprepared).
    if (needle.empty()) return nullptr;
    if (needle.size() != last.length ||
        std::memcmp(needle.data(), last.written, needle.size()) != 0) {
        if (!last.Prepare(needle)) return nullptr;
    }
    return &last;
}

}  // namespace

std::int64_t KRegExp::FindNoCase(std::string_view text, std::string_view needle) {
    if (const PlainWord* word = PreparedPlain(needle)) return FindNoCase(text, *word);
    return FindLongWord(text, needle, LongWordScan());
}

std::int64_t KRegExp::FindNoCase(std::string_view text, const PlainWord& word) {
    // A word that was not prepared (empty, or too long) finds nothing, as an empty word does.
    if (word.length == 0 || word.length > text.size()) return -1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t last = text.size() - word.length;
#if defined(QUELMAR_WIDE_SCAN)
    if (word.scan == static_cast<std::uint32_t>(WordScan::kAvx2))
        return ScanPlainAvx2(s, last, word);
#endif
#if defined(__SSE2__)
    if (word.scan == static_cast<std::uint32_t>(WordScan::kSse2))
        return ScanPlainSse2(s, last, word);
#endif
    return ScanByRarest(s, last, reinterpret_cast<const unsigned char*>(word.lowered), word.length,
                        word.a1, word.a2);
}

bool KRegExp::PlainWord::Prepare(std::string_view word) {
    length = 0;
    a1 = a2 = 0;
    written[0] = 0;
    if (word.empty() || word.size() > kMaxLength) return false;
    for (std::size_t j = 0; j < word.size(); ++j) {
        written[j] = word[j];
        lowered[j] = static_cast<char>(Fold(static_cast<unsigned char>(word[j])));
    }
    written[word.size()] = 0;
    std::size_t first = 0, second = 0;
    PickAnchors(reinterpret_cast<const unsigned char*>(lowered), word.size(), &first, &second);
    a1 = static_cast<std::uint32_t>(first);
    a2 = static_cast<std::uint32_t>(second);
    const auto c1 = static_cast<unsigned char>(lowered[first]);
    const auto c2 = static_cast<unsigned char>(lowered[second]);
    std::memset(want1, c1, sizeof want1);
    std::memset(want2, c2, sizeof want2);
    std::memset(case1, c1 >= 'a' && c1 <= 'z' ? 0x20 : 0, sizeof case1);
    std::memset(case2, c2 >= 'a' && c2 <= 'z' ? 0x20 : 0, sizeof case2);
    std::memset(word16, 0, sizeof word16);
    std::memset(case16, 0, sizeof case16);
    fullMask = 0;
    if (word.size() <= 16) {
        for (std::size_t j = 0; j < word.size(); ++j) {
            const auto c = static_cast<unsigned char>(lowered[j]);
            word16[j] = c;
            // A letter's case bit is set in the text before the compare; other bytes match as
            // they are (the bit set on "@" or "[" would make "`" or "{" of them).
            case16[j] = c >= 'a' && c <= 'z' ? 0x20 : 0;
        }
        fullMask = (1u << word.size()) - 1;
    }
    scan = static_cast<std::uint32_t>(WordScan::kPortable);
#if defined(__SSE2__)
    scan = static_cast<std::uint32_t>(WordScan::kSse2);
#endif
#if defined(QUELMAR_WIDE_SCAN)
    if (HasAvx2()) scan = static_cast<std::uint32_t>(WordScan::kAvx2);
#endif
    length = static_cast<std::uint32_t>(word.size());
    return true;
}

std::int64_t KRegExp::FindNoCasePortable(std::string_view text, std::string_view needle) {
    return FindNoCaseUsing(WordScan::kPortable, text, needle);
}

std::int64_t KRegExp::FindNoCaseUsing(WordScan scan, std::string_view text,
                                      std::string_view needle) {
#if !defined(__SSE2__)
    if (scan == WordScan::kSse2) return -2;
#endif
#if defined(QUELMAR_WIDE_SCAN)
    if (scan == WordScan::kAvx2 && !HasAvx2()) return -2;
#else
    if (scan == WordScan::kAvx2) return -2;
#endif
    PlainWord word;
    if (!word.Prepare(needle)) {
        // Words too long to prepare: the scan of sixteen places, or the portable one.
        return FindLongWord(text, needle,
                            scan == WordScan::kPortable ? ScanByRarest : LongWordScan());
    }
    word.scan = static_cast<std::uint32_t>(scan);
    return FindNoCase(text, word);
}

KRegExpBytes KRegExpBytes::Of(std::string_view text, bool foldCase) {
    // The four words are kept in registers and each byte picks its word without a branch: a
    // word chosen by index lives in memory, and every byte then waited for the store of the
    // one before (a subject is looked at once per article threaded).
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    auto note = [&](unsigned c) {
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        const unsigned word = c >> 6;
        w0 |= word == 0 ? bit : 0;
        w1 |= word == 1 ? bit : 0;
        w2 |= word == 2 ? bit : 0;
        w3 |= word == 3 ? bit : 0;
    };
    if (foldCase) {
        for (std::size_t i = 0; i < n; ++i) note(Fold(s[i]));
    } else {
        for (std::size_t i = 0; i < n; ++i) note(s[i]);
    }
    KRegExpBytes present;
    present.bits[0] = w0;
    present.bits[1] = w1;
    present.bits[2] = w2;
    present.bits[3] = w3;
    return present;
}

bool KRegExp::MayMatch(const KRegExpBytes& present) const {
    for (const ByteSet& need : program_->needs) {
        std::uint64_t common = 0;
        for (int i = 0; i < 4; ++i) common |= need.bits[i] & present.bits[i];
        if (!common) return false;
    }
    return true;
}

const char* KRegExp::CompileFault(std::string_view expr) {
    if (Compile(expr)) return nullptr;
    // A walk that mirrors the refusals listed in the header, to name the first one met.
    auto end = expr.find('\0');
    if (end != std::string_view::npos) expr = expr.substr(0, end);
    int depth = 0, groups = 0;
    bool atStart = true;      // at the start of an alternative: a repeat has nothing to repeat
    bool afterRepeat = false;  // right after *, + or ?
    for (std::size_t i = 0; i < expr.size(); ++i) {
        char c = expr[i];
        switch (c) {
            case '\\':
                if (i + 1 >= expr.size()) return "a backslash at the end with nothing to escape";
                ++i;
                atStart = afterRepeat = false;
                break;
            case '[': {
                std::size_t j = i + 1;
                if (j < expr.size() && expr[j] == '^') ++j;
                if (j < expr.size() && expr[j] == ']') ++j;
                j = expr.find(']', j);
                if (j == std::string_view::npos) return "a \"[\" without its \"]\"";
                i = j;
                atStart = afterRepeat = false;
                break;
            }
            case '(':
                if (++groups > 9) return "more than 9 groups \"(...)\"";
                ++depth;
                atStart = true;
                afterRepeat = false;
                break;
            case ')':
                if (--depth < 0) return "a \")\" without its \"(\"";
                atStart = afterRepeat = false;
                break;
            case '|':
                atStart = true;
                afterRepeat = false;
                break;
            case '*':
            case '+':
            case '?':
                if (atStart) return "a repeat (*, + or ?) with nothing before it to repeat";
                if (afterRepeat) return "a repeat (*, + or ?) right after another one";
                afterRepeat = true;
                break;
            default:
                atStart = afterRepeat = false;
        }
    }
    if (depth > 0) return "a \"(\" without its \")\"";
    if (expr.size() > 30000) return "it is too long for the expression engine";
    return "a repeat (* or +) of something that can match the empty text, or a range whose end "
           "is below its start";
}
