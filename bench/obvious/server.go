// The obvious implementation of dhgreetd's exchange, for bench/measure.sh to
// compare against (bench/README.md, "Against the obvious implementation"):
// Go's standard library, a goroutine per connection, math/big's Exp for B
// and for s (not constant time, and without Montgomery multiplication for
// this even modulus), one log line per session. Not a server to deploy.
//
//	go build -o /tmp/obvious-server bench/obvious/server.go
//	SERVER=/tmp/obvious-server bench/measure.sh build       (or in COMPARE)
//
// It takes -addr host:port as dhgreetd does (default :8081).
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha256"
	"flag"
	"io"
	"log"
	"math/big"
	"net"
	"time"
)

const size = 96

var (
	p, _ = new(big.Int).SetString("BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"+
		"6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"+
		"B363D250886B5CA1A20D25B7F85D59374746824111245124", 16)
	one       = big.NewInt(1)
	pMinusOne = new(big.Int).Sub(p, one)
	greeting  = append([]byte("Félicitations !"), make([]byte, 16)...)
)

func serve(c net.Conn) {
	defer c.Close()
	c.SetDeadline(time.Now().Add(30 * time.Second))
	in := make([]byte, size)
	if _, err := io.ReadFull(c, in); err != nil {
		log.Printf("Read(ya):  %v", err)
		return
	}
	a := new(big.Int).SetBytes(in)
	if a.Sign() == 0 || a.Cmp(one) == 0 || a.Cmp(pMinusOne) == 0 {
		log.Print("trivial key")
		return
	}
	secret := make([]byte, size)
	if _, err := rand.Read(secret); err != nil {
		log.Print(err)
		return
	}
	b := new(big.Int).SetBytes(secret)
	B := new(big.Int).Exp(big.NewInt(2), b, p)
	log.Printf("B: %s", B.String())
	if _, err := c.Write(B.FillBytes(make([]byte, size))); err != nil {
		log.Printf("Write(B): %v", err)
		return
	}
	s := new(big.Int).Exp(a, b, p)
	digest := sha256.Sum256(s.FillBytes(make([]byte, size)))
	block, err := aes.NewCipher(digest[:16])
	if err != nil {
		log.Printf("NewCipher: %v", err)
		return
	}
	out := make([]byte, 16+len(greeting))
	if _, err := rand.Read(out[:16]); err != nil {
		log.Print(err)
		return
	}
	cipher.NewCBCEncrypter(block, out[:16]).CryptBlocks(out[16:], greeting)
	if _, err := c.Write(out); err != nil {
		log.Print(err)
	}
}

func main() {
	addr := flag.String("addr", ":8081", "TCP server address")
	flag.Parse()
	listener, err := net.Listen("tcp", *addr)
	if err != nil {
		log.Fatalf("Listen:%v", err)
	}
	for {
		c, err := listener.Accept()
		if err != nil {
			log.Printf("Accept: %v", err)
			time.Sleep(200 * time.Millisecond)
			continue
		}
		go serve(c)
	}
}
