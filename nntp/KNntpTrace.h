// Error lines of the NNTP classes, in the object family of trace formats: address, object name,
// module tag "KNntp", class and method, "Error" and the message.
#pragma once

#include <string>

#include "foundation/KObject.h"
#include "foundation/KTrace.h"

namespace nntp {

inline void TraceError(KObject* self, const char* cls, const char* method,
                       const std::string& message) {
    if (int f = TraceFlags(nullptr, nullptr, kTraceError))
        TraceWrite(f, "%#lx %s %s %s,%s Error %s\n", reinterpret_cast<unsigned long>(self),
                   self && self->HasName() ? self->GetName() : "", "KNntp", cls, method,
                   CutText(message.c_str(), 5000));
}

}  // namespace nntp
