// Small text helpers the controller's files share.
#pragma once

#include <string>
#include <vector>

namespace apptext {

// Splits text at every sep; "a,,b" gives "a", "", "b" and "" gives one empty field.
std::vector<std::string> Split(const std::string& text, char sep);

// One of the system's own "%s" formats filled with up to three texts, exactly as printf does.
std::string Format(const char* format, const std::string& a, const std::string& b = "",
                   const std::string& c = "");

}  // namespace apptext
