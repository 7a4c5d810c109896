// The plan behind the seam of the file layer's system calls (os/qmos_sys.h): one per thread, armed only
// by tests.
#include "os/qmos_sys.h"

namespace {
thread_local qmos_fault_plan plan;
thread_local void (*observer)(const char *call, void *data) = nullptr;
thread_local void *observed = nullptr;
} // namespace

qmos_fault_plan &qmos_fault_this_thread() {
    return plan;
}

void qmos_fault_arm(long fail_at, int error, bool persistent) {
    plan = qmos_fault_plan{};
    plan.armed = true;
    plan.fail_at = fail_at;
    plan.error = error;
    plan.persistent = persistent;
}

void qmos_fault_disarm() {
    plan.armed = false;
    observer = nullptr;
}

void qmos_fault_observe(void (*watch)(const char *call, void *data), void *data) {
    observer = watch;
    observed = data;
}

long qmos_fault_calls() {
    return plan.calls;
}

bool qmos_sys::fault_taken(const char *call) {
    if (observer) {
        // the observer's own calls through the seam are neither counted nor failed
        plan.armed = false;
        observer(call, observed);
        plan.armed = true;
    }
    const long n = ++plan.calls;
    if (!plan.fail_at || n < plan.fail_at || (n > plan.fail_at && !plan.persistent)) return false;
    plan.failed = call;
    errno = plan.error;
    return true;
}
