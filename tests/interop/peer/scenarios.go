package main

// The interop scenarios. Each names what the peer does and what its mirror (our multiplexer in
// the interop tests) does; the C++ tests follow the mirrors step by step.

import (
	"fmt"
	"time"

	"github.com/hashicorp/yamux"
)

func init() {
	register("streams", scenario{peer: streamsPeer, mirror: streamsMirror})
	register("bulk", scenario{peer: bulkPart, mirror: bulkPart})
	register("ping", scenario{peer: pingPart, mirror: pingPart})
	// A queue of one makes the peer refuse the second stream that waits for its accept.
	register("reset-by-peer", scenario{peer: resetByPeer, mirror: resetByPeerMirror, backlog: 1})
	// Room for more opens than the mirror's queue of 256 holds, so that the mirror refuses one.
	register("reset-by-mirror", scenario{peer: resetByMirror, mirror: resetByMirrorMirror, backlog: 512})
	register("goaway", scenario{peer: goAwayPeer, mirror: goAwayMirror})
	register("session-end", scenario{peer: sessionEndPeer, mirror: sessionEndMirror})
}

// streams: each side opens one stream and accepts the other's; on each, the opener greets and
// half-closes, the acceptor reads to the end of data, answers after that FIN and half-closes in
// turn, after which its writes fail with "stream closed". The peer opens p, the mirror m.
func streamsPeer(c *ctx) error {
	err := parallel(func() error {
		return greet(c, "p", "peer")
	}, func() error {
		return answer(c, "m", "mirror")
	})
	if err != nil {
		return err
	}
	return barrier(c)
}

func streamsMirror(c *ctx) error {
	err := parallel(func() error {
		return answer(c, "p", "peer")
	}, func() error {
		return greet(c, "m", "mirror")
	})
	if err != nil {
		return err
	}
	return barrier(c)
}

func greet(c *ctx, name, opener string) error {
	s, err := open(c, "stream "+name)
	if err != nil {
		return err
	}
	if err := send(c, s, "hello from "+opener); err != nil {
		return err
	}
	s.Close()
	return expectAfterOwnClose(c, s, "reply to hello from "+opener)
}

func answer(c *ctx, name, opener string) error {
	s, err := accept(c, "stream "+name)
	if err != nil {
		return err
	}
	if err := expect(c, s, "hello from "+opener); err != nil {
		return err
	}
	if err := expectEOF(c, s, "the greeting"); err != nil {
		return err
	}
	if err := expectEOF(c, s, "the greeting, read again"); err != nil {
		return err
	}
	if err := send(c, s, "reply to hello from "+opener); err != nil {
		return err
	}
	s.Close()
	if _, err := s.Write([]byte("x")); err != yamux.ErrStreamClosed {
		return expectFail("writing after close", err, yamux.ErrStreamClosed)
	}
	return nil
}

// bulk, both sides alike: each opens 4 streams and accepts the other's 4, so 8 streams run at
// once, and every stream carries size/8 bytes each way at the same time. The opener's first
// byte is the stream's index.
func bulkPart(c *ctx) error {
	const perSide = 4
	n := c.size / (2 * perSide)
	seen := make(chan int, perSide)
	var work []func() error
	for i := 0; i < perSide; i++ {
		index := i
		work = append(work, func() error {
			s, err := open(c, fmt.Sprintf("bulk stream %d", index))
			if err != nil {
				return err
			}
			if _, err := s.Write([]byte{byte(index)}); err != nil {
				return err
			}
			return transfer(s, patternSeed(c.isClient(), index, true), patternSeed(c.isClient(), index, false), n)
		}, func() error {
			s, err := accept(c, "a bulk stream")
			if err != nil {
				return err
			}
			var b [1]byte
			if _, err := s.Read(b[:]); err != nil {
				return fmt.Errorf("reading a bulk stream's index: %v", err)
			}
			index := int(b[0])
			if index >= perSide {
				return fmt.Errorf("bulk stream index %d out of range", index)
			}
			seen <- index
			return transfer(s, patternSeed(!c.isClient(), index, false), patternSeed(!c.isClient(), index, true), n)
		})
	}
	if err := parallel(work...); err != nil {
		return err
	}
	close(seen)
	got := map[int]bool{}
	for i := range seen {
		if got[i] {
			return fmt.Errorf("bulk stream index %d came twice", i)
		}
		got[i] = true
	}
	return barrier(c)
}

// transfer sends one sequence and receives the other at the same time, then half-closes.
func transfer(s *yamux.Stream, out, in uint64, n int64) error {
	defer s.Close()
	return parallel(func() error {
		if err := sendPattern(s, out, n); err != nil {
			return fmt.Errorf("stream %d, sending: %v", s.StreamID(), err)
		}
		return nil
	}, func() error {
		if err := receivePattern(s, in, n); err != nil {
			return fmt.Errorf("stream %d, receiving: %v", s.StreamID(), err)
		}
		return nil
	})
}

// ping, both sides alike: three pings each, then the barrier.
func pingPart(c *ctx) error {
	for i := 0; i < 3; i++ {
		c.at("ping %d", i)
		rtt, err := c.sess.Ping()
		if err != nil {
			return fmt.Errorf("ping %d: %v", i, err)
		}
		if rtt <= 0 || rtt > time.Second {
			return fmt.Errorf("ping %d: round trip %v", i, rtt)
		}
	}
	return barrier(c)
}

// The mirror opens a first stream, k, and waits until the peer took it off its accept queue.
func openFirst(c *ctx) (*yamux.Stream, error) {
	k, err := open(c, "stream k")
	if err != nil {
		return nil, err
	}
	return k, expect(c, k, "accepted k")
}

func acceptFirst(c *ctx) (*yamux.Stream, error) {
	k, err := accept(c, "stream k")
	if err != nil {
		return nil, err
	}
	return k, send(c, k, "accepted k")
}

// reset-by-peer: with a queue of one, the peer refuses the second of two streams that wait for
// its accept with RST. The mirror then sees "connection reset" on both read and write of the
// refused stream, while the queued one and the session go on.
func resetByPeer(c *ctx) error {
	k, err := acceptFirst(c)
	if err != nil {
		return err
	}
	// Both SYNs came before these bytes, so the second met a full queue.
	if err := expect(c, k, "opened a and b"); err != nil {
		return err
	}
	a, err := accept(c, "stream a")
	if err != nil {
		return err
	}
	if err := expect(c, a, "a"); err != nil {
		return err
	}
	if err := expect(c, k, "b was reset"); err != nil {
		return err
	}
	if err := send(c, a, "still fine"); err != nil {
		return err
	}
	if err := expectEOF(c, a, "stream a"); err != nil {
		return err
	}
	a.Close()
	return finish(c, k)
}

func resetByPeerMirror(c *ctx) error {
	k, err := openFirst(c)
	if err != nil {
		return err
	}
	a, err := open(c, "stream a")
	if err != nil {
		return err
	}
	b, err := open(c, "stream b")
	if err != nil {
		return err
	}
	if err := send(c, a, "a"); err != nil {
		return err
	}
	if err := send(c, k, "opened a and b"); err != nil {
		return err
	}
	c.at("reading the refused stream b")
	if _, err := b.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
		return expectFail("reading the refused stream", err, yamux.ErrConnectionReset)
	}
	if _, err := b.Write([]byte("b")); err != yamux.ErrConnectionReset {
		return expectFail("writing the refused stream", err, yamux.ErrConnectionReset)
	}
	if err := send(c, k, "b was reset"); err != nil {
		return err
	}
	if err := expect(c, a, "still fine"); err != nil {
		return err
	}
	a.Close()
	return finish(c, k)
}

// reset-by-mirror: the peer opens 257 streams that the mirror does not accept; the mirror's
// queue of 256 refuses the last with RST, so the peer's read and write on it fail with
// "connection reset". The mirror then accepts the 256 others and half-closes them, which the
// peer sees as a plain end of data: close and reset stay apart.
const mirrorBacklog = 256

func resetByMirror(c *ctx) error {
	k, err := acceptFirst(c)
	if err != nil {
		return err
	}
	streams := make([]*yamux.Stream, mirrorBacklog+1)
	for i := range streams {
		if streams[i], err = open(c, fmt.Sprintf("stream %d of %d", i+1, len(streams))); err != nil {
			return err
		}
	}
	refused := streams[mirrorBacklog]
	c.at("reading the refused stream")
	if _, err := refused.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
		return expectFail("reading the refused stream", err, yamux.ErrConnectionReset)
	}
	if _, err := refused.Write([]byte("x")); err != yamux.ErrConnectionReset {
		return expectFail("writing the refused stream", err, yamux.ErrConnectionReset)
	}
	if err := send(c, k, "opened 257"); err != nil {
		return err
	}
	for i, s := range streams[:mirrorBacklog] {
		if err := expectEOF(c, s, fmt.Sprintf("queued stream %d", i+1)); err != nil {
			return err
		}
		s.Close()
	}
	return finish(c, k)
}

func resetByMirrorMirror(c *ctx) error {
	k, err := openFirst(c)
	if err != nil {
		return err
	}
	if err := expect(c, k, "opened 257"); err != nil {
		return err
	}
	streams := make([]*yamux.Stream, mirrorBacklog)
	for i := range streams {
		if streams[i], err = accept(c, fmt.Sprintf("queued stream %d", i+1)); err != nil {
			return err
		}
		streams[i].Close()
	}
	return finish(c, k)
}

// goaway: on the mirror's stream e the peer sends Go Away 0. The mirror's next open fails with
// "remote end is not accepting connections", while e goes on both ways and the peer can still
// open a stream that the mirror accepts.
func goAwayPeer(c *ctx) error {
	e, err := accept(c, "stream e")
	if err != nil {
		return err
	}
	if err := expect(c, e, "before goaway"); err != nil {
		return err
	}
	c.at("sending go away")
	if err := c.sess.GoAway(); err != nil {
		return fmt.Errorf("go away: %v", err)
	}
	if err := send(c, e, "goaway sent"); err != nil {
		return err
	}
	if err := expect(c, e, "open refused"); err != nil {
		return err
	}
	f, err := open(c, "stream f after go away")
	if err != nil {
		return err
	}
	if err := send(c, f, "opened after goaway"); err != nil {
		return err
	}
	if err := expect(c, f, "accepted after goaway"); err != nil {
		return err
	}
	if err := expectEOF(c, f, "stream f"); err != nil {
		return err
	}
	f.Close()
	return finish(c, e)
}

func goAwayMirror(c *ctx) error {
	e, err := open(c, "stream e")
	if err != nil {
		return err
	}
	if err := send(c, e, "before goaway"); err != nil {
		return err
	}
	if err := expect(c, e, "goaway sent"); err != nil {
		return err
	}
	c.at("opening after go away")
	if _, err := c.sess.OpenStream(); err != yamux.ErrRemoteGoAway {
		return expectFail("opening after go away", err, yamux.ErrRemoteGoAway)
	}
	if err := send(c, e, "open refused"); err != nil {
		return err
	}
	f, err := accept(c, "stream f after go away")
	if err != nil {
		return err
	}
	if err := expect(c, f, "opened after goaway"); err != nil {
		return err
	}
	if err := send(c, f, "accepted after goaway"); err != nil {
		return err
	}
	f.Close()
	return finish(c, e)
}

// session-end: the peer writes its last words on the mirror's stream s and closes its whole
// session, in either role. The mirror sees the end of the session first (its accept fails),
// then still reads the buffered words and the end of data; its opens and writes fail.
func sessionEndPeer(c *ctx) error {
	s, err := accept(c, "stream s")
	if err != nil {
		return err
	}
	if err := expect(c, s, "ready"); err != nil {
		return err
	}
	if err := send(c, s, "last words"); err != nil {
		return err
	}
	c.at("closing the session")
	return c.sess.Close()
}

func sessionEndMirror(c *ctx) error {
	s, err := open(c, "stream s")
	if err != nil {
		return err
	}
	// The peer may end the session as soon as "ready" arrives, and the library can then report
	// "session shutdown" for a write it did send; the peer's read checks the delivery.
	c.at("writing \"ready\"")
	if _, err := s.Write([]byte("ready")); err != nil && err != yamux.ErrSessionShutdown {
		return fmt.Errorf("writing \"ready\": %v", err)
	}
	c.at("waiting for the end of the session")
	if _, err := c.sess.AcceptStream(); err == nil {
		return fmt.Errorf("accept after the end of the session succeeded")
	}
	if _, err := c.sess.OpenStream(); err != yamux.ErrSessionShutdown {
		return expectFail("opening after the end of the session", err, yamux.ErrSessionShutdown)
	}
	if err := expect(c, s, "last words"); err != nil {
		return err
	}
	return expectEOF(c, s, "stream s after the end of the session")
}
