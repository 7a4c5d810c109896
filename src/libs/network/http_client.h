// The HTTP/FTP client behind DownloadFile and UploadFile: preparing a transfer from the URL and the
// options, the HTTP request and response and the FTP dialogue, then the body moved step by step.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "libs/network/net_objects.h"

// DownloadFile (upload 0) and UploadFile (upload 1) with the command's arguments on the stack.
int transfer_url(qmVmState *L, int upload);
