// KString, the light owned 8-bit text of the class library; KUnquotedString; KStringList; the
// free functions that cut header lines and settings into fields; and the string pool.
//
// Pool texts: functions documented as returning a pool text return a pointer into one of 50
// rotating slots of the calling thread's own pool. It stays valid until that thread has made 50
// further pool copies (other threads never touch it); callers copy what they keep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KList.h"

class KStringList;
class KRegExp;

class KString {
public:
    // nameFlag non-zero: the string serves as an object's name and GetText returns its text.
    explicit KString(const char* text = nullptr, int nameFlag = 0);
    KString(std::string_view text, int nameFlag);
    KString(const KString& other);  // copies the text; the copy's name flag is 0
    KString& operator=(const KString& other);
    KString& operator=(const char* text);
    virtual ~KString();

    // The text when the name flag is set, else "". List lookups by name use it.
    virtual const char* GetText() const;
    virtual int CheckObject(int level = 0) const;
    virtual int Check(int, int) const;

    KString& SetText(const char* text);  // null clears
    KString& SetText(std::string_view text);
    // Raw text, null when the string has none. Valid until the next edit.
    const char* Text() const { return hasText_ ? text_.c_str() : nullptr; }
    const std::string& Str() const { return text_; }
    std::string_view View() const { return text_; }

    KString& Append(const char* text);
    KString& Append(char c);
    std::int64_t Length() const { return static_cast<std::int64_t>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    char CharAt(std::int64_t pos) const;
    std::int64_t Find(const char* text) const;
    std::int64_t FindChar(char c) const;
    std::int64_t ReverseFindChar(char c) const;
    // -1 for an empty text; on success the match length becomes the length of text.
    std::int64_t FindText(const char* text, bool ignoreCase);
    // Case-insensitive, plain or by regular expression; -1 when none or on a bad expression.
    std::int64_t FindRegExp(const char* expression);
    int MatchLength() const { return matchLength_; }
    // What FindRegExp does, on any text and without a copy of it: the match start or -1, its
    // length in *length (left alone without a match).
    static std::int64_t FindRegExpIn(std::string_view text, const char* expression,
                                     std::int64_t* length);
    // The program FindRegExp runs for an expression (compiled lowered, for lowered texts), from
    // a small per-thread cache keyed by the expression as written; null for a bad expression.
    static std::shared_ptr<const KRegExp> CompiledNoCase(const char* expression);
    // Removes the first match of the expression; always returns -1.
    int RemoveRegExp(const char* expression);
    KString& MakeUpper();
    KString& MakeLower();
    KString Mid(std::int64_t start, std::int64_t count) const;
    KString Mid(std::int64_t start) const;
    KString Left(std::int64_t count) const;
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    int Replace(const char* oldText, const char* newText);
    int EscapeChars(const char* chars, const char* prefix);
    KString& RemoveEscapes(const char* escape);
    // The system's message for an error number (strerror), trailing blanks and line ends cut;
    // 1, leaving the text as it was, for a number the system has no message for.
    int FormatSystemError(int code);
    std::unique_ptr<KStringList> Split(const char* separators) const;

private:
    std::string text_;
    bool hasText_ = false;
    int matchLength_ = 0;
    int nameFlag_ = 0;
};

// A string built from a text with every enclosing pair of double quotes removed.
class KUnquotedString : public KString {
public:
    explicit KUnquotedString(const char* text, int nameFlag = 0);
};

class KStringList : public KDTmplList<KString> {
public:
    explicit KStringList(const char* name = nullptr, int ownsElements = 0)
        : KDTmplList<KString>(name, "KStringList", 0) {
        SetOwnsElements(ownsElements);
    }
    // Adds a copy of text with name flag 1 (so it can be found by name); the list must own.
    std::int64_t AddText(const char* text);
};

// Splits text at the first character of separators; fields get name flag 1; the list owns them.
std::unique_ptr<KStringList> FromString(const char* text, const char* separators);
std::unique_ptr<KStringList> FromIntList(const std::vector<std::int32_t>& numbers);
// Pool text: the list's texts joined by separator.
const char* Join(KStringList* list, const char* separator);

// Free functions on C strings.
std::int64_t FindIn(const char* text, const char* pattern, const char** outStart = nullptr);
const char* GetFields(const char* text, const char* separator, std::int64_t from,
                      std::int64_t count);  // pool text or null; fields numbered from 1
std::int64_t CountFields(const char* text, const char* separator);
const char* FirstField(const char* text, const char* separator);
const char* AllButLastField(const char* text, const char* separator);
const char* AfterLast(const char* text, const char* pattern);  // points into text
// Path parts split at "/" (settings' backslashes are turned into "/" where they are read).
const char* FileNamePart(const char* path);   // points into path
const char* DirectoryPart(const char* path);  // pool text
const char* RemoveFirst(const char* text, const char* pattern, std::int64_t from);
std::int64_t FindFirstOf(const char* text, const char* chars);
const char* TrimLeft(const char* text, const char* set = nullptr);  // points into text
char* TrimRight(char* text, const char* set = nullptr);             // edits text in place
char* Trim(char* text);
std::string_view TrimView(std::string_view text, const char* set = nullptr);
const char* PoolCopy(const char* text);
const char* PoolCopy(std::string_view text);

// 8-bit lower-casing in the C locale, the one case mapping the system uses for matching.
inline char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLower(std::string_view text);
// Case-insensitive comparison, negative, 0 or positive.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Names looked up are mostly spelt as stored: the plain comparison settles those at once.
    return a.size() == b.size() && (a == b || CompareNoCase(a, b) == 0);
}

// Empties the pool (library shutdown).
void ClearStringPool();

// Text from outside (a server's greeting, a subject) made safe to show on a terminal or to keep
// in a settings line: C0 controls and DEL become caret pairs ("^[" for ESC, "^?" for DEL), a tab
// becomes a blank, and C1 controls (U+0080..U+009F) and bytes that are not UTF-8 become "\xHH".
// Printable ASCII and valid UTF-8 pass unchanged, so "ä" stays "ä" but no escape sequence can
// reach the terminal.
std::string EscapeControls(std::string_view text);
