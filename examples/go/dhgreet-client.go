// A dhgreet client: one exchange with dhgreetd, then prints the greeting.
//
// Usage:
//
//	go run dhgreet-client.go [host:port]    (default localhost:8081)
//	go run dhgreet-client.go --check FILE   checks the arithmetic against
//	                                        examples/worked-example.txt
//
// Go's standard library only (Debian: golang-go). math/big's Exp serves
// this even modulus, without the Montgomery path it takes for odd ones:
// slower than an odd modulus of the same size, but one exponentiation per
// exchange is nothing for a client.
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strings"
	"time"
)

const size = 96 // bytes of every element, zero-extended on the left

var (
	p, _ = new(big.Int).SetString("BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"+
		"6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"+
		"B363D250886B5CA1A20D25B7F85D59374746824111245124", 16)
	g        = big.NewInt(2)
	greeting = append([]byte("Félicitations !"), make([]byte, 16)...)
)

// element is x as exactly 96 bytes: FillBytes zero-extends, where Bytes
// would drop leading zeros.
func element(x *big.Int) []byte { return x.FillBytes(make([]byte, size)) }

func sessionKey(s *big.Int) []byte {
	digest := sha256.Sum256(element(s))
	return digest[:16]
}

// decrypt is AES-128-CBC without padding: crypto/cipher's CBC mode never
// pads or unpads, the 32 bytes are two whole blocks.
func decrypt(key, iv, ciphertext []byte) ([]byte, error) {
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	plain := make([]byte, len(ciphertext))
	cipher.NewCBCDecrypter(block, iv).CryptBlocks(plain, ciphertext)
	return plain, nil
}

func exchange(address string) error {
	secret := make([]byte, size)
	if _, err := rand.Read(secret); err != nil {
		return err
	}
	a := new(big.Int).SetBytes(secret)
	conn, err := net.DialTimeout("tcp", address, 10*time.Second)
	if err != nil {
		return err
	}
	defer conn.Close()
	if err := conn.SetDeadline(time.Now().Add(10 * time.Second)); err != nil {
		return err
	}
	if _, err := conn.Write(element(new(big.Int).Exp(g, a, p))); err != nil {
		return err
	}
	// Until the server closes: B often comes alone in the first read.
	reply, err := io.ReadAll(io.LimitReader(conn, 145))
	if err != nil {
		return err
	}
	if len(reply) != 144 {
		return fmt.Errorf("%d of 144 bytes", len(reply))
	}
	s := new(big.Int).Exp(new(big.Int).SetBytes(reply[:size]), a, p)
	plain, err := decrypt(sessionKey(s), reply[96:112], reply[112:])
	if err != nil {
		return err
	}
	if !bytes.Equal(plain, greeting) {
		return fmt.Errorf("the greeting did not decrypt")
	}
	fmt.Println(string(bytes.TrimRight(plain, "\x00")))
	return nil
}

func check(path string) error {
	file, err := os.Open(path)
	if err != nil {
		return err
	}
	defer file.Close()
	x := map[string]string{}
	lines := bufio.NewScanner(file)
	for lines.Scan() {
		if k, v, ok := strings.Cut(lines.Text(), ": "); ok && !strings.HasPrefix(k, "#") {
			x[k] = v
		}
	}
	if err := lines.Err(); err != nil {
		return err
	}
	n := func(k string) *big.Int {
		v, ok := new(big.Int).SetString(x[k], 16)
		if !ok {
			return new(big.Int)
		}
		return v
	}
	fromHex := func(k string) []byte { b, _ := hex.DecodeString(x[k]); return b }
	s := new(big.Int).Exp(n("B"), n("a"), p)
	plain, err := decrypt(sessionKey(s), fromHex("iv"), fromHex("ciphertext"))
	if err != nil {
		return err
	}
	for _, c := range []struct {
		what string
		ok   bool
	}{
		{"p", n("p").Cmp(p) == 0},
		{"g", n("g").Cmp(g) == 0},
		{"A", hex.EncodeToString(element(new(big.Int).Exp(g, n("a"), p))) == x["A"]},
		{"B", hex.EncodeToString(element(new(big.Int).Exp(g, n("b"), p))) == x["B"]},
		{"s", hex.EncodeToString(element(s)) == x["s"] && s.Cmp(new(big.Int).Exp(n("A"), n("b"), p)) == 0},
		{"key", hex.EncodeToString(sessionKey(s)) == x["key"]},
		{"greeting", bytes.Equal(plain, greeting) && hex.EncodeToString(plain) == x["greeting"]},
	} {
		if !c.ok {
			return fmt.Errorf("worked example: %s differs", c.what)
		}
	}
	fmt.Println("worked example OK")
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 3 && os.Args[1] == "--check":
		err = check(os.Args[2])
	case len(os.Args) <= 2:
		address := "localhost:8081"
		if len(os.Args) == 2 {
			address = os.Args[1]
		}
		err = exchange(address)
	default:
		err = fmt.Errorf("usage: dhgreet-client [host:port] | --check FILE")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "dhgreet-client:", err)
		os.Exit(1)
	}
}
