// One location as the service API sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarvik::config {

struct Reality {
    int64_t Port = 0;  // 0 means 443
    std::string PublicKey;
    std::string ShortID;
    std::string SNI;
    std::string Flow;         // empty means "xtls-rprx-vision"
    std::string Fingerprint;  // empty means "chrome"
};

struct Server {
    std::string Code;
    std::string Country;
    std::string CountryName;
    std::string City;
    std::string IP;
    std::vector<std::string> Tags;
    int64_t Load = 0;
    Reality reality;
};

// Decoding: absent or null members keep their zero value, unknown members are ignored, a member
// of the wrong type is an error naming its path ("reality.port: expected a number").
Result<Reality> realityFromJson(const nlohmann::json& j);
Result<Server> serverFromJson(const nlohmann::json& j);
nlohmann::json toJson(const Reality& r);
nlohmann::json toJson(const Server& s);

}  // namespace tarvik::config
