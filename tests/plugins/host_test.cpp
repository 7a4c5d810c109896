// The host function tables as plug-ins see them: the root record, which slots are served and which wait
// for their subsystems, the slots that must be the program's own functions, the adapters between the
// plug-in records and the program's services, and a real plug-in that brings an object type and an
// error code of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <cstdio> // before jpeglib.h
#include <jpeglib.h>
#include <zlib.h>

#include "chains_fakes.h"
#include "display/display.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "harness/harness.h"
#include "layers/composite.h"
#include "libs/encodings/base64.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "host/host.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "platform/qmos_screens.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "test_util/run_program.h"
#include "charset/encoding.h"
#include "libs/string/strfuncs.h"

namespace fs = std::filesystem;
using namespace qmh;

namespace {

// Each test reaches the tables through this one root record, the same pointer that is handed to a
// plug-in's InitPlugin.
const qmPluginAPI &api() {
    return *plugin_host_api();
}

// The slot n of any table, as an address (function or data).
uintptr_t slot(const void *table, int n) {
    // The bytes are copied instead of reading through a cast pointer, so the same helper works for
    // slots of any function or data type. n counts pointers, not bytes.
    uintptr_t v;
    std::memcpy(&v, static_cast<const char *>(table) + size_t(n) * sizeof(void *), sizeof v);
    return v;
}

// Turns function pointers of unrelated types into integers that can be compared and listed in one
// table.
template <typename F> uintptr_t addr(F f) {
    return reinterpret_cast<uintptr_t>(f);
}

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// the function returns.
void write_file(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a fresh script engine and a folder of its own, and puts the process-wide state
// back afterwards: text mode, host hooks, registered types, error codes and loaded plug-ins. A
// test that changes any other global has to restore it itself, as the ones using the message
// catalog hook and the temporary folder do.
class HostTest : public testing::Test {
  protected:
    void SetUp() override {
        // Fixes local time to UTC, so the time zone and calendar checks do not depend on the
        // machine. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        char pattern[] = "/tmp/qm_host_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        tmp = pattern;
        engine = std::make_unique<Engine>();
        // The host slots take their script state from this global when the plug-in passes none, so
        // it has to point to the engine of the current test.
        program_main_state = engine->state();
    }
    // The order matters. The plug-in libraries are released while the script state still lives,
    // then the engine goes. Object types and error codes are dropped before the plug-ins that may
    // have registered them are unloaded, so no entry outlives the code behind it.
    void TearDown() override {
        text_utf8_mode = 1;
        host_reset();
        host_register_temp_file = nullptr;
        applet_text = nullptr;
        set_line_hook_off(0);
        system_state.error_handling_suspended = 0;
        free_plugin_libraries(L());
        free_library_records();
        program_main_state = nullptr;
        engine.reset();
        object_registry_reset();
        free_registered_errors();
        unload_all_plugins();
        // With an error code argument remove_all does not throw, so a folder that cannot be
        // removed does not fail the test.
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    qmVmState *L() const { return engine->state(); }

    fs::path tmp;
    std::unique_ptr<Engine> engine;
};

// --- the layout ---

TEST(HostTables, RootAndEverySlotIsServed) {
    EXPECT_EQ(api().major, 9);
    EXPECT_EQ(api().minor, 1);

    // slots is the number of pointers to read and nulls lists the ones expected to be empty. As
    // each list is empty here, one null slot is enough to fail, and the message shows its index. A
    // count larger than the real table would make the loop read past its end.
    struct Table {
        const char *name;
        const void *table;
        int slots;
        std::set<int> nulls;
    };
    const Table tables[] = {
        {"crt", api().crt, 59, {}},
        {"sys", api().sys, 57, {}},
        {"dos", api().dos, 39, {}},
        {"gfx", api().gfx, 39, {}},
        {"audio", api().audio, 3, {}},
        {"req", api().req, 4, {}},
        {"fontfile", api().fontfile, 1, {}},
        {"ft", api().ft, 38, {}},
        {"script", api().script, 79, {}},
        {"fontdata", api().fontdata, 6, {}},
        {"zlib", api().zlib, 15, {}},
        {"jpeg", api().jpeg, 25, {}},
        {"plugutil", api().plugutil, 5, {}},
        {"util", api().util, 4, {}},
        {"unicode", api().unicode, 21, {}},
        {"locale", api().locale, 6, {}},
    };
    for (const Table &t : tables) {
        // This has to be an assertion that stops the test, because slot() reads from the address
        // at once.
        ASSERT_NE(t.table, nullptr) << t.name;
        std::set<int> nulls;
        for (int i = 0; i < t.slots; i++)
            if (slot(t.table, i) == 0) nulls.insert(i);
        EXPECT_EQ(nulls, t.nulls) << t.name;
    }
}

TEST(HostTables, SlotsAreTheProgramsOwnFunctions) {
    const qmPluginAPI &a = api();
    // got is read from the table by member name and want is the program's function. Equal
    // addresses mean that the slot holds the function itself, with no adapter between. That
    // matters for a pair such as malloc and free, which must work on one heap.
    struct Case {
        const char *what;
        uintptr_t got, want;
    };
    const Case cases[] = {
        {"crt 0", addr(a.crt->Malloc), addr(&malloc)},
        {"crt 23", addr(a.crt->StriCmp), addr(&text_compare_nocase)},
        {"crt 27", addr(a.crt->StrLwr), addr(&text_lower_inplace)},
        {"crt 57", addr(a.crt->FGetS), addr(&fgets)},
        {"sys 1", addr(a.sys->RegisterError), addr(&register_error)},
        {"sys 4", addr(a.sys->GetErrorText), addr(&get_error_text)},
        {"sys 19", addr(a.sys->AddFileType), addr(&add_file_type)},
        {"sys 21", addr(a.sys->NewCallHook), addr(&new_call_hook)},
        {"sys 26", addr(a.sys->SetCallHookDisabled), addr(&call_hook_set_disabled)},
        {"sys 30", addr(a.sys->NewMutex), addr(&qmos_new_mutex)},
        {"sys 35", addr(a.sys->RemoveHook), addr(&remove_hook)},
        {"sys 41", addr(a.sys->ConvertEncoding), addr(&convert_encoding)},
        {"sys 45", addr(a.sys->SetLoaderFlags), addr(&set_loader_flags)},
        {"sys 52", addr(a.sys->RandomBytes), addr(&qmos_random_bytes)},
        {"dos 1", addr(a.dos->Close), addr(&close_stream)},
        {"dos 3", addr(a.dos->Read), addr(&read_stream)},
        {"dos 13", addr(a.dos->BeginScan), addr(&begin_directory_scan)},
        {"dos 16", addr(a.dos->MakeDir), addr(&qmos_make_dir)},
        {"dos 20", addr(a.dos->PathAddPart), addr(&path_add_part)},
        {"dos 25", addr(a.dos->Seek64), addr(&seek_stream)},
        {"dos 30", addr(a.dos->Flush), addr(&flush_stream)},
        {"gfx 2", addr(a.gfx->ImageSourcePixels), addr(&image_source_pixels)},
        {"gfx 3", addr(a.gfx->ImageSourceRelease), addr(&image_source_release)},
        {"gfx 20", addr(a.gfx->MapDisplay), addr(&host_map_display)},
        {"script 0", addr(a.script->GetTop), addr(&vm_get_top)},
        {"script 13", addr(a.script->LessThan), addr(&vm_less_than)},
        {"script 35", addr(a.script->PCall), addr(&vm_protected_call)},
        {"script 45", addr(a.script->CheckString), addr(&arg_check_string)},
        {"script 53", addr(a.script->CheckType), addr(&arg_check_type)},
        {"script 66", addr(a.script->StringListIndex), addr(&string_list_index)},
        {"script 68", addr(a.script->CheckFileName), addr(&arg_check_file_name)},
        {"script 77", addr(a.script->SetGCThreshold), addr(&vm_set_gc_threshold)},
        {"zlib 0", addr(a.zlib->inflateInit_), addr(&inflateInit_)},
        {"zlib 12", addr(a.zlib->crc32), addr(&crc32)},
        {"zlib 14", addr(a.zlib->uncompress), addr(&uncompress)},
        {"jpeg 0", addr(a.jpeg->CreateDecompress), addr(&jpeg_CreateDecompress)},
        {"jpeg 13", addr(a.jpeg->write_scanlines), addr(&jpeg_write_scanlines)},
        {"jpeg 24", addr(a.jpeg->calc_output_dimensions), addr(&jpeg_calc_output_dimensions)},
        {"unicode 6", addr(a.unicode->IsAlpha), addr(&uni_is_alpha)},
        {"unicode 16", addr(a.unicode->Validate), addr(&utf8_validate_count)},
        {"unicode 20", addr(a.unicode->PutChar), addr(&utf8_put_char)},
        {"locale 0", addr(a.locale->SystemLanguage), addr(&qmos_system_language)},
        {"locale 4", addr(a.locale->CloseCatalog), addr(&qmos_close_catalog)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// --- the system table ---

TEST_F(HostTest, SystemInfoFillsTheStateAndSkipsUnknownTags) {
    qmVmState *state = nullptr;
    // The list ends at the pair of zeros. The unknown tag 9999 is passed over: its value stays
    // 1234 and it is not counted, so the result is 1 for a list of two tags.
    qmTagItem tags[] = {{QM_SYSINFO_MAINSTATE, reinterpret_cast<intptr_t>(&state)}, {9999, 1234}, {0, 0}};
    EXPECT_EQ(api().sys->GetSystemInfo(tags), 1);
    EXPECT_EQ(state, L());
    EXPECT_EQ(tags[1].value, 1234);
}

TEST_F(HostTest, SystemInfoSetsAndReadsTheHostFlags) {
    // Answers for the title alone, so the author tag runs into the case of a missing text. A
    // lambda without captures is needed to fit the plain function pointer; TearDown clears it.
    applet_text = [](int which) -> const char * {
        return which == APPLET_TEXT_TITLE ? "My applet" : nullptr;
    };
    // The starting values differ from any proper answer, so a tag that writes nothing shows up in
    // the checks below.
    const char *title = nullptr, *author = "untouched";
    int exit_on_error = -1, fps = -7;
    double scale = -7;
    // The tag counts up or down from the present level, so the test compares with the starting
    // value and not with a fixed number.
    const int nesting = runtime_attrs.callback_nesting;
    // Two kinds of tags are mixed here. Some carry the value to set, others the address of a
    // variable to fill, whose type has to match the tag: an int for the frame limit, a double for
    // the scale. All twelve are known, hence the result of 12.
    qmTagItem tags[] = {{QM_SYSINFO_CLEAR, 77},
                        {QM_SYSINFO_TITLE, reinterpret_cast<intptr_t>(&title)},
                        {QM_SYSINFO_AUTHOR, reinterpret_cast<intptr_t>(&author)},
                        {QM_SYSINFO_NOLINEHOOK, 1},
                        {QM_SYSINFO_QUITPENDING, 1},
                        {QM_SYSINFO_NOCHECKEVENTS, 1},
                        {QM_SYSINFO_NOERRORHANDLER, 1},
                        {QM_SYSINFO_NOMODAL, 1},
                        {QM_SYSINFO_CALLBACKNESTING, 1},
                        {QM_SYSINFO_EXITONERROR, reinterpret_cast<intptr_t>(&exit_on_error)},
                        {QM_SYSINFO_FPSLIMIT, reinterpret_cast<intptr_t>(&fps)},
                        {QM_SYSINFO_BACKINGSCALE, reinterpret_cast<intptr_t>(&scale)},
                        {0, 0}};
    gfx_set_fps_limit(25);
    EXPECT_EQ(api().sys->GetSystemInfo(tags), 12);
    // QM_SYSINFO_CLEAR writes into the tag list itself, turning the given 77 into 0.
    EXPECT_EQ(tags[0].value, 0);
    EXPECT_STREQ(title, "My applet");
    EXPECT_STREQ(author, "") << "a text the applet lacks is empty, never null";
    EXPECT_EQ(line_hook_is_off(), 1);
    EXPECT_EQ(host_flags.quit_pending, 1);
    EXPECT_EQ(host_flags.check_suspended, 1);
    EXPECT_EQ(system_state.error_handling_suspended, 1);
    EXPECT_EQ(host_flags.modal_forbidden, 1);
    EXPECT_EQ(runtime_attrs.callback_nesting, nesting + 1);
    EXPECT_EQ(exit_on_error, runtime_attrs.exit_on_error);
    EXPECT_EQ(fps, 25) << "as GetFPSLimit gives it";
    EXPECT_EQ(scale, qmos_backing_scale());
    // The frame limit is global and the fixture does not reset it.
    gfx_set_fps_limit(0);

    // 0 clears what a nonzero value set; tag 40 also clears the quit request and the error context
    qmTagItem off[] = {{QM_SYSINFO_NOLINEHOOK, 0},
                       {QM_SYSINFO_NOCHECKEVENTS, 0},
                       {QM_SYSINFO_NOERRORHANDLER, 0},
                       {QM_SYSINFO_NOMODAL, 0},
                       {QM_SYSINFO_CALLBACKNESTING, 0},
                       {QM_SYSINFO_CLEARERROR, 0},
                       {0, 0}};
    EXPECT_EQ(api().sys->GetSystemInfo(off), 6);
    // The flags are 0 or 1, so one sum checks all five. quit_pending has no tag of its own in this
    // list and is cleared by QM_SYSINFO_CLEARERROR.
    EXPECT_EQ(line_hook_is_off() + host_flags.quit_pending + host_flags.check_suspended +
                  system_state.error_handling_suspended + host_flags.modal_forbidden,
              0);
    EXPECT_EQ(runtime_attrs.callback_nesting, nesting);
    EXPECT_STREQ(error_context().function_name, "----");
    EXPECT_EQ(api().sys->GetSystemInfo(nullptr), 0);
}

TEST_F(HostTest, ErrorsTimeMemoryAndHooks) {
    const qmSysAPI &sys = *api().sys;
    // The text is a template: SetErrorString supplies what replaces %s when GetErrorText builds
    // the message. Codes given out at run time start at 1671, above the built-in ones.
    const int code = sys.RegisterError("Widget %s broke!");
    EXPECT_GE(code, 1671);
    sys.SetErrorString("gear");
    char text[64];
    sys.GetErrorText(code, text, sizeof text);
    EXPECT_STREQ(text, "Widget gear broke!");

    // 10.9 s plus 3.2 s makes 1,100,000 microseconds, so one second has to be carried: 14 s and
    // 100,000. Subtracting 3.2 s again has to borrow it back. Both calls write the result into
    // their first argument.
    qmPluginTimeVal a = {10, 900000}, b = {3, 200000};
    sys.TimeAdd(&a, &b);
    EXPECT_EQ(a.seconds, 14u);
    EXPECT_EQ(a.microseconds, 100000u);
    sys.TimeSub(&a, &b);
    EXPECT_EQ(a.seconds, 10u);
    EXPECT_EQ(a.microseconds, 900000u);
    // The answer is 1 when the first time is the later one, here 10.9 s against 3.2 s.
    EXPECT_EQ(sys.TimeCompare(&a, &b), 1);
    EXPECT_EQ(sys.TimeCompare(&b, &a), -1);

    // Eight bytes hold seven characters and the terminator. The full text needs 20 characters,
    // which the second call shows.
    char date[8];
    sys.DateText(date, sizeof date); // cut, never past the buffer
    EXPECT_EQ(std::strlen(date), 7u);
    char full[32];
    sys.DateText(full, sizeof full);
    EXPECT_EQ(std::strlen(full), 20u) << full;
    qmPluginDate now = {};
    sys.CurrentDate(&now);
    EXPECT_GE(now.year, 2024);

    // The second argument of 1 asks for zeroed memory, so all 64 bytes must count as zero.
    auto *block = static_cast<unsigned char *>(sys.Alloc(64, 1));
    ASSERT_TRUE(block);
    EXPECT_EQ(std::count(block, block + 64, 0), 64);
    sys.FreeMem(block);

    // HOOK_KIND_COUNT lies one past the last kind, so no hook is made for it.
    EXPECT_EQ(sys.AddHook(HOOK_KIND_COUNT, nullptr, nullptr), nullptr);
    // A lambda without captures can only reach the counter if it is static. It is set to 0
    // separately because a static keeps its value when the test is repeated in one process.
    static int pumped;
    pumped = 0;
    auto pump = [](qmVmState *, void *user) -> int {
        pumped += *static_cast<int *>(user);
        return 0;
    };
    int step = 3;
    // The plus sign turns the lambda into a plain function pointer, which can then be cast to the
    // slot's general type. The hook keeps the address of step, so step must live until RemoveHook.
    qmHook *hook = sys.AddHook(QM_HOOK_PUMP, reinterpret_cast<qmPluginFunc>(+pump), &step);
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->foreign, 0);
    // The first run adds 3. The second finds the hook disabled and adds nothing, so the total
    // stays at 3.
    run_hooks(L(), HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(sys.DisableHook(hook, 1), hook);
    run_hooks(L(), HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(pumped, 3);
    sys.RemoveHook(hook);
    // Once the hook is removed its old pointer is not accepted any more, and the answer is null
    // instead of the hook.
    EXPECT_EQ(sys.DisableHook(hook, 0), nullptr);

    qmPluginPosition where = {};
    sys.GetPosition(nullptr, &where);
    EXPECT_STREQ(where.function, "----");
    EXPECT_EQ(sys.LocaleCompare("b", "a", 1), 1);
}

TEST_F(HostTest, ObjectTypesOfPlugins) {
    const qmSysAPI &sys = *api().sys;
    // The header comes first, because the host treats a pointer to the object as a pointer to its
    // header.
    struct Node {
        qmPluginObjectHeader header;
        Node *next;
    };
    // The registry keeps the address of this variable, not its value: the node linked in later is
    // found without registering again. It has to be static because the registration lasts until
    // TearDown, after the test function has returned.
    static Node *head;
    head = nullptr;
    EXPECT_EQ(sys.RegisterObjectType(nullptr, nullptr, &head, nullptr), 0) << "a type needs a name";
    const int type = sys.RegisterObjectType(nullptr, "widget", &head, nullptr);
    EXPECT_GE(type, OBJ_FIRST_PLUGIN_TYPE);
    EXPECT_STREQ(object_type_name(type), "widget");

    Node node = {{type, {7, nullptr}, nullptr}, nullptr};
    head = &node;
    const qmPluginId seven = {7, nullptr}, eight = {8, nullptr};
    EXPECT_EQ(sys.ObjectExists(type, &seven), 1);
    EXPECT_EQ(sys.ObjectExists(type, &eight), 0);
    // No type is registered under the next number, so the answer is 0 even though the id exists in
    // the list of this one.
    EXPECT_EQ(sys.ObjectExists(type + 1, &seven), 0);

    vm_push_string(L(), "attached");
    // The value is taken from the top of the stack (index -1) and hung on the object's data list
    // under "key". It stays on the stack, so the stack is emptied afterwards.
    ASSERT_EQ(set_object_data(L(), "key", -1, reinterpret_cast<objectdatainfo **>(&node.header.data)), 0);
    vm_set_top(L(), 0);
    sys.FreeObjectData(L(), &node);
    EXPECT_EQ(node.header.data, nullptr); // and nothing leaks: the sanitizer checks

    // after the script state is gone only the entries are freed
    vm_push_string(L(), "late");
    ASSERT_EQ(set_object_data(L(), "key", -1, reinterpret_cast<objectdatainfo **>(&node.header.data)), 0);
    vm_set_top(L(), 0);
    // Imitates the end of the program, when the script state is already closed. FreeObjectData
    // gets no state and finds none in the global either, so it must do without one.
    program_main_state = nullptr;
    sys.FreeObjectData(nullptr, &node);
    program_main_state = L();
    EXPECT_EQ(node.header.data, nullptr);
    // node lives on this function's stack while head does not, so the list is emptied before node
    // goes.
    head = nullptr;
}

TEST_F(HostTest, EncodingSlots) {
    text_utf8_mode = 0;
    // Sets the default encoding back, so that the value read next follows from text_utf8_mode
    // alone.
    string_set_default_encoding(-1);
    int encoding = -1;
    qmTagItem tags[] = {{1, reinterpret_cast<intptr_t>(&encoding)}, {0, 0}};
    EXPECT_EQ(api().sys->UTF8Mode(tags), 0);
    EXPECT_EQ(encoding, ENCODING_ISO8859_1);
    text_utf8_mode = 1;
    EXPECT_EQ(api().sys->UTF8Mode(tags), 1);
    EXPECT_EQ(encoding, ENCODING_UTF8);

    const qmUnicodeAPI &u = *api().unicode;
    // The text has six bytes but four characters, as the last two take two bytes each. The lone
    // 0xC3 below begins a character that never ends, which makes the whole text invalid and gives
    // -1.
    EXPECT_EQ(u.CharCount("gr\xC3\xBC\xC3\x9F"), 4);
    EXPECT_EQ(u.CharCount("bad \xC3"), -1);
    EXPECT_GT(u.Compare("\xC3\xA9", "z"), 0) << "U+00E9 comes after U+007A";
    EXPECT_EQ(u.CompareN("abcX", "abcY", 3), 0);
    char buf[8];
    // U+20AC takes three bytes in UTF-8. PutChar returns the place behind them, and NextChar moves
    // the index from 0 to 3 in the same way.
    EXPECT_EQ(u.PutChar(buf, 0x20AC), buf + 3);
    int index = 0;
    EXPECT_EQ(u.NextChar(buf, &index), 0x20ACu);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(u.ToUpper(0xE9), 0xC9u);

    const qmUtilAPI &util = *api().util;
    char encoded[16] = {};
    // Three bytes become "TWFu" and the fourth, padded, becomes "IQ==". The count of 8 leaves out
    // a terminator, and the zeroed buffer makes the string comparison sound either way.
    EXPECT_EQ(util.Base64Encode("Man!", 4, encoded), 8);
    EXPECT_STREQ(encoded, "TWFuIQ==");
    char decoded[8] = {};
    int count = 0;
    // The length of 10 includes a space and a line feed, which the decoder skips. A character
    // outside the alphabet, such as the asterisk below, makes it return 0.
    EXPECT_EQ(util.Base64Decode("TW Fu\nIQ==", 10, decoded, &count), 1);
    EXPECT_EQ(std::string(decoded, size_t(count)), "Man!");
    EXPECT_EQ(util.Base64Decode("TW*u", 4, decoded, &count), 0);
    EXPECT_EQ(util.CRC32("123456789", 9), 0xCBF43926u);
    // An empty input gives 0xFFFFFFFF here, while the crc32 of zlib gives 0 for it. The two slots
    // are therefore not interchangeable.
    EXPECT_EQ(util.CRC32("x", 0), 0xFFFFFFFFu);
    char md5[33] = "untouched";
    // A length of 0 writes nothing, so the buffer keeps its old text. Otherwise it needs 33 bytes:
    // 32 hexadecimal digits and the terminator.
    util.MD5("abc", 0, md5);
    EXPECT_STREQ(md5, "untouched");
    util.MD5("abc", 3, md5);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(HostTest, LocaleSlots) {
    const qmLocaleAPI &loc = *api().locale;
    int daylight = -1;
    EXPECT_EQ(loc.TimeZone(&daylight), 0); // TZ=UTC
    EXPECT_EQ(daylight, 0);
    EXPECT_STREQ(loc.GetCatalogString(nullptr, 95, "done"), "done");
    // Stands in for the player's catalog: number 95 is translated, other numbers fall back to the
    // English text. The hook is set to null again below because the fixture does not do that.
    message_catalog_hook = [](int id, const char *english) -> const char * {
        return id == 95 ? "fertig" : english;
    };
    EXPECT_STREQ(loc.GetCatalogString(nullptr, 95, "done"), "fertig") << "a null catalog is the player's own";
    message_catalog_hook = nullptr;
    EXPECT_EQ(loc.OpenCatalog(nullptr), nullptr);
}

// --- the standard library ---

TEST_F(HostTest, TimeRecordsOfTheStandardLibrary) {
    const qmCRTAPI &crt = *api().crt;
    const time_t t = 365 * 86400; // 1 January 1971, a Friday
    // Both functions must fill the record alike, since TZ is UTC. Years count from 1900 and months
    // from 0, so January 1971 reads 71 and 0.
    for (qmPluginTm *(*fn)(const time_t *) : {crt.LocalTime, crt.GmTime}) {
        const qmPluginTm *tm = fn(&t);
        ASSERT_TRUE(tm);
        EXPECT_EQ(tm->size, 48);
        EXPECT_EQ(tm->year, 71);
        EXPECT_EQ(tm->mon, 0);
        EXPECT_EQ(tm->mday, 1);
        EXPECT_EQ(tm->wday, 5);
        EXPECT_EQ(tm->gmtoff, 0);
        EXPECT_TRUE(tm->zone && *tm->zone);
    }
    // Two separate records let a plug-in hold a local and a UTC time at once without one call
    // overwriting the other's result.
    EXPECT_NE(crt.LocalTime(&t), crt.GmTime(&t)) << "each has its own record";

    qmPluginTm tm = {};
    // The record carries its own size, which the caller fills in before MkTime; the records from
    // LocalTime and GmTime come with the same 48.
    tm.size = 48;
    tm.year = 100;
    tm.mday = 32; // 32 January: normalised to 1 February 2000
    // 1 January 2000 is 946,684,800 seconds, and 31 days add 2,678,400. MkTime also writes the
    // normalised date back into the record, including the day of the week and of the year, and the
    // calls below print from it.
    EXPECT_EQ(crt.MkTime(&tm), time_t(949363200));
    EXPECT_EQ(tm.mon, 1);
    EXPECT_EQ(tm.mday, 1);
    EXPECT_EQ(tm.yday, 31);
    EXPECT_EQ(tm.wday, 2);
    char text[64];
    EXPECT_EQ(crt.StrFTime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &tm), 20u);
    EXPECT_STREQ(text, "2000-02-01 00:00 UTC");
    EXPECT_STREQ(crt.AscTime(&tm), "Tue Feb  1 00:00:00 2000\n");
    // a null record is refused, never read
    EXPECT_EQ(crt.MkTime(nullptr), time_t(-1));
    EXPECT_EQ(crt.StrFTime(text, sizeof text, "%Y", nullptr), 0u);
    EXPECT_EQ(crt.AscTime(nullptr), nullptr);
    EXPECT_EQ(crt.LocalTime(nullptr), nullptr);

    double diff = 0;
    // The difference comes back through the pointer, not as a return value.
    crt.DiffTime(10, 4, &diff);
    EXPECT_EQ(diff, 6);
    // Seventeen significant digits are enough to get the same double back, which is why 0.1 shows
    // its last digit.
    crt.FormatDouble(0.1, text);
    EXPECT_STREQ(text, "0.10000000000000001");
    crt.SetErrno(EDOM);
    EXPECT_EQ(crt.GetErrno(), EDOM);
    // The slot must give the address of the calling thread's own errno, or a plug-in would read
    // and write another variable than the program.
    EXPECT_EQ(crt.ErrnoAddress(), &errno);
    EXPECT_EQ(crt.StdErr(), stderr);
    EXPECT_EQ(crt.ToUpper('a'), 'A');
}

TEST_F(HostTest, FileNamesAreConvertedOutsideUtf8Mode) {
    const qmCRTAPI &crt = *api().crt;
    // With this mode off, the host reads names from a plug-in as ISO 8859-1, so the single byte
    // 0xE9 has to become the two bytes 0xC3 0xA9 before the file system sees it.
    text_utf8_mode = 0;
    const std::string dir = tmp.string();
    const std::string latin = dir + "/caf\xE9.txt"; // "café" in ISO 8859-1
    FILE *f = crt.FOpen(latin.c_str(), "w");
    ASSERT_TRUE(f);
    crt.FPutS("12345", f);
    crt.FClose(f);
    EXPECT_TRUE(fs::exists(tmp / "caf\xC3\xA9.txt")) << "the system sees the UTF-8 name";

    qmPluginStat st = {};
    // A marker that shows whether Stat writes to a field it should leave alone.
    st.reserved = 99;
    // The rights are set explicitly, because those of a new file depend on the umask. With 0640
    // exactly three flags must be set: reading and writing for the owner, reading for the group.
    ASSERT_EQ(chmod((tmp / "caf\xC3\xA9.txt").c_str(), 0640), 0);
    EXPECT_EQ(crt.Stat(latin.c_str(), &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.flags, QM_STAT_READ_USR | QM_STAT_WRITE_USR | QM_STAT_READ_GRP);
    EXPECT_EQ(st.reserved, 99) << "not written";
    EXPECT_EQ(crt.Stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(st.flags & QM_STAT_DIRECTORY);
    EXPECT_EQ(crt.Stat(dir.c_str(), nullptr), -1);
    EXPECT_EQ(crt.Stat((dir + "/missing").c_str(), &st), -1);

    const std::string renamed = dir + "/\xE9t\xE9";
    EXPECT_EQ(crt.Rename(latin.c_str(), renamed.c_str()), 0);
    EXPECT_TRUE(fs::exists(tmp / "\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(crt.Remove(renamed.c_str()), 0);
    // Rename has to convert both names and Remove its one. A name that went through unconverted
    // would leave a file behind.
    EXPECT_TRUE(fs::is_empty(tmp));
}

// --- files ---

TEST_F(HostTest, StreamsAndDirectoriesThroughTheFileTable) {
    const qmDOSAPI &dos = *api().dos;
    const std::string a = (tmp / "a.txt").string();
    qmStream *out = dos.Open(a.c_str(), QM_OPEN_WRITE);
    ASSERT_TRUE(out);
    EXPECT_EQ(dos.Write(out, "hello", 5), 5);
    EXPECT_EQ(dos.Close(out), 1);
    EXPECT_EQ(dos.Open((tmp / "missing").string().c_str(), 0), nullptr);

    qmStream *in = dos.Open(a.c_str(), 0);
    ASSERT_TRUE(in);
    // Seek returns the position before the move, not the new one. It was 0 here; after the jump to
    // 2 and one byte read it is 3, which Seek64 reports below.
    EXPECT_EQ(dos.Seek(in, 2, STREAM_SEEK_BEGINNING), 0);
    EXPECT_EQ(dos.ReadByte(in), 'l');
    EXPECT_EQ(dos.Seek64(in, 0, STREAM_SEEK_END), 3);
    EXPECT_TRUE(dos.AtEnd(in));
    qmPluginFileInfo info;
    ASSERT_EQ(dos.ExamineStream(in, 0, &info), 1);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.directory, 0);
    EXPECT_GE(info.modified.year, 2024);
    dos.Close(in);

    // QM_EXAMINE_ALLOC makes the path and the comment separate allocations that belong to the
    // caller. Both go back through FreeMem, even the empty comment.
    ASSERT_EQ(dos.ExamineFile(a.c_str(), QM_EXAMINE_ALLOC, &info), 1);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(fs::path(info.fullpath), fs::path(a));
    EXPECT_STREQ(info.comment, "");
    api().sys->FreeMem(info.fullpath);
    api().sys->FreeMem(info.comment);
    EXPECT_EQ(dos.ExamineFile((tmp / "missing").string().c_str(), 0, &info), 0);

    write_file(tmp / "b.txt", "abc");
    fs::create_directory(tmp / "sub");
    qmDirHandle *dir = dos.OpenDir(tmp.string().c_str(), 0);
    ASSERT_TRUE(dir);
    qmPluginDirEntry entry = {};
    entry.reserved = 99;
    // Describes the opened folder itself, not its first entry, and leaves the name null.
    ASSERT_EQ(dos.ExamineDir(dir, &entry), 1);
    EXPECT_EQ(entry.directory, 1);
    EXPECT_EQ(entry.name, nullptr);
    const char *token = nullptr;
    // BeginScan returns 0 for success, unlike ExamineDir, which returns 1. The token it fills in
    // stands for this one scan: NextEntry needs it, and EndScan gives it up before the folder is
    // closed.
    ASSERT_EQ(dos.BeginScan(dir, &token), 0);
    std::vector<std::string> seen;
    while (dos.NextEntry(dir, token, &entry))
        seen.push_back(std::string(entry.name) + ":" +
                       (entry.directory ? "dir" : std::to_string(entry.size)));
    dos.EndScan(token);
    dos.CloseDir(dir);
    // The file system returns entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt:5", "b.txt:3", "sub:dir"}));
    EXPECT_EQ(entry.reserved, 99);

    // OpenDir accepts a plain file as well. The refusal comes from BeginScan, so a caller must
    // check that result too.
    qmDirHandle *file_handle = dos.OpenDir(a.c_str(), 0);
    ASSERT_TRUE(file_handle);
    EXPECT_EQ(dos.BeginScan(file_handle, &token), ERR_NOTADIR);
    dos.CloseDir(file_handle);

    EXPECT_EQ(dos.MakeDir((tmp / "sub").string().c_str()), ERR_CREATEDIR);
    char cwd[1024], expected[1024];
    ASSERT_EQ(dos.GetCurrentDir(cwd, sizeof cwd), 1);
    EXPECT_STREQ(cwd, getcwd(expected, sizeof expected));
    char small[2];
    // A path that does not fit is not cut: the call returns 0 and leaves an empty string.
    EXPECT_EQ(dos.GetCurrentDir(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(HostTest, OpenSlotsFollowTheImageLoadersRedirection) {
    const qmDOSAPI &dos = *api().dos;
    write_file(tmp / "real.svg", "vector");
    const std::string real = (tmp / "real.svg").string();
    // While this is set, the open slots ignore the name they are given. The chunk name and
    // "/nowhere" both lead to real.svg, through Open, OpenTags and OpenDir alike.
    host_set_load_override(real.c_str());
    qmStream *s = dos.Open(":::chunk0:6*real.svg?/nowhere", 0);
    ASSERT_TRUE(s);
    char buf[8] = {};
    EXPECT_EQ(dos.Read(s, buf, 6), 6);
    EXPECT_STREQ(buf, "vector");
    dos.Close(s);
    s = dos.OpenTags("/nowhere", 0, nullptr);
    ASSERT_TRUE(s);
    dos.Close(s);
    qmDirHandle *d = dos.OpenDir("/nowhere", 0);
    ASSERT_TRUE(d);
    char path[1024];
    dos.GetDirPath(d, path, sizeof path);
    EXPECT_EQ(fs::path(path), fs::path(real));
    dos.CloseDir(d);

    // The same name fails again once the redirection is gone, so the earlier successes came from
    // it alone.
    host_set_load_override(nullptr);
    EXPECT_EQ(dos.Open("/nowhere", 0), nullptr);
    EXPECT_EQ(dos.OpenDir("/nowhere", 0), nullptr);
}

// The old vector-picture plug-in gets embedded data under a name of its own making, which opens only
// because the host's open slot takes the load's name while the loader call runs.
struct VecPicture {
    // LoadImage is a plain function pointer, so the fake loader leaves what it saw in static
    // members for the test to check.
    static inline std::string given, read;
    static void *load(const char *file, qmPluginImageInfo *) {
        given = file;
        read.clear();
        if (qmStream *s = api().dos->Open(file, 0)) {
            char buf[16] = {};
            api().dos->Read(s, buf, sizeof buf - 1);
            read = buf;
            api().dos->Close(s);
        }
        // The fake makes no picture. The load therefore fails as a whole, and the test looks only
        // at which name arrived and what could be read through it.
        return nullptr;
    }
};

TEST_F(HostTest, EmbeddedDataReachesTheOldVectorPlugin) {
    qmPluginInfo *vec = chains_test::fake_plugin("vecpicture", PLUGINCAPS_IMAGE);
    // The fake poses as version 1.1 of the plug-in, the old kind that is given embedded data in
    // this form.
    vec->version = 1;
    vec->revision = 1;
    vec->LoadImage = VecPicture::load;
    // The chunk starts at offset 4, behind "HEAD", and has 6 bytes, so a correct read gives
    // "vector". Reading from the start of the file would give "HEADvector".
    write_file(tmp / "applet.qma", "HEADvector");
    const std::string name = ":::chunk4:6*pics/logo.svg?" + (tmp / "applet.qma").string();
    qmImageLoadRequest request = {};
    request.loader = "vecpicture";
    EXPECT_NE(load_image_chain(name.c_str(), &request, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // The plug-in gets a changed name: the folder "pics/" is gone, and a slash stands where the
    // question mark was before the container's path.
    EXPECT_EQ(VecPicture::given, ":::chunk4:6*logo.svg/" + (tmp / "applet.qma").string());
    EXPECT_EQ(VecPicture::read, "vector");
    EXPECT_EQ(host_load_override(), nullptr) << "only while the call runs";
}

TEST_F(HostTest, VirtualNamesAndWholeFiles) {
    const qmDOSAPI &dos = *api().dos;
    struct Split {
        const char *name;
        int result, offset, size;
        const char *path;
    };
    // A plain name counts as a success, with -1 for offset and size to mean the whole file. A name
    // that starts like a chunk but cannot be parsed gives 0, and its outputs are not looked at.
    for (const Split &c :
         {Split{":::chunk10:20*a.txt?/x/y.qma", 1, 10, 20, "/x/y.qma"},
          Split{"plain/file.txt", 1, -1, -1, "plain/file.txt"}, Split{":::chunkX", 0, 0, 0, ""}}) {
        int offset = 0, size = 0;
        char path[64] = {};
        EXPECT_EQ(dos.SplitVirtualName(c.name, &offset, &size, path, sizeof path), c.result) << c.name;
        if (!c.result) continue;
        EXPECT_EQ(offset, c.offset) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
    }
    char name[16], path[16];
    // The caller supplies both text buffers with their sizes, and the call fills them along with
    // the offset and size.
    qmPluginVirtualName v = {name, sizeof name, path, sizeof path, nullptr, 0, 0};
    EXPECT_EQ(dos.DescribeVirtualName(":::chunk5:7*pic.png?/a.qma", &v), 1);
    EXPECT_STREQ(name, "pic.png");
    EXPECT_STREQ(path, "/a.qma");
    EXPECT_EQ(v.offset, 5u);
    EXPECT_EQ(v.size, 7u);
    // Unlike SplitVirtualName, this slot returns 0 for a plain name, so its result also tells
    // whether a name is virtual.
    EXPECT_EQ(dos.DescribeVirtualName("plain.txt", &v), 0);

    // a memory name reads the block it was made for
    static const char block[] = "in memory";
    // The buffer holds a qmMemoryName record, not just text, so it has to be aligned for one. The
    // extra byte leaves room for the shifted attempt below.
    alignas(8) char memory_name[QM_MEMORY_NAME_SIZE + 1];
    ASSERT_EQ(dos.MakeVirtualName(memory_name, sizeof memory_name, block, 9, 0, nullptr), 1);
    qmStream *s = dos.Open(memory_name, 0);
    ASSERT_TRUE(s);
    char buf[16] = {};
    EXPECT_EQ(dos.Read(s, buf, 15), 9);
    EXPECT_STREQ(buf, "in memory");
    dos.Close(s);
    // Two refusals: first a buffer one byte too small, then one that is large enough but starts at
    // an odd address. Neither touches the name made before.
    EXPECT_EQ(dos.MakeVirtualName(memory_name, QM_MEMORY_NAME_SIZE - 1, block, 9, 0, nullptr), 0);
    EXPECT_EQ(dos.MakeVirtualName(memory_name + 1, QM_MEMORY_NAME_SIZE, block, 9, 0, nullptr), 0);
    // A memory name has to be released once it is no longer used. The cast is valid because the
    // buffer has the alignment of the record.
    release_memory_name(reinterpret_cast<qmMemoryName *>(memory_name));
    char chunk_name[64];
    // Without a block the result is a chunk name. The size of 12 is passed before the offset of
    // 42, but in the name the offset comes first.
    ASSERT_EQ(dos.MakeVirtualName(chunk_name, sizeof chunk_name, nullptr, 12, 42, "data.bin"), 1);
    EXPECT_STREQ(chunk_name, ":::chunkS42:12*data.bin?unused");

    // Both ways of writing must give the same file and the same error. After a failure the error
    // string holds the name that could not be written.
    for (int flags : {0, QM_WRITEFILE_DIRECT}) {
        const fs::path target = tmp / ("w" + std::to_string(flags));
        EXPECT_EQ(dos.WriteFile(target.string().c_str(), "payload", 7, flags), 0);
        EXPECT_EQ(test_util::read_whole_file(target), "payload");
        const std::string bad = (tmp / "no/such/dir").string();
        EXPECT_EQ(dos.WriteFile(bad.c_str(), "x", 1, flags), ERR_WRITEFILE);
        EXPECT_EQ(std::string(get_error_string()), bad);
    }

    char temp[1024];
    qmos_set_temp_dir(tmp.string().c_str());
    // The call also creates the file, which reserves the name, so the existence check succeeds
    // without anything being written.
    ASSERT_EQ(dos.TempFileName(temp), 1);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(fs::path(temp).parent_path(), tmp);
    qmos_set_temp_dir(nullptr);

    EXPECT_EQ(dos.DeleteAtExit(temp), 0) << "no list until start-up installs it";
    // Static because the hook is a lambda without captures. Its return value of 1 is what
    // DeleteAtExit passes on.
    static std::string registered;
    host_register_temp_file = [](const char *p) {
        registered = p;
        return 1;
    };
    EXPECT_EQ(dos.DeleteAtExit(temp), 1);
    EXPECT_EQ(registered, temp);
}

// --- the script table ---

TEST_F(HostTest, ScriptSlotsWithPluginRecords) {
    const qmScriptAPI &s = *api().script;
    qmVmState *l = L();

    // the builder works in the plug-in's record, across its 1024-byte buffer
    const std::string piece(700, 'x');
    // The builder can raise a script error, which needs a protected call around it. protect_code
    // runs the lambda and returns the error code, or 0.
    EXPECT_EQ(protect_code(l,
                           [&] {
                               qmPluginStrBuf b;
                               s.StrBufInit(l, &b);
                               s.StrBufAddString(&b, piece.c_str());
                               // StrBufAddValue appends the value on top of the stack, so the text
                               // is pushed directly before it. The pieces come to 700 + 5 + 700 =
                               // 1,405 bytes, which means the last one overruns the 1,024-byte
                               // buffer.
                               s.PushString(l, "-mid-");
                               s.StrBufAddValue(&b);
                               s.StrBufAddBytes(&b, piece.data(), piece.size());
                               s.StrBufFinish(&b);
                               return 0;
                           }),
              0);
    EXPECT_EQ(engine->value_at(-1), S(piece + "-mid-" + piece));
    vm_set_top(l, 0);

    // Filled with wrong values, so that a field the calls leave unset is noticed.
    qmPluginId id = {-1, &id};
    int marker;
    vm_push_number(l, 12.7);
    vm_push_pointer(l, &marker);
    vm_push_nil(l);
    // A number gives a plain id: 12.7 is cut to 12 and the handle is cleared. A pointer value
    // gives a handle instead, and its address is also the return value. A nil, which OptId allows,
    // gives 0 and no handle.
    EXPECT_EQ(s.CheckId(l, 1, &id), 12);
    EXPECT_EQ(id.id, 12);
    EXPECT_EQ(id.handle, nullptr);
    EXPECT_EQ(s.CheckId(l, 2, &id), int64_t(reinterpret_cast<intptr_t>(&marker)));
    EXPECT_EQ(id.handle, &marker);
    EXPECT_EQ(s.OptId(l, 3, &id), 0);
    EXPECT_EQ(id.handle, nullptr);
    EXPECT_EQ(s.OptId(l, 9, nullptr), 0) << "no value is nil too";
    vm_set_top(l, 0);

    // An entry with a text is a string constant, one without is a number. The null name ends the
    // list.
    static const qmConstantEntry constants[] = {
        {"QMT_NUM", nullptr, 42}, {"QMT_TEXT", "abc", 0}, {nullptr, nullptr, 0}};
    register_constants(l, constants, 0);
    double number = 0;
    const char *text = "x";
    // For a number the text pointer is set to null, which is how the caller tells the two kinds
    // apart. text starts as "x" to show that this happens.
    EXPECT_EQ(s.EvalConstant(l, "#QMT_NUM", &number, &text), 1);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(s.EvalConstant(l, "#qmt_text", &number, &text), 1);
    EXPECT_STREQ(text, "abc");
    // In turn: no leading "#", an unknown name, an expression instead of a single name, and no
    // name at all.
    for (const char *bad : {"QMT_NUM", "#NOSUCH", "#QMT_NUM+1", "#"})
        EXPECT_EQ(s.EvalConstant(l, bad, &number, &text), 0) << bad;

    // RaiseError leaves the lambda at once, so the code comes from the error and not from the
    // return below it.
    EXPECT_EQ(protect_code(l,
                           [&] {
                               s.RaiseError(l, ERR_WRONGUSAGE);
                               return 0;
                           }),
              ERR_WRONGUSAGE);
}

// --- the plug-in list ---

TEST_F(HostTest, PluginListChainsTheBoundPluginsInOrder) {
    const qmPlugUtilAPI &pu = *api().plugutil;
    EXPECT_EQ(pu.GetPluginList(), nullptr) << "none bound";

    qmPluginInfo *first = chains_test::fake_plugin("first", PLUGINCAPS_LIBRARY);
    // plug-ins named with a leading "_" are only registered by the scan
    write_file(tmp / "_later.qmp", "");
    write_file(tmp / "_other.qmp", "");
    // The scan looks for plug-ins beside the program's path. The program file itself is not
    // created, as only its folder is needed.
    const std::string program = (tmp / "QuillmerePlayer").string();
    qmPluginScan scan = {program.c_str(), nullptr, 1, nullptr, nullptr};
    // Keeps whatever the scan prints out of the test's own output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(scan_plugins(&scan, nullptr), 0);
    testing::internal::GetCapturedStdout();
    qmPluginInfo *last = chains_test::fake_plugin("last", PLUGINCAPS_LIBRARY);
    int nodes = 0;
    for (qmPluginNode *n = plugin_list(); n; n = n->next)
        nodes++;
    // The program's list has four nodes, two bound plug-ins around the two merely registered ones.
    // This makes sure that the shorter list below comes from leaving those out, not from a scan
    // that found nothing.
    ASSERT_EQ(nodes, 4);

    // The entries lie in one array and are also linked by next, with null at the end. The caller
    // gives the whole array back through FreePluginList.
    qmPluginListEntry *list = pu.GetPluginList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list[0].info, first);
    EXPECT_EQ(list[0].next, &list[1]);
    EXPECT_EQ(list[1].info, last);
    EXPECT_EQ(list[1].next, nullptr);
    pu.FreePluginList(list);

    pu.SetDisabled(last, 1);
    EXPECT_EQ(last->disabled, 1);
    // Each plug-in has a word of its own: setting it for the first leaves the last one's at 0.
    pu.SetUserWord(first, intptr_t(-5));
    EXPECT_EQ(pu.GetUserWord(first), -5);
    EXPECT_EQ(pu.GetUserWord(last), 0);
}

// --- pictures through the loader chain ---

struct FakeImage {
    // The pixel array serves both as the loader's handle and as the picture data: load returns it
    // and get hands the same pointer back. The test sets pixels and alpha before each load and
    // reads the count of frees afterwards.
    static inline uint32_t pixels[2];
    static inline int alpha;
    static inline int frees;
    static void *load(const char *, qmPluginImageInfo *info) {
        // The natural size equals the size, so nothing is scaled. The row length is in pixels.
        info->width = info->naturalwidth = 2;
        info->height = info->naturalheight = 1;
        info->rowlength = 2;
        info->alpha = alpha;
        return pixels;
    }
    static void *get(void *handle, qmPluginImageInfo *info) {
        info->rowlength = 2;
        return handle;
    }
    static void free_image(void *) { frees++; }
};

TEST_F(HostTest, LoadImageTurnsPixelsForThePlugin) {
    qmPluginInfo *fake = chains_test::fake_plugin("fakeimg", PLUGINCAPS_IMAGE);
    fake->LoadImage = FakeImage::load;
    fake->GetImage = FakeImage::get;
    fake->FreeImage = FakeImage::free_image;
    const qmGfxAPI &gfx = *api().gfx;
    struct Case {
        int alpha, argb;
        uint32_t want[2];
    };
    // By default red and blue change places: 0x11223344 becomes 0x443322 under its top byte.
    // Without an alpha channel the top byte is set to 0xFF; with one it is kept, here 0x11 and
    // 0x80. With QM_LOADIMAGE_ARGB the pixels come through unchanged, top byte included.
    for (const Case &c : {Case{0, 0, {0xFF443322u, 0xFFCCBBAAu}}, Case{1, 0, {0x11443322u, 0x80CCBBAAu}},
                          Case{0, 1, {0x11223344u, 0x80AABBCCu}}}) {
        FakeImage::pixels[0] = 0x11223344u;
        FakeImage::pixels[1] = 0x80AABBCCu;
        FakeImage::alpha = c.alpha;
        FakeImage::frees = 0;
        qmTagItem tags[] = {{QM_LOADIMAGE_LOADER, reinterpret_cast<intptr_t>("fakeimg")},
                            {QM_LOADIMAGE_ARGB, c.argb},
                            {0, 0}};
        int w = 0, h = 0, alpha = -1;
        // There is no file of that name. The loader tag sends the request to the fake plug-in,
        // which does not open anything.
        qmImageSource *src = gfx.LoadImage("any.img", tags, &w, &h, &alpha);
        ASSERT_TRUE(src);
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 1);
        EXPECT_EQ(alpha, c.alpha);
        const auto *px = static_cast<const uint32_t *>(gfx.ImageSourcePixels(src));
        EXPECT_EQ(px[0], c.want[0]) << std::hex << px[0];
        EXPECT_EQ(px[1], c.want[1]) << std::hex << px[1];
        EXPECT_EQ(FakeImage::pixels[0], 0x11223344u) << "the plug-in's own buffer stays as it gave it";
        gfx.ImageSourceRelease(src);
        // Releasing the source frees the plug-in's handle exactly once.
        EXPECT_EQ(FakeImage::frees, 1);
    }
    // The scale is passed by address, as a double does not fit the tag's integer value. A factor
    // of 0 is refused.
    const double zero = 0;
    qmTagItem bad[] = {{QM_LOADIMAGE_LOADER, reinterpret_cast<intptr_t>("fakeimg")},
                       {QM_LOADIMAGE_SCALE, reinterpret_cast<intptr_t>(&zero)},
                       {0, 0}};
    EXPECT_EQ(gfx.LoadImage("any.img", bad, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(gfx.LoadImage("any.img", nullptr, nullptr, nullptr, nullptr), nullptr)
        << "default chain: inbuilt";
}

// --- a real plug-in with its own object type and error code ---

TEST_F(HostTest, PluginRegistersAnObjectTypeAndAnErrorCode) {
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    const int rc = load_plugin((std::string(QM_TEST_PLUGIN_DIR) + "/objtype.qmp").c_str(), 0, &node);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << get_error_string();
    // The plug-in has been loaded but is not yet known to scripts. Registering it runs in the
    // engine and may raise an error, hence the protection.
    ASSERT_EQ(protect_code(L(), [&] { return register_plugin(L(), node); }), 0);

    // CALL takes its two counts plus one, so "3, 2" means two arguments and one result. The first
    // create asks for id 5, the second passes nil and drops its result. The last line returns r1
    // to r5: the id, the number of objects, the value of object 5, the type and the error code.
    Result r = engine->run(R"(
.function main
    GLOBAL_GET r0, "objtype"
    INDEX_GET  r1, r0, "create"
    LOADNUM    r2, 5, 0
    LOADCONST  r3, 2.5
    CALL       r1, 3, 2
    INDEX_GET  r2, r0, "create"
    CLEAR      r3, r3
    LOADNUM    r4, 7, 0
    CALL       r2, 3, 1
    INDEX_GET  r2, r0, "count"
    CALL       r2, 1, 2
    INDEX_GET  r3, r0, "get"
    LOADNUM    r4, 5, 0
    CALL       r3, 2, 2
    INDEX_GET  r4, r0, "typeid"
    CALL       r4, 1, 2
    INDEX_GET  r5, r0, "errorcode"
    CALL       r5, 1, 2
    RETURN     r1, 6, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 5u) << r;
    EXPECT_EQ(r.values[0], N(5));
    EXPECT_EQ(r.values[1], N(2));
    EXPECT_EQ(r.values[2], N(2.5));
    // The type and the error code are given out at run time, so the test takes them from the
    // script and checks only their lower bounds.
    const int type = int(r.values[3].n), code = int(r.values[4].n);
    EXPECT_GE(type, OBJ_FIRST_PLUGIN_TYPE);
    EXPECT_STREQ(object_type_name(type), "objtype");
    EXPECT_GE(code, 1671);

    // the registry finds the plug-in's objects and asks the plug-in for their attributes
    EXPECT_EQ(count_objects_of_type(type), 2);
    const qmidinfo five = {5, nullptr};
    void *object = find_object(type, &five);
    ASSERT_TRUE(object);
    // Attribute 1 pushes one value, which the result of 1 counts. For an attribute the plug-in
    // does not know, the result is an error code instead.
    EXPECT_EQ(call_object_type_attr(L(), type, 1, object), 1);
    EXPECT_EQ(engine->value_at(-1), N(2.5));
    vm_set_top(L(), 0);
    EXPECT_EQ(call_object_type_attr(L(), type, 2, object), ERR_UNKNOWNATTR);

    // user data attached by the host go with the object when the plug-in frees it
    vm_push_string(L(), "kept");
    // The plug-in's object starts with the same header as the host's own, so the cast reaches its
    // data list.
    ASSERT_EQ(set_object_data(L(), "note", -1, &static_cast<objectheaderinfo *>(object)->data), 0);
    vm_set_top(L(), 0);
    r = engine->run(R"(
.function main
    GLOBAL_GET r0, "objtype"
    INDEX_GET  r1, r0, "free"
    LOADNUM    r2, 5, 0
    CALL       r1, 2, 1
    INDEX_GET  r1, r0, "count"
    CALL       r1, 1, 2
    RETURN     r1, 2, 0
.end
)");
    // Two objects existed, so one is left after number 5 is freed. The lookup below confirms that
    // the right one went.
    EXPECT_EQ(r.values, std::vector<Value>{N(1)}) << r;
    EXPECT_EQ(find_object(type, &five), nullptr);

    // the plug-in's error code reaches the script with its text
    r = engine->run(R"(
.function main
    GLOBAL_GET r0, "objtype"
    INDEX_GET  r1, r0, "raise"
    LOADCONST  r2, "gear slipped"
    CALL       r1, 2, 1
    RETURN     r0, 1, 0
.end
)");
    // The script's result carries the very code the plug-in was given when it registered its text.
    EXPECT_EQ(r.code, code) << r;
    char text[128];
    get_error_text(code, text, sizeof text);
    EXPECT_STREQ(text, "Objtype failed: gear slipped");
}

} // namespace

// Bitmap locks, sizes and colour conversions through the graphics table, and the alpha hooks that
// turn loaded alpha channels into bitmap handles.
TEST(HostTables, BitmapSlotsAndAlphaHooks) {
    const qmGfxAPI &gfx = *api().gfx;
    qmBitmap *rgb = alloc_bitmap(5, 3, 0, nullptr);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(gfx.BitMapSize(rgb, 0), 5);
    EXPECT_EQ(gfx.BitMapSize(rgb, 1), 3);
    EXPECT_EQ(gfx.BitMapSize(nullptr, 0), 0);
    qmPluginBitmapLock lock = {};
    const qmTagItem readonly[] = {{QM_LOCKBITMAP_READONLY, 1}, {0, 0}};
    void *token = gfx.LockBitMap(bitmap_inner(rgb), &lock, readonly);
    ASSERT_TRUE(token);
    // The lock points straight at the bitmap's own memory, so no copy has to be written back on
    // unlocking.
    EXPECT_EQ(lock.base, reinterpret_cast<void *>(bitmap_attr(rgb, 18)));
    // The modulo counts pixels here, not bytes: five pixels of 4 bytes already need 20 bytes, and
    // the row is padded to eight pixels.
    EXPECT_EQ(lock.modulo, 8);
    EXPECT_EQ(lock.pixfmt, 10);
    EXPECT_EQ(lock.bytesperpixel, 4);
    EXPECT_EQ(lock.width, 5);
    gfx.UnLockBitMap(token);
    free_bitmap(rgb);
    // A mask packs its pixels as bits. Twenty of them need three bytes, and the row is padded to
    // four, so this modulo counts bytes.
    qmBitmap *mask = alloc_mask(nullptr, 20, 2, 1, nullptr, 0);
    token = gfx.LockBitMap(bitmap_inner(mask), &lock, nullptr);
    ASSERT_TRUE(token);
    EXPECT_EQ(lock.pixfmt, 15);
    EXPECT_EQ(lock.modulo, 4);
    gfx.UnLockBitMap(token);
    free_mask(mask);
    EXPECT_EQ(gfx.LockBitMap(nullptr, &lock, nullptr), nullptr);
    // Format 11 holds the bytes in reverse order with the lowest one unused: 0x123456 becomes
    // 0x56341200, and the top byte of the colour is dropped.
    EXPECT_EQ(gfx.ColorToPixel(0xFF123456, 11), 0x56341200u);
    EXPECT_EQ(gfx.ColorToPixel(0xFFFFFF, 4), 0xFFFFu);
    // Format 4 has 5, 6 and 5 bits per channel. Coming back, the missing low bits stay 0, so white
    // turns into 31*8 = 248 and 63*4 = 252, not 255.
    EXPECT_EQ(gfx.PixelToColor(0xFFFF, 4), 0xF8FCF8u);
    EXPECT_EQ(gfx.PixelToColor(0x563412FF, 11), 0x123456u);

    // The hooks are global and this test has no fixture, so they are saved here and put back at
    // the end.
    const qmImageHostHooks saved = image_host_hooks;
    install_gfx_image_hooks();
    // Only the top byte of each pixel goes into the alpha bitmap. The colours are opposites, black
    // and white, so a value taken from the wrong byte would show.
    const uint32_t px[2] = {0x80000000, 0x01FFFFFF};
    void *alpha = nullptr;
    ASSERT_EQ(image_make_alpha(px, 2, 1, 2, &alpha), 0);
    auto *bm = static_cast<qmBitmap *>(alpha);
    EXPECT_EQ(bm->kind, BMKIND_ALPHA);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *plane = lock_plane(bm, &base, &bpr, 0);
    ASSERT_TRUE(plane);
    EXPECT_EQ(base[0], 0x80);
    EXPECT_EQ(base[1], 0x01);
    // The plane has to be unlocked before the bitmap behind it is freed.
    unlock_plane(plane);
    image_free_alpha(alpha);
    image_host_hooks = saved;
}

// Slot 20 both ways: an id (or a handle) to the display's platform data, and platform data back to the
// display's id; whatever names no display gives null and leaves the caller's record alone.
TEST(HostTables, MapDisplayBetweenIdAndPlatformData) {
    layers_install_display_content(); // the display module installs the composition
    ASSERT_EQ(display_module_init(), 0);
    // The addresses of these locals stand in for platform windows. The mapping compares and
    // returns them without looking at what they point to.
    int window_a = 0, window_b = 0, stranger = 0;
    displayarrayinfo *numbered = nullptr, *handled = nullptr, *closed = nullptr;
    // Three displays cover the three situations: one known by its number, one by its handle with
    // id 0, and one that has no window. display_new only builds a display; display_append puts it
    // into the list that is searched.
    ASSERT_EQ(display_new(qmidinfo{3, nullptr}, &numbered), 0);
    display_append(numbered, qmidinfo{3, nullptr});
    ASSERT_EQ(display_new(qmidinfo{0, nullptr}, &handled), 0);
    display_append(handled, qmidinfo{0, handled});
    ASSERT_EQ(display_new(qmidinfo{4, nullptr}, &closed), 0);
    display_append(closed, qmidinfo{4, nullptr});
    numbered->platform_data = &window_a;
    handled->platform_data = &window_b;
    const auto map = api().gfx->MapDisplay;

    qmPluginId id = {3, nullptr};
    EXPECT_EQ(map(&id, nullptr), &window_a);
    id = {0, handled};
    EXPECT_EQ(map(&id, nullptr), &window_b);
    id = {4, nullptr};
    EXPECT_EQ(map(&id, nullptr), nullptr) << "no window yet";

    id = {0, nullptr};
    // A second argument that is not null reverses the direction: the id record is now filled in,
    // and the platform data come back as the result. A display with a number gives that number,
    // one without gives its handle.
    EXPECT_EQ(map(&id, &window_a), &window_a);
    EXPECT_EQ(id.id, 3);
    EXPECT_EQ(id.handle, nullptr);
    id = {};
    EXPECT_EQ(map(&id, &window_b), &window_b);
    EXPECT_EQ(id.id, 0);
    EXPECT_EQ(id.handle, handled);

    struct Miss {
        const char *what;
        qmPluginId id;
        void *data;
    };
    const Miss misses[] = {
        {"unknown id", {99, nullptr}, nullptr},
        {"unknown handle", {0, &stranger}, nullptr},
        {"id 0 without handle", {0, nullptr}, nullptr},
        {"unknown platform data", {7, &stranger}, &stranger},
    };
    for (const Miss &m : misses) {
        // A copy is passed because the call may write into the record; the original is then there
        // to compare with.
        qmPluginId in = m.id;
        EXPECT_EQ(map(&in, m.data), nullptr) << m.what;
        EXPECT_EQ(in.id, m.id.id) << m.what;
        EXPECT_EQ(in.handle, m.id.handle) << m.what;
    }
    EXPECT_EQ(map(nullptr, nullptr), nullptr);
    EXPECT_EQ(map(nullptr, &window_a), nullptr);

    numbered->platform_data = handled->platform_data = nullptr;
    free_all_displays(nullptr);
    display_module_reset();
}
