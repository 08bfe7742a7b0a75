/*
 * Appends JSON to the caller's string piece by piece, with two flags in place of a stack of open
 * containers. Keys, values and opening brackets pass through separate(), which decides on the
 * comma. Nesting is not checked, so callers must balance begin and end and follow each key with
 * one value.
 */
#include "app/json_writer.h"

#include <charconv>
#include <cmath>

#include "helperproto/escape.h"

namespace tarvik::app {

void appendJsonString(std::string& out, std::string_view s) {
    helperproto::appendJsonString(out, s, helperproto::Escaping::Minimal);
}

// A value right after its key takes no comma, and first_ was already cleared by the key:
// {"a":1,"b":2} gets its one comma from key("b").
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_) out_.push_back(',');
    first_ = false;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_.push_back('}');
    // The closed object is itself a member of what encloses it, so whatever follows there needs a
    // comma.
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    separate();
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::text(std::string_view s) {
    separate();
    appendJsonString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
    separate();
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    separate();
    if (!std::isfinite(v)) {
        out_ += "0";  // JSON has no infinities; rates are never meant to be one
        return *this;
    }
    char buf[32];
    // Gives the shortest text that reads back as the same double, with a point whatever the
    // locale.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::texts(const std::vector<std::string>& v) {
    beginArray();
    for (const auto& s : v) text(s);
    return endArray();
}

}  // namespace tarvik::app
