#include "proxy/tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "proxy/tls/certificate.h"
#include "proxy/tls/server_hello.h"
#include "proxy/tls/x25519.h"

namespace tarvik::tls {
namespace {

constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCompressedCertificate = 25;

// The server signs over this exact text, so changing one character would make the signature check
// fail.
constexpr std::string_view kServerCvContext = "TLS 1.3, server CertificateVerify";

// Takes the four nibbles from the top down: 4865 gives "0x1301".
std::string hex16(uint16_t v) {
    static const char* d = "0123456789abcdef";
    return std::string{'0', 'x', d[v >> 12], d[(v >> 8) & 15], d[(v >> 4) & 15], d[v & 15]};
}

}  // namespace

// The result is never null and has static lifetime, so callers can append it to a message
// directly.
const char* alertName(uint8_t description) {
    switch (description) {
        case 0:
            return "close_notify";
        case 10:
            return "unexpected_message";
        case 20:
            return "bad_record_mac";
        case 22:
            return "record_overflow";
        case 40:
            return "handshake_failure";
        case 42:
            return "bad_certificate";
        case 43:
            return "unsupported_certificate";
        case 46:
            return "certificate_unknown";
        case 47:
            return "illegal_parameter";
        case 48:
            return "unknown_ca";
        case 50:
            return "decode_error";
        case 51:
            return "decrypt_error";
        case 70:
            return "protocol_version";
        case 71:
            return "insufficient_security";
        case 80:
            return "internal_error";
        case 86:
            return "inappropriate_fallback";
        case 90:
            return "user_canceled";
        case 109:
            return "missing_extension";
        case 110:
            return "unsupported_extension";
        case 112:
            return "unrecognized_name";
        case 116:
            return "certificate_required";
        case 120:
            return "no_application_protocol";
        default:
            return "unknown alert";
    }
}

ClientConnection::ClientConnection(ClientHello hello, ServerVerifier verifier)
    : hello_(std::move(hello)), verifier_(std::move(verifier)) {
    // The first hello goes out with the record version of TLS 1.0, as browsers send it.
    (void)writer_.write(ContentType::Handshake, hello_.message, out_, 0x0301);
    // The transcript holds handshake messages without their record headers, as TLS 1.3 hashes
    // them.
    transcript_ = hello_.message;
}

void ClientConnection::consumeOutput(std::size_t n) {
    // Moves a position instead of shifting the buffer. With 500 bytes queued, consuming 200 sets
    // outPos_ to 200; consuming 400 more is cut to the 300 left and empties the buffer.
    outPos_ += std::min(n, out_.size() - outPos_);
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    }
}

Bytes ClientConnection::takeOutput() {
    // Bytes already passed to consumeOutput are left out, so the two methods can be mixed.
    Bytes rest(out_.begin() + static_cast<std::ptrdiff_t>(outPos_), out_.end());
    out_.clear();
    outPos_ = 0;
    return rest;
}

// Drops the key shares and traffic secrets and hands the error back, so that callers can return it
// in one step. Nothing leaves the Failed state: advance(), read() and write() all refuse from then
// on.
Status ClientConnection::fail(Error e) {
    state_ = State::Failed;
    hello_.keys.reset();
    clientTraffic_.wipe();
    serverTraffic_.wipe();
    return e;
}

Bytes ClientConnection::transcriptHash() const {
    // Needs schedule_, which exists only once onServerHello knows the suite and with it the hash.
    // The whole transcript is hashed anew on each call, so the result covers exactly what has been
    // appended so far.
    return digest(schedule_->suite().hash, transcript_);
}

Status ClientConnection::advance() {
    if (state_ == State::Failed) return makeError("tls: connection already failed");
    // Stops as soon as the state is Connected, so application records that arrived along with the
    // server's Finished stay in reader_ for read().
    while (state_ != State::Connected && state_ != State::Closed) {
        auto rec = reader_.next();
        if (!rec) return fail(rec.error());
        // No record is ready, which is no error: the caller tries again after more input. Success
        // from this method therefore does not by itself mean that the handshake is done.
        if (!rec.value()) return std::nullopt;
        if (auto err = onRecord(**rec)) return fail(*err);
    }
    return std::nullopt;
}

Status ClientConnection::onRecord(const Record& rec) {
    switch (rec.type) {
        case ContentType::ChangeCipherSpec:
            // One compatibility CCS between ServerHello and Finished, nothing else.
            if (state_ == State::WaitServerHello || sawCcs_ || rec.payload.size() != 1 ||
                rec.payload[0] != 1)
                return makeError("tls: unexpected change_cipher_spec");
            sawCcs_ = true;
            return std::nullopt;
        case ContentType::Alert:
            // The first byte is the level, which is ignored; the second is the description. Even
            // close_notify is an error here, since the handshake is not complete.
            if (rec.payload.size() != 2) return makeError("tls: malformed alert");
            return makeError(std::string("tls: server sent alert ") + alertName(rec.payload[1]));
        case ContentType::Handshake:
            return onHandshakeBytes(rec.payload, rec.protectedRecord);
        case ContentType::ApplicationData:
            return makeError("tls: application data during the handshake");
    }
    return makeError("tls: unexpected record");
}

Status ClientConnection::onHandshakeBytes(std::span<const uint8_t> bytes, bool encrypted) {
    // Only the ServerHello comes in the clear; everything after it must be encrypted.
    if (encrypted != (state_ != State::WaitServerHello))
        return makeError(encrypted ? "tls: encrypted handshake before the server hello"
                                   : "tls: plaintext handshake after the server hello");
    hsBuf_.insert(hsBuf_.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    while (hsBuf_.size() - pos >= 4) {
        const uint8_t* h = hsBuf_.data() + pos;
        const std::size_t len = loadBe24(h + 1);
        if (len > kMaxHandshakeMessage)
            return makeError("tls: handshake message of " + std::to_string(len) +
                             " bytes is over the limit");
        if (hsBuf_.size() - pos < 4 + len) break;
        const State before = state_;
        if (auto err = onMessage(h[0], {h + 4, len}, {h, 4 + len})) return err;
        pos += 4 + len;
        // Keys change after ServerHello and Finished: nothing of the old epoch may follow.
        if (state_ != before && (before == State::WaitServerHello || state_ == State::Connected) &&
            pos != hsBuf_.size())
            return makeError("tls: handshake data after a key change in the same record");
    }
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(pos));
    if (hsBuf_.size() > 4 + kMaxHandshakeMessage)
        return makeError("tls: handshake message over the limit");
    return std::nullopt;
}

Status ClientConnection::onMessage(uint8_t type, std::span<const uint8_t> body,
                                   std::span<const uint8_t> whole) {
    // The verifier hears of the case first, so its own error wins over the general one. The
    // handshake ends either way, even if the verifier has no objection.
    const auto refuse = [&](ServerEvidence::Kind kind, const char* what) -> Status {
        if (auto err = verifier_(ServerEvidence{kind, {}})) return err;
        return makeError(std::string("tls: ") + what + " is not supported");
    };
    // A break leads to the error at the end, so a message that does not fit the current state ends
    // the connection.
    switch (state_) {
        case State::WaitServerHello:
            if (type != kServerHello) break;
            return onServerHello(body, whole);
        case State::WaitEncryptedExtensions: {
            if (type != kEncryptedExtensions) break;
            ByteReader r(body);
            ByteReader exts(r.prefixed16());
            // The extensions are walked only to check their framing; their contents are not used.
            // A bad length marks exts as failed, which ends the loop.
            while (r.ok() && exts.ok() && !exts.empty()) {
                exts.u16();
                exts.prefixed16();
            }
            if (!r.ok() || !r.empty() || !exts.ok())
                return makeError("tls: malformed encrypted extensions");
            transcript_.insert(transcript_.end(), whole.begin(), whole.end());
            state_ = State::WaitCertificate;
            return std::nullopt;
        }
        case State::WaitCertificate:
            if (type == kCertificateRequest)
                return refuse(ServerEvidence::Kind::CertificateRequest, "client authentication");
            if (type == kCompressedCertificate)
                return refuse(ServerEvidence::Kind::CompressedCertificate,
                              "certificate compression");
            if (type != kCertificate) break;
            if (auto err = onCertificate(body)) return err;
            transcript_.insert(transcript_.end(), whole.begin(), whole.end());
            state_ = State::WaitCertificateVerify;
            return std::nullopt;
        case State::WaitCertificateVerify:
            if (type != kCertificateVerify) break;
            // The message is appended only after this check, because the server's signature covers
            // the transcript up to its Certificate and not the message that carries the signature.
            if (auto err = onCertificateVerify(body)) return err;
            transcript_.insert(transcript_.end(), whole.begin(), whole.end());
            state_ = State::WaitFinished;
            return std::nullopt;
        case State::WaitFinished:
            if (type != kFinished) break;
            return onFinished(body, whole);
        case State::Connected:
            return onPostHandshake(type, body);
        case State::Closed:
        case State::Failed:
            break;
    }
    return makeError("tls: unexpected handshake message " + std::to_string(type));
}

Status ClientConnection::onServerHello(std::span<const uint8_t> body,
                                       std::span<const uint8_t> whole) {
    auto sh = parseServerHello(body);
    if (!sh) return sh.error();
    if (sh->helloRetry) {
        if (auto err = verifier_(ServerEvidence{ServerEvidence::Kind::HelloRetryRequest, {}}))
            return err;
        return makeError("tls: hello retry request is not supported");
    }
    if (!sh->tls13) {
        if (auto err = verifier_(ServerEvidence{ServerEvidence::Kind::Tls12, {}})) return err;
        return makeError("tls: server chose TLS 1.2");
    }
    // The four-iterator form also compares the lengths, so a shorter or longer echo is refused
    // too.
    if (!std::equal(sh->sessionId.begin(), sh->sessionId.end(), hello_.sessionId().begin(),
                    hello_.sessionId().end()))
        return makeError("tls: server hello does not echo our session id");
    auto suite = tls13Suite(sh->cipherSuite);
    if (!suite) return makeError("tls: server chose cipher suite " + hex16(sh->cipherSuite));
    if (!hello_.keys) return makeError("tls: key shares already used");

    SecretBytes shared;
    if (sh->group == kGroupX25519) {
        auto s = hello_.keys->x25519.agree(sh->keyShare);
        if (!s) return wrap("tls: server key share", s.error());
        shared = std::move(s.value());
    } else if (sh->group == kGroupX25519MlKem768) {
        // The share is an ML-KEM ciphertext of 1088 bytes followed by a 32-byte X25519 key, 1120
        // in all. The exact size also keeps first() and last() below within the span.
        if (sh->keyShare.size() != mlkem::kCiphertextSize + 32)
            return makeError("tls: hybrid key share of " + std::to_string(sh->keyShare.size()) +
                             " bytes");
        // The ML-KEM secret comes first, then the X25519 one.
        auto k = hello_.keys->mlkem.decapsulate(sh->keyShare.first<mlkem::kCiphertextSize>());
        auto s = hello_.keys->hybridX25519.agree(sh->keyShare.last(32));
        if (!s) {
            // k holds secret bytes and is cleared by hand on both ways out. Unlike a plain memset,
            // OPENSSL_cleanse is not optimised away.
            OPENSSL_cleanse(k.data(), k.size());
            return wrap("tls: server key share", s.error());
        }
        shared = SecretBytes(k);
        OPENSSL_cleanse(k.data(), k.size());
        shared.append(s.value());
    } else {
        return makeError("tls: server chose group " + hex16(sh->group));
    }
    // The private keys have done their work once the shared secret exists. The empty pointer is
    // also what the check above looks for.
    hello_.keys.reset();
    group_ = sh->group;

    // The handshake secrets depend on the hash of both hellos, so the server's must be in the
    // transcript before the schedule runs.
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    schedule_.emplace(*suite);
    schedule_->handshake(shared, transcriptHash());
    if (auto err = reader_.setKey(*suite, schedule_->serverHandshake())) return err;
    if (auto err = writer_.setKey(*suite, schedule_->clientHandshake())) return err;
    state_ = State::WaitEncryptedExtensions;
    return std::nullopt;
}

Status ClientConnection::onCertificate(std::span<const uint8_t> body) {
    ByteReader r(body);
    const auto context = r.prefixed8();
    ByteReader list(r.prefixed24());
    // A non-empty context belongs only to an answer to a certificate request, so a server's must
    // be empty.
    if (!r.ok() || !r.empty() || !context.empty())
        return makeError("tls: malformed certificate message");
    ServerEvidence ev{ServerEvidence::Kind::Certificate, {}};
    while (!list.empty()) {
        const auto der = list.prefixed24();
        list.prefixed16();  // per-certificate extensions
        // A failed reader no longer advances, so empty() might never become true; this check ends
        // the loop on a truncated list.
        if (!list.ok() || der.empty()) return makeError("tls: malformed certificate entry");
        ev.chain.push_back(der);
    }
    if (ev.chain.empty()) return makeError("tls: server sent no certificate");
    // The verifier judges the chain as it was sent, before the first certificate is parsed, so its
    // refusal comes ahead of the errors about format or key type below.
    if (auto err = verifier_(ev)) return err;

    auto leaf = parseCertificate(ev.chain.front());
    if (!leaf) return wrap("tls: server certificate", leaf.error());
    if (!leaf->ed25519() || leaf->publicKey.size() != 32)
        return makeError("tls: server certificate key is not Ed25519");
    // Copied because the certificate's bytes lie in hsBuf_ and will be gone when the signature
    // arrives, possibly in a later record.
    std::copy(leaf->publicKey.begin(), leaf->publicKey.end(), leafKey_.begin());
    return std::nullopt;
}

Status ClientConnection::onCertificateVerify(std::span<const uint8_t> body) {
    ByteReader r(body);
    const uint16_t scheme = r.u16();
    const auto sig = r.prefixed16();
    if (!r.ok() || !r.empty()) return makeError("tls: malformed certificate verify");
    // Ed25519 is accepted even though the browser hello does not list it.
    if (scheme != kSigEd25519)
        return makeError("tls: unsupported signature scheme " + hex16(scheme));
    const Bytes h = transcriptHash();
    // The signed bytes are 64 spaces, the context text, a zero byte and the hash. The text has 33
    // characters, so a 32-byte hash makes 130 bytes: text from 64, zero at 97, hash from 98.
    Bytes signedContent(64 + kServerCvContext.size() + 1 + h.size(), 0x20);
    std::copy(kServerCvContext.begin(), kServerCvContext.end(), signedContent.begin() + 64);
    signedContent[64 + kServerCvContext.size()] = 0;
    std::copy(h.begin(), h.end(), signedContent.end() - static_cast<std::ptrdiff_t>(h.size()));
    if (!ed25519Verify(leafKey_, signedContent, sig))
        return makeError("tls: server signature does not verify");
    return std::nullopt;
}

Status ClientConnection::onFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
    // The server computed its MAC before this message existed, so it is checked against the
    // transcript without it.
    const SecretBytes expected =
        schedule_->finishedMac(schedule_->serverHandshake(), transcriptHash());
    // The length test comes first because the comparison reads that many bytes from both sides.
    // CRYPTO_memcmp takes the same time wherever they differ.
    if (body.size() != expected.size() ||
        CRYPTO_memcmp(body.data(), expected.data(), body.size()) != 0)
        return makeError("tls: server finished does not verify");
    transcript_.insert(transcript_.end(), whole.begin(), whole.end());
    // This hash includes the server's Finished but not ours, and serves both the application
    // secrets and our own MAC.
    const Bytes h = transcriptHash();
    schedule_->application(h);
    const SecretBytes mine = schedule_->finishedMac(schedule_->clientHandshake(), h);

    // A middlebox-compatibility CCS, then our Finished under the handshake key.
    static const uint8_t kCcs = 1;
    // writer_ already has the handshake key, so a fresh writer without one sends this record in
    // the clear.
    RecordWriter plain;
    if (auto err = plain.write(ContentType::ChangeCipherSpec, {&kCcs, 1}, out_)) return err;
    Bytes fin;
    fin.reserve(4 + mine.size());  // also keeps g++ 12 -O3 from a false -Wstringop-overflow
    ByteWriter w(fin);
    w.u8(kFinished);
    w.u24(static_cast<uint32_t>(mine.size()));
    w.bytes(mine);
    if (auto err = writer_.write(ContentType::Handshake, fin, out_)) return err;

    clientTraffic_ = schedule_->clientApplication();
    serverTraffic_ = schedule_->serverApplication();
    // The writer may change keys only now, because the Finished above had to be sealed with the
    // old key.
    if (auto err = writer_.setKey(schedule_->suite(), clientTraffic_)) return err;
    if (auto err = reader_.setKey(schedule_->suite(), serverTraffic_)) return err;
    // Later messages are not hashed, so the memory is given back.
    transcript_.clear();
    transcript_.shrink_to_fit();
    state_ = State::Connected;
    return std::nullopt;
}

Status ClientConnection::onPostHandshake(uint8_t type, std::span<const uint8_t> body) {
    if (type == kNewSessionTicket) return std::nullopt;  // we never resume
    if (type != kKeyUpdate)
        return makeError("tls: unexpected post-handshake message " + std::to_string(type));
    if (body.size() != 1 || body[0] > 1) return makeError("tls: malformed key update");
    // The server's next record will use the new key, so the reader must switch before it takes
    // another one.
    serverTraffic_ = schedule_->nextTraffic(serverTraffic_);
    if (auto err = reader_.setKey(schedule_->suite(), serverTraffic_)) return err;
    if (body[0] == 1) {
        // A one-byte body of 0 tells the server that no update is wanted in return, which keeps
        // the two sides from answering each other forever. It goes out under the old key, and the
        // secret moves on afterwards.
        static const uint8_t kUpdate[] = {kKeyUpdate, 0, 0, 1, 0};
        if (auto err = writer_.write(ContentType::Handshake, kUpdate, out_)) return err;
        clientTraffic_ = schedule_->nextTraffic(clientTraffic_);
        if (auto err = writer_.setKey(schedule_->suite(), clientTraffic_)) return err;
    }
    return std::nullopt;
}

Status ClientConnection::write(std::span<const uint8_t> data) {
    if (state_ != State::Connected) return makeError("tls: write before the handshake is done");
    // Only queues the sealed records in out_; the caller still has to send them.
    return writer_.write(ContentType::ApplicationData, data, out_);
}

Status ClientConnection::seal(std::span<const uint8_t> data, std::span<uint8_t> wire) {
    if (state_ != State::Connected) return makeError("tls: write before the handshake is done");
    return writer_.seal(ContentType::ApplicationData, data, wire);
}

Result<ReadResult> ClientConnection::readRecord(Bytes* sink) {
    if (state_ == State::Closed) return ReadResult{ReadResult::Kind::Eof, {}};
    if (state_ != State::Connected) return makeError("tls: read before the handshake is done");
    auto rec = reader_.next(sink);
    if (!rec) return fail(rec.error()).value();
    if (!rec.value()) return ReadResult{};
    const Record& r = **rec;
    switch (r.type) {
        case ContentType::ApplicationData:
            return ReadResult{ReadResult::Kind::Data, r.payload};
        case ContentType::Handshake:
            if (!r.protectedRecord)
                return fail(makeError("tls: plaintext handshake after the handshake")).value();
            if (auto err = onHandshakeBytes(r.payload, true)) return fail(*err).value();
            return ReadResult{ReadResult::Kind::Data, {}};
        case ContentType::Alert:
            // Anyone on the path can inject a plaintext record; only the server, under its key,
            // may end the stream.
            if (!r.protectedRecord)
                return fail(makeError("tls: plaintext alert after the handshake")).value();
            if (r.payload.size() != 2) return fail(makeError("tls: malformed alert")).value();
            if (r.payload[1] == 0) {
                state_ = State::Closed;
                return ReadResult{ReadResult::Kind::Eof, {}};
            }
            return fail(makeError(std::string("tls: server sent alert ") + alertName(r.payload[1])))
                .value();
        case ContentType::ChangeCipherSpec:
            break;
    }
    return fail(makeError("tls: unexpected record after the handshake")).value();
}

}  // namespace tarvik::tls
