/*
 * Checks the MD5 and HMAC-MD5 functions in two ways: against fixed vectors, and against what
 * md5sum and openssl print for the same pseudo-random bytes. Results from the library go through
 * hex, so both sides are compared as lowercase text. The helpers also expect a return of 0, so a
 * failing call is reported apart from a wrong digest. Other tests cover input fed in pieces, a
 * context used after it was finished, and arguments that must be refused.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

/* Reproducible bytes of every value. */
std::string random_bytes(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so a failing case can be repeated
    // on another machine.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen() & 0xFF);
    return s;
}

/* The 32 hexadecimal digits an independent tool prints for a file that
 * holds data: the tool, found on the PATH, is given the file's name last
 * and prints the digest first (md5sum) or last (openssl dgst). */
std::string tool_digest(std::vector<std::string> args, const std::string& data)
{
    zektest::TempDir dir;
    dir.write("data", data);
    // env does the PATH search, so args can name the tool without a directory.
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file("data"));
    zektest::RunResult r = zektest::run_program(argv);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    // A digest and its newline take 33 characters. With less, size() - 33 would wrap to a huge
    // start and substr would throw, so the short output is returned and shows up in the failed
    // comparison.
    if (r.out.size() < 33)
        return r.out;
    return args[0] == "md5sum" ? r.out.substr(0, 32) : r.out.substr(r.out.size() - 33, 32);
}

std::string hex(const unsigned char* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first: 0xd4 gives d, then 4. The bytes are unsigned, so the shift stays within
        // 0 to 15.
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string md5_of(const std::string& data)
{
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    MD5Update(&ctx, data.data(), unsigned(data.size()));
    EXPECT_EQ(MD5Final(d, &ctx), 0);
    return hex(d, 16);
}

std::string hmac_of(const std::string& text, const std::string& key)
{
    unsigned char d[16];
    EXPECT_EQ(hmac_md5(text.data(), int(text.size()), key.data(), int(key.size()), d), 0);
    return hex(d, 16);
}

TEST(Md5, Rfc1321Vectors)
{
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_of(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, PiecesOfOddSizesGiveTheSameDigest)
{
    const std::string data = random_bytes(1000, 7);
    // These add up to 532 bytes and the call after the loop feeds the other 468. The sizes lie on
    // both sides of the 64-byte block, and the piece of 0 must change nothing.
    const unsigned pieces[] = {1, 3, 63, 64, 65, 7, 0, 129, 200};
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t at = 0;
    for (unsigned n : pieces) {
        MD5Update(&ctx, data.data() + at, n);
        at += n;
    }
    MD5Update(&ctx, data.data() + at, unsigned(data.size() - at));
    // 1000 bytes times 8 bits.
    EXPECT_EQ(ctx.i[0], 8000u) << "bits processed";
    EXPECT_EQ(ctx.i[1], 0u);
    unsigned char d[16];
    ASSERT_EQ(MD5Final(d, &ctx), 0);
    EXPECT_EQ(hex(d, 16), md5_of(data));
    EXPECT_EQ(hex(ctx.digest, 16), md5_of(data)) << "the digest is kept in the context too";
}

TEST(Md5, FinalTwiceFailsInsteadOfReusingState)
{
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    ASSERT_EQ(MD5Final(d, &ctx), 0);
    // The context is already finished here. The update passes without a report, and it is the next
    // MD5Final that must return -1 and fill d with zero bytes.
    MD5Update(&ctx, "x", 1);
    EXPECT_EQ(MD5Final(d, &ctx), -1);
    EXPECT_EQ(hex(d, 16), std::string(32, '0'));
    MD5Init(nullptr);
    MD5Update(nullptr, "x", 1);
    EXPECT_EQ(MD5Final(d, nullptr), -1);
}

TEST(Md5, SameAsMd5sum)
{
    // Padding adds at least one byte and an 8-byte length. So 55 is the longest input that fits
    // one block (55 + 1 + 8 = 64), and 56 already needs a second.
    for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(65), size_t(100000)}) {
        std::string data = random_bytes(len, unsigned(len));
        EXPECT_EQ(md5_of(data), tool_digest({"md5sum"}, data)) << len << " bytes";
    }
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors)
{
    struct Case {
        const char* label;
        std::string key, text;
        const char* digest;
    } cases[] = {
        {"short key", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"text key", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {"binary text", std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"80-byte key", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"80-byte key, long text", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hmac_of(c.text, c.key), c.digest) << c.label;
}

TEST(HmacMd5, SameAsOpensslDgst)
{
    // HMAC uses a key of up to 64 bytes as it is and hashes a longer one first, so the keys of 64
    // and 65 bytes take different paths.
    struct Case {
        const char* key;
        size_t text_len;
    } cases[] = {
        {"", 10},
        {"k", 0},
        {"secret", 1000},
        {"0123456789012345678901234567890123456789012345678901234567890123", 64},
        {"01234567890123456789012345678901234567890123456789012345678901234", 65},
        {"a much longer key than one block of the digest, well beyond sixty-four bytes", 3000},
    };
    for (const auto& c : cases) {
        std::string text = random_bytes(c.text_len, unsigned(c.text_len) + 1);
        EXPECT_EQ(hmac_of(text, c.key), tool_digest({"openssl", "dgst", "-md5", "-hmac", c.key}, text))
            << "key \"" << c.key << '"';
    }
}

TEST(HmacMd5, RefusesBadLengths)
{
    unsigned char d[16];
    EXPECT_EQ(hmac_md5("abc", -1, "k", 1, d), -1);
    EXPECT_EQ(hmac_md5(nullptr, 3, "k", 1, d), -1);
    EXPECT_EQ(hmac_md5("abc", 3, nullptr, 1, d), -1);
    EXPECT_EQ(hmac_md5("abc", 3, "k", 1, nullptr), -1);
    // A null pointer is refused only together with a nonzero length; with length 0 it stands for
    // empty input.
    EXPECT_EQ(hmac_md5(nullptr, 0, nullptr, 0, d), 0);
    EXPECT_EQ(hex(d, 16), "74e6f7298a9c2d168935f58c001bad88") << "empty text under an empty key";
}

} // namespace
