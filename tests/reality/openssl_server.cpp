#include "tests/reality/openssl_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>

namespace tarvik::testkit {

OpensslServer::OpensslServer(const std::string& suite) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Ed25519 takes no separate digest, hence the null.
    X509_sign(cert, key, nullptr);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx_, suite.c_str()) != 1 ||
        SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
        std::abort();
    // The context holds its own references to both, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);

    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Passes ownership of both BIOs to ssl_; SSL_free releases them, and freeing them again would
    // be a double free.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
}

OpensslServer::~OpensslServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

void OpensslServer::receive(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<uint8_t> OpensslServer::send() {
    std::vector<uint8_t> out(static_cast<std::size_t>(BIO_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
}

bool OpensslServer::handshake() {
    return SSL_do_handshake(ssl_) == 1;
}

std::vector<uint8_t> OpensslServer::readAll() {
    std::vector<uint8_t> out;
    uint8_t buf[16384];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

void OpensslServer::write(std::span<const uint8_t> data) {
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
}

void OpensslServer::keyUpdate(bool requestPeer) {
    SSL_key_update(ssl_, requestPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
}

void OpensslServer::closeNotify() {
    SSL_shutdown(ssl_);
}

tls::ClientHello helloForOpenssl() {
    auto hello = tls::buildChromeHello("test.local");
    if (!hello) std::abort();
    auto& m = hello->message;
    // The last signature algorithm (rsa_pkcs1_sha512) becomes Ed25519.
    const uint8_t sigalgs[] = {0x00, 0x0d, 0x00, 0x12, 0x00, 0x10};
    auto at = std::search(m.begin(), m.end(), std::begin(sigalgs), std::end(sigalgs));
    if (at == m.end()) std::abort();
    at += sizeof(sigalgs) + 14;
    at[0] = 0x08;
    at[1] = 0x07;
    // Any non-zero session id, as the REALITY token would be.
    std::fill(hello->sessionId().begin(), hello->sessionId().end(), 0x5a);
    return std::move(hello.value());
}

bool connectInMemory(OpensslServer& server, tls::ClientConnection& client, std::size_t chunk) {
    for (int round = 0; round < 8 && !client.handshakeDone(); ++round) {
        server.receive(client.takeOutput());
        server.handshake();
        const auto bytes = server.send();
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            client.feed(
                std::span<const uint8_t>(bytes).subspan(i, std::min(chunk, bytes.size() - i)));
            if (client.advance()) return false;
        }
    }
    if (!client.handshakeDone()) return false;
    server.receive(client.takeOutput());
    return server.handshake();
}

}  // namespace tarvik::testkit
