// Small text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// The text without leading and trailing white space.
std::string trimSpace(std::string_view text);

}  // namespace tarvik
