// The plug-in side of file and directory adapters: the stream layer and the directory handles reach
// file-adapter and directory-adapter plug-ins through the calls installed here.
#pragma once
#include <quillmere/qmplugin.h>

#include "os/qmos.h"

// Points the stream layer's and the directory handles' adapter calls at the loader chains of the file
// and directory adapter plug-ins. Start-up calls it once; streams_reset and dirhandles_reset undo it.
void install_adapter_calls();

// A local date as plug-ins see it.
qmPluginDate to_plugin_date(const qmos_datefields &d);
