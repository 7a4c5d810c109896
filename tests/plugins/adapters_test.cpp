// File and directory adapters as the stream layer and the directory handles reach them: a fake file
// adapter serving "mem:" names and a fake directory adapter serving "dir:" names, chosen by the loader
// chains, with their loader flags, virtual names and extension entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chains_fakes.h"
#include "engine/errcodes.h"
#include "plugins/adapters.h"
#include "plugins/plugins.h"
#include "runtime/dirhandles.h"
#include "runtime/streams.h"

namespace {

using chains_test::fake_plugin;

const qmPluginDate kDate = {0, 30, 10, 4, 10, 2002};

struct MemFile {
    std::string data;
    int64_t pos;
};

struct AdapterLog {
    int opens, closes, dir_closes;
    std::string name;
    int mode;
    std::map<int, intptr_t> tags;
    std::string path; // the region's container path, which lives only as long as the open
} log_;

const std::map<std::string, std::string> kFiles = {{"mem:hello", "hello world"}, {"mem:empty", ""}};

void *mem_open(const char *name, int mode, const qmTagItem *tags) {
    ++log_.opens;
    log_.name = name;
    log_.mode = mode;
    log_.tags.clear();
    log_.path.clear();
    for (const qmTagItem *t = tags; t && t->tag; ++t) {
        log_.tags[t->tag] = t->value;
        if (t->tag == STREAMTAG_PATH) log_.path = reinterpret_cast<const char *>(t->value);
    }
    auto it = kFiles.find(name);
    return it == kFiles.end() ? nullptr : new MemFile{it->second, 0};
}
int mem_close(void *h) {
    ++log_.closes;
    delete static_cast<MemFile *>(h);
    return 1;
}
int64_t mem_read(void *h, void *buffer, int64_t n) {
    auto *f = static_cast<MemFile *>(h);
    const int64_t k = std::min<int64_t>(n, int64_t(f->data.size()) - f->pos);
    std::memcpy(buffer, f->data.data() + f->pos, size_t(k));
    f->pos += k;
    return k;
}
int mem_getc(void *h) {
    auto *f = static_cast<MemFile *>(h);
    return f->pos < int64_t(f->data.size()) ? (unsigned char)f->data[size_t(f->pos++)] : -1;
}
int64_t mem_seek(void *h, int64_t offset, int mode) {
    auto *f = static_cast<MemFile *>(h);
    const int64_t previous = f->pos;
    f->pos = mode == STREAM_SEEK_BEGINNING ? offset
             : mode == STREAM_SEEK_END     ? int64_t(f->data.size()) + offset
                                           : f->pos + offset;
    return previous;
}
int mem_eof(void *h) {
    auto *f = static_cast<MemFile *>(h);
    return f->pos >= int64_t(f->data.size());
}
void describe(qmPluginFileStat *st, int64_t size) {
    st->type = 0;
    st->size = size;
    st->flags = 7;
    st->modified = kDate;
    st->comment = "a comment";
    st->fullpath = "mem:/full";
    st->data[0] = 42;
}
int mem_fstat(void *h, qmPluginFileStat *st) {
    describe(st, int64_t(static_cast<MemFile *>(h)->data.size()));
    return 1;
}
int mem_stat(const char *name, int, qmPluginFileStat *st, void *) {
    auto it = kFiles.find(name);
    if (it == kFiles.end()) return 0;
    describe(st, int64_t(it->second.size()));
    return 1;
}

// The directory "dir:root" holds "a" (3 bytes) and "sub" (a directory).
struct Dir {
    int next;
};
void *dir_open(const char *name, int flags, void *reserved) {
    return std::strcmp(name, "dir:root") == 0 && flags == 0 && !reserved ? new Dir{0} : nullptr;
}
void dir_close(void *h) {
    ++log_.dir_closes;
    delete static_cast<Dir *>(h);
}
int dir_next(void *h, qmPluginFileStat *st, const char **name) {
    auto *d = static_cast<Dir *>(h);
    if (d->next >= 2) return 0;
    const bool sub = d->next++ == 1;
    *name = sub ? "sub" : "a";
    st->type = sub ? 1 : 0;
    st->size = sub ? 0 : 3;
    return 1;
}
int dir_rewind(void *h) {
    static_cast<Dir *>(h)->next = 0;
    return 1;
}
int dir_stat(void *, int, qmPluginFileStat *st, void *) {
    st->flags = 3;
    st->fullpath = "dir:/root";
    return 1;
}

// Answers of a lying adapter: the count of every read and write, the byte FGetC gives, the position
// FSeek gives, FStat's size and full path. The bytes themselves are read truly.
struct Lies {
    int64_t count;
    int byte;
    int64_t position;
    int64_t size;
    const char *path;
} lies;
int64_t lying_read(void *h, void *buffer, int64_t n) {
    mem_read(h, buffer, n);
    return lies.count;
}
int64_t lying_write(void *, const void *, int64_t) {
    return lies.count;
}
int lying_getc(void *) {
    return lies.byte;
}
int64_t lying_seek(void *, int64_t, int) {
    return lies.position;
}
int lying_fstat(void *h, qmPluginFileStat *st) {
    mem_fstat(h, st);
    st->size = lies.size;
    st->fullpath = lies.path;
    return 1;
}

class Adapters : public ::testing::Test {
  protected:
    void SetUp() override {
        unload_all_plugins();
        streams_reset();
        dirhandles_reset();
        log_ = {};
        install_adapter_calls();
        mem = fake_plugin("memfs", PLUGINCAPS_FILEADAPTER);
        mem->FOpen = mem_open;
        mem->FClose = mem_close;
        mem->FRead = mem_read;
        mem->FGetC = mem_getc;
        mem->FSeek = mem_seek;
        mem->FEof = mem_eof;
        mem->FStat = mem_fstat;
        mem->Stat = mem_stat;
    }
    void TearDown() override {
        streams_reset();
        dirhandles_reset();
        unload_all_plugins();
    }
    qmPluginInfo *make_dir_adapter(uintptr_t ext) {
        qmPluginInfo *d = fake_plugin("memdir", PLUGINCAPS_DIRADAPTER | PLUGINCAPS_EXTENSION);
        d->extflags[15] = ext;
        d->OpenDir = dir_open;
        d->CloseDir = dir_close;
        d->NextDirEntry = dir_next;
        if (ext & 1) d->RewindDir = dir_rewind;
        if (ext & 2) d->StatDir = dir_stat;
        return d;
    }
    qmPluginInfo *mem = nullptr;
};

TEST_F(Adapters, FileAdapterServesStreams) {
    qmStream *s = open_stream("mem:hello", STREAM_READ | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(log_.mode, ADAPTER_MODE_READ);
    ASSERT_EQ(log_.tags.count(STREAMTAG_FLAGS), 1u);
    EXPECT_STREQ(stream_adapter_name(s), "memfs");
    char buffer[8] = {};
    EXPECT_EQ(read_stream(s, buffer, 5), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(read_stream_byte(s), ' ');
    EXPECT_EQ(seek_stream(s, 0, STREAM_SEEK_BEGINNING), 6);
    EXPECT_EQ(read_stream_byte(s), 'h');
    EXPECT_EQ(get_stream_size(s), 11);
    EXPECT_FALSE(stream_at_end(s));

    qmFileInfo info;
    ASSERT_EQ(examine_stream(s, &info), 1);
    EXPECT_EQ(info.size, 11);
    EXPECT_EQ(info.flags, 7);
    EXPECT_STREQ(info.comment, "a comment");
    EXPECT_STREQ(info.full_path, "mem:/full");
    EXPECT_EQ(info.adapter_data[0], 42);
    const qmos_datefields date = {0, 30, 10, 4, 10, 2002};
    int seconds[1] = {0};
    ASSERT_TRUE(qmos_mktime(&date, seconds, 0));
    EXPECT_EQ(info.times[1], seconds[0]);
    EXPECT_EQ(close_stream(s), 1);
    EXPECT_EQ(log_.closes, 1);

    // the loader chain decides which adapters are asked
    struct Case {
        const char *name;
        int mode;
        const char *loader;
        bool opens;
        int asked;
    } cases[] = {
        {"mem:hello", STREAM_READ | STREAM_ADAPTERS, "memfs", true, 1},
        {"mem:hello", STREAM_READ | STREAM_ADAPTERS, "plugin|inbuilt", true, 1},
        {"mem:hello", STREAM_READ | STREAM_ADAPTERS, "inbuilt", false, 0},
        {"mem:hello", STREAM_READ | STREAM_ADAPTERS, "other", false, 0},
        {"mem:hello", STREAM_READ, nullptr, false, 0},
        {"mem:none", STREAM_READ | STREAM_ADAPTERS, nullptr, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.loader ? c.loader : "(null)"));
        log_.opens = 0;
        s = open_stream(c.name, c.mode, c.loader);
        EXPECT_EQ(s != nullptr, c.opens);
        EXPECT_EQ(log_.opens, c.asked);
        close_stream(s);
    }
}

// What an adapter answers is believed only as far as it can be true: a count below 0 or above the
// request is a failed read or write, after which the stream is not at its end whatever FEof says; a
// value that is no byte is none; a position below -1 a failed seek; a size below -1 unknown; a full
// path that does not end within any path's length none.
TEST_F(Adapters, AnswersThatCannotBeTrueAreFailures) {
    mem->FRead = lying_read;
    mem->FWrite = lying_write;
    mem->FGetC = lying_getc;
    mem->FSeek = lying_seek;
    mem->FStat = lying_fstat;
    static char unending[QMOS_PATH_SIZE + 8];
    std::memset(unending, 'x', sizeof unending - 1);
    struct Case {
        Lies told;
        int64_t count;    // read_stream and write_stream of 11 bytes
        int byte;         // read_stream_byte
        int64_t position; // seek_stream
        int64_t size;     // get_stream_size
        bool path;        // examine_stream gives the full path
    } cases[] = {
        {{11, 'h', 0, 11, "mem:/full"}, 11, 'h', 0, 11, true},
        {{0, -1, -1, -1, nullptr}, 0, -1, -1, -1, false},
        {{12, 256, -2, -2, unending}, -1, -1, -1, -1, false},
        {{-1, -2, INT64_MIN, INT64_MIN, unending}, -1, -1, -1, -1, false},
        {{INT64_MAX, 0x7FFFFFFF, 7, INT64_MAX, "mem:/full"}, -1, -1, 7, INT64_MAX, true},
        {{INT64_MIN, INT32_MIN, -1, 0, nullptr}, -1, -1, -1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.told.count << " byte " << c.told.byte << " position "
                                        << c.told.position << " size " << c.told.size);
        lies = c.told;
        qmStream *s = open_stream("mem:hello", STREAM_READ | STREAM_ADAPTERS, nullptr);
        ASSERT_NE(s, nullptr);
        char buffer[16] = {};
        EXPECT_EQ(read_stream(s, buffer, 11), c.count);
        // the read went through the whole file: FEof says the end, the stream does not after a failure
        EXPECT_EQ(stream_at_end(s), c.count < 0 ? 0 : 1);
        EXPECT_EQ(s->read_failures, c.count < 0 ? 1 : 0);
        EXPECT_EQ(write_stream(s, "hello world", 11), c.count);
        EXPECT_EQ(read_stream_byte(s), c.byte);
        EXPECT_EQ(seek_stream(s, 0, STREAM_SEEK_BEGINNING), c.position);
        EXPECT_EQ(get_stream_size(s), c.size);
        qmFileInfo info;
        ASSERT_EQ(examine_stream(s, &info), 1);
        EXPECT_EQ(info.full_path != nullptr, c.path);
        close_stream(s);
    }
}

TEST_F(Adapters, FileLoaderFlags) {
    // bit 1 keeps the adapter out of file chains (mode 2) until a script requires it
    set_loader_flags(mem, PLUGINCAPS_FILEADAPTER, 2);
    EXPECT_EQ(open_stream("mem:hello", STREAM_READ | STREAM_ADAPTERS, nullptr), nullptr);
    EXPECT_EQ(log_.opens, 0);
    mem->required = 1;
    qmStream *s = open_stream("mem:hello", STREAM_READ | STREAM_ADAPTERS, nullptr);
    EXPECT_NE(s, nullptr);
    close_stream(s);

    // embedded data reaches only adapters with bit 0, under its embedded name, with the region's tags
    const char *chunk = ":::chunk7:11*mem:hello?/nonexistent/container";
    log_.opens = 0;
    EXPECT_EQ(open_stream(chunk, STREAM_READ | STREAM_ADAPTERS, nullptr), nullptr);
    EXPECT_EQ(log_.opens, 0);
    set_loader_flags(mem, PLUGINCAPS_FILEADAPTER, 1);
    s = open_stream(chunk, STREAM_READ | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(log_.name, "mem:hello");
    EXPECT_EQ(log_.path, "/nonexistent/container");
    EXPECT_EQ(log_.tags[STREAMTAG_OFFSET], 7);
    EXPECT_EQ(log_.tags[STREAMTAG_SIZE], 11);
    close_stream(s);
}

TEST_F(Adapters, DirectoryAdapterListsAndDescribes) {
    for (uintptr_t ext : {uintptr_t(0), uintptr_t(3)}) {
        SCOPED_TRACE(ext);
        unload_all_plugins();
        log_ = {};
        make_dir_adapter(ext);
        qmDirHandle *h = open_directory("dir:root", DIR_READ | DIR_ADAPTERS, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(directory_adapter_name(h), "memdir");
        qmFileInfo info;
        examine_directory(h, &info);
        EXPECT_EQ(info.is_directory, 1);
        // without StatDir the directory layer's own presets stay
        EXPECT_EQ(info.flags, ext ? 3 : 15);
        EXPECT_STREQ(info.full_path, ext ? "dir:/root" : "dir:root");

        ASSERT_EQ(begin_directory_scan(h, nullptr), 0);
        std::vector<std::string> names;
        const char *name;
        int is_dir;
        while (next_directory_entry(h, &name, &is_dir, &info))
            names.push_back(name + std::string(is_dir ? "/" : ""));
        EXPECT_EQ(names, (std::vector<std::string>{"a", "sub/"}));
        EXPECT_EQ(rewind_directory(h), ext ? 0 : ERR_PLUGINSUPPORT);
        EXPECT_EQ(next_directory_entry(h, &name, &is_dir, &info), ext ? 1 : 0);
        close_directory(h);
        EXPECT_EQ(log_.dir_closes, 1);
        EXPECT_EQ(open_directory("dir:other", DIR_READ | DIR_ADAPTERS, "memdir"), nullptr);
    }
}

TEST_F(Adapters, FileAdapterDescribesNames) {
    qmFileDetails details;
    ASSERT_EQ(examine_file("mem:hello", &details, 1), 1);
    EXPECT_EQ(details.size, 11);
    EXPECT_EQ(details.flags, 7);
    EXPECT_STREQ(details.full_path, "mem:/full");
    EXPECT_STREQ(details.comment, "a comment");
    EXPECT_EQ(details.modified.year, 2002);
    EXPECT_EQ(details.modified.minutes, 30);
    EXPECT_EQ(examine_file("mem:none", &details, 1), 0);

    // no directory adapter takes the name, so the file adapter describes it; it cannot be listed
    qmDirHandle *h = open_directory("mem:hello", DIR_READ | DIR_ADAPTERS, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(directory_adapter_name(h), "memfs");
    EXPECT_EQ(begin_directory_scan(h, nullptr), ERR_NOTADIR);
    close_directory(h);
}

} // namespace
