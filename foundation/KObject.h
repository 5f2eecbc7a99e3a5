// The root of the class library: every engine object has a name, a status (0 = no error), a
// validity marker that CheckObject reads, a slot for one user-data pointer, and Catch, which turns
// a platform exception into a trace line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// What the platform layer throws (file, socket and window stand-ins). Catch needs only its text
// (cut to 255 characters) and its help context.
class KPlatformException : public std::runtime_error {
public:
    explicit KPlatformException(const std::string& what, int helpContext = 0)
        : std::runtime_error(what), helpContext_(helpContext) {}
    int HelpContext() const { return helpContext_; }

private:
    int helpContext_;
};

class KObject {
public:
    static constexpr std::uint16_t kLiveMarker = 0xF12E;
    static constexpr std::uint16_t kDeadMarker = 0xDEAD;

    // The name is copied; the class name and the int are accepted and not kept, so GetClassName
    // answers "KObject" for every object: classes name themselves in their own trace lines.
    explicit KObject(const char* name = nullptr, const char* className = nullptr, int = 0);
    KObject(const KObject& other);
    KObject& operator=(const KObject& other);

    // The name, or "" (with a Warning "No Name") when the object has none. Valid until the next
    // SetName or the object's destruction.
    virtual const char* GetName();
    virtual int SelfTest();
    virtual ~KObject();
    virtual int SetWarningStatus(int status, const char* method = "", const char* className = "");
    virtual int SetStatus(int status, const char* method = "", const char* className = "");
    virtual int GetStatus(int = 0);
    virtual int StatusText(const char* text);
    virtual int CheckObject(int level = 0);
    virtual int DumpObject(int level = 0, int indent = 0);

    // Copies name; null leaves the object without a name. Returns the status, or 0 when name is
    // the very text the object already holds (then nothing changes).
    int SetName(const char* name);
    bool HasName() const { return hasName_; }
    const char* GetClassName() const;
    // Class name, ":" and the name, in one buffer per thread overwritten by the next call.
    const char* GetFullName();

    void* SetUserData(void* data, int = 0);
    void* GetUserData(int = 0) const { return userData_; }

    // Traces the exception as a Warning and beeps twice. deleteIt is kept for the callers that
    // caught an exception thrown on the heap; C++ exceptions caught by reference need no delete.
    void Catch(const std::exception& e, bool deleteIt = false);

    std::uint16_t Marker() const { return marker_; }
    int DeletedFlag() const { return deleted_; }
    // Where the marker and the deleted flag live, so a check (or a test) can read them after
    // the object was destroyed without calling into it.
    const volatile std::uint16_t* MarkerAddress() const { return &marker_; }
    const volatile int* DeletedFlagAddress() const { return &deleted_; }

private:
    // The name's text: up to kLocalName characters in place (an article's number, most names),
    // a longer one on the heap. Sixteen bytes, where a std::string takes 32: a group's overview
    // makes an object per article.
    class Name {
      public:
        Name() = default;
        Name(const Name& other) : Name() { Assign(other.Text()); }
        Name& operator=(const Name& other) {
            if (this != &other) Assign(other.Text());
            return *this;
        }
        ~Name() { Clear(); }
        const char* Text() const;
        // May throw std::bad_alloc, leaving the old text.
        void Assign(const char* text);
        void Clear();

      private:
        static constexpr std::size_t kLocalName = 14;
        // local_[15] is kOnHeap when the first bytes hold the heap copy's address.
        static constexpr char kOnHeap = 1;
        char* Heap() const;
        alignas(char*) char local_[16] = {};
    };

    // The small members last: a derived class may place its own first small members in the
    // padding behind them.
    Name name_;
    void* userData_ = nullptr;
    int deleted_ = 0;
    int status_ = 0;
    std::uint16_t marker_ = kLiveMarker;
    bool hasName_ = false;
};

// Processes pending user-interface events of the calling thread, fires its due timers, then
// gives idle time. Long loops call it once per item.
void PumpMessages();
