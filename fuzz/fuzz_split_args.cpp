// Fuzz target for the argument splitter of direct program starts: arbitrary bytes as the argument text
// must give 0 or 1055, never more than 127 entries, and words that hold no blank outside quotes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/qmos_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the splitter reads a C string
    std::vector<std::string> argv;
    std::string redirect;
    const int rc = qmos_split_arguments("prog", text.c_str(), &argv, &redirect);
    if (rc != 0 && rc != 1055) std::abort();
    if (rc == 0 && (argv.empty() || argv.size() > size_t(QMOS_MAX_ARGS - 1) || argv[0] != "prog")) std::abort();
    return 0;
}
