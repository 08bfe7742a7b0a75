// A TLS 1.3 target on Node's tls module (OpenSSL: X25519 only), restricted to one cipher suite,
// so that each suite can be exercised through the REALITY server. Prints the bound port.
//   node node_target.js <key.pem> <cert.pem> <TLS_AES_...> [port]
'use strict';
const fs = require('fs');
const tls = require('tls');

const [keyFile, certFile, suite, port] = process.argv.slice(2);
const server = tls.createServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  minVersion: 'TLSv1.3',
  ciphers: suite,
  ecdhCurve: 'X25519',
}, (socket) => {
  socket.on('error', () => {});
  socket.end('target says hello\n');
});
server.on('tlsClientError', () => {});
server.listen(Number(port || 0), '127.0.0.1', () => {
  console.log(`127.0.0.1:${server.address().port}`);
});
