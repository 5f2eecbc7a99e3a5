// KXMLFile reads an XML file into a tree of KXMLElement objects under a synthetic root named
// "ROOT": each element has its name, its attributes as properties, all character data inside it
// as one text (white space between child elements included), and its child elements in
// document order. A file that does not parse gets one repair pass for stray ampersands, made on
// a copy next to it (path + ".bak") that is removed afterwards. Documents refused as hostile
// (below) get no repair pass.
//
// Hostile files fail with 1 in bounded time and memory: nesting is limited to
// KXMLFile::kMaxDepth levels, entity expansion is stopped by the reader, and no element tree is
// ever walked recursively (destroying a deep tree needs no deep stack).
//
// Ownership: the file owns the tree; element pointers stay valid until Clear, the next Parse or
// the file's destruction. An element owns its children.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KFile.h"
#include "foundation/KList.h"
#include "foundation/KPropertyList.h"
#include "platform/KSaxReader.h"

class KXMLElement : public KPropertyList, public KParentChildObject {
  public:
    // attributeText, when given, is parsed as a property list with a blank between items and
    // "=" between name and value.
    KXMLElement(const char* name, KXMLElement* parent, const char* text = nullptr,
                const char* attributeText = nullptr);
    ~KXMLElement() override;

    // Both faces answer the element name.
    const char* GetName() override;
    const char* GetText() const { return text_.c_str(); }
    void SetText(const char* text) { text_ = text ? text : ""; }
    void AppendText(std::string_view text) { text_.append(text); }
    KXMLElement* GetParent() const { return parent_; }

    // Hands child to this element, which owns it from now on; returns its index.
    std::int64_t AddElement(std::unique_ptr<KXMLElement> child);
    // Typed forms of the child operations: null when there is no such child.
    KXMLElement* FindElement(const char* name);
    KXMLElement* GetElement(std::int64_t index);
    std::int64_t ElementCount();

    using KPropertyList::GetProperty;

    // The element behind a child pointer of GetChildren/GetChild/FindChild.
    static KXMLElement* FromChild(KObject* child);

  private:
    KXMLElement* parent_;
    std::string text_;
};

class KXMLFile : public KFastFile, private platform::KSaxContentHandler {
  public:
    static constexpr int kMaxDepth = 1000;
    static constexpr std::int64_t kBufferSize = 5000;

    explicit KXMLFile(const char* path, int parseNow = 0);
    ~KXMLFile() override;

    // 0 when the file (or its repaired copy) parsed, 1 otherwise.
    int Parse();
    // The "ROOT" element, null before a parse.
    KXMLElement* GetRoot() { return root_.get(); }
    // Destroys the tree.
    void Clear();
    // Why the last parse failed, "" after a success.
    const std::string& GetErrorText() const { return error_; }

    // The repair of one line: every "&" behind which the rest of the line holds no "&name;"
    // (letters only) and no "&#xDD;" (two decimal digits) becomes "&amp;". Linear in the line.
    static std::string RepairAmpersands(std::string_view line);

  protected:
    // Parses one file into a fresh tree: 0 or 1.
    int ParseFile(const std::string& path);

  private:
    void StartElement(std::string_view localName, std::string_view qualifiedName,
                      const std::vector<platform::KSaxAttribute>& attributes) override;
    void EndElement(std::string_view localName, std::string_view qualifiedName) override;
    void Characters(std::string_view text) override;
    int Repair(const std::string& path, const std::string& copy);

    std::unique_ptr<KXMLElement> root_;
    KXMLElement* current_ = nullptr;
    std::string error_;
    bool refused_ = false;
};
