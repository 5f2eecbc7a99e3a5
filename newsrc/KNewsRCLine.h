// One newsrc line: a group, whether it is subscribed, and the marked article numbers as sorted,
// disjoint, non-touching ranges; the range algebra the search engine decides "seen before" with,
// the unread ranges up to a limit, and the line text.
//
// Line text: ":" (subscribed) or "!" (not), a blank, and the ranges joined by "," each as
// "low-high" or "low"; the file line puts the group name in front.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KFile.h"
#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "newsrc/KNewsNumberRange.h"

class KNewsRCLine : public KObject {
  public:
    // Builds the line of `group` from `value`, the rest of the newsrc line with its separator
    // (": 1-10,12"). `source` (not owned, may be null) is the string Update writes the line text
    // back to; it must outlive the line or be cleared with SetSource(nullptr). With parse set the
    // ranges are read from the value at once. rcName names the owning newsrc in messages.
    KNewsRCLine(const char* group, std::string_view value, KString* source, int parse = 1,
                const char* rcName = nullptr, bool haveLine = true);
    // The same, with the value taken from `source`; a null source is a line built from nothing.
    KNewsRCLine(const char* group, KString* source, int parse = 1, const char* rcName = nullptr);
    // From a named string: name = group, value = the rest of the line; the named string is the
    // source (not owned).
    explicit KNewsRCLine(KNamedString* line, int parse = 1, const char* rcName = nullptr);
    ~KNewsRCLine() override;
    KNewsRCLine(const KNewsRCLine&) = delete;
    KNewsRCLine& operator=(const KNewsRCLine&) = delete;

    // Appends the ranges of "1-1234,1240,1250-1260". 0, or 2 when the range list cannot be made.
    // Bad tokens never stop the parse: they are skipped (or, for a number beyond 2^63-1, held at
    // the largest number) with an Error line naming the newsrc and the group.
    int SetupRanges(std::string_view text);

    int IsRead(KArticleNumber n);
    // Index of the range holding n, or -1.
    std::int64_t FindRange(KArticleNumber n);
    // last 0: mark the single number first (1 when it was marked already or is below 1); else
    // mark first..last (1 for a descending range). 0 on success.
    int Read(KArticleNumber first, KArticleNumber last = 0, int warn = 0);
    // Marks every number of `numbers` (any order, repeats allowed, those below 1 skipped): the
    // line ends as a Read of each one would leave it. For an action that marks many numbers of
    // one line: they are merged into the ranges in one pass, not inserted one by one. numbers is
    // sorted in place. 0, or 1 when memory ran out for the merge (nothing is marked then).
    int ReadAll(std::vector<KArticleNumber>& numbers);
    // Unmarks n only (rangeGiven is refused with an Error line). 1 when a split ran out of memory.
    int Unread(KArticleNumber n, int rangeGiven = 0);
    virtual int Catchup(KArticleNumber n = 0);
    int Reset();
    int Subscribe(int flag);
    int Unsubscribe();
    // Stretches the last range to its sentinel end; 0 when it changed the line, else 1.
    int Correct(int checkOnly = 0);

    // The numbers up to limit (-1 or 99999: the last marked number) that are not marked, with
    // gaps shorter than `gap` bridged. The list is owned by the line and replaced by the next call.
    KNewsNumberRangeList* UnreadRanges(KArticleNumber limit, KArticleNumber gap = 0);
    KArticleNumber UnreadCount() const { return unreadCount_; }

    // The value part of the line text; valid until the next LineText or the line's end.
    const char* LineText();
    // With a non-zero flag, writes LineText into the source string. 0.
    int Update(int flag = 1);
    // Appends the whole file line (group, separator, blank, ranges, "\n") to out and marks the
    // line clean. Without out: status 1.
    int WriteString(std::string* out);
    // The same line written to the file's open stream. Without a file or stream: status 1.
    int WriteString(KFile* file);

    bool IsDirty() const { return dirty_; }
    void SetDirty(int flag, const char* reason);
    bool IsSubscribed() const { return subscribed_; }
    std::int64_t RangeCount() const { return ranges_ ? ranges_->Count() : 0; }
    // Null when out of range; valid until the next change of the line.
    KNewsNumberRange* RangeAt(std::int64_t index) {
        return ranges_ ? ranges_->GetAt(index) : nullptr;
    }
    KNewsNumberRangeList* Ranges() { return ranges_.get(); }
    KArticleNumber LastEnd() const;
    KArticleNumber FirstRunEnd(int refresh);
    const char* RCName() const { return rcName_.c_str(); }
    KString* Source() const { return source_; }
    void SetSource(KString* source) { source_ = source; }
    // The group; GetName answers the same.
    const char* Group() { return GetName(); }

  private:
    int EnsureRanges();
    // Index of the first range with high >= n, starting at the search hint where it applies.
    std::int64_t SearchFrom(KArticleNumber n) const;
    std::int64_t FirstHighAtLeast(KArticleNumber n) const;
    int ReadOne(KArticleNumber n, int warn);
    int ReadSpan(KArticleNumber first, KArticleNumber last);
    void Error(const char* method, const std::string& message);

    bool subscribed_ = false;
    bool dirty_ = false;
    std::unique_ptr<KNewsNumberRangeList> ranges_;
    std::unique_ptr<KNewsNumberRangeList> unreadRanges_;
    KString lineText_;
    KArticleNumber firstRunEnd_ = 0;
    KString* source_ = nullptr;
    KArticleNumber unreadCount_ = 0;
    std::int64_t cursor_ = -1;
    std::string rcName_;
};

// The open lines of one newsrc; owns them (set by the newsrc that makes it).
class KNewsRCLineList : public KDTmplList<KNewsRCLine> {
  public:
    explicit KNewsRCLineList(const char* name = nullptr)
        : KDTmplList<KNewsRCLine>(name, "KNewsRCLineList") {
        SetOwnsElements(1);
    }
};
