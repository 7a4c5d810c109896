// What the player knows of the addresses it gave scripts: the bytes of memory blocks whose addresses it
// handed out, the handles of objects, and how far pointers that scripts derived from either strayed.
// A pointer a script hands back as memory is told by it from one a plug-in gave, which alone is trusted.
#pragma once
#include <cstdint>

enum class qmKnownKind {
    none,   // nothing the player gave: a plug-in's memory, or a number from outside
    memory, // bytes of a block whose address a script got (a live block's or gone since), or one past them
    handle, // an object's handle (the object live or gone)
};

// A script got the address of the size bytes from start. Memory handed out again at an address takes
// the place of what was known of it, so that only what the allocator has not given out anew stays
// known as gone; the knowledge holds as long as the player runs.
void known_memory_given(const void *start, int64_t size);
// A script got an object's handle.
void known_handle_given(const void *handle);
// A script moved a pointer (IncreasePointer, DecreasePointer): the new one belongs to whatever the old
// one belonged to, however far it went.
void known_pointer_derived(const void *from, const void *to);
// What the address is or was, or what it was derived from.
qmKnownKind known_address(const void *p);
// Forgets everything (the end of a run; tests).
void known_addresses_reset();
