/*
 * Wraps ReplaceFileA and MoveFileExA so that a call can stop at its entry or its return until the
 * check lets it go on. One hold is armed at a time, under a mutex, and the first call to reach the
 * matching edge disarms it, sets `reached` and waits on `release`. Defining HELD_CALLS_DEFINED
 * before the header keeps its renaming macros out of this file, so the wrappers call the real
 * functions.
 */
#define HELD_CALLS_DEFINED
#include "held_calls.h"

#include <mutex>

namespace {

struct Hold {
    bool armed = false;
    HeldCall call = HeldCall::Replace;
    HeldEdge edge = HeldEdge::Entry;
    HANDLE reached = nullptr;
    HANDLE release = nullptr;
};
std::mutex hold_mutex;
Hold hold;

// Stops here where the hold is armed for this edge of this call, once.
void edge_of(HeldCall call, HeldEdge edge) {
    HANDLE reached = nullptr, release = nullptr;
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        if (!hold.armed || hold.call != call || hold.edge != edge) return;
        // Disarming under the lock stops only one thread per arming, and the wait happens outside
        // the lock so other calls and hold_no_call are not blocked.
        hold.armed = false;
        reached = hold.reached;
        release = hold.release;
    }
    SetEvent(reached);
    WaitForSingleObject(release, INFINITE);
}

}  // namespace

void hold_next_call(HeldCall call, HeldEdge edge, HANDLE reached, HANDLE release) {
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold = Hold {true, call, edge, reached, release};
}

void hold_no_call() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold = Hold {};
}

BOOL held_ReplaceFileA(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
                       DWORD replace_flags, LPVOID exclude, LPVOID reserved) {
    edge_of(HeldCall::Replace, HeldEdge::Entry);
    const BOOL done =
        ReplaceFileA(replaced_file_name, replacement_file_name, backup_file_name, replace_flags, exclude, reserved);
    // The error is saved before the return edge, whose event calls may change it, and restored so
    // the caller sees the real call's error.
    const DWORD error = GetLastError();
    edge_of(HeldCall::Replace, HeldEdge::Return);
    SetLastError(error);
    return done;
}

BOOL held_MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags) {
    edge_of(HeldCall::Move, HeldEdge::Entry);
    const BOOL done = MoveFileExA(existing_file_name, new_file_name, flags);
    const DWORD error = GetLastError();
    edge_of(HeldCall::Move, HeldEdge::Return);
    SetLastError(error);
    return done;
}
