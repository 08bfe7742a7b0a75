/*
 * Turns the text of a JSON configuration into a Document, or into the first error met.
 * loadDocument parses the text, then walks it through Node values: log, inbounds, outbounds and
 * stats in that order, with helpers that check a section and fill their part of the result in
 * place. Helpers return an empty Status on success, and TRY_STATUS passes an error straight up.
 * Duplicate tags are found through a set that the caller keeps for the whole array. Since an error
 * discards the Document, helpers may leave their output half filled.
 */
#include "proxy/config/config_loader.h"

#include <arpa/inet.h>

#include <set>
#include <string>

namespace tarvik::proxy {
namespace {

// Returns early from the enclosing function with the error of a Status or Result.
#define TRY_STATUS(expr)                      \
    do {                                      \
        if (auto err_ = (expr)) return *err_; \
    } while (0)

bool isIPLiteral(const std::string& s) {
    uint8_t buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Status loadLog(const Node& log, Document& doc) {
    TRY_STATUS(log.object());
    // There are two layers to unwrap: the outer one carries an error, the inner one is empty when
    // no level is given. Hence *level tests for presence and **level is the text.
    auto level = log.member("loglevel").optString();
    if (!level) return level.error();
    if (!*level) return std::nullopt;
    static const std::pair<std::string_view, LogLevel> kLevels[] = {
        {"debug", LogLevel::Debug}, {"info", LogLevel::Info}, {"warning", LogLevel::Warning},
        {"error", LogLevel::Error}, {"none", LogLevel::None},
    };
    for (auto& [name, value] : kLevels) {
        if (**level == name) {
            doc.logLevel = value;
            return std::nullopt;
        }
    }
    return log.member("loglevel").error("unknown log level \"" + **level + "\"");
}

// Accounts would mean authentication, which these inbounds do not offer: refuse rather than run
// an open proxy where a closed one was asked for.
Status refuseAccounts(const Node& settings) {
    Node accounts = settings.member("accounts");
    TRY_STATUS(accounts.array());
    // An empty array asks for no authentication and passes; a single entry is enough to be
    // refused.
    if (accounts.size() > 0) return accounts.error("authentication is not supported");
    return std::nullopt;
}

// An optional "tag", unique among the objects that share `tags`.
Status loadTag(const Node& node, std::set<std::string>& tags, std::string& out) {
    auto tag = node.member("tag").optString();
    if (!tag) return tag.error();
    // An empty tag counts as none and is not recorded, so several objects may go untagged.
    if (*tag && !(*tag)->empty()) {
        if (!tags.insert(**tag).second)
            return node.member("tag").error("duplicate tag \"" + **tag + "\"");
        out = **tag;
    }
    return std::nullopt;
}

Status loadInbound(const Node& node, Inbound& in, std::set<std::string>& tags) {
    if (!node.present() || !node.json().is_object()) return node.error("expected an object");
    auto protocol = node.member("protocol").string();
    if (!protocol) return protocol.error();
    if (*protocol == "socks") {
        in.protocol = Inbound::Protocol::Socks;
    } else if (*protocol == "http") {
        in.protocol = Inbound::Protocol::Http;
    } else {
        return node.member("protocol").error("unknown protocol \"" + *protocol + "\"");
    }

    TRY_STATUS(loadTag(node, tags, in.tag));

    auto listen = node.member("listen").optString();
    if (!listen) return listen.error();
    if (*listen) {
        if (!isIPLiteral(**listen))
            return node.member("listen").error("expected an IP address, got \"" + **listen + "\"");
        in.listen = **listen;
    }
    auto port = node.member("port").port();
    if (!port) return port.error();
    in.port = *port;

    Node settings = node.member("settings");
    TRY_STATUS(settings.object());
    TRY_STATUS(refuseAccounts(settings));
    // auth and udp are looked at for socks only; an http inbound carrying them loads without
    // complaint, while accounts are refused for both protocols above.
    if (in.protocol == Inbound::Protocol::Socks) {
        auto auth = settings.member("auth").optString();
        if (!auth) return auth.error();
        if (*auth && **auth != "noauth")
            return settings.member("auth").error("only \"noauth\" is supported");
        auto udp = settings.member("udp").optBool();
        if (!udp) return udp.error();
        in.socks.udp = udp->value_or(false);
    }
    return std::nullopt;
}

// Without a domainStrategy, out keeps the value it came with. Names are matched exactly, so
// "useip" is an error.
Status loadFreedom(const Node& settings, FreedomSettings& out) {
    auto strategy = settings.member("domainStrategy").optString();
    if (!strategy) return strategy.error();
    if (!*strategy) return std::nullopt;
    static const std::pair<std::string_view, DomainStrategy> kStrategies[] = {
        {"AsIs", DomainStrategy::AsIs},
        {"UseIP", DomainStrategy::UseIP},
        {"UseIPv4", DomainStrategy::UseIPv4},
        {"UseIPv6", DomainStrategy::UseIPv6},
    };
    for (auto& [name, value] : kStrategies) {
        if (**strategy == name) {
            out.domainStrategy = value;
            return std::nullopt;
        }
    }
    return settings.member("domainStrategy")
        .error("unknown domain strategy \"" + **strategy + "\"");
}

Status loadOutbound(const Node& node, Outbound& out, std::set<std::string>& tags) {
    if (!node.present() || !node.json().is_object()) return node.error("expected an object");
    auto protocol = node.member("protocol").string();
    if (!protocol) return protocol.error();
    if (*protocol == "freedom") {
        out.protocol = Outbound::Protocol::Freedom;
    } else if (*protocol == "vless") {
        out.protocol = Outbound::Protocol::Vless;
    } else {
        return node.member("protocol").error("unknown protocol \"" + *protocol + "\"");
    }

    TRY_STATUS(loadTag(node, tags, out.tag));

    Node settings = node.member("settings");
    Node stream = node.member("streamSettings");
    TRY_STATUS(settings.object());
    TRY_STATUS(stream.object());

    Node sockopt = stream.member("sockopt");
    TRY_STATUS(sockopt.object());
    auto mark = sockopt.member("mark").optInt();
    if (!mark) return mark.error();
    if (*mark) {
        // The range is checked before the cast, which would otherwise wrap: 4294967297 would
        // become 1.
        if (**mark < 0 || **mark > UINT32_MAX)
            return sockopt.member("mark").error("out of range (0-4294967295)");
        // Zero is treated like an absent mark: out.mark stays untouched.
        if (**mark != 0) out.mark = static_cast<uint32_t>(**mark);
    }
    auto network = stream.member("network").optString();
    if (!network) return network.error();
    // An absent network passes, as do both accepted names; the value is only checked here, not
    // stored.
    if (*network && **network != "tcp" && **network != "raw")
        return stream.member("network").error("unsupported network \"" + **network + "\"");

    // The mark and network checks above cover both protocols. Only loadVless is handed the stream
    // settings; for freedom, other members there go unread.
    if (out.protocol == Outbound::Protocol::Freedom) return loadFreedom(settings, out.freedom);
    return loadVless(settings, stream, out.vless);
}

Status loadStats(const Node& root, Document& doc) {
    Node stats = root.member("stats");
    TRY_STATUS(stats.object());
    // Presence alone switches this on: "stats": {} is enough, and its members are not read.
    doc.stats = stats.present();
    Node policy = root.member("policy");
    TRY_STATUS(policy.object());
    Node system = policy.member("system");
    TRY_STATUS(system.object());
    auto up = system.member("statsOutboundUplink").optBool();
    if (!up) return up.error();
    auto down = system.member("statsOutboundDownlink").optBool();
    if (!down) return down.error();
    doc.statsOutboundUplink = up->value_or(false);
    doc.statsOutboundDownlink = down->value_or(false);
    return std::nullopt;
}

// nlohmann's texts begin with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string parseErrorText(const std::string& what) {
    // Adding 2 skips the separator itself; a text without one is kept whole.
    auto pos = what.find("] ");
    return "invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
}

}  // namespace

Result<Document> loadDocument(std::string_view text) {
    Json root;
    try {
        root = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return makeError(parseErrorText(e.what()));
    }
    if (!root.is_object()) return makeError("invalid document: expected a JSON object");

    Document doc;
    // The nodes start from a pointer to root, so root has to stay alive and unchanged until the
    // last helper returns.
    Node top(&root, "");
    TRY_STATUS(loadLog(top.member("log"), doc));

    Node inbounds = top.member("inbounds");
    TRY_STATUS(inbounds.array());
    // Inbounds and outbounds have separate sets, so the same tag may appear once in each.
    std::set<std::string> inboundTags;
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
        Inbound in;
        TRY_STATUS(loadInbound(inbounds.element(i), in, inboundTags));
        doc.inbounds.push_back(std::move(in));
    }

    Node outbounds = top.member("outbounds");
    TRY_STATUS(outbounds.array());
    // An empty inbounds array is accepted, but an empty outbounds array is an error.
    if (outbounds.size() == 0) return outbounds.error("at least one outbound is needed");
    std::set<std::string> outboundTags;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        Outbound out;
        TRY_STATUS(loadOutbound(outbounds.element(i), out, outboundTags));
        doc.outbounds.push_back(std::move(out));
    }

    TRY_STATUS(loadStats(top, doc));
    return doc;
}

}  // namespace tarvik::proxy
