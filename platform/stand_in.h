// What the stand-ins for the kernel32 calls share among their files: the
// reason that GetLastError gives, the host's errors in Windows' words, where
// a path leads, the open file behind a HANDLE, the fault switches and the
// step counter, and the folder locks that make a look and a change one step.
// Only the stand-ins include it; the link knows only platform/win_api.h.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/win_api.h"

class Volume;

namespace stand_in {

// The reason that GetLastError gives on this thread.
extern thread_local DWORD last_error;

// Each sets the reason that GetLastError gives and answers the failure.
inline HANDLE refuse(DWORD error) {
    last_error = error;
    return INVALID_HANDLE_VALUE;
}

inline BOOL fail(DWORD error) {
    last_error = error;
    return FALSE;
}

// The reason Windows gives where the host tells `e`.
DWORD error_of(int e);

// Whether the host's `e` says that the file system has no such call or
// flag (a rename flag, a link, a file flag), rather than refusing this one.
inline bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

// Where a path leads: a file in an attached volume, or a host file.
struct Place {
    Volume* volume = nullptr;
    char letter = 0;        // the volume's drive letter
    std::string name;       // the file's name in the volume's root
    std::string host_path;  // the host file, when there is no volume
};

// False, with the reason set, when the path can name no file: no drive
// stands at its letter, or it names a drive's root.
bool resolve(const char* path, Place* out);

// An open file: a name in an attached volume, or a host descriptor.
struct FileHandle {
    Volume* volume = nullptr;
    char letter = 0;  // the volume's drive letter
    std::string name;
    int fd = -1;
    std::string host_path;    // the host path the descriptor was opened by
    bool unbuffered = false;  // every read must reach the device, in whole sectors
    bool direct = false;      // the descriptor has O_DIRECT
    bool readable = false;
    bool writable = false;
    bool looks_only = false;  // opened for no access: it may tell of the file, nothing more
    // The file's device and index as it was opened, which a handle for no
    // access tells where the host can no longer look at the file through it
    // (a FUSE volume forgets a file that has lost the name it was opened by).
    dev_t opened_device = 0;
    ino_t opened_index = 0;
    uint64_t position = 0;
};

// The error that this call of `call` is to fail with; ERROR_SUCCESS when none.
DWORD take_fault(FileCall call);

// A step that changes a host file or folder is about to be taken; the
// process ends here when a test asked for it at this step.
void file_step();

// The call is entered, or returns; the process stops here when a test
// asked for it at this edge of this call.
void call_edge(FileCall call, CallEdge edge);

// What the host file systems are made to lack, for tests: the first of the
// steps by which a name is given to another file, and the rename that
// refuses a taken name.
NameSteps first_name_step();
bool no_replace_rename_refused();

// The folder that holds the host file `path`.
std::string folder_of(const std::string& path);

// Opens the regular file at `path`, never through a link and never waiting,
// for reading where it may be read and else for writing: enough to look at
// it, change its owner, mode and flags, and sync it. -1, with errno, when it
// cannot.
int open_to_look_at(const std::string& path);

// Puts the folder's entries on the device, as far as it can be done; `file`
// is a file in it.
void sync_folder(const std::string& folder, const std::string& file);

// Whether a handle, of this process or another, holds the regular file at
// `path` so that it may be neither moved nor removed. Asked while the file's
// folder is locked, the answer holds until the lock is let go.
bool held_open(const std::string& path);

// Locks the folders of the host files `paths` for the life of the object,
// so that what a stand-in looks at in them and what it then changes there
// is one step for every other user of the stand-ins, in this process or in
// another: Windows opens, moves and removes a file in one step with its
// check of the file's other openers. The folders are locked with the host's
// file locks, each once, in one order, waiting for one another; a folder
// that cannot be opened (one that may be entered but not read) stays
// unlocked, and so does one whose lock another program holds for more than
// about a second (any program that may read a folder can lock it): the call
// goes on without it rather than wait for good.
class FolderLock {
public:
    explicit FolderLock(const std::vector<std::string>& paths);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::vector<int> fds_;
};

}  // namespace stand_in

#endif
