// The message tables of the event page (docs/reference/event.md) against the messages the event code
// makes: every platform event, notification, network poll, button, timer and callback goes through the
// event code's own collection and dispatch, each handler records the fields of its message, and every
// row of the page must name exactly those fields (those it lists as "only in some messages" may be
// missing), while every message the code made must have its row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "event_test_fixture.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"
#include "os/qmos_timer.h"
#include "runtime/services.h"
#include "test_util/ending.h"
#include "test_util/markdown_row.h"

namespace {

struct PageRow {
    std::string source;                // the handler, or the command whose handlers these are
    std::vector<std::string> handlers; // the handler names, one per action
    std::vector<std::string> actions;
    std::set<std::string> fields, sometimes;
};

// The backquoted or double-quoted words of a cell, in order.
std::vector<std::string> words_between(const std::string &cell, char q) {
    std::vector<std::string> out;
    for (size_t at = cell.find(q); at != std::string::npos; at = cell.find(q, at)) {
        const size_t end = cell.find(q, at + 1);
        if (end == std::string::npos) break;
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// "`key` the key's text; `id` the display": the name that begins each item.
std::set<std::string> field_names(const std::string &cell) {
    std::set<std::string> out;
    if (cell == "—") return out;
    std::stringstream items(cell);
    for (std::string item; std::getline(items, item, ';');) {
        const std::vector<std::string> q = words_between(item, '`');
        if (!q.empty()) out.insert(q.front());
    }
    return out;
}


// The rows of the message tables in the page's section on handlers.
std::vector<PageRow> page_rows(std::string *text) {
    std::ifstream in(QM_EVENT_PAGE);
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    std::vector<PageRow> rows;
    std::stringstream lines(*text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Event handlers and their messages";
        if (!inside || line.rfind("| `", 0) != 0) continue;
        const std::vector<std::string> c = test_util::markdown_cells(line);
        if (c.size() != 4) continue;
        PageRow r;
        std::vector<std::string> names = words_between(c[0], '`');
        // a command's handlers ("`MakeButton`: `onmouseover`, ...") or the command alone ("`SetInterval`")
        if (!names.empty() && std::isupper(static_cast<unsigned char>(names.front()[0]))) {
            r.source = names.front();
            names.erase(names.begin());
        }
        r.handlers = names;
        r.actions = words_between(c[1], '"');
        r.fields = field_names(c[2]);
        r.sometimes = field_names(c[3]);
        rows.push_back(r);
    }
    return rows;
}

// What the handlers saw: by source (the message's user data) and action, the fields of the message.
std::map<std::pair<std::string, std::string>, std::set<std::string>> g_seen;

int record_fields(qmVmState *L) {
    std::set<std::string> keys;
    vm_push_nil(L);
    while (vm_next(L, 1)) {
        if (vm_type(L, -2) == QM_TSTRING) keys.insert(vm_to_string(L, -2));
        vm_set_top(L, -2);
    }
    auto text = [L](const char *key) {
        vm_push_string(L, key);
        vm_get_field(L, 1);
        std::string s = vm_is_string(L, -1) ? vm_to_string(L, -1) : "?";
        vm_set_top(L, -2);
        return s;
    };
    g_seen[{text("userdata"), text("action")}] = keys;
    return 0;
}

// A run record as the dos library would describe it, with a known exit code and user data.
int g_run_data = -1;
int fake_run_info(void *, qmRunInfo *out) {
    *out = {"prog", "", 3, 1, g_run_data, 0, 0};
    return 1;
}

// Network objects whose polls always find something to report.
qmObjectNode g_server{}, g_client{}, g_udp{};
void *g_servers = &g_server, *g_connections = &g_client, *g_udps = &g_udp;
int poll_always(void *) {
    return 1;
}
int accept_client(void *, void **client) {
    *client = &g_client;
    return 1;
}

// A heap copy of a literal with its closing NUL, as the posters allocate payloads.
template <size_t N> char *heap_text(const char (&bytes)[N]) {
    auto *p = static_cast<char *>(qmos_alloc(int(N), 1));
    std::memcpy(p, bytes, N);
    return p;
}

class EventPage : public EventFixture {
  protected:
    void SetUp() override {
        EventFixture::SetUp();
        g_seen.clear();
        ASSERT_EQ(qmos_init_event_queue(), 0);
        ASSERT_EQ(qmos_timers_init(), 0);
        ASSERT_EQ(qmos_start_timer_thread(), 0);
    }
    void TearDown() override {
        network_event_services = {};
        run_services.run_info = nullptr;
        qmos_stop_timer_thread();
        EventFixture::TearDown();
        qmos_timers_free();
    }
    int ref_of_string(const std::string &s) {
        vm_push_string(L, s.c_str());
        return ref_create(L, VM_REGISTRY_INDEX);
    }
    evtfuncinfo recorder(const std::string &source) {
        vm_push_command(L, record_fields, 0);
        const int f = ref_create(L, VM_REGISTRY_INDEX);
        return {f, ref_of_string(source)};
    }
    void serve() {
        ASSERT_EQ(collect_events(L, 0), 0);
        ASSERT_EQ(dispatch_events(L, nullptr), 0);
    }
    // A command's handler table of the recorder for these names, and the user data.
    void push_recorders(std::initializer_list<const char *> names) {
        vm_new_table(L);
        for (const char *n : names) {
            vm_push_string(L, n);
            vm_push_command(L, record_fields, 0);
            vm_set_field(L, -3);
        }
    }
};

TEST_F(EventPage, EveryMessageHasTheFieldsItsRowNames) {
    std::string text;
    const std::vector<PageRow> rows = page_rows(&text);
    ASSERT_FALSE(rows.empty()) << "no message table on " << QM_EVENT_PAGE;

    // every display and global handler slot, each with its own name as user data
    std::set<std::string> globals;
    for (const PageRow &r : rows)
        for (const std::string &h : r.handlers)
            if (r.source.empty() && display_handler_index(h.c_str()) < 0) globals.insert(h);
    for (const char *unused : {"directorychanged", "onarexx"}) {
        EXPECT_NE(text.find(std::string("`") + unused + "`"), std::string::npos)
            << unused << " is not on the page";
        globals.insert(unused);
    }
    EXPECT_EQ(int(globals.size()), int(GLOBAL_HANDLER_COUNT)) << "a global handler is missing from the page";
    for (const std::string &g : globals) {
        const int i = global_handler_index(g.c_str());
        ASSERT_GE(i, 0) << g << " is no handler of the event code";
        *global_handler_slot(i) = recorder(g);
    }
    for (int i = 0; i < DISPLAY_HANDLER_COUNT; i++) {
        const char *name = display_handler_name(i);
        EXPECT_NE(text.find(std::string("`") + name + "`"), std::string::npos)
            << name << " is not on the page";
        d->handlers[i] = recorder(name);
    }

    // the platform's events, down and up, with the payloads the window code gives them
    for (int code = 1; code < PLATFORM_EVENT_FIRST_PLUGIN; code++) {
        if (code == PLATFORM_EVENT_QUIT || code == PLATFORM_EVENT_CALL) continue;
        for (int down = 1; down >= 0; down--) {
            void *payload = nullptr;
            if (code == PLATFORM_EVENT_DROP_FILE) payload = heap_text("a.png\0b.png\0");
            if (code == PLATFORM_EVENT_APP_MESSAGE) payload = heap_text("hello\0me");
            if (code == PLATFORM_EVENT_MENU) payload = heap_text("open");
            const bool key = code == PLATFORM_EVENT_KEY || code == PLATFORM_EVENT_RAW_KEY ||
                             code == PLATFORM_EVENT_VANILLA_KEY;
            // input: x, y and the down flag, or the down flag, qualifiers and key code
            ASSERT_EQ(key ? post_platform_event(d, code, down, 0, 'a', payload)
                          : post_platform_event(d, code, 10, 20, down, payload),
                      1);
        }
        serve();
    }
    d->mouse_moved = 1;
    serve();

    // notifications: media ends and loops, a user message, a program's output and its end
    for (int type :
         {QMOS_EVENT_SAMPLE_END, QMOS_EVENT_SAMPLE_LOOP, QMOS_EVENT_MUSIC_END, QMOS_EVENT_VIDEO_END}) {
        qmidinfo obj{1, nullptr};
        ASSERT_EQ(qmos_post_event(type, &obj, 500, 2, 0, 0), 1);
    }
    {
        qmidinfo obj{0, heap_text("x\0open \"my file\" now")};
        ASSERT_EQ(qmos_post_event(QMOS_EVENT_PLUGIN_MESSAGE, &obj, 0, 1, 0, 0), 1);
    }
    static int run_record;
    g_run_data = ref_of_string("run's own");
    run_services.run_info = fake_run_info;
    {
        auto *out = static_cast<qmos_RunOutput *>(qmos_alloc(int(sizeof(qmos_RunOutput) + 3), 1));
        out->owner = &run_record;
        out->text = reinterpret_cast<char *>(out + 1);
        out->length = 2;
        std::memcpy(out->text, "hi", 3);
        qmidinfo obj{0, out};
        ASSERT_EQ(qmos_post_event(QMOS_EVENT_RUN_OUTPUT, &obj, 0, 1, 0, 0), 1);
        qmidinfo run{0, &run_record};
        ASSERT_EQ(qmos_post_event(QMOS_EVENT_RUN_EXITED, &run, 3, 0, 0, 0), 1);
    }
    serve();
    ASSERT_EQ(event_fill_music_buffer(L, 1, qmidinfo{1, nullptr}, 100, 50), 0);
    serve();

    // the network: a server with a client waiting, a connection with data that is also closed, a
    // datagram
    g_server.header.id = {1, nullptr}, g_client.header.id = {2, nullptr}, g_udp.header.id = {3, nullptr};
    network_event_services.servers = &g_servers;
    network_event_services.connections = &g_connections;
    network_event_services.udp_objects = &g_udps;
    network_event_services.poll_accept = accept_client;
    network_event_services.poll_data = poll_always;
    network_event_services.poll_disconnect = poll_always;
    network_event_services.poll_udp = poll_always;
    serve();
    network_event_services = {};

    // a simple button and a layer button, hovered and pressed with each mouse button
    const std::initializer_list<const char *> button_handlers = {
        "onmouseover",      "onmouseout",     "onmousedown",    "onmouseup",
        "onrightmousedown", "onrightmouseup", "onmidmousedown", "onmidmouseup"};
    ASSERT_EQ(call("MakeButton",
                   [&] {
                       for (double v : {1.0, double(SIMPLEBUTTON), 0.0, 0.0, 20.0, 20.0})
                           vm_push_number(L, v);
                       push_recorders(button_handlers);
                       vm_push_string(L, "MakeButton");
                   }),
              0);
    ASSERT_NE(add(50, 50, 20, 20), nullptr);
    ASSERT_EQ(call("MakeButton",
                   [&] {
                       for (double v : {2.0, double(LAYERBUTTON), 1.0})
                           vm_push_number(L, v);
                       vm_new_table(L);
                       push_recorders(button_handlers);
                       vm_push_string(L, "MakeButton");
                   }),
              0);
    for (int x : {5, 55}) {
        move_to(x, x);
        for (int mouse : {MOUSE_LEFT, MOUSE_RIGHT, MOUSE_MIDDLE})
            for (int down : {1, 0})
                ASSERT_EQ(buttons_press_pass(L, d, mouse, down, x, x, 0), 0);
        move_to(90, 90);
        ASSERT_EQ(dispatch_events(L, nullptr), 0);
    }

    // a time-out, an interval and a deferred call, each with its user data
    for (const char *command : {"SetInterval", "SetTimeout"})
        ASSERT_EQ(call(command,
                       [&] {
                           vm_push_number(L, 1);
                           vm_push_command(L, record_fields, 0);
                           vm_push_number(L, 1);
                           vm_push_string(L, command);
                       }),
                  0);
    ASSERT_EQ(call("RunCallback",
                   [&] {
                       vm_push_command(L, record_fields, 0);
                       vm_push_string(L, "RunCallback");
                   }),
              0);
    // the timers fire on a thread of their own: served until each of the three has had its message
    auto heard = [](const std::string &source) {
        for (const auto &[key, fields] : g_seen)
            if (key.first == source) return true;
        return false;
    };
    EXPECT_TRUE(test_util::wait_until([&] {
        serve();
        return heard("SetInterval") && heard("SetTimeout") && heard("RunCallback");
    }));
    ASSERT_EQ(call("ClearInterval", [&] { vm_push_number(L, 1); }), 0);

    // each row against the messages of its handlers; "action", "timestamp" and "userdata" every
    // message has (all handlers here were given user data)
    std::set<std::pair<std::string, std::string>> documented;
    for (const PageRow &r : rows) {
        ASSERT_TRUE(r.handlers.empty() || r.handlers.size() == r.actions.size())
            << "each handler of a row has its action: " << r.actions.front();
        for (size_t i = 0; i < r.actions.size(); i++) {
            const std::string source = r.handlers.empty() ? r.source
                                       : r.source.empty() ? r.handlers[i]
                                                          : r.source;
            const std::pair<std::string, std::string> key{source, r.actions[i]};
            documented.insert(key);
            auto it = g_seen.find(key);
            if (it == g_seen.end()) {
                ADD_FAILURE() << source << " never got " << r.actions[i];
                continue;
            }
            std::set<std::string> got = it->second;
            for (const char *common : {"action", "timestamp", "userdata"})
                EXPECT_EQ(got.erase(common), 1u) << r.actions[i] << " lacks " << common;
            for (const std::string &f : r.fields)
                EXPECT_EQ(got.erase(f), 1u) << r.actions[i] << " lacks " << f;
            for (const std::string &f : r.sometimes)
                got.erase(f);
            for (const std::string &f : got)
                ADD_FAILURE() << r.actions[i] << " has " << f << ", which its row does not name";
        }
        for (const std::string &f : r.sometimes) {
            bool somewhere = false;
            for (size_t i = 0; i < r.actions.size(); i++) {
                const std::string source = r.handlers.empty() ? r.source
                                           : r.source.empty() ? r.handlers[i]
                                                              : r.source;
                auto it = g_seen.find({source, r.actions[i]});
                somewhere = somewhere || (it != g_seen.end() && it->second.count(f));
            }
            EXPECT_TRUE(somewhere) << "no message of " << r.actions.front() << " has " << f;
        }
    }
    for (const auto &[key, fields] : g_seen)
        EXPECT_TRUE(documented.count(key)) << key.first << " got " << key.second << ", which the page lacks";
}

} // namespace
