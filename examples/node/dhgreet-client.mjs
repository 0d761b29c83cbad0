// A dhgreet client: one exchange with dhgreetd, then prints the greeting.
//
// usage: node dhgreet-client.mjs [host:port]     (default localhost:8081)
//        node dhgreet-client.mjs --check FILE    checks the arithmetic against
//                                                examples/worked-example.txt
// Node's own modules only. Plain BigInt arithmetic: Node's
// createDiffieHellman refuses this (even) modulus, see
// docs/writing-a-client.md.
import { createDecipheriv, createHash, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { connect } from "node:net";

const P = BigInt(
  "0xBBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3" +
    "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759" +
    "B363D250886B5CA1A20D25B7F85D59374746824111245124");
const G = 2n;
const SIZE = 96; // bytes of every element, zero-extended on the left
const GREETING = Buffer.concat([Buffer.from("Félicitations !", "utf8"), Buffer.alloc(16)]);

function power(base, exponent, modulus) {
  let result = 1n;
  base %= modulus;
  for (; exponent > 0n; exponent >>= 1n) {
    if (exponent & 1n) result = (result * base) % modulus;
    base = (base * base) % modulus;
  }
  return result;
}
// Always 96 bytes: never drop leading zeros.
const element = (x) => Buffer.from(x.toString(16).padStart(2 * SIZE, "0"), "hex");
const number = (bytes) => BigInt("0x" + (Buffer.from(bytes).toString("hex") || "0"));
const sessionKey = (s) => createHash("sha256").update(element(s)).digest().subarray(0, 16);
function decrypt(key, iv, ciphertext) {
  const d = createDecipheriv("aes-128-cbc", key, iv).setAutoPadding(false);
  return Buffer.concat([d.update(ciphertext), d.final()]);
}

function exchange(host, port) {
  const a = number(randomBytes(SIZE));
  const chunks = [];
  const socket = connect({ host, port }, () => socket.end(element(power(G, a, P))));
  socket.setTimeout(10000, () => socket.destroy(new Error("timed out")));
  let length = 0; // until the close, and no more than 144 bytes
  socket.on("data", (chunk) => {
    chunks.push(chunk);
    if ((length += chunk.length) > 144) socket.destroy();
  });
  socket.on("error", (error) => fail(error.message));
  socket.on("close", () => {
    const reply = Buffer.concat(chunks);
    if (reply.length !== 144) fail(`${reply.length} of 144 bytes`);
    const s = power(number(reply.subarray(0, SIZE)), a, P);
    const plain = decrypt(sessionKey(s), reply.subarray(96, 112), reply.subarray(112));
    if (!plain.equals(GREETING)) fail("the greeting did not decrypt");
    console.log(plain.subarray(0, plain.indexOf(0)).toString("utf8"));
  });
}

function check(path) {
  const x = Object.fromEntries(
    readFileSync(path, "utf8").split("\n").filter((l) => l.includes(": ") && l[0] !== "#").map((l) => l.split(": ")));
  const n = (name) => BigInt("0x" + x[name]);
  const expect = (ok, what) => ok || fail(`worked example: ${what} differs`);
  expect(n("p") === P && n("g") === G, "the group");
  expect(element(power(G, n("a"), P)).toString("hex") === x.A, "A");
  expect(element(power(G, n("b"), P)).toString("hex") === x.B, "B");
  const s = power(n("B"), n("a"), P);
  expect(s === power(n("A"), n("b"), P) && element(s).toString("hex") === x.s, "s");
  expect(sessionKey(s).toString("hex") === x.key, "key");
  expect(decrypt(sessionKey(s), Buffer.from(x.iv, "hex"), Buffer.from(x.ciphertext, "hex")).equals(GREETING), "greeting");
  console.log("worked example OK");
}

function fail(why) {
  console.error(`dhgreet-client: ${why}`);
  process.exit(1);
}

const args = process.argv.slice(2);
if (args.length === 2 && args[0] === "--check") {
  check(args[1]);
} else {
  const address = args[0] ?? "localhost:8081";
  const colon = address.lastIndexOf(":");
  exchange(address.slice(0, colon).replace(/^\[|\]$/g, "") || "localhost", Number(address.slice(colon + 1)));
}
