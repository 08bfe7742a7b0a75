// A small compact JSON writer for the state snapshot, which goes to the page once a second with
// up to thousands of locations: it appends to one string without building a document tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::app {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);  // keys are our own constants: written as they are

    JsonWriter& text(std::string_view s);
    JsonWriter& integer(int64_t v);
    JsonWriter& number(double v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();

    // Members written earlier by another writer, as the first members of the current object.
    JsonWriter& raw(std::string_view members) {
        out_.append(members);
        first_ = members.empty();
        return *this;
    }

    JsonWriter& optText(const std::optional<std::string>& s) { return s ? text(*s) : null(); }
    JsonWriter& optInteger(const std::optional<int64_t>& v) { return v ? integer(*v) : null(); }
    JsonWriter& texts(const std::vector<std::string>& v);
    JsonWriter& optTexts(const std::optional<std::vector<std::string>>& v) {
        return v ? texts(*v) : null();
    }

  private:
    void separate();

    std::string& out_;
    bool first_ = true;  // no comma before the next value or key
    bool afterKey_ = false;
};

// Appends s as a JSON string: escapes what JSON requires plus U+2028 and U+2029, and replaces
// bytes that are not valid UTF-8 with U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace tarvik::app
