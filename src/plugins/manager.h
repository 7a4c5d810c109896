// The plug-in manager's connection to the engine and the data encodings: start-up installs the call
// hooks that plug-ins put on native commands; the data encodings look serializer plug-ins up by name.
#pragma once
#include <quillmere/qmplugin.h>

// Sets vm_plugin_call_hook and vm_plugin_hook_error.
void install_plugin_manager_hooks();

// A serializer: what a plug-in with the serialize capability provides, and the built-in JSON one of the
// data encodings. init returns a handle or null; the others return 1 for success and 0 for failure.
struct qmSerializerFuncs {
    void *(*init)(qmReadFunc read, qmWriteFunc write, void *user, const qmTagItem *tags);
    int (*free)(void *handle);
    int (*write_item)(void *handle, const qmSerializeKey *key, const qmSerializeValue *value, void *reserved);
    int (*read_item)(void *handle, qmSerializeKey *key, qmSerializeValue *value, int *done, void *reserved);
};

// The serializer of the enabled plug-in with that module name (a foreign-call bridge answers every
// call with 0 here), or null. The record lives until the plug-ins go.
const qmSerializerFuncs *plugin_serializer(const char *name);
