// Walks over the layers of every picture for the objects they show.
#include "objects/layer_walks.h"

#include "layers/layers.h"
#include "objects/bgpic.h"

int find_layer_using_object(uint64_t type_bits, const qmidinfo *id) {
    for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
        if (bgpic_layers_show(pic, type_bits, id)) return 1;
    return 0;
}

int layers_take_object(uint64_t type_bits, const qmidinfo *from, const qmidinfo *to) {
    const int shown = find_layer_using_object(type_bits, from);
    if (shown)
        for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
            bgpic_layers_retarget(pic, type_bits, from, to);
    return shown;
}

int detach_layer_copies(qmVmState *L, uint64_t type_bits, const qmidinfo *id,
                        int (*copy)(qmVmState *L, void *object, qmidinfo *target), void *object,
                        qmidinfo *copy_id) {
    if (copy_id) *copy_id = {};
    if (!find_layer_using_object(type_bits, id)) return 0;
    int marker = 1;
    qmidinfo target = {0, &marker}; // an automatic handle: the copy becomes its own handle
    if (int err = copy(L, object, &target)) return err;
    layers_take_object(type_bits, id, &target);
    if (copy_id) *copy_id = target;
    return 0;
}
