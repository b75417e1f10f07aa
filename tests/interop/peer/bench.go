package main

// The benchmark's stock baseline: a sink that counts what arrives on every stream, and a
// source that sends to it over one or more streams and prints how long that took.

import (
	"encoding/binary"
	"fmt"
	"io"
	"syscall"
	"time"
)

var benchStreams = 1

func init() {
	register("bench-sink", scenario{peer: benchSink, bench: true})
	register("bench-source", scenario{peer: benchSource, bench: true})
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano()).Seconds()
}

const benchBuffer = 256 << 10

// The bench protocol on each stream: the source sends the byte count n (8 bytes, big-endian)
// and n bytes; the sink reads them, sends the count back and half-closes; the source reads the
// count and the FIN, then half-closes. (The source cannot half-close first: the library's
// streams stop reading at their own FIN.)

// benchSink serves every stream the other side opens. When the session ends it prints the CPU
// time it used.
func benchSink(c *ctx) error {
	start := cpuSeconds()
	errs := make(chan error, 1024)
	streams := 0
	for {
		s, err := c.sess.AcceptStream()
		if err != nil {
			break
		}
		streams++
		go func() {
			defer s.Close()
			var count [8]byte
			if _, err := io.ReadFull(s, count[:]); err != nil {
				errs <- err
				return
			}
			buf := make([]byte, benchBuffer)
			for left := binary.BigEndian.Uint64(count[:]); left > 0; {
				b := buf
				if left < uint64(len(b)) {
					b = b[:left]
				}
				n, err := s.Read(b)
				left -= uint64(n)
				if err != nil && left > 0 {
					errs <- err
					return
				}
			}
			_, err := s.Write(count[:])
			errs <- err
		}()
	}
	for i := 0; i < streams; i++ {
		if err := <-errs; err != nil {
			return err
		}
	}
	fmt.Printf("sink cpu_seconds=%.6f\n", cpuSeconds()-start)
	return nil
}

// benchSource sends -size bytes split over -streams streams and waits for every count to come
// back, then prints the figures.
func benchSource(c *ctx) error {
	per := c.size / int64(benchStreams)
	data := make([]byte, benchBuffer)
	newPattern(1).fill(data)
	startCPU, start := cpuSeconds(), time.Now()
	var work []func() error
	for i := 0; i < benchStreams; i++ {
		work = append(work, func() error {
			s, err := c.sess.OpenStream()
			if err != nil {
				return err
			}
			defer s.Close()
			var count [8]byte
			binary.BigEndian.PutUint64(count[:], uint64(per))
			if _, err := s.Write(count[:]); err != nil {
				return err
			}
			for sent := int64(0); sent < per; {
				b := data
				if per-sent < int64(len(b)) {
					b = b[:per-sent]
				}
				if _, err := s.Write(b); err != nil {
					return err
				}
				sent += int64(len(b))
			}
			var back [8]byte
			if _, err := io.ReadFull(s, back[:]); err != nil {
				return fmt.Errorf("reading the count: %v", err)
			}
			if back != count {
				return fmt.Errorf("the sink counted %d bytes, want %d", binary.BigEndian.Uint64(back[:]), per)
			}
			// The sink's FIN comes after its write has returned; see finish.
			if n, err := s.Read(back[:]); n != 0 || err != io.EOF {
				return fmt.Errorf("after the count: %d bytes, %v; want EOF", n, err)
			}
			return nil
		})
	}
	if err := parallel(work...); err != nil {
		return err
	}
	fmt.Printf("source bytes=%d seconds=%.6f cpu_seconds=%.6f\n", per*int64(benchStreams),
		time.Since(start).Seconds(), cpuSeconds()-startCPU)
	return nil
}
