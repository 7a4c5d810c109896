// The built-in readers and the RIFF WAVE writer: headers built here byte by byte (and, where sox is
// installed, files that sox makes), the malformed ones with the refusal they must get.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "audio_fixture.h"
#include "engine/errcodes.h"
#include "media/audio/sndstream.h"
#include "runtime/streams.h"

using namespace audiotest;

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, as IFF stores its numbers: 0x10000 goes in as 00 01 00 00.
void put32be(Bytes &b, uint32_t v) {
    for (int i = 3; i >= 0; i--)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Least significant byte first, as RIFF stores its numbers: 8000 (0x1F40) goes in as 40 1F 00 00.
void put32le(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Only the low 16 bits of v are kept.
void put16le(Bytes &b, int v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Leaves out the terminating NUL, so a chunk id must be exactly four characters or everything
// after it shifts.
void put(Bytes &b, const char *s) {
    b.insert(b.end(), s, s + std::strlen(s));
}

// The defaults describe a mono 8-bit file with an empty BODY; a test changes just the fields it is
// about.
struct IffOpts {
    const char *form = "8SVX";
    // Only the stored size changes with this: iff() still writes 20 bytes of VHDR.
    int vhdr_size = 20;
    int frequency = 8000;
    int compression = 0;
    std::vector<std::pair<std::string, Bytes>> chunks; // before BODY
    Bytes body;
    int64_t body_size = -1; // as stored; -1: the body's size
};

// The FORM size stays 0, and the tests expect such files to open, so the reader must find its
// chunks without relying on it.
Bytes iff(const IffOpts &o) {
    Bytes b;
    put(b, "FORM");
    put32be(b, 0);
    put(b, o.form);
    put(b, "VHDR");
    put32be(b, uint32_t(o.vhdr_size));
    // The three sample counts of VHDR, left at 0: the lengths the tests expect can only come from
    // the BODY size.
    for (int i = 0; i < 12; i++)
        b.push_back(0);
    // The rate has just 16 bits here, so a frequency above 65535 would lose its upper part.
    b.push_back(uint8_t(o.frequency >> 8));
    b.push_back(uint8_t(o.frequency));
    b.push_back(1);
    b.push_back(uint8_t(o.compression));
    // Full volume in 16.16 fixed point; it completes the 20 bytes of VHDR: 12 + 2 + 1 + 1 + 4.
    put32be(b, 0x10000);
    for (const auto &[id, data] : o.chunks) {
        put(b, id.c_str());
        put32be(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        // IFF chunks start at even offsets, and the pad byte is not counted in the stored size: 3
        // bytes of data are stored as size 3 and take up 4.
        if (data.size() & 1) b.push_back(0);
    }
    put(b, "BODY");
    put32be(b, uint32_t(o.body_size < 0 ? int64_t(o.body.size()) : o.body_size));
    b.insert(b.end(), o.body.begin(), o.body.end());
    return b;
}

struct WaveOpts {
    // Unlike vhdr_size, this also sets how many bytes are written: wave() fills what lies beyond
    // 16 with zeros. Less than 16 would change only the stored size.
    int fmt_size = 16;
    int tag = 1, channels = 1, rate = 8000, bits = 16;
    std::vector<std::pair<std::string, Bytes>> chunks; // before fmt
    bool fmt = true;
    Bytes data;
    int64_t data_size = -1;
};

// As with FORM, the RIFF size stays 0. With no extra chunks and a 16-byte fmt the samples start at
// offset 44: 12 for RIFF, 24 for fmt, 8 for the data header.
Bytes wave(const WaveOpts &o) {
    Bytes b;
    put(b, "RIFF");
    put32le(b, 0);
    put(b, "WAVE");
    for (const auto &[id, data] : o.chunks) {
        put(b, id.c_str());
        put32le(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        if (data.size() & 1) b.push_back(0);
    }
    if (o.fmt) {
        put(b, "fmt ");
        put32le(b, uint32_t(o.fmt_size));
        put16le(b, o.tag);
        put16le(b, o.channels);
        put32le(b, uint32_t(o.rate));
        // Bytes per second, then bytes per frame: 8000 Hz, 2 channels and 16 bits give 32000 and
        // 4.
        put32le(b, uint32_t(o.rate * o.channels * o.bits / 8));
        put16le(b, o.channels * o.bits / 8);
        put16le(b, o.bits);
        for (int i = 16; i < o.fmt_size; i++)
            b.push_back(0);
    }
    put(b, "data");
    put32le(b, uint32_t(o.data_size < 0 ? int64_t(o.data.size()) : o.data_size));
    b.insert(b.end(), o.data.begin(), o.data.end());
    return b;
}

// Opens bytes from memory with the built-in sniff; the stream or null, and the code.
struct Opened {
    Bytes bytes; // the stream reads this copy
    int rc;
    soundstreaminfo *s;
    qmMemoryName name;
    // The name is made from the address of the member copy, not of the argument, so a temporary
    // such as iff(o) may be passed. An rc of -1 means that the memory stream itself did not open,
    // before the sniff ran.
    explicit Opened(const Bytes &b) : bytes(b), s(nullptr) {
        make_memory_name(&name, bytes.data(), uint32_t(bytes.size()));
        qmStream *f = open_stream(name.text, STREAM_READ, nullptr);
        rc = f ? sndstream_open_file(f, 1, &s) : -1;
    }
    ~Opened() {
        // The stream goes first, while its name and bytes still exist; the bytes are freed only
        // after this body ends.
        sndstream_close(s);
        release_memory_name(&name);
    }
};

Bytes read_all(soundstreaminfo *s, int frames, int *got, int *end) {
    // The 0xEE filler shows up in a comparison if the read reports more frames than it wrote. What
    // lies beyond the reported frames is cut off: 9 mono 8-bit frames asked for and 5 read give 5
    // bytes.
    Bytes out(size_t(frames) * size_t(s->bytes_per_frame) + 8, 0xEE);
    *got = sndstream_read(s, out.data(), frames, end);
    out.resize(size_t(*got) * size_t(s->bytes_per_frame));
    return out;
}

TEST(SoundFiles, Iff8svxMonoAndStereo) {
    IffOpts mono;
    mono.body = {1, 2, 3, 0xFF, 0x80};
    Opened m(iff(mono));
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.s->kind, SNDKIND_8SVX);
    EXPECT_EQ(m.s->frequency, 8000);
    EXPECT_EQ(m.s->length, 5);
    EXPECT_EQ(m.s->format, FMT_S8);
    EXPECT_STREQ(sndstream_format_name(m.s), "IFF 8SVX");
    int got, end;
    // Asking for 9 frames of a 5-frame stream gives a short read, with the end reported by the
    // same call.
    EXPECT_EQ(read_all(m.s, 9, &got, &end), mono.body);
    EXPECT_EQ(end, 1);

    IffOpts stereo;
    // The CHAN value 6 is left (2) and right (4) together, which is stereo.
    stereo.chunks = {{"CHAN", {0, 0, 0, 6}}};
    stereo.body = {1, 2, 3, 10, 20, 30}; // left block, then right block
    Opened st(iff(stereo));
    ASSERT_EQ(st.rc, 0);
    EXPECT_EQ(st.s->channels, 2);
    EXPECT_EQ(st.s->length, 3);
    EXPECT_EQ(st.s->format, FMT_S8S);
    // Frame 1 lies in two places, byte 1 of the left block and byte 3 + 1 of the right one, so the
    // seek must move both; the read then interleaves them as 2 20, 3 30.
    sndstream_seek(st.s, 1);
    EXPECT_EQ(read_all(st.s, 2, &got, &end), (Bytes{2, 20, 3, 30}));
}

TEST(SoundFiles, Iff16svIsBigEndianAndSkipsOddChunks) {
    IffOpts o;
    o.form = "16SV";
    // An odd chunk with its pad byte, a short one and an empty one: a wrong step over one of them
    // would miss the BODY.
    o.chunks = {{"NAME", {'o', 'd', 'd'}}, {"CHAN", {0, 0}}, {"ANNO", {}}};
    o.body = {0x12, 0x34, 0x56, 0x78};
    Opened f(iff(o));
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.s->kind, SNDKIND_16SV);
    EXPECT_EQ(f.s->channels, 1); // a CHAN shorter than 4 bytes is not read
    EXPECT_EQ(f.s->length, 2);
    EXPECT_EQ(f.s->flags & SNDFLAG_BIG_ENDIAN, SNDFLAG_BIG_ENDIAN);
    int got, end;
    // The samples come back in the file's byte order; it is the flag that tells the caller to swap
    // them.
    EXPECT_EQ(read_all(f.s, 2, &got, &end), o.body);
}

TEST(SoundFiles, WaveVariants) {
    WaveOpts w;
    // The extended form of fmt, here with 24 zero bytes after the usual 16, while the tag still
    // says plain PCM.
    w.fmt_size = 40;
    w.channels = 2;
    w.chunks = {{"LIST", {1, 2, 3}}};
    w.data = s16le({1, -1, 2, -2});
    Opened f(wave(w));
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.s->kind, SNDKIND_WAVE);
    EXPECT_EQ(f.s->length, 2);
    EXPECT_EQ(f.s->format, FMT_S16S);
    EXPECT_STREQ(sndstream_format_name(f.s), "RIFF WAVE");
    int got, end;
    EXPECT_EQ(read_all(f.s, 2, &got, &end), w.data);

    WaveOpts u8;
    u8.bits = 8;
    u8.data = {0, 128, 255};
    u8.data_size = 1000; // claims more than the file holds: cut to the bytes there
    Opened g(wave(u8));
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.s->format, FMT_U8);
    EXPECT_EQ(g.s->length, 3);
}

// An empty data chunk (or one too short for a frame) is a stream of no frames, not a broken header.
TEST(SoundFiles, EmptyDataOpensAsNoFrames) {
    WaveOpts w;
    WaveOpts odd;
    odd.data = {7}; // half a 16-bit frame
    IffOpts i;
    const struct {
        Bytes file;
        const char *name;
    } cases[] = {{wave(w), "RIFF WAVE"}, {wave(odd), "RIFF WAVE"}, {iff(i), "IFF 8SVX"}};
    for (const auto &c : cases) {
        Opened f(c.file);
        ASSERT_EQ(f.rc, 0) << c.name;
        EXPECT_EQ(f.s->length, 0);
        EXPECT_EQ(f.s->byte_length, 0);
        EXPECT_STREQ(sndstream_format_name(f.s), c.name);
        // Both start at values the read must replace, so the checks below fail if it returns
        // without setting them.
        int got = -1, end = 0;
        EXPECT_TRUE(read_all(f.s, 100, &got, &end).empty());
        EXPECT_EQ(got, 0);
        EXPECT_EQ(end, 1);
    }
}

TEST(SoundFiles, MalformedHeadersAreRefused) {
    // Returns just the code; the stream and its memory name are already gone when the caller
    // compares it.
    const auto refused = [](const Bytes &b) {
        Opened f(b);
        return f.rc;
    };
    IffOpts packed;
    packed.compression = 1;
    packed.body = {1, 2};
    EXPECT_EQ(refused(iff(packed)), ERR_OPENSOUND2);
    IffOpts zero_rate;
    zero_rate.frequency = 0;
    zero_rate.body = {1, 2};
    EXPECT_EQ(refused(iff(zero_rate)), ERR_OPENSOUND2);
    IffOpts vhdr;
    vhdr.vhdr_size = 24;
    vhdr.body = {1};
    EXPECT_EQ(refused(iff(vhdr)), ERR_OPENSOUND2);
    IffOpts huge_chunk; // a chunk that claims 4 GB: the walk ends at the file's end without a BODY
    Bytes no_body = iff(huge_chunk);
    // 40 bytes are the FORM header (12), the VHDR header (8) and its data (20), so the BODY header
    // is cut off and JUNK takes its place.
    no_body.resize(40);
    put(no_body, "JUNK");
    // JUNK's data starts at offset 48, and 48 + 0xFFFFFFF0 in 32 bits wraps round to 32, back
    // inside VHDR; the walk must not follow that, nor find the BODY written behind.
    put32be(no_body, 0xFFFFFFF0u);
    put(no_body, "BODY");
    put32be(no_body, 2);
    EXPECT_EQ(refused(no_body), ERR_OPENSOUND2);

    WaveOpts bits24;
    bits24.bits = 24;
    // One whole 24-bit frame, so the refusal is about the depth and not about missing data.
    bits24.data = {1, 2, 3};
    EXPECT_EQ(refused(wave(bits24)), ERR_OPENSOUND2);
    WaveOpts three;
    three.channels = 3;
    three.data = s16le({1, 2, 3});
    EXPECT_EQ(refused(wave(three)), ERR_OPENSOUND2);
    WaveOpts tag;
    // Tag 3 is floating-point samples, which the built-in reader does not take.
    tag.tag = 3;
    tag.data = s16le({1});
    EXPECT_EQ(refused(wave(tag)), ERR_OPENSOUND2);
    WaveOpts fmt20;
    // Sizes 16 and 40 open in the tests above; 20 must not, even though all 20 bytes are there.
    fmt20.fmt_size = 20;
    fmt20.data = s16le({1});
    EXPECT_EQ(refused(wave(fmt20)), ERR_OPENSOUND2);
    WaveOpts nofmt;
    nofmt.fmt = false;
    nofmt.data = s16le({1});
    EXPECT_EQ(refused(wave(nofmt)), ERR_OPENSOUND2);
    WaveOpts truncated;
    truncated.data = s16le({1, 2});
    Bytes cut = wave(truncated);
    // The fmt data starts at offset 20, so 10 of its 16 bytes are left.
    cut.resize(30); // inside the fmt chunk
    EXPECT_EQ(refused(cut), ERR_OPENSOUND2);
}

TEST(SoundFiles, ModuleSignatureNeedsTheWhole1084Bytes) {
    // A Protracker header: title 20, 31 samples of 30 bytes, 2 single bytes and 128 orders make
    // 1080, and the signature fills the last 4.
    Bytes mod(1084, 0);
    std::memcpy(mod.data() + 1080, "M.K.", 4);
    {
        Opened f(mod);
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.s->kind, SNDKIND_MODULE);
        EXPECT_STREQ(sndstream_format_name(f.s), "Protracker");
    }
    Bytes short_mod(mod.begin() + 1, mod.end()); // 1083 bytes, "M.K." at 1079
    Opened g(short_mod);
    EXPECT_EQ(g.rc, ERR_OPENSOUND2);
}

class SoundFilesOnDisk : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        // A writable array, as mkdtemp replaces the X's in place; each test gets a directory of
        // its own.
        char templ[] = "/tmp/qmaudioXXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string path(const char *name) const { return dir + "/" + name; }
    // A file that cannot be opened gives an empty vector, so callers assert the size before they
    // index into it.
    static Bytes slurp(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(SoundFilesOnDisk, WriterPadsAndConvertsSignedAndBigEndianData) {
    // An odd length that needs padding, with both extremes of a signed byte among the values.
    const uint8_t s8[5] = {0, 1, 0x80, 0x7F, 0xFF};
    const std::string a = path("a.wav");
    ASSERT_EQ(wave_write_sample(a.c_str(), s8, 5, FMT_S8, 11025, 0), 0);
    const Bytes f = slurp(a);
    // 44 bytes of header and 5 of data padded to 8.
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(std::memcmp(f.data(), "RIFF", 4), 0);
    EXPECT_EQ(f[4] | f[5] << 8, 44); // padded data + 36
    EXPECT_EQ(f[22], 1);             // mono
    EXPECT_EQ(f[24] | f[25] << 8, 11025);
    EXPECT_EQ(f[34], 8);
    EXPECT_EQ(f[40], 5); // data length, not padded
    // WAVE keeps 8-bit samples unsigned, so each byte gains 128: 0x80 (-128) becomes 0, 0x7F
    // becomes 255 and 0xFF (-1) becomes 127. Three zeros of padding follow.
    EXPECT_EQ(Bytes(f.begin() + 44, f.end()), (Bytes{128, 129, 0, 255, 127, 0, 0, 0}));

    const uint8_t be[4] = {0x12, 0x34, 0xAB, 0xCD};
    const std::string b = path("b.wav");
    // The last argument says that the data is big-endian: each 16-bit sample is swapped, 12 34 to
    // 34 12, while left and right keep their order.
    ASSERT_EQ(wave_write_sample(b.c_str(), be, 4, FMT_S16S, 48000, 1), 0);
    const Bytes g = slurp(b);
    ASSERT_EQ(g.size(), 48u);
    EXPECT_EQ(g[22], 2);
    EXPECT_EQ(g[32], 4); // block align
    EXPECT_EQ(Bytes(g.begin() + 44, g.end()), (Bytes{0x34, 0x12, 0xCD, 0xAB}));

    EXPECT_EQ(wave_write_sample((dir + "/missing/x.wav").c_str(), s8, 5, FMT_S8, 8000, 0), ERR_WRITEFILE);
}

TEST_F(SoundFilesOnDisk, OpeningByNameTellsUnknownFromUnreadable) {
    const std::string junk = path("junk.bin");
    std::ofstream(junk) << "not a sound at all";
    soundstreaminfo *s = nullptr;
    // A file that can be read but that no reader recognises gets a different code from one that is
    // not there.
    EXPECT_EQ(sndstream_open("inbuilt", junk.c_str(), nullptr, 0, 1, &s, nullptr), ERR_OPENSOUND2);
    EXPECT_EQ(sndstream_open("inbuilt", path("none.wav").c_str(), nullptr, 0, 1, &s, nullptr), ERR_READFILE);
    EXPECT_EQ(s, nullptr);

    // a written sample loads back
    const std::string w = path("back.wav");
    const Bytes data = s16le({100, -100, 30000});
    ASSERT_EQ(wave_write_sample(w.c_str(), data.data(), int(data.size()), FMT_S16, 22050, 0), 0);
    qmPcmSample *p = nullptr;
    int bytes = 0, rate = 0, format = -1;
    ASSERT_EQ(load_sample_file(w.c_str(), "inbuilt", nullptr, &p, &bytes, &rate, &format, nullptr), 0);
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(format, FMT_S16);
    // Three 16-bit samples, compared as raw bytes: neither the writer nor the loader may change
    // them.
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(p->data), static_cast<uint8_t *>(p->data) + 6), data);
    free_pcm_sample(p);
    EXPECT_TRUE(is_sample_file(w.c_str(), "inbuilt", nullptr));
    char name[32];
    // The same file counts as a sample and as music, and the music check also fills in the
    // format's name.
    EXPECT_TRUE(is_music_file(w.c_str(), "inbuilt", nullptr, name, sizeof name));
    EXPECT_STREQ(name, "RIFF WAVE");
}

TEST_F(SoundFilesOnDisk, FilesThatSoxMakes) {
    // Without sox the test is skipped, not failed.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const struct {
        const char *name, *args;
        // The frames are 0.01 seconds at the rate, rounded down: 11025 gives 110 and 22050 gives
        // 220. They count per channel, so stereo does not double them.
        int kind, channels, bits, rate, frames;
    } cases[] = {
        {"mono.8svx", "-r 8000 -c 1 -b 8", SNDKIND_8SVX, 1, 8, 8000, 80},
        {"stereo.8svx", "-r 8000 -c 2 -b 8", SNDKIND_8SVX, 2, 8, 8000, 80},
        {"mono.wav", "-r 11025 -c 1 -b 16", SNDKIND_WAVE, 1, 16, 11025, 110},
        {"stereo.wav", "-r 22050 -c 2 -b 8", SNDKIND_WAVE, 2, 8, 22050, 220},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(c.name);
        // With -n sox reads no input file; synth makes the tone, and the file's extension picks
        // the format.
        const std::string cmd =
            std::string("sox -n ") + c.args + " " + p + " synth 0.01 sine 440 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        soundstreaminfo *s = nullptr;
        ASSERT_EQ(sndstream_open("inbuilt", p.c_str(), nullptr, 0, 1, &s, nullptr), 0);
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->channels, c.channels);
        EXPECT_EQ(s->bits, c.bits);
        EXPECT_EQ(s->frequency, c.rate);
        EXPECT_EQ(s->length, c.frames);
        sndstream_close(s);
    }
}

} // namespace
