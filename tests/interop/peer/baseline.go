package main

// tunnel-baseline: the benchmark's baseline tunnel client, the data path of the tunnel client
// and nothing more, built on the stock library. It handshakes with the relay, heartbeats as the
// relay requires, and relays every stream that the relay opens to the game server at -local by
// copying both ways. It runs until its session ends or it is stopped.

import (
	"fmt"
	"io"
	"net"
	"time"
)

// The game server that tunnel-baseline relays players to, from -local.
var localAddr string

const heartbeatInterval = 15 * time.Second

func init() {
	register("tunnel-baseline", scenario{peer: tunnelBaseline})
}

func tunnelBaseline(c *ctx) error {
	control, a, err := tunnelHandshake(c)
	if err != nil {
		return err
	}
	if !a.success {
		return fmt.Errorf("the relay refused the handshake: %s", a.message)
	}
	say("assigned %d %s", a.port, a.host)
	go func() {
		for {
			time.Sleep(heartbeatInterval)
			if heartbeat(control) != nil {
				return
			}
		}
	}()
	c.at("relaying players")
	for {
		player, err := c.sess.AcceptStream()
		if err != nil {
			return nil // the session ended
		}
		go relayPlayer(player)
	}
}

// relayPlayer copies between the player's stream and a connection to the game server until
// either direction ends.
func relayPlayer(player net.Conn) {
	defer player.Close()
	game, err := net.DialTimeout("tcp", localAddr, 5*time.Second)
	if err != nil {
		return
	}
	defer game.Close()
	done := make(chan struct{}, 2)
	go func() {
		io.Copy(game, player)
		done <- struct{}{}
	}()
	go func() {
		io.Copy(player, game)
		done <- struct{}{}
	}()
	<-done
}
