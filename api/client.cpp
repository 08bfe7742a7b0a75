/*
 * Turns each operation into one HTTP exchange and its answer into a typed record or a failure.
 * Calls to the service API go through request(), which adds the headers, the token and the pinned
 * addresses; the answer of a 2xx status then goes to the matching decoder. Latest and PublicIP
 * build their own requests, so neither the token nor the pins are sent along with them. Token and
 * pins share one mutex, held just long enough to copy or replace them and not during an exchange.
 */
#include "api/client.h"

#include <map>

#include <nlohmann/json.hpp>

#include "api/endpoints.h"

namespace tarvik::api {
namespace {

// Compact JSON with members in ascending key order (std::map keeps them sorted).
std::string encodeBody(const std::map<std::string, std::string>& members) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : members) j[k] = v;
    // The replace handler writes U+FFFD for invalid UTF-8. The default handler would throw, for
    // example on a device name with stray bytes.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tarvik::Error httpStatusError(long status) {
    return makeError("HTTP " + std::to_string(status));
}

// Callers pass the request() call and the answer it fills in one argument list. body is a
// reference, so it is read here after request() has run, whatever order the arguments are
// evaluated in; taken by value, it could be copied while still empty.
template <class T, class Decode>
api::Result<T> decodeInto(const Status& st, const std::string& body, Decode decode) {
    if (st) return *st;
    return decode(body);
}

}  // namespace

Endpoints defaultEndpoints() {
    return Endpoints{TARVIK_API_BASE_URL_VALUE, TARVIK_SITE_BASE_URL_VALUE,
                     TARVIK_IP_ECHO_URL_VALUE};
}

Client::Client(std::string version, Options options)
    : Version(std::move(version)), opts_(std::move(options)) {}

std::string Client::token() const {
    std::lock_guard lock(tokenMu_);
    return token_;
}

void Client::setToken(std::string token) {
    std::lock_guard lock(tokenMu_);
    token_ = std::move(token);
}

std::string Client::ua() const {
    return "TarvikVPN/" + Version + " linux";
}

void Client::pinService(std::vector<std::string> entries) {
    std::lock_guard lock(tokenMu_);
    pins_ = std::move(entries);
}

std::string Client::localTZ() const {
    return api::localTZ(opts_.getenv, opts_.localtimePath);
}

api::Status Client::request(const Context& ctx, const char* method, std::string_view path,
                            const std::string* body, std::string* out) {
    HttpRequest req;
    req.method = method;
    // The base ends in "/" and the paths do not start with one.
    req.url = opts_.endpoints.apiBase + std::string(path);
    req.timeout = opts_.requestLimit;
    req.headers.push_back("User-Agent: " + ua());
    if (body) {
        req.body = *body;
        req.headers.push_back("Content-Type: application/json");
    }
    // With no token set the header is left out, so Register can run before the device has one.
    if (std::string tok = token(); !tok.empty())
        req.headers.push_back("Authorization: Bearer " + tok);
    {
        // token() takes and releases this same non-recursive mutex, so this lock must not be
        // widened to cover that call. The copy lets pinService() replace the list while the
        // exchange runs.
        std::lock_guard lock(tokenMu_);
        req.resolve = pins_;
    }

    auto resp = http_.perform(ctx, req);
    if (!resp) return api::Failure(resp.error());
    // A body read error is ignored: whatever arrived is used.
    if (resp->status >= 200 && resp->status <= 299) {
        // DeleteAccount passes no out, so its answer body is dropped.
        if (out) *out = std::move(resp->body);
        return std::nullopt;
    }
    std::string detail;
    // A body that is not JSON, or a "detail" that is absent, null or not text, leaves detail
    // empty; a 502 with an HTML page then reads "HTTP 502".
    if (auto d = decodeTextMember(resp->body, "detail")) detail = std::move(d.value());
    api::Error e;
    e.Status = resp->status;
    e.Message = detail.empty() ? "HTTP " + std::to_string(resp->status) : detail;
    return api::Failure(std::move(e));
}

api::Result<RegisterResponse> Client::Register(const Context& ctx, std::string_view deviceName,
                                               std::string_view osVersion,
                                               std::string_view accountNumber) {
    std::map<std::string, std::string> m{
        {"platform", "linux"},
        {"device_name", std::string(deviceName)},
        {"os_version", std::string(osVersion)},
        {"app_version", Version},
        {"language", language(opts_.getenv)},
        {"timezone", localTZ()},
    };
    // An empty number is left out of the body, not sent as an empty member.
    if (!accountNumber.empty()) m["account_number"] = std::string(accountNumber);
    std::string body = encodeBody(m), answer;
    return decodeInto<RegisterResponse>(request(ctx, "POST", "v1/register", &body, &answer), answer,
                                        decodeRegister);
}

api::Result<MeResponse> Client::Me(const Context& ctx) {
    std::string answer;
    return decodeInto<MeResponse>(request(ctx, "GET", "v1/me", nullptr, &answer), answer, decodeMe);
}

api::Result<ServersResponse> Client::Servers(const Context& ctx) {
    std::string answer;
    return decodeInto<ServersResponse>(request(ctx, "GET", "v1/servers", nullptr, &answer), answer,
                                       decodeServers);
}

api::Result<api::Credentials> Client::Credentials(const Context& ctx) {
    std::string answer;
    return decodeInto<api::Credentials>(request(ctx, "GET", "v1/credentials", nullptr, &answer),
                                        answer, decodeCredentials);
}

api::Status Client::DeleteAccount(const Context& ctx) {
    return request(ctx, "DELETE", "v1/me", nullptr, nullptr);
}

api::Result<SessionResponse> Client::Session(const Context& ctx, std::string_view code,
                                             std::string_view event, std::string_view reason) {
    std::map<std::string, std::string> m{
        {"node_code", std::string(code)},
        {"event", std::string(event)},
        {"protocol", "reality"},
    };
    if (!reason.empty()) m["reason"] = std::string(reason);
    std::string body = encodeBody(m), answer;
    return decodeInto<SessionResponse>(request(ctx, "POST", "v1/session", &body, &answer), answer,
                                       decodeSession);
}

api::Result<std::string> Client::CabinetLink(const Context& ctx) {
    std::string answer;
    auto st = request(ctx, "POST", "v1/cabinet/link", nullptr, &answer);
    if (st) return *st;
    return decodeTextMember(answer, "url");
}

api::Result<Release> Client::Latest(const Context& ctx) {
    HttpRequest req;
    req.url = opts_.endpoints.siteBase + "downloads/latest-linux.json";
    req.timeout = opts_.requestLimit;
    req.headers.push_back("User-Agent: " + ua());
    auto resp = http_.perform(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 200) return httpStatusError(resp->status);
    // Unlike request(), a body cut short is reported as the read error itself, before the decoder
    // could call it invalid JSON.
    if (resp->bodyError) return *resp->bodyError;
    return decodeRelease(resp->body);
}

api::Result<std::string> Client::PublicIP(const Context& ctx, int port) {
    HttpRequest req;
    req.url = opts_.endpoints.ipEcho + "?format=json";
    req.timeout = kEchoLimit;
    req.connectTimeout = kEchoConnectLimit;
    req.noReuse = true;
    req.proxy = port > 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string();
    req.headers.push_back("Connection: close");
    req.headers.push_back("User-Agent: " + ua());
    // A handle of its own, closed on return: no connection outlives the call.
    auto resp = performOnce(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 200) return httpStatusError(resp->status);
    if (resp->bodyError) return *resp->bodyError;
    auto ip = decodeTextMember(resp->body, "ip");
    if (!ip) return ip.error();
    // An absent or null "ip" decodes to empty text without an error, so it is caught here.
    if (ip->empty()) return makeError("empty answer");
    return std::move(ip.value());
}

}  // namespace tarvik::api
