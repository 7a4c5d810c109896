// The placements of displays that remember their position (rememberposition) across runs: the
// registry's "__placement" table kept in the applet's preferences file beside the script's own
// entries. Start-up installs these as the display code's and the declared displays' slots.
#pragma once

struct qmVmState;

// Reads "__placement" of the preferences into the registry: 1 when there is one, 0 when the applet has
// no preferences, the file is missing or unreadable, or it holds no placements.
int load_display_placements(qmVmState *L);
// Writes the registry's "__placement" into the preferences, keeping every other entry of the file and
// its form (the binary one when it starts with "PRFS", else JSON). A file that cannot be read is left
// as it is; an applet without identifier has no preferences and nothing is written.
void save_display_placements(qmVmState *L);
