/*
 * Hashes a byte buffer with SipHash-1-3 under a fixed key, and appends 64-bit integers and doubles
 * to a string as decimal text. stable_text_hash hands the bytes to siphash13. That function reads
 * whole 8-byte words, packs the remaining bytes and the length into one last word, and then runs
 * the finishing rounds. append_float takes the shortest round-trip digits from std::to_chars in
 * scientific form and splits them into a digit run and a decimal exponent. It then writes them
 * either positionally or as d.ddde±XX. No function keeps state, so calls may come in any order.
 */
#include "text_hash.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace formulas {

namespace {

// Callers pass b of 13, 16, 17, 21 or 32 only, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void half_round(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d, int s, int t) {
    a += b;
    c += d;
    b = rotl(b, s) ^ a;
    d = rotl(d, t) ^ c;
    a = rotl(a, 32);
}

// One SipRound: the second half swaps v0 and v2, so each of them in turn gathers the other lanes.
inline void single_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    half_round(v0, v1, v2, v3, 13, 16);
    half_round(v2, v1, v0, v3, 17, 21);
}

std::uint64_t siphash13(const unsigned char* in, std::size_t size) {
    const std::uint64_t k0 = 0, k1 = 0;
    // The low byte of the length becomes the top byte of the last word. For example, size 11 gives
    // 0x0B << 56, and the 3 tail bytes fill bytes 0 to 2.
    std::uint64_t b = static_cast<std::uint64_t>(size) << 56;
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    while (size >= 8) {
        std::uint64_t mi;
        std::memcpy(&mi, in, 8);  // little-endian hosts
        in += 8;
        size -= 8;
        v3 ^= mi;
        single_round(v0, v1, v2, v3);
        v0 ^= mi;
    }
    std::uint64_t t = 0;
    // At most 7 bytes are left here, packed little-endian below the length byte.
    for (std::size_t i = 0; i < size; ++i) t |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    b |= t;
    v3 ^= b;
    single_round(v0, v1, v2, v3);
    v0 ^= b;
    // This marks the start of finalisation: three rounds follow, after the single round per word.
    v2 ^= 0xff;
    single_round(v0, v1, v2, v3);
    single_round(v0, v1, v2, v3);
    single_round(v0, v1, v2, v3);
    return (v0 ^ v1) ^ (v2 ^ v3);
}

}  // namespace

std::int64_t stable_text_hash(const void* data, std::size_t size) {
    if (size == 0) return 0;
    std::int64_t h = static_cast<std::int64_t>(siphash13(static_cast<const unsigned char*>(data), size));
    // Only -1 is remapped, so -1 and -2 from the hash both come out as -2.
    return h == -1 ? -2 : h;
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    // 24 chars hold the longest 64-bit value, which is 20 chars, so to_chars cannot run short of
    // space.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
    if (std::isnan(v)) { out += "nan"; return; }
    if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
    // Shortest round-trip digits, as repr() chooses them, then repr()'s layout: positional for
    // decimal exponents -4 < decpt <= 16, else d.ddde+XX.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') { out += '-'; ++p; }
    char digits[24];
    int nd = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.' && nd < 24) digits[nd++] = *p;
    int exp10 = 0;
    // The exponent follows the 'e'. A '+' is skipped, and from_chars reads a '-' itself.
    if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    const int decpt = exp10 + 1;
    char text[48];
    int len = 0;
    auto put = [&](char c) { text[len++] = c; };
    // For example, 1e16 gives digits "1" and decpt 17, so it is written "1e+16". 0.001 gives decpt
    // -2, so it is written "0.001".
    if (decpt <= -4 || decpt > 16) {
        put(digits[0]);
        if (nd > 1) {
            put('.');
            for (int i = 1; i < nd; ++i) put(digits[i]);
        }
        put('e');
        int e = decpt - 1;
        put(e < 0 ? '-' : '+');
        if (e < 0) e = -e;
        // Single-digit exponents get two digits, as in "1e-05".
        if (e < 10) put('0');
        auto er = std::to_chars(text + len, text + sizeof text, e);
        len = static_cast<int>(er.ptr - text);
    } else if (decpt <= 0) {
        put('0');
        put('.');
        for (int i = 0; i < -decpt; ++i) put('0');
        for (int i = 0; i < nd; ++i) put(digits[i]);
    } else if (decpt < nd) {
        for (int i = 0; i < decpt; ++i) put(digits[i]);
        put('.');
        for (int i = decpt; i < nd; ++i) put(digits[i]);
    } else {
        for (int i = 0; i < nd; ++i) put(digits[i]);
        for (int i = nd; i < decpt; ++i) put('0');
        put('.');
        put('0');
    }
    out.append(text, static_cast<size_t>(len));
}

}  // namespace formulas
