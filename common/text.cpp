#include "common/text.h"

namespace tarvik {

std::string trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    size_t b = text.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(kSpace);
    return std::string(text.substr(b, e - b + 1));
}

}  // namespace tarvik
