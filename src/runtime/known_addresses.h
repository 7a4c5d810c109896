// What the player knows of the addresses it gave scripts while what they belong to lives: live objects'
// handles, and pointers moved from a live handle or a live block of its memory to outside it, so that a
// pointer handed back as memory is told from one it cannot vouch against (a plug-in's, taken on trust).
#pragma once
#include <cstddef>
#include <cstdint>

enum class qmKnownKind {
    none,   // nothing the player can vouch against: a plug-in's memory, a number from outside, or an
            // address of something gone since
    memory, // inside a live block of the player's, or moved from one to outside it
    handle, // a live object's handle, or moved from one
};

// A script got an object's handle. The knowledge goes with the object (see known_handles_unlisted).
void known_handle_given(const void *handle);
// A script moved a pointer (IncreasePointer, DecreasePointer): the new one belongs to whatever the old one
// belonged to, as long as that lives; only the very address it reached is known, not the way there.
void known_pointer_derived(const void *from, const void *to);
// What the address is, or what live thing it was moved from.
qmKnownKind known_address(const void *p);
// A memory block of the player's goes: what was moved from it is forgotten. block is what the owner
// function below answered for it.
void known_block_gone(const void *block);
// The memory library tells which of its live blocks of the player's own memory holds an address (null:
// none); the records of moved pointers are kept per block.
void known_blocks_from(const void *(*block_holding)(const void *p));
// A library whose objects scripts get by handle but that no registered object list holds (buttons) lists
// their handles, so that they count as live objects here.
using qmHandleVisitor = void (*)(const void *handle, void *context);
void known_handles_unlisted(void (*each)(qmHandleVisitor visit, void *context));
// Forgets everything (the end of a run; tests); the installed functions stay.
void known_addresses_reset();
// The records held: handles given and pointers moved (tests, to see that they stay bounded).
size_t known_addresses_held();
