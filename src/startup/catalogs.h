// Catalogs: the translations of the program's texts for the user's language, read from IFF "CTLG"
// files or from plain text files with one string per line. The player's own catalog replaces the
// built-in English messages; the OS layer forwards script and plug-in catalogs to the reader here.
#pragma once
#include <cstddef>

struct qmVmState;
struct qmCatalog; // opaque outside catalogs.cpp

// The catalog of the system language named name: looked for among the linked files of the tree when
// one is given, else as "Catalogs/<language>/<name>" (English language name, then native name) in the
// current directory and then in the program's directory. Null when the language is English or
// unknown, when no file opens or reads, and when the file is no catalog; nothing stays allocated then.
qmCatalog *catalog_open(qmVmState *L, const char *name, void *linked_tree);
// Frees the record with its cache; null is allowed.
void catalog_close(qmCatalog *catalog);
// The text of the id, or the default text when the catalog (which may be null) has none. Texts are
// handed out in the current text encoding and stay valid until the catalog is closed.
const char *catalog_get_string(qmCatalog *catalog, int id, const char *default_text);

// A catalog made from the bytes of a catalog file, whatever the language; null when they are no
// catalog or memory ran out. The bytes are copied.
qmCatalog *catalog_from_data(const void *data, size_t size);

// The dos library's lookup of a path in a linked directory tree: the virtual name of the file into the
// buffer and 0, or an error code when the tree holds no such file. Until the dos library installs it,
// catalogs are not looked for in linked trees.
extern int (*catalog_linked_resolve)(qmVmState *L, void *tree, const char *path, int number, char *buffer,
                                     int size);

// Installs this reader behind the OS layer's catalog forwarders.
void catalogs_install();

// The player's own catalog "Quillmere.catalog": while it is open every message text is looked up in it
// first. Opening when none is found is no error; closing restores the built-in texts.
void player_catalog_open(qmVmState *L);
void player_catalog_close();
qmCatalog *player_catalog();
