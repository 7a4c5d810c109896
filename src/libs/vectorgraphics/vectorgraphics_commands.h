// The vectorgraphics library: building paths, the vector settings, queries through the current
// engine, drawing paths, brushes from paths, and the choice of the vector engine.
#pragma once

struct qmVmState;

// Fills the built-in engine and makes it current, resets the settings, registers the commands, the
// constants and the path list, and lends the draw library, the layers and the brushes their path
// slots. 0 or an error code.
int open_vectorgraphics_library(qmVmState *L);
// Program end: every path, the settings' dashes and every vector font.
void vectorgraphics_shutdown(qmVmState *L);
