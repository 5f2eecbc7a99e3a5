// KProxyReporter: the application interface that proxy threads report through. It passes status
// lines to a sink the front end gives (which must be safe to call from any thread) and answers
// everything else as an interface without a parent does, so that no client thread ever touches
// the front end's windows or console state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/KQuelmAppIF.h"

class KProxyReporter : public KQuelmAppIF {
  public:
    explicit KProxyReporter(std::function<void(const std::string&)> sink)
        : KQuelmAppIF(nullptr, "KProxyReporter"), sink_(std::move(sink)) {}
    std::int64_t AddStatusLine(const char* text, std::int64_t = -1) override {
        if (sink_) sink_(text ? text : "");
        return 0;
    }

  private:
    std::function<void(const std::string&)> sink_;
};
