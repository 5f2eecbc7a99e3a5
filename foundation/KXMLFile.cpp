#include "foundation/KXMLFile.h"

#include <unistd.h>

#include <string>

#include "foundation/KTrace.h"
#include "platform/KAtomicFile.h"

// ---- KXMLElement ---------------------------------------------------------------------------

KXMLElement::KXMLElement(const char* name, KXMLElement* parent, const char* text,
                         const char* attributeText)
    : KPropertyList(name, attributeText, " ", "=", "KPropertyList"),
      KParentChildObject(name, "KXMLElement"),
      parent_(parent),
      text_(text ? text : "") {}

KXMLElement::~KXMLElement() {
    // Children are taken out and deleted from an explicit stack: the default member-wise
    // destruction would recurse once per level, and a document 100,000 levels deep would run
    // out of stack.
    std::vector<KObject*> pending;
    auto detach = [&pending](KParentChildObject* node) {
        KTmplList<KObject>* list = node->GetChildren();
        if (!list) return;
        while (list->Count() > 0) {
            pending.push_back(list->GetAt(-1));
            list->RemoveAt(-1, 0);
        }
    };
    detach(this);
    while (!pending.empty()) {
        KObject* child = pending.back();
        pending.pop_back();
        if (auto* node = dynamic_cast<KParentChildObject*>(child)) detach(node);
        delete child;
    }
}

const char* KXMLElement::GetName() {
    return KParentChildObject::GetName();
}

std::int64_t KXMLElement::AddElement(std::unique_ptr<KXMLElement> child) {
    KParentChildObject* face = child.release();
    return AddChild(face);
}

KXMLElement* KXMLElement::FromChild(KObject* child) {
    if (!child) return nullptr;
    return dynamic_cast<KXMLElement*>(child);
}

KXMLElement* KXMLElement::FindElement(const char* name) {
    return FromChild(FindChild(name));
}

KXMLElement* KXMLElement::GetElement(std::int64_t index) {
    return FromChild(GetChild(index));
}

std::int64_t KXMLElement::ElementCount() {
    KTmplList<KObject>* list = GetChildren();
    return list ? list->Count() : 0;
}

// ---- KXMLFile ------------------------------------------------------------------------------

KXMLFile::KXMLFile(const char* path, int parseNow) : KFastFile(path, kBufferSize) {
    if (parseNow) Parse();
}

KXMLFile::~KXMLFile() {
    Clear();
}

void KXMLFile::Clear() {
    current_ = nullptr;
    root_.reset();
}

void KXMLFile::StartElement(std::string_view localName, std::string_view,
                            const std::vector<platform::KSaxAttribute>& attributes) {
    if (!current_) {
        KTRACE(kTraceError, "%s %s,%s Error %s\n", "KXMLFile", "KXMLFile", "DeleteAll",
               "no current element");
        return;
    }
    std::string name(localName);
    auto element = std::make_unique<KXMLElement>(name.c_str(), current_);
    KXMLElement* raw = element.get();
    // All at once: one by one, each would look through the ones before it, and an element of a
    // hundred thousand attributes would take minutes.
    std::vector<KPropertyList::Item> items;
    items.reserve(attributes.size());
    for (const platform::KSaxAttribute& a : attributes) items.push_back({a.qualifiedName, a.value});
    raw->SetProperties(items);
    current_->AddElement(std::move(element));
    current_ = raw;
}

void KXMLFile::EndElement(std::string_view, std::string_view) {
    if (current_) current_ = current_->GetParent();
}

void KXMLFile::Characters(std::string_view text) {
    if (current_) current_->AppendText(text);
}

int KXMLFile::ParseFile(const std::string& path) {
    Clear();
    root_ = std::make_unique<KXMLElement>("ROOT", nullptr);
    current_ = root_.get();
    platform::KSaxReader reader;
    reader.SetMaxDepth(kMaxDepth);
    reader.PutContentHandler(this);
    int rc = reader.ParseURL(path);
    reader.PutContentHandler(nullptr);
    error_ = reader.ErrorText();
    refused_ = reader.Refused();
    return rc;
}

std::string KXMLFile::RepairAmpersands(std::string_view line) {
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // An "&" is left alone when some entity starts at or after it, so only the "&"s behind the
    // last entity start of the line are stray. Finding that start once keeps the pass linear.
    size_t lastEntity = std::string_view::npos;
    for (size_t at = line.find('&'); at != std::string_view::npos; at = line.find('&', at + 1)) {
        size_t p = at + 1;
        while (p < line.size() && isLetter(line[p])) ++p;
        bool named = p < line.size() && line[p] == ';';
        bool hex = at + 5 < line.size() && line[at + 1] == '#' &&
                   (line[at + 2] == 'x' || line[at + 2] == 'X') && isDigit(line[at + 3]) &&
                   isDigit(line[at + 4]) && line[at + 5] == ';';
        if (named || hex) lastEntity = at;
    }
    std::string out;
    out.reserve(line.size() + 16);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '&' && (lastEntity == std::string_view::npos || i > lastEntity))
            out += "&amp;";
        else
            out += line[i];
    }
    return out;
}

int KXMLFile::Repair(const std::string& path, const std::string& copy) {
    int error = 0;
    std::unique_ptr<KFileStream> in =
        KFileStream::Open(path, platform::kModeRead | platform::kShareDenyNone, &error);
    if (!in) return 1;
    KFile out(copy.c_str());
    KFileStream* s = out.Create(platform::kModeWrite | platform::kShareDenyWrite);
    if (!s) return 1;
    std::string line;
    while (in->ReadString(line)) {
        bool cut = in->LastLineCut();
        s->WriteString(RepairAmpersands(line));
        if (!cut) s->WriteString("\n");
    }
    int rc = in->Error() || s->Error() ? 1 : 0;
    if (s->Close() != 0) rc = 1;
    out.Close();
    return rc;
}

int KXMLFile::Parse() {
    std::string path = GetPath();
    if (ParseFile(path) == 0) return 0;
    // A document the guards refused (too deep, entity bomb) is hostile, not damaged: repairing
    // ampersands could only turn it into something else (an entity bomb into literal text).
    if (refused_) return 1;
    std::string firstError = error_;
    // The repaired copy goes next to the file as ".bak" — unless the user already has a file of
    // that name, which the copy must neither overwrite nor delete afterwards.
    std::string copy = path + ".bak";
    for (int n = 1; ::access(copy.c_str(), F_OK) == 0 && n < 1000; ++n)
        copy = path + ".bak" + std::to_string(n);
    if (::access(copy.c_str(), F_OK) == 0) return 1;
    int rc = Repair(path, copy);
    if (rc == 0) {
        Clear();
        rc = ParseFile(copy);
    }
    ::unlink(copy.c_str());
    if (rc != 0) error_ = firstError;
    return rc;
}
