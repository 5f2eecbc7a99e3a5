// The event-based (SAX) XML reader, over expat: element starts with local name and attributes,
// element ends and character data, in document order, delivered to a content handler.
//
// Hostile documents fail with an error instead of eating the machine:
// - entity expansion ("billion laughs") is stopped by expat's amplification guard, which this
//   reader switches on explicitly with a low activation threshold;
// - nesting deeper than the reader's maximum depth stops the parse;
// - external entities and DTDs are never fetched.
// Texts arrive as UTF-8, the code page of this platform's 8-bit texts. Besides expat's own
// encodings (UTF-8, UTF-16, ISO-8859-1, US-ASCII) documents declared as windows-1252 are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct KSaxAttribute {
    std::string_view qualifiedName;
    std::string_view value;
};

// The views passed to a handler are valid only during the call.
class KSaxContentHandler {
  public:
    virtual ~KSaxContentHandler() = default;
    virtual void StartElement(std::string_view localName, std::string_view qualifiedName,
                              const std::vector<KSaxAttribute>& attributes) = 0;
    virtual void EndElement(std::string_view localName, std::string_view qualifiedName) = 0;
    virtual void Characters(std::string_view text) = 0;
};

class KSaxReader {
  public:
    static constexpr int kDefaultMaxDepth = 1000;
    // Expansion output (bytes) before the amplification guard starts to judge, and the ratio of
    // output to input it then allows.
    static constexpr unsigned long long kAmplificationThreshold = 1024 * 1024;
    static constexpr float kMaxAmplification = 100.0f;

    KSaxReader();
    ~KSaxReader();
    KSaxReader(const KSaxReader&) = delete;
    KSaxReader& operator=(const KSaxReader&) = delete;

    // Not owned; null removes it.
    void PutContentHandler(KSaxContentHandler* handler) { handler_ = handler; }
    void SetMaxDepth(int depth) { maxDepth_ = depth > 0 ? depth : kDefaultMaxDepth; }

    // 0 when the file was read to its end and is well formed, 1 otherwise (ErrorText says why).
    int ParseURL(const std::string& path);
    int ParseText(std::string_view text);

    // "line L, column C: message" of the last failure, "" after a success.
    const std::string& ErrorText() const { return error_; }
    // Whether the last failure was one of the guards above refusing a hostile document (as
    // opposed to a plain syntax error).
    bool Refused() const { return refused_; }

    // Whether the linked expat guards against entity expansion (checked at run time).
    static bool HasAmplificationGuard();

  private:
    class Session;
    KSaxContentHandler* handler_ = nullptr;
    int maxDepth_ = kDefaultMaxDepth;
    std::string error_;
    bool refused_ = false;
};

}  // namespace platform
