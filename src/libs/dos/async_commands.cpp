// ContinueAsyncOperation and CancelAsyncOperation: the script's hold on operations run with async.
#include "engine/api.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dos_internal.h"
#include "runtime/command.h"

// Looks up the operation named by the single argument in the operation list, then runs one step of
// it or frees it; an unlisted one gives the lookup's error code.
int cmd_continue_async_operation(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int code = 0;
    qmAsyncOp *op = find_async_op(&id, &code);
    if (!op) return code;
    return continue_async_op(L, op);
}

int cmd_cancel_async_operation(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int code = 0;
    qmAsyncOp *op = find_async_op(&id, &code);
    if (!op) return code;
    // While a step of this operation is running, this only unlinks and marks the node, which is
    // released when the outermost step returns.
    free_async_op(L, op);
    return 0;
}
