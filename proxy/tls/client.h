// A TLS 1.3 client connection as a state machine over byte buffers: feed() what the socket
// gave, send what output() holds. After the handshake, read() decrypts one record per call
// and takeUndecrypted() hands over whatever is still encrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"

namespace tarvik::tls {

// Largest handshake message we buffer (certificate chains of real sites fit easily).
inline constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;

// What the server showed of itself, for the caller to accept or refuse.
struct ServerEvidence {
    enum class Kind {
        Certificate,            // chain holds the DER certificates, leaf first
        HelloRetryRequest,      // the server wants another hello
        Tls12,                  // the server chose TLS 1.2
        CompressedCertificate,  // the server compressed its chain
        CertificateRequest,     // the server asks for a client certificate
    };
    Kind kind;
    std::vector<std::span<const uint8_t>> chain;
};
// An error stops the handshake with that error. For the kinds other than Certificate, the
// handshake stops even when the verifier accepts, since this client cannot go on with them.
using ServerVerifier = std::function<Status(const ServerEvidence&)>;

struct ReadResult {
    enum class Kind { NeedMore, Data, Eof };
    Kind kind = Kind::NeedMore;
    std::span<const uint8_t> data;  // for Data: valid until the next call; may be empty
};

class ClientConnection {
  public:
    // Takes the finished hello (session id filled in) and queues it for sending.
    ClientConnection(ClientHello hello, ServerVerifier verifier);

    void feed(std::span<const uint8_t> bytes) { reader_.feed(bytes); }
    // Room for at least `want` bytes, for the socket to read into directly; received(n) takes
    // the n bytes read, as feed() would.
    std::span<uint8_t> receiveSpace(std::size_t want) { return reader_.receiveSpace(want); }
    void received(std::size_t n) { reader_.received(n); }

    // Processes the buffered handshake records; ok with !handshakeDone() means "feed more".
    Status advance();
    bool handshakeDone() const { return state_ == State::Connected; }
    bool failed() const { return state_ == State::Failed; }

    // Bytes to send, in order: what consumeOutput() has not taken yet.
    std::span<const uint8_t> output() const {
        return std::span<const uint8_t>(out_).subspan(outPos_);
    }
    void consumeOutput(std::size_t n);
    Bytes takeOutput();

    // Application data after the handshake; records are appended to output().
    Status write(std::span<const uint8_t> data);
    // The same records sealed into the caller's buffer, straight from data, for a caller that
    // sends output() first: `wire` holds exactly sealedSize(data.size()) bytes.
    static std::size_t sealedSize(std::size_t n) { return tls::sealedSize(n); }
    Status seal(std::span<const uint8_t> data, std::span<uint8_t> wire);
    // One record's worth: Data (possibly empty for a record without application data),
    // NeedMore or Eof (close_notify).
    Result<ReadResult> read() { return readRecord(nullptr); }
    // The same, with the application data opened straight onto the end of `out` (Data's span
    // then lies there) instead of being left in the receive buffer.
    Result<ReadResult> readInto(Bytes& out) { return readRecord(&out); }
    // Buffered bytes not yet decrypted, for a caller that goes on without TLS.
    Bytes takeUndecrypted() { return reader_.takeBuffered(); }
    // Whether one whole record would be the peer's close_notify as the next record read, for a
    // caller that left TLS; nothing changes either way.
    bool wouldBeCloseNotify(std::span<const uint8_t> record) const {
        return reader_.wouldBeCloseNotify(record);
    }

    uint16_t cipherSuite() const { return schedule_ ? schedule_->suite().id : 0; }
    uint16_t group() const { return group_; }
    const ClientHello& hello() const { return hello_; }

  private:
    enum class State {
        WaitServerHello,
        WaitEncryptedExtensions,
        WaitCertificate,
        WaitCertificateVerify,
        WaitFinished,
        Connected,
        Closed,
        Failed
    };

    Result<ReadResult> readRecord(Bytes* sink);
    Status onRecord(const Record& rec);
    Status onHandshakeBytes(std::span<const uint8_t> bytes, bool encrypted);
    Status onMessage(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole);
    Status onServerHello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
    Status onCertificate(std::span<const uint8_t> body);
    Status onCertificateVerify(std::span<const uint8_t> body);
    Status onFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole);
    Status onPostHandshake(uint8_t type, std::span<const uint8_t> body);
    Status fail(Error e);
    Bytes transcriptHash() const;

    State state_ = State::WaitServerHello;
    ClientHello hello_;
    ServerVerifier verifier_;
    RecordReader reader_;
    RecordWriter writer_;
    Bytes out_;
    std::size_t outPos_ = 0;
    Bytes transcript_;
    Bytes hsBuf_;  // a handshake message split over records
    std::optional<KeySchedule> schedule_;
    uint16_t group_ = 0;
    std::array<uint8_t, 32> leafKey_{};
    bool sawCcs_ = false;
    SecretBytes clientTraffic_, serverTraffic_;
};

const char* alertName(uint8_t description);

}  // namespace tarvik::tls
