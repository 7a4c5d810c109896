// The object registry: every library registers the lists that hold its script-visible objects, so that
// kind-independent commands can find, count and enumerate any object and attach script values to it.
// Plug-ins register named object types and get type ids from 63 upward.
#pragma once
#include <cstddef>

#include "engine/state.h"
#include "runtime/command.h"

// The built-in type ids (also script constants, except 5, 6, 7, 19 and 20). 46, 47, 48 and 58 are free.
enum qmObjectTypeId : int {
    OBJ_BGPIC = 1,
    OBJ_SAMPLE = 2,
    OBJ_BRUSH = 3,
    OBJ_ANIM = 4,
    OBJ_SNDMODULE = 5,
    OBJ_KEYDOWN = 6,
    OBJ_NOOBJECT = 7,
    OBJ_TEXTOBJECT = 8,
    OBJ_TEXTOUT = 9,
    OBJ_UNDO = 10,
    OBJ_PRINT = 11,
    OBJ_BRUSHPART = 12,
    OBJ_BGPICPART = 13,
    OBJ_BOX = 14,
    OBJ_CIRCLE = 15,
    OBJ_ELLIPSE = 16,
    OBJ_LINE = 17,
    OBJ_PLOT = 18,
    OBJ_MAINWINDOW = 19,
    OBJ_ANIMDISK = 20,
    OBJ_DISPLAY = 21,
    OBJ_LAYER = 22,
    OBJ_HIDEBRUSH = 23,
    OBJ_INSERTBRUSH = 24,
    OBJ_HIDELAYER = 25,
    OBJ_REMOVELAYER = 26,
    OBJ_POLYGON = 27,
    OBJ_MASK = 28,
    OBJ_NEXTFRAME = 29,
    OBJ_ALPHACHANNEL = 30,
    OBJ_ARC = 31,
    OBJ_SPRITE = 32,
    OBJ_MUSIC = 33,
    OBJ_NEXTFRAME2 = 34,
    OBJ_CLIPREGION = 35,
    OBJ_POINTER = 36,
    OBJ_ASYNCDRAW = 37,
    OBJ_DOUBLEBUFFER = 38,
    OBJ_MEMORY = 39,
    OBJ_EVENTHANDLER = 40,
    OBJ_INTERVAL = 41,
    OBJ_TIMEOUT = 42,
    OBJ_FONT = 43,
    OBJ_FILE = 44,
    OBJ_DIRECTORY = 45,
    OBJ_VECTORPATH = 49,
    OBJ_VIDEO = 50,
    OBJ_MOVELIST = 51,
    OBJ_ANIMSTREAM = 52,
    OBJ_TIMER = 53,
    OBJ_CLIENT = 54,
    OBJ_SERVER = 55,
    OBJ_UDPOBJECT = 56,
    OBJ_MENU = 57,
    OBJ_ICON = 59,
    OBJ_SERIAL = 60,
    OBJ_ASYNCOBJ = 61,
    OBJ_PALETTE = 62,
    OBJ_FIRST_PLUGIN_TYPE = 63
};

// One user-data entry of an object: a script value (a registry reference) under a key that compares
// case-insensitively. The key text lives in the same block, right after the record.
struct objectdatainfo {
    objectdatainfo *next;
    char *key;
    int value_ref;
};

// The start of every object node and of the display record. The node's pointer to the next node of its
// list follows the header directly: {header; next; the kind's own fields}.
struct objectheaderinfo {
    int type;
    qmidinfo id;
    objectdatainfo *data;
};

// The shape every registered list's nodes share; a library's node type has the same two first members.
struct qmObjectNode {
    objectheaderinfo header;
    qmObjectNode *next;
};

// GetAttribute on an object of a plug-in type: pushes results and returns their count or an error code.
using qmObjectAttrFunc = int (*)(qmVmState *L, int attribute, void *object);

// One registry entry. Built-in lists have no name and no type id (their nodes carry the ids).
struct qmObjectType {
    qmObjectType *next;
    char *name;
    int type_id;
    int foreign;
    qmObjectAttrFunc attr;
    void *list_head; // the address of the list's head pointer
};

// list_head is the address of a list's head pointer (for example &brush_list); the list's nodes begin
// like qmObjectNode. 0, or 1000 when out of memory.
int register_object_list(void *list_head);
// With a name: copies it and hands out the next type id (also written to *type_id when given). With a
// null name as register_object_list. 0 or 1000; a name that cannot be copied leaves an entry without
// name.
int register_object_type(void *list_head, const char *name, qmObjectAttrFunc attr, int *type_id, int foreign);

// The first node in any list whose type id, id and handle all equal the given ones; null when none.
void *find_object(int type, const qmidinfo *id);
int count_objects_of_type(int type);
// Stores every node of the type into the table on the stack top under the keys 0, 1, 2, ... (the
// handle as a light userdata when set, else the id); returns the count.
int list_objects_of_type(qmVmState *L, int type);
// The type id of the node whose handle is p; -1 for null or when none.
int object_type_of_handle(const void *p);
// Calls visit(handle, context) for the handle of every node that has one, in registration and list order;
// the number of nodes walked.
size_t each_object_handle(void (*visit)(const void *handle, void *context), void *context);
// The number of named types registered so far.
int plugin_object_type_count();
// The name of the named type with that id; null otherwise.
const char *object_type_name(int type);
// The result of the named type's attribute callback; 1055 when no named type with that id has one.
int call_object_type_attr(qmVmState *L, int type, int attribute, void *object);

// --- user data; list is the address of an object's header data field ---

// Stores a reference to the value at value_index under the key, replacing (and releasing) an earlier
// value of that key, else appending an entry. 0 or 1000.
int set_object_data(qmVmState *L, const char *key, int value_index, objectdatainfo **list);
objectdatainfo *find_object_data(objectdatainfo *list, const char *key);
// 1 when the key was found (its entry unlinked, its value released, the entry freed), else 0.
int remove_object_data(qmVmState *L, objectdatainfo **list, const char *key);
// A new list with the same keys in the same order, each value referenced once more. 0, or 1000 with
// *out null and nothing left allocated.
int copy_object_data(qmVmState *L, const objectdatainfo *list, objectdatainfo **out);
// Releases every value and frees every entry; every path that frees an object calls it.
void free_object_data(qmVmState *L, objectdatainfo *list);

// Empties the registry and restarts the type ids at 63 (shutdown, tests). The objects themselves belong
// to their libraries and are not touched.
void object_registry_reset();
