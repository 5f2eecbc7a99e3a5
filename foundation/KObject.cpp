/*
 * Implements the common object base: a compact name store, a status that keeps its value until it
 * is set again, and checks and dumps that report through the trace. hasName_ tells a missing name
 * from an empty one; code that merely needs the text tests it first, because GetName traces a
 * warning for a nameless object. The destructor changes the marker and the deleted flag, which
 * CheckObject reads.
 */
#include "foundation/KObject.h"

#include <cstdlib>
#include <cstring>

#include "foundation/KTrace.h"
#include "platform/KPump.h"
#include "platform/KUiHooks.h"

namespace {
unsigned long Addr(const void* p) { return reinterpret_cast<unsigned long>(p); }
}  // namespace

char* KObject::Name::Heap() const {
    char* heap;
    // The address lies in a char array, so it is copied out bytewise rather than read through a
    // cast pointer.
    std::memcpy(&heap, local_, sizeof heap);
    return heap;
}

const char* KObject::Name::Text() const {
    return local_[15] == kOnHeap ? Heap() : local_;
}

void KObject::Name::Assign(const char* text) {
    const std::size_t n = std::strlen(text);
    // Fourteen characters put the terminator in local_[14] and leave local_[15] free as the heap
    // flag; a fifteenth character moves the text to the heap.
    if (n <= kLocalName) {
        char copy[kLocalName + 1];
        std::memcpy(copy, text, n + 1);  // text may be the old heap copy
        Clear();
        std::memcpy(local_, copy, n + 1);
        return;
    }
    // Allocated and filled before Clear, because new may throw and must then leave the old name
    // intact, and because text may point into the old copy.
    char* heap = new char[n + 1];
    std::memcpy(heap, text, n + 1);
    Clear();
    std::memcpy(local_, &heap, sizeof heap);
    local_[15] = kOnHeap;
}

// Leaves a valid empty text in place, so clearing twice, or clearing and then destroying, frees
// the heap copy once.
void KObject::Name::Clear() {
    if (local_[15] == kOnHeap) delete[] Heap();
    local_[0] = 0;
    local_[15] = 0;
}

KObject::KObject(const char* name, const char*, int) { SetName(name); }

// The user data, marker and deleted flag are not copied: the new object starts live and without
// user data.
KObject::KObject(const KObject& other)
    : name_(other.name_), status_(other.status_), hasName_(other.hasName_) {}

KObject& KObject::operator=(const KObject& other) {
    if (this != &other) {
        // The name goes first because copying it may throw; the flag and status then still match
        // the old name. The target keeps its own user data.
        name_ = other.name_;
        hasName_ = other.hasName_;
        status_ = other.status_;
    }
    return *this;
}

KObject::~KObject() {
    // A dangling pointer to this memory is recognised by CheckObject until it is reused.
    marker_ = kDeadMarker;
    deleted_ = 1;
}

const char* KObject::GetName() {
    if (!hasName_) {
        KTRACE(kTraceWarning, "%#lx %s %s,%s Warning %s\n", Addr(this), "KObject", "KObject",
               "GetName", "No Name");
        return "";
    }
    return name_.Text();
}

int KObject::SelfTest() {
    int r = std::rand() % 4999;
    for (int i = 1; i <= r; ++i) {
        std::string n = "KObject" + std::to_string(i);
        KObject probe(n.c_str(), "KObject");
    }
    return 0;
}

int KObject::SetName(const char* name) {
    KTRACE(kTraceDebug, "%#lx %s %s,%s Debug SetName %s\n", Addr(this), "KObject", "KObject",
           "SetName", CutText(name ? name : "(null)", 5000));
    // Compares addresses, not characters. Assigning the object's own text is skipped; equal text
    // stored elsewhere is copied as usual.
    if (hasName_ && name == name_.Text()) return 0;
    if (!name) {
        name_.Clear();
        hasName_ = false;
        return status_;
    }
    try {
        name_.Assign(name);
        hasName_ = true;
    } catch (const std::bad_alloc&) {
        // Assign kept the old text, but it is dropped so that the object does not go on answering
        // to a name the caller meant to replace.
        name_.Clear();
        hasName_ = false;
        KTRACE(kTraceError, "%#lx %s %s,%s Error %s\n", Addr(this), "KObject", "KObject",
               "SetName", "Failed new KString");
        status_ = 1;
    }
    // This is the object's status, not just the outcome of this call: an earlier nonzero status is
    // returned even when the name was stored.
    return status_;
}

const char* KObject::GetClassName() const { return "KObject"; }

// A nameless object gives "KObject:". The buffer is shared by all objects of the thread, so two
// full names cannot be held at once without copying the first.
const char* KObject::GetFullName() {
    thread_local std::string buffer;
    buffer = GetClassName();
    buffer += ':';
    if (hasName_) buffer += name_.Text();
    return buffer.c_str();
}

// Shared by both status setters, whose effect differs only in the operation name traced. Status 0
// is stored without a trace line.
static int TraceStatus(KObject* self, const char* op, int status, const char* method,
                       const char* cls) {
    if (status != 0)
        KTRACE(kTraceWarning, "%#lx %s %s,%s Warning %s (%s:%s) %s,%s\n", Addr(self), "KObject",
               "KObject", op, std::to_string(status).c_str(), self->GetClassName(),
               self->HasName() ? self->GetName() : "", method ? method : "", cls ? cls : "");
    return status;
}

int KObject::SetWarningStatus(int status, const char* method, const char* className) {
    status_ = status;
    return TraceStatus(this, "SetWarningStatus", status, method, className);
}

int KObject::SetStatus(int status, const char* method, const char* className) {
    status_ = status;
    return TraceStatus(this, "SetStatus", status, method, className);
}

int KObject::GetStatus(int) {
    if (status_ != 0)
        KTRACE(kTraceWarning, "%#lx %s %s,%s Warning %s\n", Addr(this), "KObject", "KObject",
               "GetStatus", std::to_string(status_).c_str());
    return status_;
}

int KObject::StatusText(const char* text) {
    KTRACE(kTraceDump, "%s\n", CutText(text ? text : "", 5000));
    return 0;
}

// Findings appear only in the trace; the result is 0 whatever the marker and flag hold.
int KObject::CheckObject(int) {
    if (marker_ != kLiveMarker)
        KTRACE(kTraceError, "%#lx %s %s,%s Error %s\n", Addr(this), "KObject", "KObject",
               "CheckObject", "Not a KObject");
    if (deleted_)
        KTRACE(kTraceError, "%#lx %s %s,%s Error %s\n", Addr(this), "KObject", "KObject",
               "CheckObject", "This Object Has Been Deleted !!??");
    return 0;
}

int KObject::DumpObject(int level, int indent) {
    // A virtual call, so a derived class's own check runs before its dump.
    CheckObject(0);
    // Only the low byte of level counts: 0 to 2 are dumped, and 258 counts as 2.
    if ((level & 0xFF) > 2) return 0;
    if (!TraceFlags(nullptr, nullptr, kTraceDump)) return 0;
    // The mask limits the padding to 255 blanks and keeps a negative indent from becoming a huge
    // size.
    std::string pad(static_cast<size_t>(indent & 0xFF), ' ');
    int f = TraceFlags(nullptr, nullptr, kTraceDump);
    TraceWrite(f, "%#lx %s %s,%s %s%s: %#lx\n", Addr(this), "KObject", "KObject", "DumpObject",
               pad.c_str(), "Obj", Addr(this));
    const char* name = hasName_ ? name_.Text() : "";
    const char* cls = GetClassName();
    const char* full = GetFullName();
    const struct {
        const char* label;
        const char* text;
    } rows[] = {{"Name", name}, {"ClassName", cls}, {"FullName", full}};
    for (auto& r : rows)
        TraceWrite(f, "%#lx %s %s,%s %s%s: (%ld) %#lx\n", Addr(this), "KObject", "KObject",
                   "DumpObject", pad.c_str(), r.label, static_cast<long>(std::strlen(r.text)),
                   Addr(r.text));
    return 0;
}

// The object never frees the data; the previous pointer is returned so the caller can restore or
// release it.
void* KObject::SetUserData(void* data, int) {
    void* previous = userData_;
    userData_ = data;
    return previous;
}

void KObject::Catch(const std::exception& e, bool) {
    std::string text = e.what();
    if (text.size() > 255) text.resize(255);
    int help = 0;
    // Exceptions of other types have no help context and are traced with 0.
    if (auto* pe = dynamic_cast<const KPlatformException*>(&e)) help = pe->HelpContext();
    KTRACE(kTraceWarning, "%#lx %s %s,%s Warning Exception Raised %s [%d %#lx]\n", Addr(this),
           "KObject", "KObject", "Catch", text.c_str(), help, static_cast<unsigned long>(help));
    platform::MessageBeep(platform::kBeepInformation);
    platform::MessageBeep(platform::kBeepInformation);
}

void PumpMessages() { platform::PumpMessages(); }
