package main

// The tunnel scenarios: the peer speaks the control protocol on top of the library, once as the
// central server that our tunnel client dials, once as a tunnel client of our relay server.
// Each prints what the launching test needs to act on (the assignment, the end of the relayed
// traffic) as lines on standard output.

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"time"

	"github.com/hashicorp/yamux"
)

// The token that the tunnel scenarios send (client) or require (server), from -token.
var tunnelToken string

const (
	msgHandshake    = 1
	msgPortAssign   = 2
	msgHeartbeat    = 3
	msgHeartbeatACK = 4
	msgClose        = 5
	gamePort        = 25565
	heartbeatsToSee = 2
)

func init() {
	register("tunnel-server", scenario{peer: tunnelServer})
	register("tunnel-client", scenario{peer: tunnelClient})
}

// say prints one line for the launcher at once.
func say(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func writeFrame(s io.Writer, typ byte, payload []byte) error {
	frame := make([]byte, 5+len(payload))
	frame[0] = typ
	binary.BigEndian.PutUint32(frame[1:5], uint32(len(payload)))
	copy(frame[5:], payload)
	_, err := s.Write(frame)
	return err
}

// readFrame returns the frame's 5-byte header and its payload.
func readFrame(s io.Reader) ([]byte, []byte, error) {
	header := make([]byte, 5)
	if _, err := io.ReadFull(s, header); err != nil {
		return nil, nil, err
	}
	n := binary.BigEndian.Uint32(header[1:5])
	if n > 1<<20 {
		return nil, nil, fmt.Errorf("frame of %d bytes", n)
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(s, payload); err != nil {
		return nil, nil, err
	}
	return header, payload, nil
}

func putString(b *bytes.Buffer, s string) {
	binary.Write(b, binary.BigEndian, uint16(len(s)))
	b.WriteString(s)
}

// takeString reads a u16-length-prefixed text at the start of b.
func takeString(b []byte, what string) (string, []byte, error) {
	if len(b) < 2 || len(b) < 2+int(binary.BigEndian.Uint16(b)) {
		return "", nil, fmt.Errorf("%s truncated", what)
	}
	n := 2 + int(binary.BigEndian.Uint16(b))
	return string(b[2:n]), b[n:], nil
}

// The game's opening packets as a client of protocol 764 sends them: a login Handshake and a
// Login Start with the name and the UUID.
func putVarInt(b *bytes.Buffer, v uint32) {
	for {
		c := byte(v & 0x7f)
		v >>= 7
		if v != 0 {
			c |= 0x80
		}
		b.WriteByte(c)
		if v == 0 {
			return
		}
	}
}

func gamePacket(body []byte) []byte {
	var b bytes.Buffer
	putVarInt(&b, uint32(len(body)+1))
	b.WriteByte(0) // packet id 0 for both
	b.Write(body)
	return b.Bytes()
}

func gameOpening(name string, uuid []byte) []byte {
	var hs bytes.Buffer
	putVarInt(&hs, 764)
	putVarInt(&hs, uint32(len("play.example")))
	hs.WriteString("play.example")
	binary.Write(&hs, binary.BigEndian, uint16(gamePort))
	putVarInt(&hs, 2) // login
	var login bytes.Buffer
	putVarInt(&login, uint32(len(name)))
	login.WriteString(name)
	login.Write(uuid)
	return append(gamePacket(hs.Bytes()), gamePacket(login.Bytes())...)
}

// tunnel-server, the central server: take the handshake on stream 1, assign a port, answer
// heartbeats, open a player stream whose opening packets and bulk data must come back
// unchanged through our client and an echoing game server, then require the close frame
// 05 00 00 00 00 as the last thing on the control stream before the connection ends.
func tunnelServer(c *ctx) error {
	control, err := accept(c, "the control stream")
	if err != nil {
		return err
	}
	if control.StreamID() != 1 {
		return fmt.Errorf("control stream has id %d, want 1", control.StreamID())
	}
	c.at("reading the handshake")
	header, payload, err := readFrame(control)
	if err != nil {
		return fmt.Errorf("reading the handshake: %v", err)
	}
	if header[0] != msgHandshake {
		return fmt.Errorf("first frame has type %d, want %d", header[0], msgHandshake)
	}
	token, rest, err := takeString(payload, "handshake token")
	if err != nil {
		return err
	}
	if token != tunnelToken || len(rest) != 2 || binary.BigEndian.Uint16(rest) != gamePort {
		return fmt.Errorf("handshake payload % x, want token %q and port %d", payload, tunnelToken, gamePort)
	}
	var assignment bytes.Buffer
	binary.Write(&assignment, binary.BigEndian, uint16(25500))
	assignment.WriteByte(1)
	putString(&assignment, "play.example")
	putString(&assignment, "")
	if err := writeFrame(control, msgPortAssign, assignment.Bytes()); err != nil {
		return fmt.Errorf("writing the assignment: %v", err)
	}

	heartbeats := make(chan struct{}, heartbeatsToSee)
	controlEnd := make(chan error, 1)
	go func() { controlEnd <- serveControl(control, heartbeats) }()
	for i := 0; i < heartbeatsToSee; i++ {
		c.at("waiting for heartbeat %d", i+1)
		select {
		case <-heartbeats:
		case err := <-controlEnd:
			return fmt.Errorf("control stream ended before heartbeat %d: %v", i+1, err)
		}
	}

	player, err := open(c, "the player stream")
	if err != nil {
		return err
	}
	uuid := []byte{0x06, 0x9a, 0x79, 0xf4, 0x44, 0xe9, 0x40, 0x26, 0xbf, 0x2a, 0x3d, 0x4a, 0x6d, 0x5b, 0x9c, 0x21}
	opening := gameOpening("Steve", uuid)
	const seed = 0x7e11
	sent := make(chan error, 1)
	go func() {
		if _, err := player.Write(opening); err != nil {
			sent <- err
			return
		}
		sent <- sendPattern(player, seed, c.size)
	}()
	c.at("reading back the opening packets")
	echoed := make([]byte, len(opening))
	if _, err := io.ReadFull(player, echoed); err != nil {
		return fmt.Errorf("reading back the opening packets: %v", err)
	}
	if !bytes.Equal(echoed, opening) {
		return fmt.Errorf("opening packets came back as % x, want % x", echoed, opening)
	}
	c.at("reading back %d bytes of bulk data", c.size)
	if err := receivePattern(player, seed, c.size); err != nil {
		return fmt.Errorf("bulk data: %v", err)
	}
	if err := <-sent; err != nil {
		return fmt.Errorf("sending to the player stream: %v", err)
	}
	player.Close()
	say("relayed %d", int64(len(opening))+c.size)

	c.at("waiting for the close frame")
	return <-controlEnd
}

// serveControl answers heartbeats until the control stream ends; it succeeds only when the
// close frame came and nothing followed it but the end of the connection.
func serveControl(control *yamux.Stream, heartbeats chan<- struct{}) error {
	closed := false
	for {
		header, payload, err := readFrame(control)
		if err != nil {
			if closed {
				return nil
			}
			return fmt.Errorf("control stream ended without the close frame: %v", err)
		}
		if closed {
			return fmt.Errorf("frame % x after the close frame", header)
		}
		switch header[0] {
		case msgHeartbeat:
			if len(payload) != 0 {
				return fmt.Errorf("heartbeat with payload % x", payload)
			}
			if err := writeFrame(control, msgHeartbeatACK, nil); err != nil {
				return fmt.Errorf("answering a heartbeat: %v", err)
			}
			select {
			case heartbeats <- struct{}{}:
			default:
			}
		case msgClose:
			if !bytes.Equal(header, []byte{msgClose, 0, 0, 0, 0}) {
				return fmt.Errorf("close frame % x % x, want 05 00 00 00 00", header, payload)
			}
			closed = true
		default:
			return fmt.Errorf("unexpected frame % x % x", header, payload)
		}
	}
}

// tunnel-client, a tunnel client of our relay server: handshake with -token, read the
// assignment ("refused MESSAGE" or "assigned PORT HOST" on standard output), heartbeat, echo
// the player stream that the relay opens ("echoed N"), then send the close frame ("close sent")
// and wait for the relay to end the session.
func tunnelClient(c *ctx) error {
	control, a, err := tunnelHandshake(c)
	if err != nil {
		return err
	}
	if !a.success {
		say("refused %s", a.message)
		return awaitSessionEnd(c, "the refusal")
	}

	for i := 0; i < heartbeatsToSee; i++ {
		c.at("heartbeat %d", i+1)
		if err := heartbeat(control); err != nil {
			return fmt.Errorf("heartbeat %d: %v", i+1, err)
		}
	}
	say("assigned %d %s", a.port, a.host)

	player, err := accept(c, "the player stream")
	if err != nil {
		return err
	}
	c.at("echoing the player stream")
	n, err := io.Copy(player, player)
	player.Close()
	if err != nil {
		return fmt.Errorf("echoing the player stream: %v", err)
	}
	say("echoed %d", n)

	if err := writeFrame(control, msgClose, nil); err != nil {
		return fmt.Errorf("sending the close frame: %v", err)
	}
	say("close sent")
	return awaitSessionEnd(c, "the close frame")
}

// awaitSessionEnd requires the relay to end the session by itself.
func awaitSessionEnd(c *ctx, after string) error {
	c.at("waiting for the relay to end the session after %s", after)
	select {
	case <-c.sess.CloseChan():
		return nil
	case <-time.After(10 * time.Second):
		return fmt.Errorf("the relay kept the session open after %s", after)
	}
}

// assignment is the relay's answer to the handshake.
type assignment struct {
	port    uint16
	success bool
	host    string
	message string
}

// tunnelHandshake opens the control stream, sends the handshake with -token and reads the
// relay's assignment.
func tunnelHandshake(c *ctx) (*yamux.Stream, assignment, error) {
	var a assignment
	control, err := open(c, "the control stream")
	if err != nil {
		return nil, a, err
	}
	var hello bytes.Buffer
	putString(&hello, tunnelToken)
	binary.Write(&hello, binary.BigEndian, uint16(gamePort))
	// A refusing relay may end the session before the library has reported this write done;
	// the write then fails although the relay read it, and the refusal is still to be read.
	sendErr := writeFrame(control, msgHandshake, hello.Bytes())
	c.at("reading the assignment")
	header, payload, err := readFrame(control)
	if err != nil {
		return nil, a, fmt.Errorf("reading the assignment: %v (writing the handshake: %v)", err, sendErr)
	}
	if header[0] != msgPortAssign || len(payload) < 3 {
		return nil, a, fmt.Errorf("assignment frame % x % x", header, payload)
	}
	a.port, a.success = binary.BigEndian.Uint16(payload), payload[2] == 1
	host, rest, err := takeString(payload[3:], "server address")
	if err != nil {
		return nil, a, err
	}
	a.host = host
	if a.message, _, err = takeString(rest, "message"); err != nil {
		return nil, a, err
	}
	return control, a, nil
}

// heartbeat sends one heartbeat and reads its reply.
func heartbeat(control *yamux.Stream) error {
	if err := writeFrame(control, msgHeartbeat, nil); err != nil {
		return fmt.Errorf("sending: %v", err)
	}
	header, _, err := readFrame(control)
	if err != nil {
		return fmt.Errorf("reading the reply: %v", err)
	}
	if header[0] != msgHeartbeatACK {
		return fmt.Errorf("reply % x, want type %d", header, msgHeartbeatACK)
	}
	return nil
}
