// An in-process TLS 1.3 server on libssl over memory buffers, to drive our client against an
// independent implementation without sockets.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxy/tls/client.h"

namespace tarvik::testkit {

class OpensslServer {
  public:
    // suite: a TLS 1.3 suite name; the certificate is a fresh self-signed Ed25519 one.
    explicit OpensslServer(const std::string& suite);
    ~OpensslServer();

    // Bytes from the client in, the server's answer out.
    void receive(std::span<const uint8_t> bytes);
    std::vector<uint8_t> send();
    // Drives the handshake as far as the input allows; true once complete.
    bool handshake();
    std::vector<uint8_t> readAll();  // application data received so far
    void write(std::span<const uint8_t> data);
    void keyUpdate(bool requestPeer);
    void closeNotify();
    SSL* ssl() { return ssl_; }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
};

// The browser hello with Ed25519 among its signature algorithms, which libssl needs to sign
// with it (the browser hello does not list it), and a fixed non-zero session id.
tls::ClientHello helloForOpenssl();

// Runs both sides in memory until both consider the handshake done; the server's bytes reach
// the client `chunk` at a time. False when either side failed.
bool connectInMemory(OpensslServer& server, tls::ClientConnection& client,
                     std::size_t chunk = SIZE_MAX);

}  // namespace tarvik::testkit
