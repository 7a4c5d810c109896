// The SERIAL object list: opening a port into it, finding a port by id or handle, closing one or all.
// Each node owns an open port of the OS layer; a port whose device does not open never becomes a node.
#include "libs/serial/serial_ports.h"

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"

// The registry is given the address of this head and not its value, so the variable must stay the
// one place where the list starts.
qmSerialPort *serial_list = nullptr;

int register_serial_list() {
    return register_object_list(&serial_list);
}

// Both members must match: a port with a numeric id has a null handle, and an automatic one has id
// 0 and its own address as handle.
qmSerialPort *find_serial_port(const qmidinfo *id, int *code) {
    for (qmSerialPort *p = serial_list; p; p = p->next)
        if (p->header.id.id == id->id && p->header.id.handle == id->handle) return p;
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = ERR_FINDSERIAL;
    }
    return nullptr;
}

void serial_close_port(qmVmState *L, qmSerialPort *node) {
    // The walk goes over the links and not the nodes, so removing the first node updates
    // serial_list with no special case.
    for (qmSerialPort **link = &serial_list; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            break;
        }
    }
    // The node itself goes last, because its data and port are still read from it.
    free_object_data(L, node->header.data);
    qmos_serial_free(node->port);
    qmos_free(node);
}

void serial_free_all(qmVmState *L) {
    // Each close unlinks the head, which moves the list on and ends the loop.
    while (serial_list)
        serial_close_port(L, serial_list);
}

int serial_open_port(qmVmState *L, int id, int automatic, const char *path, const qmSerialOptions &options,
                     qmSerialPort **made) {
    *made = nullptr;
    // An automatic id is new by nature and replaces nothing. For a numeric id the old port is
    // closed before the new open, as both may name the same device.
    if (!automatic) {
        const qmidinfo old_id{id, nullptr};
        int unused = 0;
        if (qmSerialPort *old = find_serial_port(&old_id, &unused)) serial_close_port(L, old);
    }
    qmos_serialport *port = qmos_serial_new();
    if (!port) return ERR_INITSERIAL;
    port->baud = options.baud;
    port->data_bits = options.data_bits;
    port->parity = options.parity;
    port->stop_bits = options.stop_bits;
    port->flow = options.flow;
    port->dtr = options.dtr;
    port->rts = options.rts;
    if (qmos_serial_set_device(port, path) != QMOS_SERIAL_OK) {
        qmos_serial_free(port);
        return ERR_MEM;
    }
    // The settings have to be in the port record by now, since the open takes no others. Until the
    // node exists, each failure has to free the port here.
    if (qmos_serial_open(port) != QMOS_SERIAL_OK) {
        qmos_serial_free(port);
        set_error_string(path);
        return ERR_OPENSERIAL;
    }
    auto *node = static_cast<qmSerialPort *>(qmos_alloc(int(sizeof(qmSerialPort)), 1));
    if (!node) {
        qmos_serial_free(port);
        return ERR_MEM;
    }
    node->header.type = OBJ_SERIAL;
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    node->port = port;
    qmSerialPort **tail = &serial_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    *made = node;
    return 0;
}
