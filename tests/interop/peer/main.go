// Command peer is a stock yamux session used as a black-box counterpart for the tunnel client's
// multiplexer: the interop tests run it against our client and server roles, and the benchmark
// uses it as the baseline.
//
// Usage:
//
//	peer -role server -scenario NAME                   listens on 127.0.0.1:0, prints "listening ADDR"
//	peer -role client -connect ADDR -scenario NAME     dials ADDR
//	peer -selfcheck -scenario NAME                     runs the scenario against its own mirror
//
// The tunnel-server and tunnel-client scenarios speak the control protocol too (see tunnel.go);
// tunnel-baseline is the benchmark's baseline tunnel client (see baseline.go).
//
// The peer exits 0 when its side of the scenario held, 1 with a message on standard error on
// any mismatch, 2 on a usage error and 3 when the scenario did not finish within -timeout.
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"sort"
	"strings"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

// ctx is what a scenario's part works with: its session, its role and the knobs of the run.
type ctx struct {
	sess *yamux.Session
	role string // "client" or "server"
	size int64  // bytes per direction for the bulk and bench scenarios
	step *atomic.Value
}

func (c *ctx) isClient() bool { return c.role == "client" }

func (c *ctx) other() string {
	if c.isClient() {
		return "server"
	}
	return "client"
}

// at records what the part is doing, so that a time-out can say where it hung.
func (c *ctx) at(format string, args ...interface{}) {
	c.step.Store(c.role + ": " + fmt.Sprintf(format, args...))
}

// part is one side of a scenario; it returns the first mismatch it finds.
type part func(c *ctx) error

// scenario pairs the peer's part with its mirror: the part our multiplexer plays in the interop
// tests, written here too so that the scenario can be checked against the library alone.
type scenario struct {
	peer, mirror part
	// The peer's accept backlog where the scenario needs another than the usual 256.
	backlog int
	// Bench scenarios print figures and have no mirror.
	bench bool
}

var scenarios = map[string]scenario{}

func register(name string, s scenario) { scenarios[name] = s }

// config holds the settings our tunnel client uses, so the peer behaves like the central
// server would.
func config(backlog int) *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	if backlog > 0 {
		cfg.AcceptBacklog = backlog
	}
	cfg.EnableKeepAlive = true
	cfg.KeepAliveInterval = 10 * time.Second
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 1 << 20
	cfg.LogOutput = os.Stderr
	return cfg
}

func newSession(conn net.Conn, role string, backlog int) (*yamux.Session, error) {
	if role == "client" {
		return yamux.Client(conn, config(backlog))
	}
	return yamux.Server(conn, config(backlog))
}

// run plays one part on a connection and ends the session the way every scenario ends: the
// client closes it once its part is done, the server waits for that close.
func run(conn net.Conn, role string, backlog int, p part, size int64, step *atomic.Value) error {
	sess, err := newSession(conn, role, backlog)
	if err != nil {
		return fmt.Errorf("creating the %s session: %v", role, err)
	}
	defer sess.Close()
	c := &ctx{sess: sess, role: role, size: size, step: step}
	if err := p(c); err != nil {
		return err
	}
	if c.isClient() {
		return sess.Close()
	}
	c.at("waiting for the client to close the session")
	select {
	case <-sess.CloseChan():
		return nil
	case <-time.After(10 * time.Second):
		return fmt.Errorf("server: the client never closed the session")
	}
}

func main() {
	role := flag.String("role", "server", "yamux role of this peer: server or client")
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on in the server role")
	connect := flag.String("connect", "", "address to dial in the client role")
	name := flag.String("scenario", "", "scenario to play: "+strings.Join(names(), ", "))
	selfcheck := flag.Bool("selfcheck", false, "play the scenario against its own mirror in both role pairings")
	size := flag.Int64("size", 64<<20, "bytes per direction for bulk, bytes to send for bench-source")
	streams := flag.Int("streams", 1, "streams for bench-source")
	flag.StringVar(&tunnelToken, "token", "", "token that tunnel-client sends and tunnel-server requires")
	flag.StringVar(&localAddr, "local", "", "game server that tunnel-baseline relays players to")
	timeout := flag.Duration("timeout", 60*time.Second, "give up after this long")
	flag.Parse()

	s, ok := scenarios[*name]
	if !ok || (*role != "server" && *role != "client") || (*role == "client" && *connect == "" && !*selfcheck) {
		flag.Usage()
		os.Exit(2)
	}
	benchStreams = *streams

	step := &atomic.Value{}
	step.Store("starting")
	time.AfterFunc(*timeout, func() {
		fmt.Fprintf(os.Stderr, "peer: scenario %s timed out after %v while %v\n", *name, *timeout, step.Load())
		os.Exit(3)
	})

	var err error
	switch {
	case *selfcheck:
		err = selfCheck(s, *size, step)
	case *role == "server":
		err = serve(*listen, s, *size, step)
	default:
		err = dial(*connect, s, *size, step)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "peer: scenario %s failed: %v\n", *name, err)
		os.Exit(1)
	}
}

func names() []string {
	var list []string
	for n := range scenarios {
		list = append(list, n)
	}
	sort.Strings(list)
	return list
}

func serve(addr string, s scenario, size int64, step *atomic.Value) error {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return err
	}
	// The launcher reads this line to learn the port.
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	step.Store("server: waiting for the connection")
	conn, err := ln.Accept()
	ln.Close()
	if err != nil {
		return err
	}
	return run(conn, "server", s.backlog, s.peer, size, step)
}

func dial(addr string, s scenario, size int64, step *atomic.Value) error {
	conn, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	return run(conn, "client", s.backlog, s.peer, size, step)
}

// selfCheck plays the peer against the mirror over loopback TCP, first with the peer as the
// server, then as the client.
func selfCheck(s scenario, size int64, step *atomic.Value) error {
	if s.mirror == nil {
		return fmt.Errorf("this scenario has no mirror")
	}
	for _, peerRole := range []string{"server", "client"} {
		if err := pair(s, peerRole, size, step); err != nil {
			return fmt.Errorf("peer as %s: %v", peerRole, err)
		}
	}
	return nil
}

func pair(s scenario, peerRole string, size int64, step *atomic.Value) error {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	defer ln.Close()
	serverPart, clientPart := s.peer, s.mirror
	serverBacklog, clientBacklog := s.backlog, 0
	if peerRole == "client" {
		serverPart, clientPart = s.mirror, s.peer
		serverBacklog, clientBacklog = 0, s.backlog
	}
	errs := make(chan error, 2)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			errs <- err
			return
		}
		errs <- run(conn, "server", serverBacklog, serverPart, size, step)
	}()
	go func() {
		conn, err := net.Dial("tcp", ln.Addr().String())
		if err != nil {
			errs <- err
			return
		}
		errs <- run(conn, "client", clientBacklog, clientPart, size, step)
	}()
	for i := 0; i < 2; i++ {
		if err := <-errs; err != nil {
			return err
		}
	}
	return nil
}
