// The sandbox line's Reality front: Go's crypto/tls server (from the Go sources Debian ships,
// with tls-ed25519-unoffered.patch applied at build time) and nothing of the core. For each
// connection it reads the first TLS record and decides before any handshake: a client whose
// session id opens with the line's private key (known short id, time stamp within a minute, a
// server name the line serves) is answered with a fresh Ed25519 certificate whose signature
// field is the HMAC the protocol defines, signed for with Ed25519 whatever the client offered,
// and its decrypted stream goes to the VLESS backend in clear; any other connection is handed
// byte for byte to the camouflage site. The line can make it play a faulty network, or a
// Reality server that is not the line's.
package main

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/ed25519"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/sha512"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"os"
	"strings"
	"time"

	"golang.org/x/crypto/curve25519"
	"golang.org/x/crypto/hkdf"
)

const (
	maxRecord      = 16384
	helloWait      = 10 * time.Second
	handshakeLimit = 10 * time.Second
	maxKeyFile     = 4096
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "address to listen on")
	keyFile    = flag.String("keys", "", "file: the line's X25519 private key and short id, hex, one per line")
	nameList   = flag.String("names", "", "comma-separated server names the line serves")
	backend    = flag.String("backend", "", "the VLESS backend (host:port), reached in clear")
	camouflage = flag.String("camouflage", "", "the camouflage site (host:port)")
	fault      = flag.String("fault", "", `"tls": drop every connection at once; "sni": drop hellos naming a velmora.test server; "proof": prove with another key than the line's`)
	readyFile  = flag.String("ready", "", "file to write the listening address to once listening")
)

type lineKeys struct {
	private [32]byte
	shortID [8]byte
}

func readKeys(path string) (lineKeys, error) {
	var k lineKeys
	f, err := os.Open(path)
	if err != nil {
		return k, err
	}
	defer f.Close()
	text, err := io.ReadAll(io.LimitReader(f, maxKeyFile))
	if err != nil {
		return k, err
	}
	lines := strings.Fields(string(text))
	if len(lines) != 2 {
		return k, errors.New("the key file needs two lines: private key, short id")
	}
	priv, err1 := hex.DecodeString(lines[0])
	sid, err2 := hex.DecodeString(lines[1])
	if err1 != nil || err2 != nil || len(priv) != 32 || len(sid) > 8 {
		return k, errors.New("the key file holds no 32-byte key and short id of at most 8 bytes")
	}
	copy(k.private[:], priv)
	copy(k.shortID[:], sid)
	return k, nil
}

// ---- the decision ----

type verdict struct {
	authKey    []byte
	serverName string
	why        string
}

type reader struct {
	b  []byte
	at int
}

func (r *reader) take(n int) []byte {
	if n < 0 || len(r.b)-r.at < n {
		return nil
	}
	v := r.b[r.at : r.at+n]
	r.at += n
	return v
}

func (r *reader) num(width int) (int, bool) {
	b := r.take(width)
	if b == nil {
		return 0, false
	}
	v := 0
	for _, x := range b {
		v = v<<8 | int(x)
	}
	return v, true
}

func (r *reader) vec(width int) ([]byte, bool) {
	n, ok := r.num(width)
	if !ok {
		return nil, false
	}
	v := r.take(n)
	return v, v != nil
}

// judge decides on one ClientHello handshake message (type, length, body).
func judge(hello []byte, keys lineKeys, names map[string]bool, now time.Time) verdict {
	var v verdict
	r := &reader{b: hello}
	typ, ok1 := r.num(1)
	length, ok2 := r.num(3)
	if !ok1 || !ok2 || typ != 1 || length+4 != len(hello) || r.take(2) == nil {
		v.why = "not a ClientHello"
		return v
	}
	random := r.take(32)
	sidLen, _ := r.num(1)
	if random == nil || sidLen != 32 {
		v.why = "not a ClientHello with a 32-byte session id"
		return v
	}
	sidAt := r.at
	sid := r.take(32)
	_, ok3 := r.vec(2) // cipher suites
	_, ok4 := r.vec(1) // compression methods
	exts, ok5 := r.vec(2)
	if sid == nil || !ok3 || !ok4 || !ok5 {
		v.why = "malformed ClientHello"
		return v
	}
	var share []byte
	e := &reader{b: exts}
	for e.at < len(exts) {
		t, ok := e.num(2)
		data, ok2 := e.vec(2)
		if !ok || !ok2 {
			v.why = "malformed extension"
			return v
		}
		d := &reader{b: data}
		switch t {
		case 0:
			body, _ := d.vec(2)
			list := &reader{b: body}
			if kind, ok := list.num(1); ok && kind == 0 {
				name, _ := list.vec(2)
				v.serverName = string(name)
			}
		case 51:
			body, _ := d.vec(2)
			shares := &reader{b: body}
			for shares.at < len(shares.b) {
				group, ok := shares.num(2)
				key, ok2 := shares.vec(2)
				if !ok || !ok2 {
					break
				}
				if group == 0x001d && len(key) == 32 {
					share = key
				}
			}
		}
	}
	if !names[v.serverName] {
		v.why = fmt.Sprintf("server name %q not served", v.serverName)
		return v
	}
	if share == nil {
		v.why = "no X25519 key share"
		return v
	}
	shared, err := curve25519.X25519(keys.private[:], share)
	if err != nil {
		v.why = "unusable key share"
		return v
	}
	key := make([]byte, 32)
	if _, err := io.ReadFull(hkdf.New(sha256.New, shared, random[:20], []byte("REALITY")), key); err != nil {
		v.why = "key derivation failed"
		return v
	}
	block, _ := aes.NewCipher(key)
	gcm, _ := cipher.NewGCM(block)
	// The additional data is the hello as the client sealed it: with a zeroed session id.
	aad := append([]byte(nil), hello...)
	copy(aad[sidAt:sidAt+32], make([]byte, 32))
	plain, err := gcm.Open(nil, random[20:32], sid, aad)
	if err != nil || len(plain) != 16 {
		v.why = "session id does not open with the line's key"
		return v
	}
	if !bytes.Equal(plain[8:16], keys.shortID[:]) {
		v.why = "unknown short id"
		return v
	}
	stamp := int64(binary.BigEndian.Uint32(plain[4:8]))
	if d := stamp - now.Unix(); d < -60 || d > 60 {
		v.why = fmt.Sprintf("time stamp %d s away", d)
		return v
	}
	v.authKey = key
	return v
}

// provingCertificate: a fresh Ed25519 key and a certificate for it whose signature field is
// HMAC-SHA512 of the public key under the connection's auth key.
func provingCertificate(authKey []byte, name string) (tls.Certificate, error) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 63))
	tmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: name},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, priv)
	if err != nil {
		return tls.Certificate{}, err
	}
	// An Ed25519 signature is the certificate's last 64 bytes; the proof takes its place.
	mac := hmac.New(sha512.New, authKey)
	mac.Write(pub)
	copy(der[len(der)-64:], mac.Sum(nil))
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}

// ---- the connection ----

// prefixConn hands out the bytes read before the decision first.
type prefixConn struct {
	net.Conn
	prefix []byte
}

func (p *prefixConn) Read(b []byte) (int, error) {
	if len(p.prefix) > 0 {
		n := copy(b, p.prefix)
		p.prefix = p.prefix[n:]
		return n, nil
	}
	return p.Conn.Read(b)
}

// firstRecord reads the first TLS record whole, or whatever arrived before it proved not to be one.
func firstRecord(c net.Conn) ([]byte, bool) {
	c.SetReadDeadline(time.Now().Add(helloWait))
	defer c.SetReadDeadline(time.Time{})
	head := make([]byte, 5)
	n, err := io.ReadFull(c, head)
	if err != nil {
		return head[:n], false
	}
	size := int(binary.BigEndian.Uint16(head[3:5]))
	if head[0] != 22 || size > maxRecord {
		return head, false
	}
	rec := make([]byte, 5+size)
	copy(rec, head)
	n, err = io.ReadFull(c, rec[5:])
	return rec[:5+n], err == nil
}

func abort(conns ...*net.TCPConn) {
	for _, c := range conns {
		c.SetLinger(0) // an RST, so an abort on one side stays an abort on the other
		c.Close()
	}
}

type halfCloser interface {
	io.ReadWriter
	CloseWrite() error
}

// pump copies both ways between a and b (over the sockets rawA and rawB), passing a clean end
// on as a half close and an error as an abort of both.
func pump(a, b halfCloser, rawA, rawB *net.TCPConn) {
	done := make(chan struct{}, 2)
	one := func(to, from halfCloser) {
		if _, err := io.Copy(to, from); err != nil {
			abort(rawA, rawB)
		} else {
			to.CloseWrite()
		}
		done <- struct{}{}
	}
	go one(a, b)
	go one(b, a)
	<-done
	<-done
}

func serve(raw *net.TCPConn, keys lineKeys, names map[string]bool) {
	defer raw.Close()
	if *fault == "tls" {
		return
	}
	rec, whole := firstRecord(raw)
	if *fault == "sni" && bytes.Contains(rec, []byte("velmora.test")) {
		return // a filtering network reads the name in the clear hello and drops the connection
	}
	v := verdict{why: "no TLS record"}
	if whole {
		v = judge(rec[5:], keys, names, time.Now())
	}
	if v.authKey == nil {
		// A prober, a browser or a client with the wrong key: the real site answers, byte for byte.
		log.Printf("to the camouflage site: %s", v.why)
		site, err := net.DialTimeout("tcp", *camouflage, handshakeLimit)
		if err != nil {
			return
		}
		defer site.Close()
		if _, err := site.Write(rec); err != nil {
			return
		}
		pump(raw, site.(*net.TCPConn), raw, site.(*net.TCPConn))
		return
	}
	proofKey := v.authKey
	if *fault == "proof" {
		// A Reality server that is not the line's: it answers, but cannot prove the line's key.
		proofKey = make([]byte, len(v.authKey))
		rand.Read(proofKey)
	}
	cert, err := provingCertificate(proofKey, v.serverName)
	if err != nil {
		log.Printf("no certificate: %v", err)
		return
	}
	conn := tls.Server(&prefixConn{Conn: raw, prefix: rec}, &tls.Config{
		Certificates:           []tls.Certificate{cert},
		MinVersion:             tls.VersionTLS13,
		MaxVersion:             tls.VersionTLS13,
		SessionTicketsDisabled: true,
	})
	raw.SetDeadline(time.Now().Add(handshakeLimit))
	if err := conn.Handshake(); err != nil {
		log.Printf("handshake with an authenticated client failed: %v", err)
		return
	}
	raw.SetDeadline(time.Time{})
	back, err := net.DialTimeout("tcp", *backend, handshakeLimit)
	if err != nil {
		log.Printf("backend: %v", err)
		return
	}
	defer back.Close()
	// close_notify (or the bare end at a record boundary Go accepts as one) becomes a half
	// close toward the backend; any error, an abort of both.
	pump(conn, back.(*net.TCPConn), raw, back.(*net.TCPConn))
}

func main() {
	flag.Parse()
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	keys, err := readKeys(*keyFile)
	if err != nil {
		log.Fatalf("keys: %v", err)
	}
	names := map[string]bool{}
	for _, n := range strings.Split(*nameList, ",") {
		if n != "" {
			names[n] = true
		}
	}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	if *readyFile != "" {
		tmp := *readyFile + ".tmp"
		if err := os.WriteFile(tmp, []byte(ln.Addr().String()), 0o600); err != nil {
			log.Fatalf("ready file: %v", err)
		}
		if err := os.Rename(tmp, *readyFile); err != nil {
			log.Fatalf("ready file: %v", err)
		}
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			var ne net.Error
			if errors.As(err, &ne) && ne.Temporary() {
				time.Sleep(10 * time.Millisecond)
				continue
			}
			log.Fatalf("accept: %v", err)
		}
		go serve(c.(*net.TCPConn), keys, names)
	}
}
