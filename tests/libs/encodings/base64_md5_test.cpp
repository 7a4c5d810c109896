// Base64 and MD5: the bytes coreutils' base64 and md5sum give for random data, the line layout of the
// stream encoder, the lenient decoder and its errors, and MD5 fed in pieces of any size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "enc_util.h"
#include "engine/errcodes.h"
#include "libs/encodings/base64.h"
#include "libs/encodings/md5.h"

namespace {

using enc::MemStream;
using enc::shell;
using enc::TempFile;

// The encoder writes straight into the string's storage, so the predicted length has to be enough;
// the resize then keeps only the bytes it reports.
std::string encode(const std::string &s) {
    std::string out(base64_encoded_length(s.size()), '\0');
    out.resize(base64_encode_into(s.data(), s.size(), out.data()));
    return out;
}

// Each call also checks the reported count against what the stream took and against the length
// predicted for that layout, so the tests that come through here cover the length functions too.
std::string encode_stream(const std::string &s, int no_breaks, int crlf, size_t *count = nullptr) {
    MemStream m;
    size_t n = 0;
    EXPECT_EQ(base64_encode_to(s.data(), s.size(), no_breaks, crlf, MemStream::write, &m, &n), 0);
    EXPECT_EQ(n, m.data.size());
    // For 55 bytes the three layouts predict 76 characters without breaks, 77 with a line feed and
    // 78 with CR LF.
    EXPECT_EQ(n, no_breaks ? base64_encoded_length(s.size())
                           : base64_encoded_length_lines(s.size(), crlf ? 2 : 1));
    if (count) *count = n;
    return m.data;
}

// On an error the buffer is cut to nothing, so a caller never sees bytes decoded before the fault;
// n is used only when the code is 0.
int decode(const std::string &text, std::string *out) {
    std::string buf(base64_decoded_capacity(text.size()), '\0');
    size_t n = 0;
    const int rc = base64_decode(text.data(), text.size(), buf.data(), &n);
    buf.resize(rc ? 0 : n);
    *out = buf;
    return rc;
}

std::string md5(const std::string &s) {
    qmMD5Context c;
    md5_init(&c);
    md5_update(&c, s.data(), long(s.size()));
    uint8_t d[16];
    md5_final(&c, d);
    // The text is returned as a C string, so MD5_HEX_SIZE has to leave room for a terminating zero
    // after the 32 digits.
    char hex[MD5_HEX_SIZE];
    md5_hex(d, hex);
    return hex;
}

TEST(Base64, GroupsAndPadding) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("abc"), "YWJj");
    EXPECT_EQ(encode("ab"), "YWI=");
    EXPECT_EQ(encode("a"), "YQ==");
    // The explicit length keeps the zero byte in the string. The 24 bits split into 63, 63, 56 and
    // 0, which are '/', '/', '4' and 'A'.
    EXPECT_EQ(encode(std::string("\xff\xfe\x00", 3)), "//4A");
    EXPECT_EQ(encode_stream("", 0, 0), "");
}

TEST(Base64, StreamLines) {
    const std::string data55(55, 'x');
    const std::string wrapped = encode_stream(data55, 0, 0);
    // 54 bytes fill a line of 72 characters; the 55th byte needs a padded group of four after the
    // break.
    ASSERT_EQ(wrapped.size(), 72u + 1 + 4);
    EXPECT_EQ(wrapped[72], '\n');
    EXPECT_EQ(wrapped.substr(0, 72) + wrapped.substr(73), encode(data55));
    EXPECT_EQ(encode_stream(data55, 1, 0), encode(data55));
    EXPECT_EQ(encode_stream(data55, 0, 1).substr(72, 2), "\r\n");
    // exactly one full line: no break after it
    EXPECT_EQ(encode_stream(std::string(54, 'y'), 0, 0).find('\n'), std::string::npos);
    // many lines, more than the encoder's buffer holds at once
    const std::string big(54 * 200 + 7, 'z');
    const std::string text = encode_stream(big, 0, 0);
    size_t start = 0, lines = 0;
    // start moves past each break, so after the loop it marks the beginning of the last line,
    // which has no break behind it.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, lines++)
        ASSERT_EQ(nl - start, 72u);
    EXPECT_EQ(lines, 200u);
    // The 7 bytes left after 200 full lines need three groups, hence 12 characters.
    EXPECT_EQ(text.size() - start, 12u);
}

TEST(Base64, ShortWriteIsAnError) {
    MemStream m;
    m.limit = 100;
    size_t n = 0;
    const std::string data(300, 'q');
    EXPECT_EQ(base64_encode_to(data.data(), data.size(), 0, 0, MemStream::write, &m, &n), ERR_WRITE);
    // The full text would be over 400 characters; the count tells how many the stream accepted
    // before it refused more.
    EXPECT_EQ(n, 100u);
}

TEST(Base64, DecoderCases) {
    struct Case {
        std::string text;
        int code;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"YWJj", 0, "abc"},
        {"YWI=", 0, "ab"},
        {"YQ==", 0, "a"},
        {" Y W\r\nJ j \t", 0, "abc"},  // blanks and breaks anywhere
        {"YQ==YWJj", 0, "a"},          // a padded group ends the data
        {"YWI=!!!", 0, "ab"},          // ... and what follows is not looked at
        {"YWJjYQ", ERR_BADBASE64, ""}, // cut inside a group
        {"YW", ERR_BADBASE64, ""},
        {"YW*j", ERR_BADBASE64, ""}, // outside the alphabet
        {"YWJj\x80\x80\x80\x80", ERR_BADBASE64, ""},
        {"YWJj   \n", 0, "abc"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(decode(c.text, &out), c.code) << c.text;
        // On an error only the code is compared, so the bytes column of those rows has no effect.
        if (c.code == 0) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

// coreutils' base64 wraps at the column given and ends non-empty output with a line feed.
TEST(Base64, MatchesCoreutilsOnRandomData) {
    // The seed is fixed, so a failure comes back with the same data on the next run.
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 2u, 3u, 53u, 54u, 55u, 1000u, 65537u, 300001u}) {
        const std::string data = enc::random_bytes(rng, len);
        TempFile f;
        f.write(data);
        // shell leaves the status alone when the command cannot be started, so the -1 makes that
        // case fail the assertion below as well.
        int status = -1;
        std::string flat = shell("base64 -w 0 " + f.path, &status);
        ASSERT_EQ(status, 0) << "coreutils base64 is needed";
        EXPECT_EQ(encode(data), flat) << len;
        EXPECT_EQ(encode_stream(data, 1, 0), flat) << len;
        std::string wrapped = shell("base64 -w 72 " + f.path);
        // The stream encoder puts no break after the last line, so the final line feed of
        // coreutils has to go. For length 0 there is no output and nothing to remove.
        if (!wrapped.empty()) wrapped.pop_back();
        EXPECT_EQ(encode_stream(data, 0, 0), wrapped) << len;
        std::string back;
        ASSERT_EQ(decode(wrapped, &back), 0);
        EXPECT_EQ(back, data) << len;
        // and what we write, coreutils decodes to the same bytes
        TempFile t;
        // The lines end in CR LF here, and -i makes coreutils skip the carriage returns, which are
        // outside the alphabet.
        t.write(encode_stream(data, 0, 1));
        EXPECT_EQ(shell("base64 -d -i " + t.path), data) << len;
    }
}

TEST(Md5, Rfc1321Suite) {
    EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, PiecesGiveTheSameDigest) {
    std::mt19937 rng(3);
    const std::string data = enc::random_bytes(rng, 5000);
    const std::string whole = md5(data);
    // MD5 works on blocks of 64 bytes and keeps the last 8 of the final one for the length, so the
    // steps sit around 56 and 64, where a piece ends just before, on or after such a boundary.
    for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 4096u}) {
        qmMD5Context c;
        md5_init(&c);
        md5_update(&c, data.data(), 0);
        // Neither a zero nor a negative length may change the state; if one did, every digest
        // below would differ from the one taken in a single piece.
        md5_update(&c, data.data(), -5); // nothing
        for (size_t i = 0; i < data.size(); i += step)
            md5_update(&c, data.data() + i, long(std::min(step, data.size() - i)));
        uint8_t d[16];
        md5_final(&c, d);
        char hex[MD5_HEX_SIZE];
        md5_hex(d, hex);
        EXPECT_EQ(hex, whole) << step;
    }
}

TEST(Md5, MatchesMd5sumOnRandomData) {
    std::mt19937 rng(11);
    // 55 bytes are the most that share one block with the padding byte and the 8-byte length; 56
    // spill into a second block. 119 and 120 are the same edge one block later.
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000003u}) {
        const std::string data = enc::random_bytes(rng, len);
        TempFile f;
        f.write(data);
        int status = -1;
        const std::string out = shell("md5sum " + f.path, &status);
        ASSERT_EQ(status, 0) << "coreutils md5sum is needed";
        // md5sum prints the 32 digits first and the file name after them.
        EXPECT_EQ(md5(data), out.substr(0, 32)) << len;
    }
}

} // namespace
