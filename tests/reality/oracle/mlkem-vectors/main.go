// Prints ML-KEM-768 vectors from Go's crypto/mlkem, one case per line, all fields hex:
//   seed(64) encapsulation_key(1184) ciphertext(1088) shared_key(32) bad_ciphertext(1088) rejection_key(32)
// The seed of case i is SHA-512 of "tarvik mlkem <i>"; the bad ciphertext has one flipped bit,
// so its key is the implicit-rejection value.
package main

import (
	"crypto/mlkem"
	"crypto/sha512"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
)

func main() {
	count := flag.Int("n", 16, "number of cases")
	flag.Parse()
	for i := 0; i < *count; i++ {
		seed := sha512.Sum512([]byte(fmt.Sprintf("tarvik mlkem %d", i)))
		dk, err := mlkem.NewDecapsulationKey768(seed[:])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		ek := dk.EncapsulationKey()
		key, ct := ek.Encapsulate()
		bad := append([]byte(nil), ct...)
		bad[i*37%len(bad)] ^= 1 << (i % 8)
		rej, err := dk.Decapsulate(bad)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(hex.EncodeToString(seed[:]), hex.EncodeToString(ek.Bytes()), hex.EncodeToString(ct),
			hex.EncodeToString(key), hex.EncodeToString(bad), hex.EncodeToString(rej))
	}
}
