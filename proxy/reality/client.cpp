/*
 * Builds a Chrome-style hello, seals the session id into it and wraps it in a TLS connection that
 * carries its own verifier. No network traffic happens here: the caller drives the returned
 * connection, which consults the verifier when the server shows what it is. The auth key made
 * while sealing lives on inside that verifier.
 */
#include "proxy/reality/client.h"

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "proxy/reality/auth.h"

namespace tarvik::reality {
namespace {

Error notReality(const Config& c, const std::string& what) {
    const std::string name = c.serverName.empty() ? "the server" : c.serverName;
    return makeError("reality: server did not prove itself (" + what + " for " + name + ")");
}

}  // namespace

Result<tls::ClientConnection> startHandshake(const Config& config,
                                             std::optional<uint32_t> unixTime) {
    auto hello = tls::buildChromeHello(config.serverName);
    if (!hello) return wrap("reality", hello.error());
    // A caller that passes a time gets that value sealed into the hello instead of the clock's.
    const uint32_t now = unixTime ? *unixTime : static_cast<uint32_t>(std::time(nullptr));
    auto authKey = sealSessionId(hello.value(), config.publicKey, config.shortId, now);
    if (!authKey) return authKey.error();

    // Copies of the verifier share this one key instead of duplicating the secret. The config is
    // captured by value, so the verifier does not depend on the caller's object.
    auto key = std::make_shared<const tls::SecretBytes>(std::move(authKey.value()));
    auto verifier = [key, config](const tls::ServerEvidence& ev) -> Status {
        using Kind = tls::ServerEvidence::Kind;
        switch (ev.kind) {
            case Kind::Certificate:
                // An empty status accepts the server. This is the one path that does; the others
                // return an error. The chain must hold at least one certificate, as its front is
                // read unchecked.
                if (provesReality(ev.chain.front(), *key)) return std::nullopt;
                return notReality(config, "real certificate");
            case Kind::HelloRetryRequest:
                return notReality(config, "hello retry request");
            case Kind::Tls12:
                return notReality(config, "tls 1.2 server hello");
            case Kind::CompressedCertificate:
                return notReality(config, "compressed certificate");
            case Kind::CertificateRequest:
                return notReality(config, "certificate request");
        }
        return notReality(config, "unexpected handshake");
    };
    return tls::ClientConnection(std::move(hello.value()), std::move(verifier));
}

}  // namespace tarvik::reality
