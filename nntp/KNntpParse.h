// Parsers from one protocol line to values. They never touch a socket, so tests and fuzzers can
// feed them any bytes; the command and reply logic of the session, group and article sits on top.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class KStringList;

namespace nntp {

// One line of a HEAD reply: a header ("Name: value", one blank after the colon skipped) when it
// holds a colon and does not begin with a blank or tab; otherwise a continuation, whose text
// (leading blanks and tabs removed) goes into value. Answers true for a header.
bool ParseHeaderLine(std::string_view line, std::string_view* name, std::string_view* value);

// Unfolds a continuation line onto the value it continues (RFC 5322 2.2.3): only the line break
// goes, the folding white space stays, so "a" and "\tb" give "a\tb". A value that is still empty
// (a header whose text starts on the next line) takes the continuation without its leading
// white space, as the blank after the colon is not part of a value either.
void AppendFolded(std::string* value, std::string_view continuation);

// One line of a LIST OVERVIEW.FMT reply: false for a line without a colon (skipped); otherwise
// the name to keep: one trailing colon removed, a colon followed by more text kept whole.
bool ParseOverviewFormatLine(std::string_view line, std::string* name);

// How one overview field is stored: the header name for a format name (the part before a colon
// for names such as "Xref:full"), and whether the value has that name as its own prefix.
struct KXOverField {
    std::string header;
    bool prefixed = false;
};
KXOverField OverviewField(std::string_view formatName);
// The value of one overview field for that mapping: a prefixed field whose text begins with the
// header name loses the name, the character after it and the blanks that follow.
std::string_view OverviewValue(const KXOverField& field, std::string_view text);

// Splits an overview line at TAB characters; views into line.
void SplitTabs(std::string_view line, std::vector<std::string_view>* fields);

// The decimal number at the start of text (after blanks); 0 when there is none. Digits beyond
// what a 64-bit number holds saturate rather than wrap.
std::int64_t ParseNumber(std::string_view text);
// Whether text is a decimal number and nothing else.
bool IsNumber(std::string_view text);

// The three numbers after a 211 code ("count first last"); false when they are not all there.
bool ParseGroupReply(std::string_view text, std::int64_t* count, std::int64_t* first,
                     std::int64_t* last);

// Whether text is a newsgroup name that may go into a newsrc file or become part of a file name:
// dot-separated components of letters, digits, "+", "-" and "_", none empty, at most 255 bytes.
// Slashes, "..", blanks, ":", "!", "," and control characters are all refused.
bool IsValidGroupName(std::string_view text);

// The next field of a value whose fields are separated by blanks or tabs (an Xref value: the
// server's name, then its items): answers it and moves *rest past it; empty when none is left.
std::string_view NextField(std::string_view* rest);

// One "group:number" item of an Xref value (an item after the server's name): the group is the
// text before the last colon and is not empty; the number is a positive decimal of digits only
// that fits 64 bits. False for anything else, which names no article to mark. Views into item.
bool ParseXrefItem(std::string_view item, std::string_view* group, std::int64_t* number);

// One XHDR line: the text up to the first blank, and the rest.
void ParseXhdrLine(std::string_view line, std::string_view* number, std::string_view* rest);

}  // namespace nntp
