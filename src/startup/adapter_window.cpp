// The adapter window of start-up: display, requester and audio adapters may be installed only while
// the applet's required plug-ins start. Kept apart from the declared-object code, whose gradient
// records clash with the display headers.
#include "display/display_backend.h"
#include "media/audio/audio.h"
#include "startup/plugins_startup.h"

void open_adapter_window(int open) {
    display_adapter_window(open);
    audio_adapter_window(open);
}
