// Image sources and the generic image loader, through a fake image plug-in made in process, fake
// built-in readers lent through the host hooks, and the QMTI test plug-in: reference counts, the size
// rules, vector re-rendering, palette mode, the request flags and their errors, compact rows, the
// picture probe, callback sources and the stand-in scaler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chains_fakes.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"
#include "test_util/tempdir.h"

namespace {

using chains_test::fake_plugin;

// --- the fake image plug-in ---
// Files start with "QMTI", width, height and mode (little-endian words). Pixels are made up: the ARGB
// word of (x, y) is alpha << 24 | x << 12 | y, the pen (x + y) & 255.
enum : uint32_t {
    M_VECTOR = 1,
    M_ALPHA = 2,       // alpha bytes vary: 0x40 + x
    M_PALETTE = 4,     // pens and a palette when asked
    M_PEN = 8,         // transparent pen 5
    M_PADDED = 16,     // rows 3 pixels longer than the width
    M_AT_WANTED = 32,  // vector: delivered at the wanted size
    M_FORCEALPHA = 64, // asks the host for alpha mode
};

// A pixel carries its own coordinates, so a test can tell which source pixel landed at a target
// position. For example argb(1, 2, true) is 0x41001002. Twelve bits per axis keep positions
// distinct up to 4095.
uint32_t argb(int x, int y, bool alpha) {
    return uint32_t(alpha ? 0x40 + x : 0xFF) << 24 | uint32_t(x & 0xFFF) << 12 | uint32_t(y & 0xFFF);
}

uint32_t fake_palette[256];

// This is the handle that fake_load returns and the other callbacks cast back. Both pixel forms
// are kept, and pens decides which one fake_get hands out.
struct FakeImage {
    int width, height, rowlength;
    uint32_t mode;
    bool pens;
    std::vector<uint32_t> argb;
    std::vector<uint8_t> pen;
    // Fills the whole buffer with marker values first, so padding stays recognisable: code that
    // steps by width where it should step by rowlength reads 0xDEADBEEF or 0xEE. A padded picture
    // 5 wide has rowlength 8, so its second row starts at index 8.
    void render(int w, int h) {
        width = w;
        height = h;
        rowlength = w + ((mode & M_PADDED) ? 3 : 0);
        argb.assign(size_t(rowlength) * h, 0xDEADBEEF);
        pen.assign(size_t(rowlength) * h, 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The leading :: is needed because the member vector argb hides the function of
                // the same name.
                argb[size_t(y) * rowlength + x] = ::argb(x, y, mode & M_ALPHA);
                pen[size_t(y) * rowlength + x] = uint8_t(x + y);
            }
    }
};

// Records what the host passed to the plug-in callbacks. SetUp clears it, so counts start at zero
// in each test but add up over the loads within one test.
struct FakeLog {
    int loads, frees, transforms, isimage;
    qmImageTransform transform;
    int transform_width, transform_height;
    int flags_in, wanted_width, wanted_height, smooth;
    std::string adapter;
} fake;

// Succeeds only for a full 16-byte header with the right mark, so a shorter file is refused. The
// outputs are written on success alone.
bool read_header(const char *file, int *w, int *h, uint32_t *mode) {
    FILE *f = std::fopen(file, "rb");
    if (!f) return false;
    unsigned char b[16];
    const bool ok = std::fread(b, 1, 16, f) == 16 && std::memcmp(b, "QMTI", 4) == 0;
    std::fclose(f);
    if (!ok) return false;
    // The top byte is widened before the shift, since a value of 0x80 or more moved up by 24 would
    // not fit a signed int.
    auto word = [&](int i) {
        return uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24);
    };
    *w = int(word(4));
    *h = int(word(8));
    *mode = word(12);
    return true;
}

// The call is logged before the file is looked at, so refused files count as loads too. info works
// in both directions: the host's request is read from it first, then overwritten with the facts of
// the picture.
void *fake_load(const char *file, qmPluginImageInfo *info) {
    ++fake.loads;
    fake.flags_in = info->flags;
    fake.wanted_width = info->wantedwidth;
    fake.wanted_height = info->wantedheight;
    fake.smooth = info->smooth;
    fake.adapter = info->adapter ? info->adapter : "";
    int w, h;
    uint32_t mode;
    // The host has to preset transparentpen to -1. Any other value makes the load fail, which
    // turns this precondition into something the tests check.
    if (!read_header(file, &w, &h, &mode) || info->transparentpen != -1) return nullptr;
    auto *img = new FakeImage{};
    img->mode = mode;
    // Pens need both the host's request (flag 4) and a file that has a palette. If either is
    // missing, the picture comes as ARGB and info->palette is left alone.
    img->pens = (info->flags & 4) && (mode & M_PALETTE);
    // Wanted sizes count here only when both are positive, so a percentage such as -50 still gives
    // the natural size. When they are used, flag 1 and the natural size tell the host that no
    // second rendering is needed.
    if ((mode & M_VECTOR) && (mode & M_AT_WANTED) && info->wantedwidth > 0 && info->wantedheight > 0) {
        img->render(info->wantedwidth, info->wantedheight);
        info->flags |= 1;
        info->naturalwidth = w;
        info->naturalheight = h;
    } else {
        img->render(w, h);
    }
    info->width = img->width;
    info->height = img->height;
    info->alpha = (mode & M_ALPHA) ? 1 : 0;
    info->forcealpha = (mode & M_FORCEALPHA) ? 1 : 0;
    info->type = (mode & M_VECTOR) ? 1 : 0;
    info->depth = img->pens ? 8 : 32;
    if (mode & M_PEN) info->transparentpen = 5;
    if (img->pens) info->palette = fake_palette;
    return img;
}

// The pointer belongs to the image and may move when render() resizes the vectors, so it has to be
// fetched again after a transform. Alpha is reported from the mode even when pens are returned.
void *fake_get(void *handle, qmPluginImageInfo *info) {
    auto *img = static_cast<FakeImage *>(handle);
    info->rowlength = img->rowlength;
    info->width = img->width;
    info->height = img->height;
    info->alpha = (img->mode & M_ALPHA) ? 1 : 0;
    return img->pens ? static_cast<void *>(img->pen.data()) : img->argb.data();
}

void fake_free(void *handle) {
    ++fake.frees;
    delete static_cast<FakeImage *>(handle);
}

// Counts the call before refusing raster pictures, so a count of zero means that the host did not
// even ask. The matrix is only logged; the new picture follows width and height.
int fake_transform(void *handle, const qmImageTransform *t, int width, int height) {
    ++fake.transforms;
    fake.transform = *t;
    fake.transform_width = width;
    fake.transform_height = height;
    auto *img = static_cast<FakeImage *>(handle);
    if (!(img->mode & M_VECTOR)) return 0;
    img->render(width, height);
    return 1;
}

// Fills in the facts from the header alone and creates no FakeImage, so a probe leaves nothing to
// free. Flag 2 reports the transparent pen.
int fake_isimage(const char *file, qmPluginImageInfo *info) {
    ++fake.isimage;
    fake.adapter = info->adapter ? info->adapter : "";
    int w, h;
    uint32_t mode;
    if (!read_header(file, &w, &h, &mode)) return 0;
    info->width = w;
    info->height = h;
    info->depth = 24;
    info->alpha = (mode & M_ALPHA) ? 1 : 0;
    info->type = (mode & M_VECTOR) ? 1 : 0;
    if (mode & M_PEN) info->flags |= 2;
    return 1;
}

// --- fake built-in readers: "BLT1" files are 6 x 2 pictures; "BAD!" files are a read error ---

struct Decoded {
    std::vector<uint32_t> pixels;
};
// Assigning {} brings pen back to -1 through its default initialiser, so a reset also ends any
// transparency set up earlier in the test.
struct ReaderLog {
    int calls, frees;
    std::vector<int> kinds;
    std::vector<qmStream *> streams;
    int pen = -1; // what the reader reports as transparent pen
} reader;

// Two different failures matter to the chain: ERR_LOADPICTURE2 means that the format is not this
// reader's, while ERR_READ is an error of the reader itself. The call is logged before either is
// decided.
int fake_decode(qmStream *stream, qmImageLoadRequest *req, int kind, void **image, int *width, int *height) {
    ++reader.calls;
    reader.kinds.push_back(kind);
    reader.streams.push_back(stream);
    char head[4] = {};
    // Reads from the current stream position, so the mark is found only if the host has rewound
    // the stream after an earlier reader.
    read_stream(stream, head, 4);
    if (std::memcmp(head, "BAD!", 4) == 0) return ERR_READ;
    if (std::memcmp(head, "BLT1", 4) != 0) return ERR_LOADPICTURE2;
    *width = 6;
    *height = 2;
    req->format = 3;
    req->depth = 24;
    req->transparent_pen = reader.pen;
    // A pen of -2 is passed on in transparent_pen but does not count as transparency, because only
    // values from 0 up are pens.
    req->transparency = reader.pen >= 0 ? 1 : 0;
    // The size and format are already set here, so a header-only request gets its facts without an
    // allocation that someone would have to free.
    if (req->flags & IMGREQ_HEADER_ONLY) return 0;
    auto *d = new Decoded;
    d->pixels.assign(12, 0x80123456);
    *image = d;
    return 0;
}
void *fake_decoded_pixels(void *image) {
    return static_cast<Decoded *>(image)->pixels.data();
}
void fake_free_decoded(void *image) {
    ++reader.frees;
    delete static_cast<Decoded *>(image);
}

// Writes the 16-byte header that read_header expects, low byte first. The fake plug-in makes up
// its pixels, so its files need nothing more; the test of the real plug-in appends pixel data for
// its raster.
std::string qmti(int w, int h, uint32_t mode) {
    std::string s = "QMTI";
    for (uint32_t v : {uint32_t(w), uint32_t(h), mode})
        for (int i = 0; i < 4; ++i)
            s += char(v >> (8 * i));
    return s;
}

class ImageSources : public ::testing::Test, protected test_util::TempDir {
  protected:
    // Plug-ins, logs and host hooks are global, so they are cleared before the fake plug-in is
    // registered. With empty hooks the fake readers take no part until a test calls
    // use_fake_readers().
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm_imgsrc_XXXXXX"));
        unload_all_plugins();
        fake = {};
        reader = {};
        image_host_hooks = {};
        // A grey ramp with full alpha: entry 5 is 0xFF050505. No two entries are equal, so a
        // shifted or shortened copy would show up in a comparison.
        for (int i = 0; i < 256; ++i)
            fake_palette[i] = 0xFF000000u | uint32_t(i) * 0x010101u;
        plugin = fake_plugin("fakeimg", PLUGINCAPS_IMAGE);
        plugin->IsImage = fake_isimage;
        plugin->LoadImage = fake_load;
        plugin->GetImage = fake_get;
        plugin->FreeImage = fake_free;
        plugin->TransformImage = fake_transform;
        // Emptied so that a file name found there later must come from a load in this test.
        set_error_string("");
    }
    void TearDown() override {
        unload_all_plugins();
        image_host_hooks = {};
        remove_dir();
    }
    // Separate from SetUp because several tests rely on the built-in names finding no fake reader.
    // The three hooks belong together: what decode allocates, decoded_pixels reads and
    // free_decoded deletes.
    void use_fake_readers() {
        image_host_hooks.decode = fake_decode;
        image_host_hooks.decoded_pixels = fake_decoded_pixels;
        image_host_hooks.free_decoded = fake_free_decoded;
    }
    std::string file(const std::string &name, const std::string &data) {
        put(name, data);
        return path(name);
    }

    // One load; the source is kept in src (released in the test or by release()).
    int load(const std::string &name, qmImageLoadRequest *req) {
        // No test expects -7, so an output that the loader fails to write shows up as a wrong
        // value and does not pass with a leftover from the previous load.
        w = h = rowlength = vector = -7;
        return load_image_chain(name.c_str(), req, &src, &w, &h, &rowlength, &vector);
    }
    // Clearing src keeps a stale pointer from being used or released a second time, and lets later
    // checks for a null source mean something.
    void release() {
        image_source_release(src);
        src = nullptr;
    }

    qmPluginInfo *plugin = nullptr;
    qmImageSource *src = nullptr;
    int w = 0, h = 0, rowlength = 0, vector = 0;
};

// The source starts with one reference and addref adds another, so the first release must leave
// the plug-in image alive and the second must free it. A null source is accepted.
TEST_F(ImageSources, ReferenceCountsFreeThePluginImageOnce) {
    const std::string f = file("a.qmti", qmti(4, 4, 0));
    qmImageLoadRequest req = {};
    req.loader = "plugin";
    ASSERT_EQ(load(f, &req), 0);
    EXPECT_EQ(req.identity, plugin);
    EXPECT_STREQ(loader_name(req.identity), "fakeimg");
    EXPECT_EQ(image_source_addref(src), src);
    image_source_release(src);
    EXPECT_EQ(fake.frees, 0);
    image_source_release(src);
    EXPECT_EQ(fake.frees, 1);
    image_source_release(nullptr);

    // without an out source the picture is released at once
    EXPECT_EQ(load_image_chain(f.c_str(), nullptr, nullptr, &w, &h, nullptr, nullptr), 0);
    EXPECT_EQ(fake.frees, 2);
    EXPECT_EQ(w, 4);
}

// The table fixes how scale, width and height combine. A scale other than 0 and 1 wins over the
// sizes: scale 2 with 7 x 7 gives 202 x 6. Otherwise a positive size is in pixels, a negative one
// is a percentage and zero keeps the natural size. Fractions are cut off and the result is at
// least 1, so -50 of 101 gives 50 and -10 of 3 gives 1.
TEST_F(ImageSources, TargetSizeRules) {
    const std::string f = file("wide.qmti", qmti(101, 3, 0));
    struct Case {
        double scale;
        int width, height, tw, th;
    } cases[] = {
        {0.5, 0, 0, 50, 1}, {0.1, 0, 0, 10, 1},   {0, -50, 0, 50, 3},   {0, 0, 0, 101, 3},
        {1, 0, 0, 101, 3},  {1, -50, 40, 50, 40}, {0, 20, -200, 20, 6}, {2, 7, 7, 202, 6},
        {-1, 0, 0, 1, 1},   {0, -1, -10, 1, 1},   {0.001, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.width << "x" << c.height);
        qmImageLoadRequest req = {};
        req.scale = c.scale;
        req.width = c.width;
        req.height = c.height;
        ASSERT_EQ(load(f, &req), 0);
        EXPECT_EQ(w, c.tw);
        EXPECT_EQ(h, c.th);
        // The request is updated as well: the percentages or zeros that went in come back as the
        // final pixel size.
        EXPECT_EQ(req.width, c.tw);
        EXPECT_EQ(req.height, c.th);
        EXPECT_EQ(rowlength, c.tw);
        EXPECT_EQ(vector, 0);
        int nw, nh;
        // Scaling must not change what the source reports as its natural size.
        image_source_size(src, &nw, &nh);
        EXPECT_EQ(nw, 101);
        EXPECT_EQ(nh, 3);
        // nearest neighbour: target (x, y) comes from (x * 101 / tw, y * 3 / th)
        const auto *px = static_cast<const uint32_t *>(image_source_pixels(src));
        // Checking every seventh column is enough to catch a wrong step. At target width 50, x =
        // 49 must show source column 49 * 101 / 50 = 98.
        for (int y = 0; y < c.th; ++y)
            for (int x = 0; x < c.tw; x += 7)
                ASSERT_EQ(px[y * c.tw + x], argb(x * 101 / c.tw, y * 3 / c.th, false)) << x << "," << y;
        release();
    }
    // Raster pictures are scaled by the host; the plug-in's transform is not even tried.
    EXPECT_EQ(fake.transforms, 0);
}

// Follows one vector picture through a load that needs a second rendering, one that does not, and
// a later transform on the brush path. The transform count carries over between the first two.
TEST_F(ImageSources, VectorPicturesAreRenderedAgainAtTheTarget) {
    const std::string f = file("v.qmti", qmti(40, 20, M_VECTOR | M_PADDED));
    qmImageLoadRequest req = {};
    req.width = 80;
    req.height = -50;
    req.smooth = 1;
    req.adapter = "inbuilt";
    ASSERT_EQ(load(f, &req), 0);
    EXPECT_EQ(fake.wanted_width, 80);
    // The plug-in sees the percentage as it was requested, while its transform call further on
    // gets the resolved height, 50 percent of 20, which is 10.
    EXPECT_EQ(fake.wanted_height, -50);
    EXPECT_EQ(fake.smooth, 1);
    EXPECT_EQ(fake.adapter, "inbuilt");
    EXPECT_EQ(fake.transforms, 1);
    EXPECT_EQ(fake.transform_width, 80);
    EXPECT_EQ(fake.transform_height, 10);
    // The matrix is target size over natural size: 80 / 40 gives 2 and 10 / 20 gives 0.5, with
    // nothing off the diagonal.
    EXPECT_DOUBLE_EQ(fake.transform.matrix[0], 2.0);
    EXPECT_DOUBLE_EQ(fake.transform.matrix[1], 0.0);
    EXPECT_DOUBLE_EQ(fake.transform.matrix[2], 0.0);
    EXPECT_DOUBLE_EQ(fake.transform.matrix[3], 0.5);
    EXPECT_EQ(vector, 1);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(rowlength, 83); // the plug-in's own rows
    const auto *px = static_cast<const uint32_t *>(image_source_pixels(src));
    EXPECT_EQ(px[9 * 83 + 79], argb(79, 9, false));
    int nw, nh;
    image_source_size(src, &nw, &nh);
    EXPECT_EQ(nw, 40);
    EXPECT_EQ(nh, 20);
    release();

    // delivered at the wanted size already: nothing to re-render, the natural size is the plug-in's
    const std::string g = file("w.qmti", qmti(40, 20, M_VECTOR | M_AT_WANTED));
    req = {};
    req.width = 20;
    req.height = 10;
    ASSERT_EQ(load(g, &req), 0);
    // Still 1 from the first load, so this load made no transform call.
    EXPECT_EQ(fake.transforms, 1);
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 10);
    image_source_size(src, &nw, &nh);
    EXPECT_EQ(nw, 40);
    EXPECT_EQ(nh, 20);

    // the brush path of a later re-render: alpha made from the pixels when they carry it, then the
    // brush images built from them
    struct Built {
        int calls, width, height, rowlength;
        void *alpha, *destination;
    };
    // Static because the hook is a plain function pointer: a lambda with captures would not
    // convert to one, but static data can be reached without a capture. It is cleared by hand
    // since it outlives the test body.
    static Built built;
    built = {};
    image_host_hooks.build_images = [](qmVmState *, void *, void *dest, const uint32_t *, int bw, int bh,
                                       int rl, void *alpha) {
        built = {built.calls + 1, bw, bh, rl, alpha, dest};
        return 0;
    };
    const double m[4] = {0.5, 0, 0, 0.5};
    int tw = 30, th = 15, flag = -1, rl = 0;
    void *alpha = nullptr;
    int dest = 0;
    // With a destination and no pixel pointer, the result goes through the build_images hook
    // instead of being handed back as pixels.
    ASSERT_EQ(
        image_source_transform(nullptr, src, m, 0, 0, &tw, &th, nullptr, nullptr, &dest, &flag, &alpha, &rl),
        0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(built.calls, 1);
    EXPECT_EQ(built.width, 30);
    EXPECT_EQ(built.rowlength, 30);
    EXPECT_EQ(built.destination, &dest);
    EXPECT_EQ(alpha, nullptr); // the picture has no alpha
    // The picture grew from 20 x 10 to 30 x 15, so its vector may have moved. The source has to
    // give out the current buffer, not the one it knew from loading.
    EXPECT_EQ(image_source_pixels(src), static_cast<FakeImage *>(src->handle)->argb.data());
    release();
    EXPECT_EQ(fake.frees, 2);
}

// Covers the palette copy and scaled pens, then a palette-only request, then pictures that have no
// palette to give.
TEST_F(ImageSources, PaletteMode) {
    const std::string pal = file("p.qmti", qmti(101, 3, M_PALETTE | M_PEN));
    qmImageLoadRequest req = {};
    req.flags = IMGREQ_PALETTE | IMGREQ_TRANSPARENCY;
    req.width = -50;
    ASSERT_EQ(load(pal, &req), 0);
    // 6 includes bit 4, the one that makes fake_load deliver pens.
    EXPECT_EQ(fake.flags_in, 6);
    ASSERT_NE(req.palette, nullptr);
    // The caller gets its own copy of 256 four-byte entries, hence the 1024 bytes compared. It is
    // not tied to the source and must be freed separately with qmos_free.
    EXPECT_NE(req.palette, fake_palette);
    EXPECT_EQ(std::memcmp(req.palette, fake_palette, 1024), 0);
    EXPECT_EQ(req.transparent_pen, 5);
    EXPECT_EQ(req.depth, 8);
    EXPECT_EQ(w, 50);
    const auto *pens = static_cast<const uint8_t *>(image_source_pixels(src));
    // Pens are picked by nearest neighbour and not mixed, since an average of two pens would be an
    // unrelated colour. Here source column 98 in row 2 gives pen 100.
    EXPECT_EQ(pens[2 * 50 + 49], uint8_t(49 * 101 / 50 + 2));
    qmos_free(req.palette);
    release();

    // palette only: no scaling, and a missing transparent pen is no error
    const std::string nopen = file("q.qmti", qmti(101, 3, M_PALETTE));
    req = {};
    req.flags = IMGREQ_PALETTE_ONLY | IMGREQ_PALETTE | IMGREQ_TRANSPARENCY;
    req.scale = 0.5;
    ASSERT_EQ(load(nopen, &req), 0);
    EXPECT_EQ(w, 101);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(req.transparent_pen, -1);
    qmos_free(req.palette);
    release();

    // a plug-in without a palette: its image is freed and the chain goes on to 1643
    const std::string rgb = file("r.qmti", qmti(4, 4, 0));
    for (int flags : {int(IMGREQ_PALETTE), IMGREQ_PALETTE | IMGREQ_PALETTE_ONLY}) {
        // Taken anew in each round, because the count runs on and each failed load must add
        // exactly one free.
        const int frees = fake.frees;
        req = {};
        req.flags = flags;
        req.loader = "plugin|inbuilt";
        EXPECT_EQ(load(rgb, &req), ERR_NOPALETTE);
        EXPECT_EQ(src, nullptr);
        EXPECT_EQ(req.palette, nullptr);
        EXPECT_EQ(fake.frees, frees + 1);
        EXPECT_EQ(std::string(get_error_string()), rgb);
    }
    // a palette-only request that reaches a picture without palette
    req = {};
    req.flags = IMGREQ_PALETTE_ONLY;
    EXPECT_EQ(load(rgb, &req), ERR_NOPALETTE);
}

// Separates two failures: a file that opens but that no loader recognises, and a file that cannot
// be opened. In both cases the error string names the file.
TEST_F(ImageSources, UnknownAndMissingFiles) {
    const std::string junk = file("junk.bin", "hello, no picture here");
    // A null chain, a plug-in chain, an unknown loader name and built-in loaders must all end in
    // the same error, with no source and no palette left behind.
    for (const char *chain : {(const char *)nullptr, "plugin", "nosuch", "inbuilt|native"}) {
        qmImageLoadRequest req = {};
        req.loader = chain;
        EXPECT_EQ(load(junk, &req), ERR_LOADPICTURE2) << (chain ? chain : "(null)");
        EXPECT_EQ(std::string(get_error_string()), junk);
        EXPECT_EQ(src, nullptr);
        EXPECT_EQ(req.palette, nullptr);
    }
    const std::string missing = path("missing.qmti");
    // A null request is valid and means the defaults.
    EXPECT_EQ(load(missing, nullptr), ERR_READFILE);
    EXPECT_EQ(std::string(get_error_string()), missing);
    // a chain whose file adapter lets no reader open the file
    qmImageLoadRequest req = {};
    // The file exists, yet the error is the one for a missing file, because the named adapter
    // gives no way to open it.
    req.adapter = "nosuchadapter";
    req.loader = "inbuilt";
    EXPECT_EQ(load(junk, &req), ERR_READFILE);
}

// In each row, code is the expected result and alpha_out tells whether a separate alpha plane must
// come back. The plane needs IMGREQ_KEEP_ALPHA; asking for alpha without it succeeds but returns
// none. With both alpha and transparency requested, missing alpha is an error even if the picture
// has a pen.
TEST_F(ImageSources, AlphaAndTransparencyFlags) {
    struct Case {
        uint32_t mode;
        int flags;
        int code;
        bool alpha_out;
    } cases[] = {
        {0, IMGREQ_ALPHA, ERR_NOALPHA, false},
        {0, IMGREQ_ALPHA | IMGREQ_ALPHA_OPTIONAL | IMGREQ_KEEP_ALPHA, 0, false},
        {M_ALPHA, IMGREQ_ALPHA | IMGREQ_KEEP_ALPHA, 0, true},
        {M_ALPHA, IMGREQ_ALPHA, 0, false},
        {M_ALPHA | M_FORCEALPHA, IMGREQ_KEEP_ALPHA, 0, true},
        {0, IMGREQ_TRANSPARENCY, ERR_NOTRANSPARENCY, false},
        {0, IMGREQ_TRANSPARENCY | IMGREQ_TRANSPARENCY_OPTIONAL, 0, false},
        {M_PEN, IMGREQ_TRANSPARENCY, 0, false},
        {M_PEN, IMGREQ_ALPHA | IMGREQ_TRANSPARENCY, ERR_NOALPHA, false},
        {M_ALPHA, IMGREQ_ALPHA | IMGREQ_TRANSPARENCY | IMGREQ_KEEP_ALPHA, 0, true},
        // pens carry no alpha bytes
        {M_ALPHA | M_PALETTE, IMGREQ_PALETTE | IMGREQ_ALPHA, ERR_NOALPHA, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags);
        // Padded rows make the alpha and scaling steps respect rowlength, and a fresh name per
        // case keeps the error string check specific.
        const std::string f = file("f" + std::to_string(n++) + ".qmti", qmti(5, 3, c.mode | M_PADDED));
        qmImageLoadRequest req = {};
        req.flags = c.flags;
        req.width = 10; // scaled first, so the alpha plane is taken at the target size
        const int frees = fake.frees;
        ASSERT_EQ(load(f, &req), c.code);
        // Done ahead of the error branch, whose continue would skip it.
        qmos_free(req.palette);
        if (c.code) {
            EXPECT_EQ(src, nullptr);
            // The plug-in had already loaded the picture when the flag check failed, so the loader
            // has to free it itself; the caller receives no source to release.
            EXPECT_EQ(fake.frees, frees + 1);
            EXPECT_EQ(std::string(get_error_string()), f);
            continue;
        }
        EXPECT_EQ(req.alpha_plane != nullptr, c.alpha_out);
        if (c.alpha_out) {
            // The plane has one byte per pixel in rows of the target width, 10. Doubling a width
            // of 5 repeats each column, so x = 9 shows the alpha of source column 4, 0x44.
            const auto *plane = static_cast<const uint8_t *>(req.alpha_plane);
            for (int x = 0; x < 10; ++x)
                EXPECT_EQ(plane[2 * 10 + x], 0x40 + x / 2) << x;
            image_free_alpha(req.alpha_plane);
        }
        if (c.mode & M_PEN) {
            EXPECT_EQ(req.transparent_pen, 5);
        }
        release();
    }
}

// Without the compact flag the caller gets the plug-in's padded rows and must step by rowlength,
// here 5 + 3 = 8. With it the padding is removed and rows follow each other directly.
TEST_F(ImageSources, CompactRows) {
    const std::string f = file("pad.qmti", qmti(5, 3, M_PADDED));
    qmImageLoadRequest req = {};
    ASSERT_EQ(load(f, &req), 0);
    EXPECT_EQ(rowlength, 8);
    release();

    req = {};
    req.flags = IMGREQ_COMPACT;
    ASSERT_EQ(load(f, &req), 0);
    EXPECT_EQ(rowlength, 5);
    const auto *px = static_cast<const uint32_t *>(image_source_pixels(src));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(px[y * 5 + x], argb(x, y, false));
    release();

    // pens are compacted a byte per pixel
    const std::string p = file("padpal.qmti", qmti(5, 3, M_PADDED | M_PALETTE));
    req = {};
    req.flags = IMGREQ_COMPACT | IMGREQ_PALETTE;
    ASSERT_EQ(load(p, &req), 0);
    EXPECT_EQ(rowlength, 5);
    const auto *pens = static_cast<const uint8_t *>(image_source_pixels(src));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(pens[y * 5 + x], x + y);
    qmos_free(req.palette);
    release();
}

// Goes through the built-in readers: which one runs, what the walk does on failure, and how a
// reader's findings change the request.
TEST_F(ImageSources, BuiltinReadersThroughTheHooks) {
    use_fake_readers();
    const std::string blt = file("b.blt", "BLT1");
    qmImageLoadRequest req = {};
    req.loader = "native|inbuilt";
    ASSERT_EQ(load(blt, &req), 0);
    // Kind 2 is the native reader. It comes first in the chain and succeeds, so the inbuilt one,
    // kind 1, is not called.
    EXPECT_EQ(reader.kinds, std::vector<int>{2});
    EXPECT_STREQ(loader_name(req.identity), "native");
    EXPECT_EQ(w, 6);
    EXPECT_EQ(rowlength, 6);
    EXPECT_EQ(req.format, 3);
    // Index 11 is the last of the 6 x 2 pixels.
    EXPECT_EQ(static_cast<uint32_t *>(image_source_pixels(src))[11], 0x80123456u);
    release();
    EXPECT_EQ(reader.frees, 1);

    // one stream for the whole walk, rewound for each reader
    reader = {};
    const std::string junk = file("j.bin", "JUNKJUNK");
    req = {};
    req.loader = "inbuilt|native|inbuilt";
    EXPECT_EQ(load(junk, &req), ERR_LOADPICTURE2);
    // An ASSERT, because the lines after it index the recorded streams and would run past the end
    // if there were fewer calls.
    ASSERT_EQ(reader.calls, 3);
    EXPECT_EQ(reader.kinds, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(reader.streams[0], reader.streams[1]);
    EXPECT_EQ(reader.streams[0], reader.streams[2]);

    // a reader's own error outlives the 1358 of those after it
    const std::string bad = file("bad.bin", "BAD!");
    req = {};
    EXPECT_EQ(load(bad, &req), ERR_READ);
    EXPECT_EQ(std::string(get_error_string()), bad);

    // a reader that reports an alpha channel for the pen turns the request into alpha mode
    reader.pen = -2;
    req = {};
    req.loader = "inbuilt";
    req.flags = IMGREQ_TRANSPARENCY | IMGREQ_KEEP_ALPHA;
    ASSERT_EQ(load(blt, &req), 0);
    // The two flags swap places: a request for transparency comes back as a request for alpha, and
    // the pen is reset from -2 to -1.
    EXPECT_EQ(req.flags & (IMGREQ_ALPHA | IMGREQ_TRANSPARENCY), IMGREQ_ALPHA);
    EXPECT_EQ(req.transparent_pen, -1);
    EXPECT_EQ(req.alpha, 1);
    ASSERT_NE(req.alpha_plane, nullptr);
    // The top byte of the decoded pixel 0x80123456.
    EXPECT_EQ(static_cast<uint8_t *>(req.alpha_plane)[0], 0x80);
    image_free_alpha(req.alpha_plane);
    release();

    // flag 0x200 keeps plug-ins out of the walk
    const std::string pic = file("x.qmti", qmti(2, 2, 0));
    // Cleared because the earlier load with the default chain may have tried the plug-in. The same
    // file then fails without plug-ins and loads with them, so the flag alone makes the
    // difference.
    fake.loads = 0;
    req = {};
    req.flags = IMGREQ_NO_PLUGINS;
    EXPECT_EQ(load(pic, &req), ERR_LOADPICTURE2);
    EXPECT_EQ(fake.loads, 0);
    req = {};
    ASSERT_EQ(load(pic, &req), 0);
    EXPECT_EQ(fake.loads, 1);
    release();
}

// The probe asks for facts without loading: IsImage on the plug-in side and a header-only decode
// on the reader side.
TEST_F(ImageSources, PictureProbe) {
    use_fake_readers();
    const std::string vec = file("v.qmti", qmti(30, 20, M_VECTOR | M_ALPHA | M_PEN));
    int facts[7];
    // Presetting -9 tells facts that were written from those left alone. Their order is vector,
    // format, width, height, depth, alpha and transparency.
    auto probe = [&](const std::string &f, const char *chain, const char *adapter = nullptr) {
        std::fill(facts, facts + 7, -9);
        return is_picture_chain(f.c_str(), chain, adapter, &facts[0], &facts[1], &facts[2], &facts[3],
                                &facts[4], &facts[5], &facts[6]);
    };
    ASSERT_EQ(probe(vec, nullptr, "myadapter"), 1);
    EXPECT_EQ(fake.adapter, "myadapter");
    EXPECT_EQ(std::vector<int>(facts, facts + 7), (std::vector<int>{1, 7, 30, 20, 24, 1, 1}));
    EXPECT_EQ(fake.loads, 0);

    const std::string blt = file("b.blt", "BLT1");
    reader.pen = 3;
    // The plug-in refuses this file for its mark, so the chain moves on and the facts are those of
    // the reader: format 3 in place of the plug-in's 7, and transparency from pen 3.
    ASSERT_EQ(probe(blt, "plugin|inbuilt"), 1);
    EXPECT_EQ(std::vector<int>(facts, facts + 7), (std::vector<int>{0, 3, 6, 2, 24, 0, 1}));
    EXPECT_EQ(reader.frees, 0); // probing makes no image

    EXPECT_EQ(probe(vec, "native"), 0);
    // A failed probe sets the format to 0 and does not leave the preset value.
    EXPECT_EQ(facts[1], 0);
    EXPECT_EQ(probe(path("missing"), nullptr), 0);
}

// Loader revisions 0 and 1 get a rewritten name for embedded data: the folder pics/ is dropped and
// the ? becomes a slash. The untouched name can be asked for as the redirect name. Revision 2 gets
// the original name and no redirect.
TEST_F(ImageSources, EmbeddedDataForTheOldVectorLoader) {
    static std::string seen_name, seen_redirect;
    auto load_fn = [](const char *file, qmPluginImageInfo *) -> void * {
        seen_name = file;
        // Asked inside the callback because the redirect name exists only while the loader runs;
        // the loop checks that it is null again afterwards.
        const char *r = image_loader_redirect_name();
        seen_redirect = r ? r : "(none)";
        // Refusing the picture is fine here, since only the names are checked and the result of
        // the load is ignored.
        return nullptr;
    };
    qmPluginInfo *vec = fake_plugin("vecpicture", PLUGINCAPS_IMAGE);
    vec->LoadImage = load_fn;
    const char *chunk = ":::chunk16:20*pics/logo.svg?/path/app.qma";
    qmImageLoadRequest req = {};
    req.loader = "vecpicture";
    struct Case {
        int revision;
        const char *name;
        const char *redirect;
    } cases[] = {
        {1, ":::chunk16:20*logo.svg//path/app.qma", chunk},
        {0, ":::chunk16:20*logo.svg//path/app.qma", chunk},
        {2, chunk, "(none)"},
    };
    for (const Case &c : cases) {
        // Changed on the registered plug-in itself, so the rewrite has to look at the revision at
        // load time.
        vec->revision = c.revision;
        load_image_chain(chunk, &req, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(seen_name, c.name);
        EXPECT_EQ(seen_redirect, c.redirect);
        EXPECT_EQ(image_loader_redirect_name(), nullptr);
    }
    // plain files keep their names
    const std::string f = file("a.svg", "x");
    vec->revision = 1;
    load_image_chain(f.c_str(), &req, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(seen_name, f);
    EXPECT_EQ(seen_redirect, "(none)");
}

// --- callback sources ---

struct CallbackLog {
    int renders, gets, frees, transforms;
    void *user;
    double matrix[4];
    std::vector<uint32_t> pixels;
} cb;

// Checks which callbacks a custom source uses: a render callback goes ahead of transform and get,
// while without one transform runs first and get then supplies the pixels.
TEST_F(ImageSources, CallbackSources) {
    static int user;
    auto render = [](void *u, const double m[4], void *, void **, int *width, int *) {
        ++cb.renders;
        cb.user = u;
        std::memcpy(cb.matrix, m, sizeof cb.matrix);
        // A negative width is this callback's way to fail, so the test can see its error code come
        // through unchanged.
        return *width < 0 ? ERR_TFIMAGE : 0;
    };
    auto get = [](void *, qmPluginImageInfo *info) -> void * {
        ++cb.gets;
        info->width = 3;
        info->height = 2;
        info->rowlength = 3;
        info->forcealpha = 1; // the frame form's alpha word
        // The pixels live in the global log, so the pointer stays valid after the callback
        // returns. Filling cb.pixels has to come before the transform that reads it.
        return cb.pixels.data();
    };
    auto free_cb = [](void *) { ++cb.frees; };
    auto transform = [](void *, const qmImageTransform *, int, int) {
        ++cb.transforms;
        return 1;
    };
    // The matrix is not diagonal, so the 0.5 found in the log shows that all of it was passed on
    // and not just the scale.
    const double m[4] = {1, 0.5, 0, 2};
    int tw = 3, th = 2, flag = -1, rl = 0;
    void *alpha = nullptr, *pixels = nullptr;

    // a source that renders itself keeps its user data when released
    cb = {};
    qmImageSource *s = image_source_new_custom(&user, get, free_cb, transform, render, 3, 2, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(image_source_owns_pixels(s), 0);
    ASSERT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, nullptr, nullptr, &flag, &alpha, &rl),
        0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(cb.renders, 1);
    EXPECT_EQ(cb.user, &user);
    EXPECT_EQ(cb.matrix[1], 0.5);
    EXPECT_EQ(cb.transforms, 0);
    tw = -1;
    EXPECT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, nullptr, nullptr, &flag, &alpha, &rl),
        ERR_TFIMAGE);
    image_source_release(s);
    EXPECT_EQ(cb.frees, 0);

    // transform and get callbacks; the frame form reports alpha in the force-alpha word
    cb = {};
    cb.pixels = {0x11000000, 0x22000000, 0x33000000, 0x44000000, 0x55000000, 0x66000000};
    s = image_source_new_custom(&user, get, free_cb, transform, nullptr, 3, 2, 0, 1);
    // Back to a usable width after the -1 that forced the error above.
    tw = 3;
    ASSERT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, nullptr, nullptr, &flag, &alpha, &rl),
        0);
    EXPECT_EQ(flag, 1);
    ASSERT_NE(alpha, nullptr);
    // Pixel 5 is 0x66000000, so its alpha is 0x66. It reaches the plane although the get callback
    // sets forcealpha and not alpha.
    EXPECT_EQ(static_cast<uint8_t *>(alpha)[5], 0x66);
    image_free_alpha(alpha);
    ASSERT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, &pixels, nullptr, &flag, &alpha, &rl),
        0);
    // When a pixel pointer is asked for, the callback's own buffer is handed out without a copy.
    EXPECT_EQ(pixels, cb.pixels.data());
    EXPECT_EQ(rl, 3);
    EXPECT_EQ(image_source_pixels(s), cb.pixels.data());
    image_source_release(s);
    EXPECT_EQ(cb.frees, 1);

    // callbacks that want the foreign-call bridge are never called
    cb = {};
    // The 1 before the last argument marks the callbacks as needing the bridge. The transform
    // fails and the release skips free_cb too, which is why all three counts are added up.
    s = image_source_new_custom(&user, get, free_cb, transform, nullptr, 3, 2, 1, 0);
    EXPECT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, &pixels, nullptr, &flag, &alpha, &rl),
        ERR_TFIMAGE);
    image_source_release(s);
    EXPECT_EQ(cb.transforms + cb.gets + cb.frees, 0);

    // a raster buffer cannot be rendered again
    s = image_source_new_raster(3, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(image_source_owns_pixels(s), 1);
    image_source_size(s, &tw, &th);
    // Folds both sizes into one number: 3 * 10 + 2.
    EXPECT_EQ(tw * 10 + th, 32);
    EXPECT_EQ(
        image_source_transform(nullptr, s, m, 0, 0, &tw, &th, nullptr, &pixels, nullptr, &flag, &alpha, &rl),
        ERR_TFIMAGE);
    image_source_release(s);
    EXPECT_EQ(image_source_new_raster(0, 5), nullptr);
    // 70000 x 70000 is 4.9 billion pixels, more than 32 bits can count, and must be refused
    // instead of wrapping to a small buffer.
    EXPECT_EQ(image_source_new_raster(70000, 70000), nullptr);
}

// The sizes passed are source width, height and row length, then bytes per pixel. After the output
// buffer come the target size and the smooth switch.
TEST(ImageScaler, NearestAndSmooth) {
    const uint32_t two[2] = {0x00000000, 0xFFFFFFFF};
    uint32_t out[4] = {};
    image_scale_pixels(two, 2, 1, 2, 4, out, 1, 1, 1);
    // Each channel is the mean of 0 and 255, rounded up to 0x80; without smoothing the first pixel
    // is simply taken.
    EXPECT_EQ(out[0], 0x80808080u);
    image_scale_pixels(two, 2, 1, 2, 4, out, 1, 1, 0);
    EXPECT_EQ(out[0], 0u);
    image_scale_pixels(two, 2, 1, 2, 4, out, 4, 1, 0);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
    // smooth enlargement keeps the edges and blends between them; rows come from the source row length
    const uint32_t padded[4] = {0x10, 0x30, 0xAB, 0xAB};
    image_scale_pixels(padded, 2, 1, 4, 4, out, 4, 1, 1);
    // Target centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The outer two are
    // clamped to the edges, and a quarter of the way from 0x10 to 0x30 is 0x18. The 0xAB padding
    // must not blend in.
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0x10, 0x18, 0x28, 0x30}));
}

// --- the QMTI test plug-in, bound from its file ---

TEST_F(ImageSources, QmtiPluginFromItsFile) {
    qmPluginNode *node = nullptr;
    ASSERT_EQ(load_plugin(QM_TEST_PLUGIN_DIR "/imgloader.qmp", 0, &node), 0);
    // Mode 2 is alpha. This plug-in reads its raster pixels from the file, so six words follow the
    // header for a 3 x 2 picture.
    std::string data = qmti(3, 2, 2);
    const uint32_t pixels[6] = {0x01020304, 0xFF000000, 0x80FFFFFF, 0, 0x7F00FF00, 0x12345678};
    for (uint32_t p : pixels)
        for (int i = 0; i < 4; ++i)
            data += char(p >> (8 * i));
    const std::string raster = file("r.qmti", data);
    qmImageLoadRequest req = {};
    // Upper case on purpose: loader names match regardless of case, and the identity still reports
    // the plug-in's own spelling.
    req.loader = "IMGLOADER";
    req.flags = IMGREQ_ALPHA | IMGREQ_KEEP_ALPHA;
    ASSERT_EQ(load(raster, &req), 0);
    EXPECT_STREQ(loader_name(req.identity), "imgloader");
    EXPECT_EQ(std::memcmp(image_source_pixels(src), pixels, sizeof pixels), 0);
    ASSERT_NE(req.alpha_plane, nullptr);
    // Byte 4 belongs to the fifth pixel, 0x7F00FF00.
    EXPECT_EQ(static_cast<uint8_t *>(req.alpha_plane)[4], 0x7F);
    image_free_alpha(req.alpha_plane);
    release();

    // a truncated raster is no picture
    const std::string cut = file("cut.qmti", data.substr(0, data.size() - 1));
    req = {};
    req.loader = "imgloader";
    EXPECT_EQ(load(cut, &req), ERR_LOADPICTURE2);

    // A vector file ends after its header, because the plug-in draws the picture itself at
    // whatever size is needed.
    const std::string vec = file("v.qmti", qmti(10, 10, 1));
    req = {};
    req.loader = "imgloader";
    req.scale = 2;
    ASSERT_EQ(load(vec, &req), 0);
    EXPECT_EQ(vector, 1);
    EXPECT_EQ(w, 20);
    EXPECT_EQ(rowlength, 20);
    const auto *px = static_cast<const uint32_t *>(image_source_pixels(src));
    EXPECT_EQ(px[19 * 20 + 19], 0xFFFFFF40u);
    EXPECT_EQ(px[0], 0xFF000040u);
    release();

    int vecflag = 0, format = 0, width = 0;
    // Facts that are not wanted may be passed as null.
    EXPECT_EQ(is_picture_chain(vec.c_str(), "imgloader", nullptr, &vecflag, &format, &width, nullptr, nullptr,
                               nullptr, nullptr),
              1);
    EXPECT_EQ(vecflag, 1);
    EXPECT_EQ(format, 7);
    EXPECT_EQ(width, 10);
}

} // namespace
