// The fault switches of the stand-ins' file calls, the limits put on what the
// host file systems can do, and the step counter that ends the process at a
// chosen step, for tests.
#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/file_faults.h"
#include "platform/stand_in.h"

namespace {

// The failures that tests ask for, one entry a call.
struct Fault {
    DWORD error = ERROR_SUCCESS;
    unsigned skip = 0;   // calls that still go through first
    unsigned count = 0;  // calls that fail after them
};
std::mutex fault_mutex;
Fault faults[static_cast<int>(FileCall::FreeSpace) + 1];

std::atomic<NameSteps> first_step {NameSteps::Exchange};
std::atomic<bool> no_replace_refused {false};

// The call at whose edge the process stops, and how many such calls still
// go through first.
struct Stop {
    FileCall call = FileCall::Move;
    CallEdge edge = CallEdge::Entry;
    unsigned calls_left = 0;  // 0: no stop
};
Stop stop;

// The steps that change host files, and the one at which the process ends.
std::atomic<unsigned> steps_taken {0};
std::atomic<unsigned> last_step {0};

}  // namespace

namespace stand_in {

DWORD take_fault(FileCall call) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    Fault& fault = faults[static_cast<int>(call)];
    if (fault.count == 0) return ERROR_SUCCESS;
    if (fault.skip > 0) {
        --fault.skip;
        return ERROR_SUCCESS;
    }
    --fault.count;
    return fault.error;
}

void file_step() {
    const unsigned step = ++steps_taken;
    const unsigned last = last_step.load();
    if (last != 0 && step >= last) {
        kill(getpid(), SIGKILL);
        // SIGKILL cannot be caught; the process is gone before this returns.
        pause();
    }
}

void call_edge(FileCall call, CallEdge edge) {
    {
        std::lock_guard<std::mutex> lock(fault_mutex);
        if (stop.calls_left == 0 || stop.call != call || stop.edge != edge || --stop.calls_left != 0) return;
    }
    raise(SIGSTOP);
}

NameSteps first_name_step() { return first_step.load(); }

bool no_replace_rename_refused() { return no_replace_refused.load(); }

}  // namespace stand_in

void fail_file_calls(FileCall call, DWORD error, unsigned count, unsigned skip) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    faults[static_cast<int>(call)] = Fault {error, skip, count};
}

void limit_name_steps(NameSteps first) { first_step = first; }

void refuse_no_replace_rename() { no_replace_refused = true; }

void stop_process_at_call(FileCall call, CallEdge edge, unsigned nth) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    stop = Stop {call, edge, nth};
}

void clear_file_faults() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (Fault& fault : faults) fault = Fault {};
    stop = Stop {};
    first_step = NameSteps::Exchange;
    no_replace_refused = false;
}

void end_process_at_file_step(unsigned step) { last_step = step ? steps_taken.load() + step : 0; }

#endif
