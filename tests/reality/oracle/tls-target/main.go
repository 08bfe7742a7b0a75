// A TLS 1.3 server on crypto/tls to stand in for the site a REALITY server borrows its handshake
// from. It accepts any server name, answers each connection with a short fixed text after the
// handshake and appends one line per connection to the event log:
//   "ok <sni> <group> <suite> <app bytes read>" or "fail <sni> <error>".
package main

import (
	"crypto/rand"
	"crypto/rsa"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"os"
	"strings"
	"sync"
	"time"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	groups := flag.String("groups", "x25519mlkem768,x25519", "key exchange groups, in preference order")
	events := flag.String("events", "", "file to append connection events to")
	name := flag.String("name", "www.example.com", "certificate subject name")
	flag.Parse()

	var curves []tls.CurveID
	for _, g := range strings.Split(*groups, ",") {
		switch g {
		case "x25519mlkem768":
			curves = append(curves, tls.X25519MLKEM768)
		case "x25519":
			curves = append(curves, tls.X25519)
		case "p256":
			curves = append(curves, tls.CurveP256)
		default:
			log.Fatalf("unknown group %q", g)
		}
	}

	cert := selfSigned(*name)
	cfg := &tls.Config{
		MinVersion:       tls.VersionTLS13,
		Certificates:     []tls.Certificate{cert},
		CurvePreferences: curves,
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	// The test reads the bound address from the first line.
	fmt.Println(ln.Addr().String())

	var mu sync.Mutex
	record := func(line string) {
		if *events == "" {
			return
		}
		mu.Lock()
		defer mu.Unlock()
		f, err := os.OpenFile(*events, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
		if err == nil {
			fmt.Fprintln(f, line)
			f.Close()
		}
	}

	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(tls.Server(c, cfg), record)
	}
}

func serve(c *tls.Conn, record func(string)) {
	defer c.Close()
	c.SetDeadline(time.Now().Add(30 * time.Second))
	if err := c.Handshake(); err != nil {
		record(fmt.Sprintf("fail %q %v", c.ConnectionState().ServerName, err))
		return
	}
	st := c.ConnectionState()
	c.Write([]byte("target says hello\n"))
	n, _ := io.Copy(io.Discard, c)
	record(fmt.Sprintf("ok %q %v %s %d", st.ServerName, st.CurveID, tls.CipherSuiteName(st.CipherSuite), n))
}

func selfSigned(name string) tls.Certificate {
	// RSA keeps the certificate and CertificateVerify records longer than the borrowed ones.
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: name},
		DNSNames:     []string{name},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		log.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}
