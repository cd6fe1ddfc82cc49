// machine_id.cpp - the machine id, hashed for one application.

#include "machine_id.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Digest = std::array<uint8_t, 32>;
using Id128 = std::array<uint8_t, 16>;

// SHA-256 (FIPS 180-4) of a short message.
Digest sha256(const std::string& message)
{
    // One constant for each of the 64 rounds, picked by i in the round loop. A single wrong digit
    // would change the digests and with them the machine's name.
    static const uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
        0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
        0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
        0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
        0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
        0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
        0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
        0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // The state carried from block to block; the digest is read out of it at the end.
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = message;
    // The length is that of the message before padding, in bits: 80 bytes give 640.
    uint64_t bits = uint64_t(message.size()) * 8;
    m += '\x80';
    // Fills up to 8 bytes short of a block, leaving room for the length. An 80 byte message is 81
    // with its marker, grows to 120 here (120 % 64 is 56) and to 128 with the length, two blocks.
    while (m.size() % 64 != 56)
        m += '\0';
    // Most significant byte first, as the words of a block are read below.
    for (int i = 7; i >= 0; i--)
        m += static_cast<char>(bits >> (8 * i));
    // n has to stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
    // 32 bit value.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            // Read through uint8_t because a plain char may be signed, and a byte of 0x80 or more
            // would then spill ones into the higher bytes of the word.
            const auto* p = reinterpret_cast<const uint8_t*>(m.data() + block +
                                                             4 * i);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                   uint32_t(p[2]) << 8 | p[3];
        }
        // Each further word mixes four earlier ones, so the order matters: w[16] needs w[0], w[1],
        // w[9] and w[14].
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^
                          (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^
                          (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // k is the eighth working variable, as h already names the state.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5],
                 g = h[6], k = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                          ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                          ((a & b) ^ (a & c) ^ (b & c));
            // Shifted from the last to the first, so that each takes its neighbour's old value; t1
            // and t2 were computed from the old values beforehand.
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        uint32_t add[8] = {a, b, c, d, e, f, g, k};
        for (int i = 0; i < 8; i++)
            h[i] += add[i];
    }
    Digest out;
    // Big-endian again: byte 5 is h[1] >> 16, the second byte of the second word.
    for (int i = 0; i < 32; i++)
        out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// HMAC-SHA256 (RFC 2104) with a key shorter than a block.
Digest hmacSha256(const Id128& key, const Id128& message)
{
    // 64 bytes is SHA-256's block. The 16 key bytes are XORed into the front and the other 48 keep
    // the bare pad, which equals a key filled up with zeros.
    std::string inner(64, '\x36'), outer(64, '\x5c');
    for (size_t i = 0; i < key.size(); i++) {
        inner[i] = static_cast<char>(inner[i] ^ key[i]);
        outer[i] = static_cast<char>(outer[i] ^ key[i]);
    }
    // Appended with an explicit size, since an id may contain zero bytes.
    inner.append(reinterpret_cast<const char*>(message.data()), message.size());
    Digest in = sha256(inner);
    outer.append(reinterpret_cast<const char*>(in.data()), in.size());
    return sha256(outer);
}

// Takes exactly 32 digits of either case; a UUID written with dashes has 36 characters and is
// refused. After false, id may be partly written.
bool parseId(const char* text, size_t length, Id128& id)
{
    if (length != 32)
        return false;
    for (size_t i = 0; i < 32; i++) {
        char c = text[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            return false;
        // The even digit assigns the whole byte, so id needs no clearing; the odd one adds the low
        // half. "ca" becomes 0xc0, then 0xca.
        if (i % 2 == 0)
            id[i / 2] = static_cast<uint8_t>(v << 4);
        else
            id[i / 2] = static_cast<uint8_t>(id[i / 2] | v);
    }
    return true;
}

// 32 hex digits and a newline; "uninitialized" or empty is none yet.
bool readId(const char* path, Id128& id)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    // Larger than the 33 bytes expected, so that an overlong file shows by its length and is
    // refused instead of being cut to fit.
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return false;
    size_t len = static_cast<size_t>(n);
    // n is at least 1 here, so the index is valid. Just one newline is dropped; a second one makes
    // the length wrong.
    if (buf[len - 1] == '\n')
        len--;
    return parseId(buf, len, id);
}

} // namespace

std::optional<std::string> appSpecificMachineId(const char* appId)
{
    Id128 machine, app;
    if (!parseId(appId, strlen(appId), app))
        return std::nullopt;
    // The second path is tried when the first is missing and also when its content doesn't parse.
    // A successful parse writes all 16 bytes, whatever a failed one left.
    if (!readId("/etc/machine-id", machine) &&
        !readId("/var/lib/dbus/machine-id", machine))
        return std::nullopt;
    // The order of arguments matters: the machine id is the key and the application id the
    // message. Swapped, they would give this machine another name.
    Digest d = hmacSha256(machine, app);
    // Sets the UUID's version and variant bits and keeps the others: 0xe7 in byte 6 becomes 0x47,
    // 0xff in byte 8 becomes 0xbf.
    d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x40);
    d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // Only the first 16 of the digest's 32 bytes are used, two digits each, high half first.
    for (size_t i = 0; i < 16; i++) {
        out += HEX[d[i] >> 4];
        out += HEX[d[i] & 15];
    }
    return out;
}
