// The plug-in manager's connection to the engine and the data encodings: start-up installs the call
// hooks that plug-ins put on native commands and the look-up of serializer plug-ins by name.
#pragma once

// Sets vm_plugin_call_hook, vm_plugin_hook_error and image_plugin_serializer.
void install_plugin_manager_hooks();
