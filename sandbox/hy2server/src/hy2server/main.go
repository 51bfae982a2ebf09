// The sandbox's Hysteria 2 line: an independent server on quic-go's HTTP/3 stack. A client
// proves itself with POST https://hysteria/auth carrying a password from the password file
// (re-read on every attempt, so the sandbox can hand out one per lease) and gets status 233;
// anyone else meets an ordinary web page. An authenticated connection opens TCP requests on
// bidirectional streams and sends UDP messages as QUIC datagrams; with -obfs every packet is
// Salamander-obfuscated.
package main

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/subtle"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"golang.org/x/crypto/blake2b"
)

const (
	tcpRequestFrame   = 0x401
	maxAddressLength  = 2048
	maxPaddingLength  = 4096
	maxPasswordFile   = 1 << 20
	dialTimeout       = 10 * time.Second
	udpSessionIdle    = 60 * time.Second
	maxDatagramChunk  = 1100 // payload bytes per datagram, under quic-go's 1220-byte frame limit
	maxUDPMessage     = 65535
	salamanderSaltLen = 8
)

var (
	passwordFile = flag.String("passwords", "", "file with one accepted password per line")
	obfsPassword = flag.String("obfs", "", "Salamander password (empty: no obfuscation)")
	mapSuffix    = flag.String("map", "", "suffix=ip: names ending in the suffix resolve to ip (e.g. velmora.test=127.0.0.1)")
	denyOutbound = flag.Bool("deny-outbound", false, "refuse every TCP request and drop every UDP message (a line whose outbound is dead)")
	webStatus    = flag.Int("web-status", http.StatusNotFound, "status of the web page everyone but an authenticated client meets")
	streamWindow = flag.Int("stream-window", 0, "fixed receive window of each stream in bytes (0: quic-go's growing default); small, it makes a sender wait for credit again and again")
	rawChain     = flag.Bool("raw-chain", false, "send the certificate file's blocks as they are, unparsed, and sign with the key (a forged server for client tests)")
)

// ---- Salamander ----

type salamanderConn struct {
	net.PacketConn
	key []byte
}

func (c *salamanderConn) mask(salt, data []byte) {
	h := blake2b.Sum256(append(append([]byte{}, c.key...), salt...))
	for i := range data {
		data[i] ^= h[i%len(h)]
	}
}

func (c *salamanderConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, len(p)+salamanderSaltLen)
	for {
		n, addr, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= salamanderSaltLen {
			continue
		}
		payload := buf[salamanderSaltLen:n]
		c.mask(buf[:salamanderSaltLen], payload)
		return copy(p, payload), addr, nil
	}
}

func (c *salamanderConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, salamanderSaltLen+len(p))
	if _, err := rand.Read(out[:salamanderSaltLen]); err != nil {
		return 0, err
	}
	copy(out[salamanderSaltLen:], p)
	c.mask(out[:salamanderSaltLen], out[salamanderSaltLen:])
	if _, err := c.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// ---- passwords and names ----

func passwordAccepted(given string) bool {
	f, err := os.Open(*passwordFile)
	if err != nil {
		return false
	}
	defer f.Close()
	data, err := io.ReadAll(io.LimitReader(f, maxPasswordFile))
	if err != nil {
		return false
	}
	ok := false
	for _, line := range strings.Split(string(data), "\n") {
		line = strings.TrimSpace(line)
		if line != "" && subtle.ConstantTimeCompare([]byte(line), []byte(given)) == 1 {
			ok = true
		}
	}
	return ok
}

// Rewrites host:port when the host falls under the mapped suffix.
func mapAddress(addr string) (string, error) {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return "", err
	}
	if *mapSuffix != "" {
		parts := strings.SplitN(*mapSuffix, "=", 2)
		h := strings.ToLower(strings.TrimSuffix(host, "."))
		if len(parts) == 2 && (h == parts[0] || strings.HasSuffix(h, "."+parts[0])) {
			host = parts[1]
		}
	}
	return net.JoinHostPort(host, port), nil
}

// ---- connections ----

type server struct {
	mu     sync.Mutex
	conns  map[string]quic.Connection // by remote address, until authenticated
	authed map[string]bool
}

type listener struct {
	quic.EarlyListener
	s *server
}

func (l listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	key := c.RemoteAddr().String()
	l.s.mu.Lock()
	l.s.conns[key] = c
	l.s.mu.Unlock()
	go func() {
		<-c.Context().Done()
		l.s.mu.Lock()
		delete(l.s.conns, key)
		delete(l.s.authed, key)
		l.s.mu.Unlock()
	}()
	return c, nil
}

func (s *server) isAuthed(c quic.Connection) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.authed[c.RemoteAddr().String()]
}

func padding() string {
	b := make([]byte, 16)
	rand.Read(b)
	return fmt.Sprintf("%x", b)
}

const webPage = "<!doctype html><html><head><title>Welcome</title></head><body><h1>It works</h1></body></html>\n"

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodPost && r.Host == "hysteria" && r.URL.Path == "/auth" && passwordAccepted(r.Header.Get("Hysteria-Auth")) {
		s.mu.Lock()
		c := s.conns[r.RemoteAddr]
		first := c != nil && !s.authed[r.RemoteAddr]
		if c != nil {
			s.authed[r.RemoteAddr] = true
		}
		s.mu.Unlock()
		if c != nil {
			if rx, err := strconv.ParseUint(r.Header.Get("Hysteria-CC-RX"), 10, 64); err == nil {
				log.Printf("%s: authenticated, client receives at most %d bytes/s", r.RemoteAddr, rx)
			}
			if first {
				go s.serveDatagrams(c)
			}
			w.Header().Set("Hysteria-UDP", "true")
			w.Header().Set("Hysteria-CC-RX", "auto")
			w.Header().Set("Hysteria-Padding", padding())
			w.WriteHeader(233)
			return
		}
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	w.WriteHeader(*webStatus)
	io.WriteString(w, webPage)
}

func writeTCPResponse(w io.Writer, ok bool, msg string) error {
	var b bytes.Buffer
	if ok {
		b.WriteByte(0)
	} else {
		b.WriteByte(1)
	}
	qw := quicvarint.NewWriter(&b)
	quicvarint.Write(qw, uint64(len(msg)))
	b.WriteString(msg)
	p := padding()
	quicvarint.Write(qw, uint64(len(p)))
	b.WriteString(p)
	_, err := w.Write(b.Bytes())
	return err
}

func readBounded(r quicvarint.Reader, limit uint64) ([]byte, error) {
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if n > limit {
		return nil, errors.New("length over limit")
	}
	buf := make([]byte, n)
	_, err = io.ReadFull(r, buf)
	return buf, err
}

func (s *server) hijack(ft http3.FrameType, c quic.Connection, str quic.Stream, err error) (bool, error) {
	if err != nil || ft != tcpRequestFrame || !s.isAuthed(c) {
		return false, nil
	}
	go s.serveTCP(str)
	return true, nil
}

func (s *server) serveTCP(str quic.Stream) {
	defer str.Close()
	r := quicvarint.NewReader(str)
	addr, err := readBounded(r, maxAddressLength)
	if err != nil {
		str.CancelRead(0)
		return
	}
	if _, err := readBounded(r, maxPaddingLength); err != nil {
		str.CancelRead(0)
		return
	}
	target, err := mapAddress(string(addr))
	if err == nil && *denyOutbound {
		err = errors.New("outbound unavailable")
	}
	var out net.Conn
	if err == nil {
		out, err = net.DialTimeout("tcp", target, dialTimeout)
	}
	if err != nil {
		writeTCPResponse(str, false, err.Error())
		return
	}
	defer out.Close()
	if writeTCPResponse(str, true, "") != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(out, str)
		if tc, ok := out.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(str, out)
	str.Close()
	<-done
}

// ---- UDP ----

type udpSession struct {
	pc      *net.UDPConn
	last    time.Time
	packet  uint16
	frags   [][]byte
	fragGot int
}

func parseUDPMessage(m []byte) (session uint32, packet uint16, fragID, fragCount uint8, addr string, payload []byte, err error) {
	if len(m) < 8 {
		return 0, 0, 0, 0, "", nil, errors.New("short message")
	}
	session = binary.BigEndian.Uint32(m[0:4])
	packet = binary.BigEndian.Uint16(m[4:6])
	fragID, fragCount = m[6], m[7]
	r := bytes.NewReader(m[8:])
	n, err := quicvarint.Read(r)
	if err != nil || n > maxAddressLength || n > uint64(r.Len()) {
		return 0, 0, 0, 0, "", nil, errors.New("bad address")
	}
	a := make([]byte, n)
	r.Read(a)
	rest := make([]byte, r.Len())
	r.Read(rest)
	return session, packet, fragID, fragCount, string(a), rest, nil
}

func udpMessages(session uint32, packet uint16, addr string, payload []byte) [][]byte {
	count := (len(payload) + maxDatagramChunk - 1) / maxDatagramChunk
	if count == 0 {
		count = 1
	}
	var out [][]byte
	for i := 0; i < count; i++ {
		end := (i + 1) * maxDatagramChunk
		if end > len(payload) {
			end = len(payload)
		}
		var b bytes.Buffer
		var hdr [8]byte
		binary.BigEndian.PutUint32(hdr[0:4], session)
		binary.BigEndian.PutUint16(hdr[4:6], packet)
		hdr[6], hdr[7] = byte(i), byte(count)
		b.Write(hdr[:])
		quicvarint.Write(quicvarint.NewWriter(&b), uint64(len(addr)))
		b.WriteString(addr)
		b.Write(payload[i*maxDatagramChunk : end])
		out = append(out, b.Bytes())
	}
	return out
}

func (s *server) serveDatagrams(c quic.Connection) {
	var mu sync.Mutex
	sessions := map[uint32]*udpSession{}
	defer func() {
		mu.Lock()
		for _, u := range sessions {
			u.pc.Close()
		}
		mu.Unlock()
	}()
	for {
		m, err := c.ReceiveMessage()
		if err != nil {
			return
		}
		if *denyOutbound {
			continue
		}
		id, packet, fragID, fragCount, addr, payload, err := parseUDPMessage(m)
		if err != nil || fragCount == 0 || fragID >= fragCount {
			continue
		}
		mu.Lock()
		u := sessions[id]
		if u == nil {
			pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
			if err != nil {
				mu.Unlock()
				continue
			}
			u = &udpSession{pc: pc}
			sessions[id] = u
			go func(id uint32, u *udpSession) {
				buf := make([]byte, maxUDPMessage)
				var next uint16
				for {
					u.pc.SetReadDeadline(time.Now().Add(udpSessionIdle))
					n, from, err := u.pc.ReadFrom(buf)
					if err != nil {
						mu.Lock()
						if time.Since(u.last) < udpSessionIdle && !errors.Is(err, net.ErrClosed) {
							mu.Unlock()
							continue
						}
						delete(sessions, id)
						mu.Unlock()
						u.pc.Close()
						return
					}
					next++
					for _, msg := range udpMessages(id, next, from.String(), buf[:n]) {
						c.SendMessage(msg)
					}
				}
			}(id, u)
		}
		u.last = time.Now()
		whole := payload
		if fragCount > 1 {
			if u.packet != packet || len(u.frags) != int(fragCount) {
				u.packet, u.frags, u.fragGot = packet, make([][]byte, fragCount), 0
			}
			if u.frags[fragID] == nil {
				u.frags[fragID] = payload
				u.fragGot++
			}
			if u.fragGot < int(fragCount) {
				mu.Unlock()
				continue
			}
			whole = bytes.Join(u.frags, nil)
			u.frags, u.fragGot = nil, 0
		}
		pc := u.pc
		mu.Unlock()
		target, err := mapAddress(addr)
		if err != nil {
			continue
		}
		if ua, err := net.ResolveUDPAddr("udp", target); err == nil {
			pc.WriteTo(whole, ua)
		}
	}
}

// loadRawChain keeps each certificate's bytes without judging them, so a test can send a
// chain whose leaf the client's own parsers disagree about.
func loadRawChain(certFile, keyFile string) (tls.Certificate, error) {
	var cert tls.Certificate
	data, err := os.ReadFile(certFile)
	if err != nil {
		return cert, err
	}
	for {
		var block *pem.Block
		block, data = pem.Decode(data)
		if block == nil {
			break
		}
		cert.Certificate = append(cert.Certificate, block.Bytes)
	}
	keyPem, err := os.ReadFile(keyFile)
	if err != nil {
		return cert, err
	}
	block, _ := pem.Decode(keyPem)
	if block == nil {
		return cert, errors.New("no key")
	}
	cert.PrivateKey, err = x509.ParsePKCS8PrivateKey(block.Bytes)
	return cert, err
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on")
	certFile := flag.String("cert", "", "certificate chain (PEM)")
	keyFile := flag.String("key", "", "private key (PEM)")
	ready := flag.String("ready", "", "file to write the bound address into once listening")
	flag.Parse()
	var cert tls.Certificate
	var err error
	if *rawChain {
		cert, err = loadRawChain(*certFile, *keyFile)
	} else {
		cert, err = tls.LoadX509KeyPair(*certFile, *keyFile)
	}
	if err != nil {
		log.Fatalf("load certificate: %v", err)
	}
	ua, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatalf("listen address: %v", err)
	}
	udp, err := net.ListenUDP("udp", ua)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	var pc net.PacketConn = udp
	if *obfsPassword != "" {
		pc = &salamanderConn{PacketConn: udp, key: []byte(*obfsPassword)}
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}, MinVersion: tls.VersionTLS13}
	quicConf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second, KeepAlivePeriod: 10 * time.Second}
	if *streamWindow > 0 {
		quicConf.InitialStreamReceiveWindow = uint64(*streamWindow)
		quicConf.MaxStreamReceiveWindow = uint64(*streamWindow)
	}
	ln, err := quic.ListenEarly(pc, tlsConf, quicConf)
	if err != nil {
		log.Fatalf("quic listen: %v", err)
	}
	s := &server{conns: map[string]quic.Connection{}, authed: map[string]bool{}}
	h3 := &http3.Server{Handler: s, EnableDatagrams: true, StreamHijacker: s.hijack, QuicConfig: quicConf}
	if *ready != "" {
		tmp := *ready + ".tmp"
		if err := os.WriteFile(tmp, []byte(udp.LocalAddr().String()+"\n"), 0o600); err != nil || os.Rename(tmp, *ready) != nil {
			log.Fatalf("write %s failed", *ready)
		}
	}
	log.Printf("listening on %s", udp.LocalAddr())
	log.Fatal(h3.ServeListener(listener{ln, s}))
}
