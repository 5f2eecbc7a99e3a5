// KProxyReporter: the application interface that proxy threads report through. It passes status
// lines to a sink the front end gives (which must be safe to call from any thread) and answers
// everything else as an interface without a parent does, so that no client thread ever touches
// the front end's windows or console state. A front end that can ask the user from any thread
// (the desktop shows the dialog on its window thread) gives a prompt; without one, a prompt
// keeps its text and answers 1.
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
    int PromptText(const char* title, const char* prompt, std::string* text) override {
        return this->prompt ? this->prompt(title, prompt, text) : 1;
    }
    // Must be safe to call from any thread; the caller waits for its answer.
    std::function<int(const char* title, const char* prompt, std::string* text)> prompt;

  private:
    std::function<void(const std::string&)> sink_;
};
