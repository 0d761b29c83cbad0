//! A dhgreet client: one exchange with dhgreetd, then prints the greeting.
//!
//! usage: dhgreet-client [host:port]      (default localhost:8081)
//!        dhgreet-client --check FILE     checks the arithmetic against
//!                                        examples/worked-example.txt
//!
//! num-bigint's `modpow` serves the even modulus (it falls back from
//! Montgomery to plain reduction); `to_bytes_be` drops leading zeros, so
//! every element goes through `element`. CBC with `NoPadding`: the 32 bytes
//! are two whole blocks.
use std::collections::HashMap;
use std::io::{Read, Write};
use std::net::{TcpStream, ToSocketAddrs};
use std::time::Duration;

use aes::Aes128;
use block_modes::block_padding::NoPadding;
use block_modes::{BlockMode, Cbc};
use num_bigint::BigUint;
use sha2::{Digest, Sha256};

const SIZE: usize = 96; // bytes of every element, zero-extended on the left
const MODULUS_HEX: &str = concat!(
    "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3",
    "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759",
    "B363D250886B5CA1A20D25B7F85D59374746824111245124"
);

fn modulus() -> BigUint {
    BigUint::parse_bytes(MODULUS_HEX.as_bytes(), 16).expect("the modulus's digits")
}

fn greeting() -> Vec<u8> {
    let mut g = "Félicitations !".as_bytes().to_vec();
    g.resize(32, 0);
    g
}

/// x as exactly 96 bytes, zero-extended on the left.
fn element(x: &BigUint) -> Vec<u8> {
    let bytes = x.to_bytes_be();
    let mut out = vec![0u8; SIZE - bytes.len()];
    out.extend_from_slice(&bytes);
    out
}

fn session_key(s: &BigUint) -> Vec<u8> {
    Sha256::digest(element(s))[..16].to_vec()
}

fn decrypt(key: &[u8], iv: &[u8], ciphertext: &[u8]) -> Result<Vec<u8>, String> {
    Cbc::<Aes128, NoPadding>::new_var(key, iv)
        .map_err(|e| e.to_string())?
        .decrypt_vec(ciphertext)
        .map_err(|e| e.to_string())
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{b:02x}")).collect()
}

fn exchange(address: &str) -> Result<(), String> {
    let p = modulus();
    let mut secret = [0u8; SIZE];
    getrandom::getrandom(&mut secret).map_err(|e| e.to_string())?;
    let a = BigUint::from_bytes_be(&secret);
    let target = address
        .to_socket_addrs()
        .map_err(|e| format!("{address}: {e}"))?
        .next()
        .ok_or(format!("{address}: no address"))?;
    let mut sock = TcpStream::connect_timeout(&target, Duration::from_secs(10)).map_err(|e| e.to_string())?;
    sock.set_read_timeout(Some(Duration::from_secs(10))).map_err(|e| e.to_string())?;
    sock.write_all(&element(&BigUint::from(2u32).modpow(&a, &p))).map_err(|e| e.to_string())?;
    // Until the server closes: B often comes alone in the first read.
    let mut reply = Vec::new();
    sock.take(145).read_to_end(&mut reply).map_err(|e| e.to_string())?;
    if reply.len() != 144 {
        return Err(format!("{} of 144 bytes", reply.len()));
    }
    let s = BigUint::from_bytes_be(&reply[..SIZE]).modpow(&a, &p);
    let plain = decrypt(&session_key(&s), &reply[96..112], &reply[112..])?;
    if plain != greeting() {
        return Err("the greeting did not decrypt".into());
    }
    println!("{}", String::from_utf8_lossy(&plain[..16]));
    Ok(())
}

fn check(path: &str) -> Result<(), String> {
    let text = std::fs::read_to_string(path).map_err(|e| format!("{path}: {e}"))?;
    let x: HashMap<&str, &str> = text
        .lines()
        .filter(|line| !line.starts_with('#'))
        .filter_map(|line| line.split_once(": "))
        .collect();
    let field = |k: &str| x.get(k).copied().unwrap_or("");
    let n = |k: &str| BigUint::parse_bytes(field(k).as_bytes(), 16).unwrap_or_default();
    let bytes = |k: &str| -> Vec<u8> {
        let f = field(k);
        (0..f.len() / 2).filter_map(|i| u8::from_str_radix(f.get(2 * i..2 * i + 2)?, 16).ok()).collect()
    };
    let (p, g) = (modulus(), BigUint::from(2u32));
    let s = n("B").modpow(&n("a"), &p);
    let plain = decrypt(&session_key(&s), &bytes("iv"), &bytes("ciphertext")).unwrap_or_default();
    let checks = [
        ("p", n("p") == p),
        ("g", n("g") == g),
        ("A", hex(&element(&g.modpow(&n("a"), &p))) == field("A")),
        ("B", hex(&element(&g.modpow(&n("b"), &p))) == field("B")),
        ("s", hex(&element(&s)) == field("s") && s == n("A").modpow(&n("b"), &p)),
        ("key", hex(&session_key(&s)) == field("key")),
        ("greeting", plain == greeting() && hex(&plain) == field("greeting")),
    ];
    if let Some((what, _)) = checks.iter().find(|(_, ok)| !ok) {
        return Err(format!("worked example: {what} differs"));
    }
    println!("worked example OK");
    Ok(())
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let outcome = match args.as_slice() {
        [flag, path] if flag == "--check" => check(path),
        [] => exchange("localhost:8081"),
        [address] => exchange(address),
        _ => Err("usage: dhgreet-client [host:port] | --check FILE".into()),
    };
    if let Err(error) = outcome {
        eprintln!("dhgreet-client: {error}");
        std::process::exit(1);
    }
}
