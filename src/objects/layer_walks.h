// The walks over every picture's layers that objects shown by layers share: whether a layer still shows
// an object, pointing the layers at another record of it, and giving them a private copy before the
// object changes. Content types are bits (1 << OBJ_ type id), as bgpic_layers_show takes them.
#pragma once
#include <cstdint>

#include "runtime/objects.h"

struct qmVmState;

// 1 when a layer of some background picture shows the object.
int find_layer_using_object(uint64_t type_bits, const qmidinfo *id);
// Points the layers that show from at to; 1 when some layer did.
int layers_take_object(uint64_t type_bits, const qmidinfo *from, const qmidinfo *to);
// Before the object changes: when layers show it, the callback copies it under an automatic handle
// (into *copy_id), and the layers show the copy from then on. 0 or the callback's error.
int detach_layer_copies(qmVmState *L, uint64_t type_bits, const qmidinfo *id,
                        int (*copy)(qmVmState *L, void *object, qmidinfo *target), void *object,
                        qmidinfo *copy_id);
