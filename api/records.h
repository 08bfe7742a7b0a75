// Records of the service API, the release manifest and the IP-echo service, and their decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "config/location.h"

namespace tarvik::api {

struct RegisterResponse {
    std::string AccountNumber;  // "account_number"
    std::string DeviceToken;    // "device_token"
    int64_t DeviceID = 0;       // "device_id"
};

struct DeviceInfo {
    int64_t ID = 0;                       // "id"
    std::string Platform;                 // "platform"
    std::optional<std::string> Name;      // "name"
    std::optional<std::string> LastSeen;  // "last_seen"
    bool This = false;                    // "this"
};

struct MeResponse {
    std::string AccountNumber;        // "account_number"
    std::vector<DeviceInfo> Devices;  // "devices"
};

struct ServersResponse {
    std::vector<config::Server> Servers;  // "servers", in the service's order
};

struct Credentials {
    std::string XrayUUID;  // "xray_uuid"
};

struct SessionResponse {
    bool OK = false;  // "ok"
};

struct Release {
    std::string Version;   // "version"
    std::string Date;      // "date"
    std::string URL;       // "url"
    std::string Deb;       // "deb"
    std::string AppImage;  // "appimage"
};

// Decoders of whole answer bodies. Unknown members are ignored; absent or null members keep
// their zero values; a body that is not JSON, or a member of the wrong type, is an error.
Result<RegisterResponse> decodeRegister(std::string_view body);
Result<MeResponse> decodeMe(std::string_view body);
Result<ServersResponse> decodeServers(std::string_view body);
Result<Credentials> decodeCredentials(std::string_view body);
Result<SessionResponse> decodeSession(std::string_view body);
Result<Release> decodeRelease(std::string_view body);
// {"url": text}, {"ip": text} and {"detail": text}: the one member, or an error.
Result<std::string> decodeTextMember(std::string_view body, const char* key);

}  // namespace tarvik::api
