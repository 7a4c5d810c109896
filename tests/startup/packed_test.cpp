// The packed container: round trips through files, streams and buffers at the sizes that meet the
// 16 KB work buffers, data packed by others (python3's zlib, the builder), and the failures: another
// magic, data cut short, missing files, a buffer smaller than the data.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "qmapplet/qmapplet.h"
#include "runtime/streams.h"
#include "startup/packed.h"
#include "startup_util.h"

namespace {

using startup_test::slurp;
using startup_test::TempDir;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen() % 7 == 0 ? gen() : 'a' + gen() % 4); // compressible, with noise
    return s;
}

// Made by: python3 -c "import zlib; d=b'Packed by python3 zlib.compress at the default level.\n'*3;
//                      print((b'QMPK'+bytes(4)+zlib.compress(d)).hex())"
const char python_packed[] =
    "\x51\x4d\x50\x4b\x00\x00\x00\x00\x78\x9c\x0b\x48\x4c\xce\x4e\x4d\x51\x48\xaa\x54\x28\xa8\x2c\xc9\xc8"
    "\xcf\x33\x56\xa8\xca\xc9\x4c\xd2\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x56\x48\x2c\x51\x28\xc9\x48\x55\x48"
    "\x49\x4d\x4b\x2c\xcd\x29\x51\xc8\x49\x2d\x4b\xcd\xd1\xe3\x0a\xa0\xa3\x2e\x00\xa8\xae\x3a\x4b";

class Packed : public ::testing::Test {
  protected:
    TempDir tmp{"qmpacked"};
    std::string source = tmp.file("source"), packed = tmp.file("packed"), unpacked = tmp.file("unpacked");

    int unpack(const std::string &from, int64_t *size = nullptr, int64_t *consumed = nullptr) {
        return unpack_file(PACKED_MAGIC_FILE, from.c_str(), unpacked.c_str(), nullptr, 0, size, consumed,
                           nullptr, 0);
    }
};

TEST_F(Packed, RoundTripsAtBufferBoundaries) {
    for (size_t n : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(200000)}) {
        SCOPED_TRACE(n);
        const std::string data = random_bytes(n, unsigned(n));
        ASSERT_TRUE(qmapplet::write_file(source, data));
        int64_t packed_size = -1, unpacked_size = -1, consumed = -1;
        ASSERT_EQ(pack_file(PACKED_MAGIC_FILE, source.c_str(), packed.c_str(), nullptr, &packed_size), 0);
        const std::string container = slurp(packed);
        EXPECT_EQ(packed_size, int64_t(container.size()));
        EXPECT_EQ(container.substr(0, 8), std::string("QMPK\0\0\0\0", 8));
        if (n == 0) {
            EXPECT_EQ(container.size(), 16u); // header and the zlib stream of nothing
        }
        ASSERT_EQ(unpack(packed, &unpacked_size, &consumed), 0);
        EXPECT_EQ(unpacked_size, int64_t(n));
        EXPECT_EQ(consumed, int64_t(container.size()));
        EXPECT_EQ(slurp(unpacked), data);
    }
}

TEST_F(Packed, PackedByOthersUnpacks) {
    const std::string expected = [] {
        std::string s;
        for (int i = 0; i < 3; i++)
            s += "Packed by python3 zlib.compress at the default level.\n";
        return s;
    }();
    ASSERT_TRUE(qmapplet::write_file(packed, std::string(python_packed, sizeof python_packed - 1)));
    ASSERT_EQ(unpack(packed), 0);
    EXPECT_EQ(slurp(unpacked), expected);

    // the builder packs with zlib directly, under any magic
    const std::string data = random_bytes(50000, 7);
    ASSERT_TRUE(qmapplet::write_file(packed, qmapplet::pack(PACKED_MAGIC_PLUGIN, data)));
    ASSERT_EQ(unpack_file(PACKED_MAGIC_PLUGIN, packed.c_str(), unpacked.c_str(), nullptr, 0, nullptr, nullptr,
                          nullptr, 0),
              0);
    EXPECT_EQ(slurp(unpacked), data);
}

// The stream ends itself: what follows is not read, and the consumed size finds it.
TEST_F(Packed, FromAnOffsetAndAStreamWithDataBehind) {
    const std::string data = random_bytes(30000, 3);
    const std::string container = qmapplet::pack(PACKED_MAGIC_FILE, data);
    ASSERT_TRUE(qmapplet::write_file(packed, "PREFIX" + container + "TRAILER"));
    int64_t consumed = 0;
    ASSERT_EQ(unpack_file(PACKED_MAGIC_FILE, packed.c_str(), unpacked.c_str(), nullptr, 6, nullptr, &consumed,
                          nullptr, 0),
              0);
    EXPECT_EQ(consumed, int64_t(container.size()));
    EXPECT_EQ(slurp(unpacked), data);

    qmStream *s = open_stream(packed.c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    seek_stream(s, 6, STREAM_SEEK_BEGINNING);
    std::string buffer(100, '\0');
    int64_t got = 0;
    ASSERT_EQ(unpack_file(PACKED_MAGIC_FILE, nullptr, nullptr, s, 0, &got, nullptr, buffer.data(), 100), 0);
    EXPECT_EQ(got, 100);
    EXPECT_EQ(buffer, data.substr(0, 100)); // a full buffer ends the call with success
    close_stream(s);                        // the caller's stream stays open until here

    // into nothing: inflated and dropped, the sizes still told
    got = -1;
    ASSERT_EQ(
        unpack_file(PACKED_MAGIC_FILE, packed.c_str(), nullptr, nullptr, 6, &got, &consumed, nullptr, 0), 0);
    EXPECT_EQ(got, int64_t(data.size()));
}

TEST_F(Packed, PackIntoAGivenStream) {
    const std::string data = random_bytes(20000, 11);
    ASSERT_TRUE(qmapplet::write_file(source, data));
    qmStream *out = open_stream(packed.c_str(), STREAM_WRITE, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(write_stream(out, "HEAD", 4), 4);
    int64_t size = 0;
    ASSERT_EQ(pack_file(PACKED_MAGIC_APPLET, source.c_str(), nullptr, out, &size), 0);
    close_stream(out);
    const std::string file = slurp(packed);
    EXPECT_EQ(size, int64_t(file.size()) - 4); // from the magic on
    EXPECT_EQ(file.substr(4, 8), std::string("QMZ\0\0\0\0\0", 8));
    ASSERT_EQ(unpack_file(PACKED_MAGIC_APPLET, packed.c_str(), unpacked.c_str(), nullptr, 4, nullptr, nullptr,
                          nullptr, 0),
              0);
    EXPECT_EQ(slurp(unpacked), data);
}

TEST_F(Packed, Failures) {
    const std::string data = random_bytes(40000, 5);
    std::string container = qmapplet::pack(PACKED_MAGIC_FILE, data);

    // another magic is refused before inflate starts; bytes 4 to 7 are never examined
    ASSERT_TRUE(qmapplet::write_file(packed, container));
    EXPECT_EQ(unpack_file(PACKED_MAGIC_PLUGIN, packed.c_str(), unpacked.c_str(), nullptr, 0, nullptr, nullptr,
                          nullptr, 0),
              ERR_PAKFORMAT);
    std::string odd = container;
    odd.replace(4, 4, "junk");
    ASSERT_TRUE(qmapplet::write_file(packed, odd));
    EXPECT_EQ(unpack(packed), 0);

    // cut short anywhere after the magic: incomplete deflate data; inside the magic: a short read
    for (size_t n : {size_t(8), size_t(9), container.size() / 2, container.size() - 1}) {
        ASSERT_TRUE(qmapplet::write_file(packed, container.substr(0, n)));
        EXPECT_EQ(unpack(packed), ERR_ZLIBDATA) << n;
    }
    ASSERT_TRUE(qmapplet::write_file(packed, "QM"));
    EXPECT_EQ(unpack(packed), ERR_READ);

    // corrupt deflate data
    std::string corrupt = container;
    for (size_t i = 12; i < corrupt.size(); i += 7)
        corrupt[i] = char(~corrupt[i]);
    ASSERT_TRUE(qmapplet::write_file(packed, corrupt));
    EXPECT_EQ(unpack(packed), ERR_ZLIBDATA);

    // missing source, unwritable target: the name is the message's argument
    const std::string missing = tmp.file("missing");
    EXPECT_EQ(unpack(missing), ERR_READFILE);
    EXPECT_EQ(std::string(get_error_string()), missing);
    EXPECT_EQ(pack_file(PACKED_MAGIC_FILE, missing.c_str(), packed.c_str(), nullptr, nullptr), ERR_READFILE);
    ASSERT_TRUE(qmapplet::write_file(source, data));
    const std::string nowhere = tmp.file("no/such/dir/file");
    EXPECT_EQ(pack_file(PACKED_MAGIC_FILE, source.c_str(), nowhere.c_str(), nullptr, nullptr), ERR_WRITEFILE);
    EXPECT_EQ(std::string(get_error_string()), nowhere);
    ASSERT_TRUE(qmapplet::write_file(packed, container));
    EXPECT_EQ(unpack_file(PACKED_MAGIC_FILE, packed.c_str(), nowhere.c_str(), nullptr, 0, nullptr, nullptr,
                          nullptr, 0),
              ERR_WRITEFILE);
}

// A bound on what comes out: data that unpacks to more stops with the bound's own error before the
// excess is written; data that unpacks to the bound exactly is whole.
TEST_F(Packed, OutputPastItsBoundStopsBeforeItIsWritten) {
    const std::string data(1 << 20, '\0');
    ASSERT_TRUE(qmapplet::write_file(source, data));
    ASSERT_EQ(pack_file(PACKED_MAGIC_FILE, source.c_str(), packed.c_str(), nullptr, nullptr), 0);
    for (int64_t limit : {int64_t(0), int64_t(1000), int64_t(16384), int64_t(data.size()) - 1}) {
        SCOPED_TRACE(limit);
        int64_t size = -1;
        EXPECT_EQ(unpack_file_limited(PACKED_MAGIC_FILE, packed.c_str(), unpacked.c_str(), nullptr, 0, &size,
                                      nullptr, nullptr, 0, limit, ERR_PLAYERCOMP),
                  ERR_PLAYERCOMP);
        // the cut output never takes the target's name
        EXPECT_FALSE(std::filesystem::exists(unpacked));
        EXPECT_LE(size, limit);
    }
    int64_t size = -1;
    EXPECT_EQ(unpack_file_limited(PACKED_MAGIC_FILE, packed.c_str(), unpacked.c_str(), nullptr, 0, &size,
                                  nullptr, nullptr, 0, int64_t(data.size()), ERR_PLAYERCOMP),
              0);
    EXPECT_EQ(size, int64_t(data.size()));
    EXPECT_EQ(slurp(unpacked), data);
}

} // namespace
