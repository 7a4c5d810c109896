// Command and constant tables held by reference until a name is used. Start-up registers about 920
// commands and 1,900 constants, and an applet uses a few dozen: rather than a string, a closure and a
// table node for each, the table keeps a reference to the static entries, and a lookup that misses a
// string key makes the entry of that name right there, as registration would have. Every way a table is
// read sees the same table as after eager registration: lookups, stores (which look up first),
// traversal (which makes every pending entry first) and deletions (a made entry never comes back).
#pragma once
#include "aux.h"
#include "object.h"

// Tables with pending entries in this program: the table code's hooks test it before anything else.
extern int lazy_names_tables;

// While set, plain command tables registered into the globals table (register_library) and the
// "constants" tables (register_constants) are kept by reference until their names are used: the tables
// must then outlive the engine. The start-up sets it around its library openers, whose tables are
// static; plug-ins' tables are registered at once.
extern bool aux_defer_registration;

// Takes the entries into t for later, or returns false and takes nothing: when t already holds a
// string key (an entry made now could then differ from registration in order), or when a name is not
// plain ASCII of at most 127 bytes (lower-cased by the text rules of the moment instead). *any tells
// whether one entry has a function, as register_library answers.
bool lazy_names_add_commands(qmVmState *L, qmTable *t, const qmCommandEntry *entries, int *any);
bool lazy_names_add_constants(qmVmState *L, qmTable *t, const qmConstantEntry *entries);
// A string key absent from t: the entry of that name is made and stored, and its slot returned; the
// shared absent value when there is none. L may be null (the registering state allocates then).
const qmValue *lazy_names_miss(qmVmState *L, qmTable *t, qmString *key);
// Makes every pending entry of t, in registration order (before a traversal).
void lazy_names_fill_all(qmVmState *L, qmTable *t);
// t is being freed.
void lazy_names_forget(qmTable *t);
// Tests: the number of entries of t that are still pending.
size_t lazy_names_pending(const qmTable *t);
