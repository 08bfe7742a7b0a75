// Interop tool: one REALITY + VLESS TCP connection carrying standard input to the destination
// and the destination's answer to standard output. Errors go to standard error as one line
// and exit 1; the handshake's outcome is reported as "handshake: suite=0x.... group=0x....".
//
//   reality_tool --server 127.0.0.1:8443 --sni test.local --pbk KEY --sid HEX --uuid UUID
//                --dest 127.0.0.1:8080 [--flow FLOW] [--fingerprint NAME]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/reality/blocking_client.h"

using namespace tarvik;

namespace {

int die(const std::string& msg) {
    std::fprintf(stderr, "error: %s\n", msg.c_str());
    return 1;
}

bool splitHostPort(const std::string& s, std::string& host, uint16_t& port) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const long p = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

vless::Destination destination(const std::string& host, uint16_t port) {
    vless::Destination d;
    d.port = port;
    uint8_t a[16];
    if (inet_pton(AF_INET, host.c_str(), a) == 1) {
        d.kind = vless::Destination::Kind::Ipv4;
        d.address.assign(a, a + 4);
    } else if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
        d.kind = vless::Destination::Kind::Ipv6;
        d.address.assign(a, a + 16);
    } else {
        d.kind = vless::Destination::Kind::Domain;
        d.address.assign(host.begin(), host.end());
    }
    return d;
}

const char* hex4(uint16_t v) {
    static char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0)
            return die(std::string("unexpected argument ") + argv[i]);
        args[argv[i] + 2] = argv[i + 1];
    }

    testkit::ClientOptions opts;
    std::string destHost;
    uint16_t destPort = 0;
    if (!splitHostPort(args["server"], opts.serverHost, opts.serverPort))
        return die("--server host:port is required");
    if (!splitHostPort(args["dest"], destHost, destPort))
        return die("--dest host:port is required");
    opts.destination = destination(destHost, destPort);
    opts.flow = args["flow"];

    auto cfg = reality::parseConfig(
        reality::Settings{args["sni"], args["pbk"], args["sid"], args["fingerprint"], "/"});
    if (!cfg) return die(cfg.error().text);
    opts.reality = cfg.value();
    auto user = vless::parseUserId(args["uuid"]);
    if (!user) return die(user.error().text);
    opts.user = user.value();

    // Timings from before the TCP connect, for the benchmark. A long-running proxy has libcrypto
    // loaded and initialised already; a throwaway hello does that here before the clock starts.
    (void)tls::buildChromeHello("warm.up");
    const auto start = std::chrono::steady_clock::now();
    const auto ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    opts.onFirstDownlink = [&] { std::fprintf(stderr, "timing: first_byte_ms=%.3f\n", ms()); };
    auto session = testkit::handshake(opts);
    if (!session) return die(session.error().text);
    std::fprintf(stderr, "handshake: suite=%s", hex4(session->tls.cipherSuite()));
    std::fprintf(stderr, " group=%s\n", hex4(session->tls.group()));
    std::fprintf(stderr, "timing: handshake_ms=%.3f\n", ms());

    auto counts = testkit::relay(session.value(), opts, 0, 1);
    if (!counts) return die(counts.error().text);
    std::fprintf(stderr, "relay: up=%llu down=%llu\n", static_cast<unsigned long long>(counts->up),
                 static_cast<unsigned long long>(counts->down));
    return 0;
}
