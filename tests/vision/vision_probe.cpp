// Interop probe: one REALITY connection with the Vision flow to a TLS 1.3 destination, our own
// TLS client running inside it. It sends one request after the inner handshake, prints what
// the destination answers to standard output and on standard error which directions went raw:
//   "vision: up=raw down=raw". Errors: one line on standard error, exit 1.
//
//   vision_probe --server 127.0.0.1:8443 --sni test.local --pbk KEY --sid HEX --uuid UUID
//                --dest 127.0.0.1:9443 --request TEXT
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "proxy/vision/downlink_reader.h"
#include "proxy/vision/uplink_writer.h"
#include "tests/reality/blocking_client.h"

using namespace tarvik;

namespace {

// Returns 1 after printing, so main can leave with return die(...) and have the exit code set in
// the same statement.
int die(const std::string& msg) {
    std::fprintf(stderr, "error: %s\n", msg.c_str());
    return 1;
}

// Splits at the last colon, so earlier colons stay in the host. A missing colon returns false with
// both outputs untouched. A port without digits parses as 0 and is refused too, but by then host
// and port have been written.
bool hostPort(const std::string& s, std::string& host, uint16_t& port) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = static_cast<uint16_t>(std::strtol(s.c_str() + colon + 1, nullptr, 10));
    return port != 0;
}

Status sendAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that
        // would kill the process before it could print its one error line.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return makeError(std::string("send: ") + std::strerror(errno));
        // send may take only part of the data, so the span shrinks by what was accepted and the
        // loop goes on until it is empty.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The inner hello must offer Ed25519, which our client verifies; the browser list lacks it.
tls::ClientHello innerHello(const std::string& sni) {
    auto hello = tls::buildChromeHello(sni);
    auto& m = hello->message;
    // The pattern ends with the list's own length, 0x0010: 16 bytes, or eight two-byte entries.
    // Skipping the pattern plus 14 bytes lands on the eighth and last entry. Overwriting that
    // entry in place keeps every length field in the hello correct. If the pattern is not found,
    // the hello goes out unchanged.
    const uint8_t sigalgs[] = {0x00, 0x0d, 0x00, 0x12, 0x00, 0x10};
    auto at = std::search(m.begin(), m.end(), std::begin(sigalgs), std::end(sigalgs));
    if (at != m.end()) {
        at += sizeof(sigalgs) + 14;
        at[0] = 0x08;
        at[1] = 0x07;
    }
    return std::move(hello.value());
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i] + 2] = argv[i + 1];

    testkit::ClientOptions opts;
    std::string destHost;
    uint16_t destPort = 0;
    if (!hostPort(args["server"], opts.serverHost, opts.serverPort))
        return die("--server host:port is required");
    if (!hostPort(args["dest"], destHost, destPort)) return die("--dest host:port is required");
    opts.destination = vless::Destination{
        vless::Destination::Kind::Domain, {destHost.begin(), destHost.end()}, destPort};
    opts.flow = std::string(vless::kFlowVision);
    auto cfg =
        reality::parseConfig(reality::Settings{args["sni"], args["pbk"], args["sid"], "", "/"});
    if (!cfg) return die(cfg.error().text);
    opts.reality = cfg.value();
    auto user = vless::parseUserId(args["uuid"]);
    if (!user) return die(user.error().text);
    opts.user = user.value();
    const std::string request = args["request"];

    auto session = testkit::handshake(opts);
    if (!session) return die(session.error().text);
    tls::ClientConnection& outer = session->tls;
    const int fd = session->socket.get();

    vision::TrafficState state;
    vision::UplinkWriter writer(opts.user, state);
    vision::ClientConnectionOuter outerTls(outer);
    vision::DownlinkReader reader(opts.user, state, outerTls);
    tls::ClientConnection inner(innerHello("www.example.com"),
                                [](const tls::ServerEvidence&) -> Status { return std::nullopt; });

    auto header = vless::encodeRequest(opts.user, opts.flow, vless::Command::Tcp, opts.destination);
    if (!header) return die(header.error().text);
    bool headerSent = false, upRaw = false, requestSent = false, innerDone = false;
    std::string answer;

    // Everything the inner client wants to send goes through the writer, then out.
    auto pump = [&]() -> Status {
        auto bytes = inner.takeOutput();
        if (bytes.empty()) return std::nullopt;
        if (upRaw) return sendAll(fd, bytes);
        auto out = writer.write(bytes);
        Bytes plain = headerSent ? Bytes{} : header.value();
        headerSent = true;
        plain.insert(plain.end(), out.tls.begin(), out.tls.end());
        if (auto err = outer.write(plain)) return err;
        if (auto err = sendAll(fd, outer.takeOutput())) return err;
        upRaw = out.switchToRaw;
        return std::nullopt;
    };

    if (auto err = pump()) return die(err->text);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool eof = false;
    while (!innerDone) {
        if (std::chrono::steady_clock::now() > deadline) return die("timed out");
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, reader.holdingTail() ? 50 : 1000);
        if (n < 0 && errno != EINTR) return die("poll failed");
        if (n == 0 && reader.holdingTail()) reader.flushTail();
        if (n > 0 && !eof) {
            uint8_t buf[16384];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got < 0 && errno != EINTR) return die(std::string("recv: ") + std::strerror(errno));
            if (got == 0) {
                eof = true;
                reader.endOfStream();
            } else if (got > 0) {
                reader.feed({buf, static_cast<std::size_t>(got)});
            }
        }
        for (int i = 0; i < 1000; ++i) {
            Bytes down;
            auto ev = reader.read(down);
            if (!ev) return die(ev.error().text);
            if (!down.empty()) inner.feed(down);
            if (*ev == vision::DownlinkReader::Event::Eof) {
                innerDone = true;
                break;
            }
            if (*ev == vision::DownlinkReader::Event::NeedMore) break;
        }
        if (!inner.handshakeDone()) {
            if (auto err = inner.advance()) return die("inner: " + err->text);
        }
        if (inner.handshakeDone() && !requestSent) {
            // Our Finished leaves in its own write, so the request is a write of whole
            // application-data records: the one that carries the uplink direct.
            if (auto err = pump()) return die(err->text);
            requestSent = true;
            if (auto err =
                    inner.write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}))
                return die(err->text);
        }
        if (auto err = pump()) return die(err->text);
        if (inner.handshakeDone()) {
            for (int i = 0; i < 1000; ++i) {
                auto r = inner.read();
                if (!r) return die("inner: " + r.error().text);
                if (r->kind == tls::ReadResult::Kind::Data)
                    answer.append(r->data.begin(), r->data.end());
                else {
                    if (r->kind == tls::ReadResult::Kind::Eof) innerDone = true;
                    break;
                }
            }
        }
        if (eof && !innerDone && reader.raw()) {
            // The destination closed without its close_notify; what arrived is all there is.
            innerDone = true;
        }
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fprintf(stderr, "vision: up=%s down=%s suite=0x%04x outer_close=%s\n",
                 upRaw ? "raw" : "tls", reader.raw() ? "raw" : "tls", inner.cipherSuite(),
                 reader.droppedOuterClose() ? "dropped" : "none");
    return 0;
}
