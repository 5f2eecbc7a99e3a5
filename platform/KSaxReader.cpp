/*
 * Turns an XML file or text into start, end and character events for a content handler, using
 * expat. Both parse methods reset the last error, build a Session for that one document and feed
 * it blocks, marking the final one. During each feed expat calls the Session's static callbacks,
 * which forward to the handler. Events delivered before a failure are not taken back, so a result
 * of 1 can follow a partly handled document.
 */
#include "platform/KSaxReader.h"

#include <cstring>
#include <memory>

// The library is built with DTD support (which is where entity expansion lives, and its guard);
// the header declares the guard's settings only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include "platform/KFileStream.h"

namespace platform {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

// Folds ASCII letters only, whatever the locale. The loop ends at the first terminator, and the
// last comparison holds only if both strings end there, so "cp125" does not match "cp1252".
bool SameNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// windows-1252 differs from ISO-8859-1 only in 0x80..0x9F; its five unassigned bytes are read as
// the C1 code points of the same value.
const int kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                             0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// expat calls this for a declared encoding it does not know itself; the error return fails the
// parse. Each map entry is the code point of one byte: 0x80 takes kCp1252High[0], 0x20AC, while
// 0xA0 stands for itself. No entry is negative, so there are no multi-byte sequences and convert
// can stay null.
int XMLCALL UnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    if (!name || !(SameNoCase(name, "windows-1252") || SameNoCase(name, "cp1252")))
        return XML_STATUS_ERROR;
    for (int i = 0; i < 256; ++i)
        info->map[i] = (i >= 0x80 && i < 0xA0) ? kCp1252High[i - 0x80] : i;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

std::string_view LocalName(std::string_view qualified) {
    size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

// State of a single parse. expat holds this object's address as user data, and the destructor
// frees the parser, so a copy would free it twice.
class KSaxReader::Session {
  public:
    Session(KSaxContentHandler* handler, int maxDepth)
        : handler_(handler), maxDepth_(maxDepth), parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) return;
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Session::Start, &Session::End);
        XML_SetCharacterDataHandler(parser_, &Session::Text);
        XML_SetUnknownEncodingHandler(parser_, &UnknownEncoding, nullptr);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, kAmplificationThreshold);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, kMaxAmplification);
    }
    ~Session() {
        if (parser_) XML_ParserFree(parser_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Valid() const { return parser_ != nullptr; }

    // Feeds one block; false once the document failed.
    bool Feed(const char* data, size_t size, bool last) {
        if (XML_Parse(parser_, data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_OK)
            return true;
        if (XML_GetErrorCode(parser_) == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) refused_ = true;
        // After a depth stop expat reports only an abort, so the reason Start stored is kept;
        // otherwise expat's own text is used.
        if (stopReason_.empty()) stopReason_ = XML_ErrorString(XML_GetErrorCode(parser_));
        error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                 std::to_string(XML_GetCurrentColumnNumber(parser_)) + ": " + stopReason_;
        return false;
    }
    const std::string& Error() const { return error_; }
    bool Refused() const { return refused_; }

  private:
    static void XMLCALL Start(void* data, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Session*>(data);
        // Counted before the handler check, so the limit also holds without a handler. With a
        // limit of 1000, the element at level 1001 stops the parse for good and makes Feed return
        // false.
        if (++self->depth_ > self->maxDepth_) {
            self->stopReason_ =
                "elements nested deeper than " + std::to_string(self->maxDepth_) + " levels";
            self->refused_ = true;
            XML_StopParser(self->parser_, XML_FALSE);
            return;
        }
        if (!self->handler_) return;
        self->attributes_.clear();
        // atts alternates names and values up to a null name, hence the step of two. The views
        // point into expat's memory, so a handler must copy what it keeps.
        for (const XML_Char** a = atts; a && a[0]; a += 2)
            self->attributes_.push_back({a[0], a[1] ? a[1] : ""});
        std::string_view qualified(name);
        self->handler_->StartElement(LocalName(qualified), qualified, self->attributes_);
    }
    static void XMLCALL End(void* data, const XML_Char* name) {
        auto* self = static_cast<Session*>(data);
        --self->depth_;
        std::string_view qualified(name);
        if (self->handler_) self->handler_->EndElement(LocalName(qualified), qualified);
    }
    static void XMLCALL Text(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<Session*>(data);
        // expat may split one run of text over several calls, so a handler has to join the pieces.
        if (self->handler_ && length > 0)
            self->handler_->Characters(std::string_view(text, static_cast<size_t>(length)));
    }

    KSaxContentHandler* handler_;
    int maxDepth_;
    int depth_ = 0;
    XML_Parser parser_;
    std::vector<KSaxAttribute> attributes_;
    std::string stopReason_;
    std::string error_;
    bool refused_ = false;
};

KSaxReader::KSaxReader() = default;
KSaxReader::~KSaxReader() = default;

int KSaxReader::ParseURL(const std::string& path) {
    error_.clear();
    refused_ = false;
    int err = 0;
    std::unique_ptr<KFileStream> in =
        KFileStream::Open(path, kModeRead | kShareDenyNone | kTypeBinary, &err);
    if (!in) {
        error_ = path + ": " + std::strerror(err);
        return 1;
    }
    Session session(handler_, maxDepth_);
    if (!session.Valid()) {
        error_ = "out of memory";
        return 1;
    }
    std::vector<char> block(kReadBlock);
    for (;;) {
        size_t got = 0;
        if (in->Read(block.data(), block.size(), &got) != 0) {
            error_ = path + ": read error";
            return 1;
        }
        // The read that returns zero bytes is still fed, as the final block: only then can expat
        // report unclosed elements or an empty document.
        if (!session.Feed(block.data(), got, got == 0)) {
            // The Session ends with this method, so its message and refusal flag are copied out
            // first.
            error_ = session.Error();
            refused_ = session.Refused();
            return 1;
        }
        if (got == 0) return 0;
    }
}

int KSaxReader::ParseText(std::string_view text) {
    error_.clear();
    refused_ = false;
    Session session(handler_, maxDepth_);
    if (!session.Valid()) {
        error_ = "out of memory";
        return 1;
    }
    // In blocks, as a file would come, so no size has to fit an int.
    while (text.size() > kReadBlock) {
        // A text of 150,000 bytes goes as two blocks of 65,536 and a final one of 18,928; exactly
        // 65,536 bytes skip the loop and go as the final block.
        if (!session.Feed(text.data(), kReadBlock, false)) {
            error_ = session.Error();
            refused_ = session.Refused();
            return 1;
        }
        text.remove_prefix(kReadBlock);
    }
    if (!session.Feed(text.data(), text.size(), true)) {
        error_ = session.Error();
        refused_ = session.Refused();
        return 1;
    }
    return 0;
}

bool KSaxReader::HasAmplificationGuard() {
    for (const XML_Feature* f = XML_GetFeatureList(); f && f->feature != XML_FEATURE_END; ++f)
        if (f->feature ==
            XML_FEATURE_BILLION_LAUGHS_ATTACK_PROTECTION_MAXIMUM_AMPLIFICATION_DEFAULT)
            return true;
    return false;
}

}  // namespace platform
