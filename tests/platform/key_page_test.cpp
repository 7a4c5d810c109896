// The key table of the event page (docs/reference/event.md) against what the window code posts: each
// key the table names is pressed and released through SDL's queue, and the texts that the event code
// gives the posted codes must be the ones the row shows; the names the page says no key sends must
// come from none of them.
#include <fstream>
#include <sstream>

#include "events/event_loop.h"
#include "pump_fixture.h"
#include "test_util/markdown_row.h"

namespace {

// A cell that is one quoted text (`"UP"`, `"\n"`, `" "`), unquoted; "?" for words.
std::string text_cell(const std::string &cell) {
    if (cell.size() < 4 || cell.front() != '`' || cell[1] != '"' || cell.back() != '`') return "?";
    const std::string q = cell.substr(2, cell.size() - 3); // up to the closing quote
    if (q.empty() || q.back() != '"') return "?";
    std::string out;
    for (size_t i = 0; i + 1 < q.size(); i++) {
        if (q[i] == '\\' && q[i + 1] == 'n') {
            out += '\n';
            i++;
        } else {
            out += q[i];
        }
    }
    return out;
}

std::string text_of(int code, int raw) {
    char out[EVENT_KEY_SIZE];
    event_key_text(code, raw, out);
    return out;
}

class KeyPage : public PumpTest {};

TEST_F(KeyPage, EveryKeyOfThePageSendsTheTextsItsRowShows) {
    std::ifstream in(QM_EVENT_PAGE);
    std::stringstream page;
    page << in.rdbuf();
    displayarrayinfo *d = open_display();
    int keys = 0;
    std::string unsent;
    std::stringstream lines(page.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("The commands also take these names, which no key", 0) == 0) unsent = line;
        if (line.rfind("| ", 0) != 0) continue;
        const std::vector<std::string> c = test_util::markdown_cells(line);
        if (c.size() != 4) continue;
        // the letters and digits by one of theirs; the other rows by SDL's name of the key
        SDL_Scancode sc = SDL_GetScancodeFromName(c[0].c_str());
        const char *typed = nullptr;
        if (c[0] == "A to Z") sc = SDL_SCANCODE_A, typed = "a";
        if (c[0] == "0 to 9") sc = SDL_SCANCODE_0, typed = "0";
        if (sc == SDL_SCANCODE_UNKNOWN) continue;
        SCOPED_TRACE(c[0]);
        keys++;
        push_key(d, true, sc, SDL_GetKeyFromScancode(sc));
        if (typed) push_text(d, typed);
        push_key(d, false, sc, SDL_GetKeyFromScancode(sc));
        pump();
        std::vector<std::string> key, raw;
        for (const SeenEvent &e : take({PLATFORM_EVENT_KEY, PLATFORM_EVENT_RAW_KEY})) {
            const bool is_raw = e.type == PLATFORM_EVENT_RAW_KEY;
            (is_raw ? raw : key).push_back(text_of(e.key, is_raw));
        }
        // a down and an up each, with the same text
        if (c[1].rfind("none", 0) == 0) {
            EXPECT_TRUE(key.empty());
        }
        // the letters and digits: what their first key sends ("A" to "Z" names the run by its ends)
        const std::string want_key = typed ? std::string(typed) : text_cell(c[1]);
        if (want_key != "?") {
            EXPECT_EQ(key, (std::vector<std::string>{want_key, want_key}));
        }
        const std::string want_raw = text_cell(c[2].substr(0, c[2].find(" to ")));
        EXPECT_EQ(raw, (std::vector<std::string>{want_raw, want_raw}));
    }
    EXPECT_GT(keys, 50) << "the page's key table is missing";

    // no key of SDL's table sends the names the page lists as unsent
    ASSERT_FALSE(unsent.empty());
    for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++) {
        push_key(d, true, SDL_Scancode(sc), SDL_GetKeyFromScancode(SDL_Scancode(sc)));
        push_key(d, false, SDL_Scancode(sc), SDL_GetKeyFromScancode(SDL_Scancode(sc)));
        pump();
        for (const SeenEvent &e : take({PLATFORM_EVENT_KEY, PLATFORM_EVENT_RAW_KEY})) {
            const std::string name = text_of(e.key, 1);
            EXPECT_EQ(unsent.find("`\"" + name + "\"`"), std::string::npos)
                << SDL_GetScancodeName(SDL_Scancode(sc));
        }
    }
}

} // namespace
