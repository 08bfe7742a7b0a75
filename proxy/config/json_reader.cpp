#include "proxy/config/json_reader.h"

#include <cmath>

namespace tarvik::proxy {

Node Node::member(std::string_view key) const {
    std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    if (!present() || !value_->is_object()) return Node(nullptr, std::move(path));
    auto it = value_->find(key);
    return Node(it == value_->end() ? nullptr : &*it, std::move(path));
}

Node Node::element(std::size_t index) const {
    std::string path = path_ + "[" + std::to_string(index) + "]";
    if (!present() || !value_->is_array() || index >= value_->size())
        return Node(nullptr, std::move(path));
    return Node(&(*value_)[index], std::move(path));
}

std::size_t Node::size() const {
    return present() && value_->is_array() ? value_->size() : 0;
}

Error Node::error(std::string_view what) const {
    return makeError(path_ + ": " + std::string(what));
}

Result<std::optional<std::string>> Node::optString() const {
    if (!present()) return std::optional<std::string>{};
    if (!value_->is_string()) return error("expected a string");
    return std::optional<std::string>{value_->get<std::string>()};
}

Result<std::optional<bool>> Node::optBool() const {
    if (!present()) return std::optional<bool>{};
    if (!value_->is_boolean()) return error("expected true or false");
    return std::optional<bool>{value_->get<bool>()};
}

Result<std::optional<int64_t>> Node::optInt() const {
    if (!present()) return std::optional<int64_t>{};
    if (value_->is_number_integer()) {
        if (value_->is_number_unsigned() && value_->get<uint64_t>() > INT64_MAX)
            return error("number out of range");
        return std::optional<int64_t>{value_->get<int64_t>()};
    }
    if (value_->is_number_float()) {
        double d = value_->get<double>();
        if (std::trunc(d) != d || std::fabs(d) > 9.0e15) return error("expected an integer");
        return std::optional<int64_t>{static_cast<int64_t>(d)};
    }
    return error("expected a number");
}

Result<std::string> Node::string() const {
    if (!present()) return error("missing");
    auto s = optString();
    if (!s) return s.error();
    return std::move(**s);
}

Result<int64_t> Node::integer() const {
    if (!present()) return error("missing");
    auto n = optInt();
    if (!n) return n.error();
    return **n;
}

Status Node::object() const {
    if (present() && !value_->is_object()) return error("expected an object");
    return std::nullopt;
}

Status Node::array() const {
    if (present() && !value_->is_array()) return error("expected an array");
    return std::nullopt;
}

Result<uint16_t> Node::port() const {
    auto n = integer();
    if (!n) return n.error();
    if (*n < 1 || *n > 65535) return error("port out of range (1-65535): " + std::to_string(*n));
    return static_cast<uint16_t>(*n);
}

}  // namespace tarvik::proxy
