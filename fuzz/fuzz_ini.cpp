// Fuzz target for the option readers: configuration files (any bytes, in either encoding), command
// line strings and SETCONSTANTS lists. Nothing may read outside the text; every result is 0 or one of
// the readers' error codes.
// Input: a selector byte (0 configuration file, 1 argument string, 2 user constants, 3 the first bytes
// of an applet or script judged for quiet mode), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

void check(int rc, std::initializer_list<int> allowed) {
    if (rc == 0) return;
    for (int code : allowed)
        if (rc == code) return;
    __builtin_trap();
}

void apply(const qmOptionValues *values, qmStartupInfo *startup) {
    qmAppletInfo applet{};
    preset_display_options(&applet);
    check(apply_option_values(values, startup, &applet),
          {ERR_MEM, ERR_BADENCODING, ERR_CONSOLEARG, ERR_MONITORRANGE, ERR_BACKFILL, ERR_SYNTAXERROR,
           ERR_VALUEEXPECTED});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 4;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const int length = int(size - 1);
    qmStartupInfo startup{};
    qmOptionValues values{};
    if (mode == 0) {
        char *text = nullptr;
        const int rc = config_text_from_bytes(bytes, length, &text);
        check(rc, {ERR_TEXTCONVERT, ERR_MEM});
        if (!rc) {
            const int parsed = parse_config_text(text, &values, &startup);
            check(parsed, {ERR_INISYNTAX, ERR_MEM});
            if (!parsed) apply(&values, &startup);
            std::free(text);
        }
    } else if (mode == 1) {
        std::vector<char> text(bytes, bytes + length);
        text.push_back(0);
        const int parsed = parse_argument_string(text.data(), &values, &startup);
        check(parsed, {ERR_ARGS, ERR_MEM});
        if (!parsed) apply(&values, &startup);
    } else if (mode == 3) {
        // exactly sized copies: the judges get the length and must not look past it
        std::vector<unsigned char> head(data + 1, data + size);
        applet_bytes_quiet(head.data(), length);
        script_text_quiet(reinterpret_cast<const char *>(head.data()), length);
    } else {
        std::vector<char> text(bytes, bytes + length);
        text.push_back(0);
        qmVmState *L = vm_open();
        if (!L) return 0;
        check(apply_user_constants(L, text.data()),
              {ERR_MEM, ERR_ARGS, ERR_CSTDOUBLEDEF, ERR_SYNTAXERROR, ERR_VALUEEXPECTED});
        vm_close(L);
    }
    free_user_arguments(&startup);
    free_option_switches();
    qmos_set_temp_dir(nullptr);
    vm_nodebug = vm_debug_output = false;
    console_force_flush = 0;
    return 0;
}
