// One record of an XNews index file (".hdr" for folders, ".qdr" for queues): a block of 32-bit
// little-endian integers whose count depends on the file's format version, then six
// length-prefixed texts (Id, Subject, From, Email, References, Host).
//
// XNews runs on Windows and reads these files there, so records are written byte for byte in its
// layout whatever the host. The integer words this system does not own (flags, second reference,
// kept words, reserved word) are carried through from the file unchanged.
//
// Ownership: a record owns its texts. The linked mailbox entry is not owned; it belongs to the
// folder's entry list and lives as long as the folder holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "foundation/KObject.h"
#include "nntp/KNntpArticle.h"

class KFastFile;

// A mailbox entry of a folder: an article as read from or written to the ".mbx" file, with the
// byte offset of its separator line and the length of the text after it.
//
// An entry read from the file keeps the exact bytes of its text (RawText) and only its headers
// as parsed fields: the text is written back as it was, because the article reader trims every
// line and takes folded header lines for headers of their own, and a rewrite of the folder must
// not change the articles XNews stored.
class KXNMailArticle : public KNntpArticle {
  public:
    explicit KXNMailArticle(const char* name = "0") : KNntpArticle(name) {}
    std::int64_t Offset() const { return offset_; }
    std::int64_t Length() const { return length_; }
    void SetOffset(std::int64_t offset) { offset_ = offset; }
    void SetLength(std::int64_t length) { length_ = length; }
    // The text after the separator line as read from the mailbox; null for an entry made here.
    const std::string* RawText() const { return hasRaw_ ? &raw_ : nullptr; }
    void SetRawText(std::string text) {
        raw_ = std::move(text);
        hasRaw_ = true;
    }

  private:
    std::int64_t offset_ = 0;
    std::int64_t length_ = 0;
    std::string raw_;
    bool hasRaw_ = false;
};

class KXNMailArticleList : public KDTmplList<KXNMailArticle> {
  public:
    explicit KXNMailArticleList(const char* name = "KXNMailArticleList")
        : KDTmplList<KXNMailArticle>(name, "KXNMailArticleList") {
        SetOwnsElements(1);
    }
};

class KXNewsArticle : public KObject {
  public:
    static constexpr std::int32_t kVersion2 = 2092002;
    static constexpr std::int32_t kVersion5 = 2092005;
    static constexpr std::int32_t kVersionQueue = 2092006;
    // Longest text a record may carry; a longer length marks the index as damaged.
    static constexpr std::int64_t kMaxTextLength = 1000000;
    static constexpr const char* kTextNames[6] = {"Id",    "Subject",    "From",
                                                  "Email", "References", "Host"};

    // Integers in a record of that version: 10 for 2092006, 9 for 2092005, 8 for any other.
    static int IntegerCount(std::int32_t version);

    // Empty texts; every integer 0 except text offset and second reference, which are -1.
    KXNewsArticle(const char* name, std::int32_t version);
    ~KXNewsArticle() override;

    // Fills the record from a news article (serverName: the Host fallback, may be null). Date
    // text that cannot be read is added to the article as the header "X-Qlm-UnParsable".
    void Setup(KNntpArticle* article, std::int32_t version, const char* serverName);

    // Reads one record. 0 when it was whole; 1 when the file ended inside it; 2 when a text
    // length is negative or above kMaxTextLength (Error line). On non-zero the record is not
    // usable and the bytes after it cannot be placed.
    int Read(KFastFile* file);
    // Appends the record's bytes in the layout of its version. Before that, a linked mailbox
    // entry gives the text offset and text length; without one the text length becomes the line
    // count times 80.
    void Write(std::string* out);

    // The named text (one of kTextNames), or null.
    KNamedString* Find(const char* name);
    const char* Text(const char* name);  // "" when absent
    // Replaces any text of that name (destroying the old) and appends the new one at the end.
    void SetText(const char* name, std::string_view value);

    KXNMailArticle* GetMailArticle() const { return mail_; }
    KXNMailArticle* SetMailArticle(KXNMailArticle* entry) {
        KXNMailArticle* old = mail_;
        mail_ = entry;
        return old;
    }

    std::int32_t Version() const { return version_; }
    // Moves the owned words into the layout of another version; words the new layout has no
    // room for are dropped, new ones are 0.
    void ConvertTo(std::int32_t version);

    std::int32_t Flags() const { return raw_[0]; }
    std::int32_t TextOffset() const { return raw_[1]; }
    void SetTextOffset(std::int32_t v) { raw_[1] = v; }
    std::int32_t ArticleNumber() const { return version_ == kVersionQueue ? raw_[2] : 0; }
    std::int32_t SecondReference() const { return version_ == kVersionQueue ? raw_[3] : -1; }
    std::int32_t Reserved() const { return raw_[Count() - 5]; }
    std::int32_t TextLength() const { return raw_[Count() - 4]; }
    void SetTextLength(std::int32_t v) { raw_[Count() - 4] = v; }
    std::int32_t LineCount() const { return raw_[Count() - 3]; }
    void SetLineCount(std::int32_t v) { raw_[Count() - 3] = v; }
    // The platform date value (days since 30 December 1899); 0 when unreadable.
    double Date() const;
    void SetDate(double value);
    bool HasDate() const { return Date() != 0.0; }
    std::int32_t Raw(int index) const { return index >= 0 && index < 10 ? raw_[index] : 0; }
    void SetRaw(int index, std::int32_t value) {
        if (index >= 0 && index < 10) raw_[index] = value;
    }

    // Reads a Date header's text into the platform date value: the text as it is, then with
    // commas, zone names, "()", weekday names and a numeric zone removed (each at its first
    // occurrence). The zone is never applied: the stored time is the time as written. 0, or 1
    // with *value 0 and the "Unparsable date" Error line.
    static int ParseDate(const char* text, double* value);
    // The date as the mailbox separator writes it, "%a %b %d %I:%M:%S %Y" in the C locale.
    static std::string SeparatorDate(double value);
    // The whole separator line of a mailbox entry whose text is `length` bytes, CR LF included.
    static std::string SeparatorLine(std::int64_t length, double date);
    // The text length a separator line announces (what SeparatorLine took), or -1 when the
    // line carries no number. The number is 32 bits: lengths are taken modulo 2^32.
    static std::int64_t AnnouncedLength(std::string_view line);

  private:
    int Count() const { return IntegerCount(version_); }

    std::int32_t version_;
    std::int32_t raw_[10] = {};
    KNamedStringList texts_;
    KXNMailArticle* mail_ = nullptr;
};

class KXNewsArticleList : public KDTmplList<KXNewsArticle> {
  public:
    explicit KXNewsArticleList(const char* name = "KXNewsArticleList")
        : KDTmplList<KXNewsArticle>(name, "KXNewsArticleList") {
        SetOwnsElements(1);
    }
};

// The date parser behind ParseDate, first pass: numbers, month names, one clock time with an
// optional AM/PM, a numeric date "y-m-d" or "m/d/y". Any other word or sign fails. 0 or 1.
int ParsePlainDate(std::string_view text, double* value);
