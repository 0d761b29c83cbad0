// A dhgreet client: one exchange with dhgreetd, then prints the greeting.
//
// usage: java DhgreetClient.java [host:port]     (default localhost:8081)
//        java DhgreetClient.java --check FILE    checks the arithmetic against
//                                                examples/worked-example.txt
// The JDK alone (Java 11 or later runs a source file directly).
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.math.BigInteger;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Map;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

public class DhgreetClient {
  static final BigInteger P = new BigInteger(
      "BBDACEABCAACBAEEA69DCDF71345F363B5B8505C41EA7DA713855B976D75DD15339EACF3"
          + "6A841D54321F13366C1298EADE2366D7DF1E644F028C8D0FA44D59016EC4164A5E99F759"
          + "B363D250886B5CA1A20D25B7F85D59374746824111245124", 16);
  static final BigInteger G = BigInteger.TWO;
  static final int SIZE = 96; // bytes of every element, zero-extended on the left
  static final byte[] GREETING = Arrays.copyOf("Félicitations !".getBytes(StandardCharsets.UTF_8), 32);

  // Exactly 96 bytes. Not toByteArray() alone: it adds a sign byte when the
  // top bit is set (97 bytes) and drops leading zeros (95 or fewer).
  static byte[] element(BigInteger x) {
    byte[] raw = x.toByteArray(), out = new byte[SIZE];
    int n = Math.min(raw.length, SIZE);
    System.arraycopy(raw, raw.length - n, out, SIZE - n, n);
    return out;
  }

  static BigInteger number(byte[] bytes) { return new BigInteger(1, bytes); }

  static byte[] sessionKey(BigInteger s) throws Exception {
    return Arrays.copyOf(MessageDigest.getInstance("SHA-256").digest(element(s)), 16);
  }

  static byte[] decrypt(byte[] key, byte[] iv, byte[] ciphertext) throws Exception {
    Cipher c = Cipher.getInstance("AES/CBC/NoPadding");
    c.init(Cipher.DECRYPT_MODE, new SecretKeySpec(key, "AES"), new IvParameterSpec(iv));
    return c.doFinal(ciphertext);
  }

  static void exchange(String host, int port) throws Exception {
    byte[] secret = new byte[SIZE];
    new SecureRandom().nextBytes(secret);
    BigInteger a = number(secret);
    byte[] reply;
    try (Socket socket = new Socket()) {
      socket.connect(new InetSocketAddress(host, port), 10000);
      socket.setSoTimeout(10000);
      socket.getOutputStream().write(element(G.modPow(a, P)));
      // Until the server closes, and never more than 145 bytes: one past
      // the reply is already wrong.
      reply = socket.getInputStream().readNBytes(145);
    }
    if (reply.length != 144) fail(reply.length + " of 144 bytes");
    BigInteger s = number(Arrays.copyOfRange(reply, 0, SIZE)).modPow(a, P);
    byte[] plain = decrypt(sessionKey(s), Arrays.copyOfRange(reply, 96, 112), Arrays.copyOfRange(reply, 112, 144));
    if (!Arrays.equals(plain, GREETING)) fail("the greeting did not decrypt");
    int end = 0;
    while (end < plain.length && plain[end] != 0) ++end;
    System.out.println(new String(plain, 0, end, StandardCharsets.UTF_8));
  }

  static void check(String path) throws Exception {
    Map<String, String> x = new HashMap<>();
    for (String line : Files.readAllLines(Path.of(path)))
      if (!line.startsWith("#") && line.contains(": ")) x.put(line.split(": ")[0], line.split(": ")[1]);
    HexFormat hex = HexFormat.of();
    BigInteger a = new BigInteger(x.get("a"), 16), b = new BigInteger(x.get("b"), 16);
    BigInteger A = new BigInteger(x.get("A"), 16), B = new BigInteger(x.get("B"), 16);
    expect(new BigInteger(x.get("p"), 16).equals(P) && new BigInteger(x.get("g"), 16).equals(G), "the group");
    expect(hex.formatHex(element(G.modPow(a, P))).equals(x.get("A")), "A");
    expect(hex.formatHex(element(G.modPow(b, P))).equals(x.get("B")), "B");
    BigInteger s = B.modPow(a, P);
    expect(s.equals(A.modPow(b, P)) && hex.formatHex(element(s)).equals(x.get("s")), "s");
    expect(hex.formatHex(sessionKey(s)).equals(x.get("key")), "key");
    byte[] plain = decrypt(sessionKey(s), hex.parseHex(x.get("iv")), hex.parseHex(x.get("ciphertext")));
    expect(Arrays.equals(plain, GREETING), "greeting");
    System.out.println("worked example OK");
  }

  static void expect(boolean ok, String what) {
    if (!ok) fail("worked example: " + what + " differs");
  }

  static void fail(String why) {
    System.err.println("DhgreetClient: " + why);
    System.exit(1);
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 2 && args[0].equals("--check")) {
      check(args[1]);
      return;
    }
    String address = args.length > 0 ? args[0] : "localhost:8081";
    int colon = address.lastIndexOf(':');
    String host = address.substring(0, colon).replaceAll("^\\[|\\]$", "");
    exchange(host.isEmpty() ? "localhost" : host, Integer.parseInt(address.substring(colon + 1)));
  }
}
