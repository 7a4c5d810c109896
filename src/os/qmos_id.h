// How scripts name objects: a number (the id; handle null) or a light userdata (the handle; id 0).
// Defined at the lowest layer because the OS layer's timers and notifications carry it too.
#pragma once

struct qmidinfo {
    int id;
    void *handle;
};
