package main

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"time"

	"github.com/hashicorp/yamux"
)

// Helpers that turn every surprise into an error naming what was expected.

func open(c *ctx, what string) (*yamux.Stream, error) {
	c.at("opening %s", what)
	s, err := c.sess.OpenStream()
	if err != nil {
		return nil, fmt.Errorf("opening %s: %v", what, err)
	}
	return s, nil
}

func accept(c *ctx, what string) (*yamux.Stream, error) {
	c.at("accepting %s", what)
	s, err := c.sess.AcceptStream()
	if err != nil {
		return nil, fmt.Errorf("accepting %s: %v", what, err)
	}
	return s, nil
}

func send(c *ctx, s net.Conn, text string) error {
	c.at("writing %q", text)
	if _, err := s.Write([]byte(text)); err != nil {
		return fmt.Errorf("writing %q: %v", text, err)
	}
	return nil
}

// expect reads exactly the bytes of want.
func expect(c *ctx, s net.Conn, want string) error {
	c.at("reading %q", want)
	got := make([]byte, len(want))
	if n, err := io.ReadFull(s, got); err != nil {
		return fmt.Errorf("reading %q: got %q, then %v", want, got[:n], err)
	}
	if string(got) != want {
		return fmt.Errorf("read %q, want %q", got, want)
	}
	return nil
}

// expectEOF checks that the peer has half-closed and nothing else is left to read.
func expectEOF(c *ctx, s net.Conn, what string) error {
	c.at("waiting for the end of %s", what)
	var b [64]byte
	n, err := s.Read(b[:])
	if n != 0 || err != io.EOF {
		return fmt.Errorf("end of %s: read %q, %v; want EOF", what, b[:n], err)
	}
	return nil
}

// expectFail checks that an operation failed with the library's named error.
func expectFail(what string, err, want error) error {
	if err != want {
		return fmt.Errorf("%s: got error %v, want %q", what, err, want)
	}
	return nil
}

// barrier lets both sides finish their work before the client closes the session: the client
// opens a stream for the last words (see finish).
func barrier(c *ctx) error {
	var s *yamux.Stream
	var err error
	if c.isClient() {
		s, err = open(c, "the closing stream")
	} else {
		s, err = accept(c, "the closing stream")
	}
	if err != nil {
		return err
	}
	return finish(c, s)
}

// finish exchanges the last words on a stream. The server writes last and then half-closes;
// the client closes the session only after that FIN, so no write of the server can meet the
// end of the session (the library may then report "session shutdown" for a frame it did send).
func finish(c *ctx, s *yamux.Stream) error {
	if !c.isClient() {
		if err := expect(c, s, "done client"); err != nil {
			return err
		}
		if err := send(c, s, "done server"); err != nil {
			return err
		}
		s.Close()
		return nil
	}
	if err := send(c, s, "done client"); err != nil {
		return err
	}
	if err := expect(c, s, "done server"); err != nil {
		return err
	}
	if err := expectEOF(c, s, "the last words"); err != nil {
		return err
	}
	return s.Close()
}

// expectAfterOwnClose reads bytes that come after this side's own FIN. The library's streams
// report the end of data as soon as they have half-closed and their buffer is empty, so this
// side can only poll for the bytes; our multiplexer keeps such reads waiting, as it should.
func expectAfterOwnClose(c *ctx, s net.Conn, want string) error {
	c.at("reading %q after half-closing", want)
	got := make([]byte, 0, len(want))
	buf := make([]byte, len(want))
	for deadline := time.Now().Add(5 * time.Second); len(got) < len(want); {
		n, err := s.Read(buf[:len(want)-len(got)])
		got = append(got, buf[:n]...)
		if n > 0 {
			continue
		}
		if err != io.EOF {
			return fmt.Errorf("reading %q after half-closing: got %q, then %v", want, got, err)
		}
		if time.Now().After(deadline) {
			return fmt.Errorf("reading %q after half-closing: got only %q", want, got)
		}
		time.Sleep(time.Millisecond)
	}
	if string(got) != want {
		return fmt.Errorf("read %q after half-closing, want %q", got, want)
	}
	return nil
}

// parallel runs the functions at once and returns the first error as soon as it comes, or
// nil once all have succeeded.
func parallel(fns ...func() error) error {
	errs := make(chan error, len(fns))
	for _, fn := range fns {
		go func(f func() error) { errs <- f() }(fn)
	}
	for range fns {
		if err := <-errs; err != nil {
			return err
		}
	}
	return nil
}

// The bulk data: every direction of every stream carries its own deterministic byte sequence
// (the outputs of splitmix64, little-endian), so a receiver checks each byte it gets without
// the sender's help and reports the first offset that differs.
type pattern struct {
	state uint64
	word  [8]byte
	used  int
}

// patternSeed names one direction of one stream: which role opened it, its index among that
// role's streams, and whether the bytes flow from the opener.
func patternSeed(openedByClient bool, index int, fromOpener bool) uint64 {
	seed := uint64(index) << 2
	if openedByClient {
		seed |= 2
	}
	if fromOpener {
		seed |= 1
	}
	return seed
}

func newPattern(seed uint64) *pattern { return &pattern{state: seed, used: 8} }

func (p *pattern) next() uint64 {
	p.state += 0x9E3779B97F4A7C15
	z := p.state
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
	z = (z ^ (z >> 27)) * 0x94D049BB133111EB
	return z ^ (z >> 31)
}

func (p *pattern) fill(b []byte) {
	i := 0
	for i < len(b) && p.used < 8 {
		b[i] = p.word[p.used]
		i++
		p.used++
	}
	for ; i+8 <= len(b); i += 8 {
		binary.LittleEndian.PutUint64(b[i:], p.next())
	}
	if i < len(b) {
		binary.LittleEndian.PutUint64(p.word[:], p.next())
		p.used = 0
		for ; i < len(b); i++ {
			b[i] = p.word[p.used]
			p.used++
		}
	}
}

const chunk = 64 << 10

// sendPattern writes n bytes of the sequence.
func sendPattern(s net.Conn, seed uint64, n int64) error {
	p := newPattern(seed)
	buf := make([]byte, chunk)
	for sent := int64(0); sent < n; {
		b := buf
		if n-sent < int64(len(b)) {
			b = b[:n-sent]
		}
		p.fill(b)
		if _, err := s.Write(b); err != nil {
			return fmt.Errorf("writing at offset %d: %v", sent, err)
		}
		sent += int64(len(b))
	}
	return nil
}

// receivePattern reads exactly n bytes and checks that they are the sequence. (It cannot wait
// for the end of data: see expectAfterOwnClose.)
func receivePattern(s net.Conn, seed uint64, n int64) error {
	p := newPattern(seed)
	got := make([]byte, chunk)
	want := make([]byte, chunk)
	for total := int64(0); total < n; {
		b := got
		if n-total < int64(len(b)) {
			b = b[:n-total]
		}
		k, err := s.Read(b)
		p.fill(want[:k])
		if !bytes.Equal(b[:k], want[:k]) {
			for i := 0; i < k; i++ {
				if b[i] != want[i] {
					return fmt.Errorf("byte at offset %d differs", total+int64(i))
				}
			}
		}
		total += int64(k)
		if err != nil && total < n {
			return fmt.Errorf("reading at offset %d of %d: %v", total, n, err)
		}
	}
	return nil
}
