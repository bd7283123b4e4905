// Stand-ins for the kernel32 calls that move and remove files, and what they
// share with the other calls that change a folder: the check of a file's
// other openers and the folder locks that keep that check and the change one
// step.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_faults.h"
#include "platform/stand_in.h"
#include "platform/volume.h"
#include "platform/win_api.h"

namespace stand_in {

bool held_open(const std::string& path) {
    // Windows refuses to move, replace or delete a file that is open without
    // delete sharing, which no handle here grants: the lock that every such
    // handle keeps cannot be had.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

namespace {

// Any program that may read a folder can lock it too, and hold the lock for
// as long as it likes. The callers here hold it for the moment of a look and
// a change; so a lock not had after about a second is another program's,
// and the call goes on without it, as Windows' calls know no such lock. A
// folder found so is remembered, and later calls try its lock once without
// waiting, until they have it again.
constexpr auto LONGEST_FOLDER_WAIT = std::chrono::milliseconds(1000);
constexpr auto FOLDER_WAIT_STEP = std::chrono::milliseconds(5);

std::mutex held_folders_mutex;
std::set<std::pair<dev_t, ino_t>> held_folders;

void lock_for_a_while(int fd, const std::pair<dev_t, ino_t>& folder) {
    bool known_held;
    {
        std::lock_guard<std::mutex> lock(held_folders_mutex);
        known_held = held_folders.count(folder) != 0;
    }
    const auto until = std::chrono::steady_clock::now() + (known_held ? std::chrono::milliseconds(0) : LONGEST_FOLDER_WAIT);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= until) {
            std::lock_guard<std::mutex> lock(held_folders_mutex);
            held_folders.insert(folder);
            return;
        }
        std::this_thread::sleep_for(FOLDER_WAIT_STEP);
    }
    if (known_held) {
        std::lock_guard<std::mutex> lock(held_folders_mutex);
        held_folders.erase(folder);
    }
}

}  // namespace

FolderLock::FolderLock(const std::vector<std::string>& paths) {
    // Each folder once, in the order of its device and index, so that two
    // callers that lock the same folders never wait for each other in turn.
    std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
    for (const std::string& path : paths) {
        const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) continue;
        if (fstat(fd, &st) != 0) {
            close(fd);
            continue;
        }
        folders.push_back({{st.st_dev, st.st_ino}, fd});
    }
    std::sort(folders.begin(), folders.end());
    for (size_t i = 0; i < folders.size(); ++i) {
        if (i > 0 && folders[i].first == folders[i - 1].first) {
            close(folders[i].second);
            continue;
        }
        // A file system without locks leaves the folder unlocked, and so does
        // a lock that another program holds past the wait.
        lock_for_a_while(folders[i].second, folders[i].first);
        fds_.push_back(folders[i].second);
    }
}

FolderLock::~FolderLock() {
    for (int fd : fds_) close(fd);
}

std::string folder_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

int open_to_look_at(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void sync_folder(const std::string& folder, const std::string& file) {
    // A folder that may be written and entered but not read (a drop folder)
    // cannot be opened to be synced; then the whole file system that `file`
    // lies on is synced instead. The entries are the folder's once the move
    // returned, whether they are on the device yet or not.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Some file systems have nothing to sync for a folder and say so.
        const bool synced = fsync(fd) == 0 || errno == EINVAL;
        close(fd);
        if (synced) return;
    }
    fd = open_to_look_at(file);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

}  // namespace stand_in

using namespace stand_in;

namespace {

// Moves `from` to the free name `to`, and refuses a taken one: in one step
// where the file system has the rename that refuses a taken name; where it
// lacks it (FUSE exFAT and NTFS volumes, some network file systems), by a
// second link at the new name, which a taken name refuses, and the removal
// of the old one; and where it has no links either, by a look at the new
// name and a plain rename. 0, or the host's reason.
int move_to_free_name(const std::string& from, const std::string& to) {
    file_step();
    if (!no_replace_rename_refused()) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (!unsupported(errno)) return errno;
    }
    if (first_name_step() != NameSteps::Moves) {
        if (link(from.c_str(), to.c_str()) == 0) {
            // Both names hold the file now; the old one goes.
            file_step();
            if (unlink(from.c_str()) == 0) return 0;
            const int e = errno;
            file_step();
            unlink(to.c_str());
            return e;
        }
        // EPERM: a file system without links (exFAT), or a file that the
        // kernel lets no one but its owner link (then the plain move below
        // serves as well).
        if (errno != EPERM && errno != EMLINK && !unsupported(errno)) return errno;
    }
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    file_step();
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

BOOL move_file(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags) {
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return fail(ERROR_INVALID_PARAMETER);
    const DWORD fault = take_fault(FileCall::Move);
    if (fault != ERROR_SUCCESS) return fail(fault);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    Place from, to;
    if (!resolve(existing_file_name, &from) || !resolve(new_file_name, &to)) return FALSE;
    // An attached volume keeps a fixed set of files: none is renamed,
    // replaced or removed.
    if (from.volume || to.volume) return fail(from.volume == to.volume ? ERROR_ACCESS_DENIED : ERROR_NOT_SAME_DEVICE);
    {
        // The look at both files and the move are one step for every other
        // caller: no file opened meanwhile is moved.
        FolderLock lock({from.host_path, to.host_path});
        struct stat st;
        if (lstat(from.host_path.c_str(), &st) != 0) return fail(error_of(errno));
        if (held_open(from.host_path) || held_open(to.host_path)) return fail(ERROR_SHARING_VIOLATION);
        if (lstat(to.host_path.c_str(), &st) == 0) {
            if (!replace) return fail(ERROR_ALREADY_EXISTS);
            // A folder is never replaced.
            if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
        }
        int moved = 0;
        if (replace) {
            file_step();
            moved = rename(from.host_path.c_str(), to.host_path.c_str()) == 0 ? 0 : errno;
        } else {
            moved = move_to_free_name(from.host_path, to.host_path);
        }
        if (moved != 0) return fail(moved == EEXIST ? ERROR_ALREADY_EXISTS : error_of(moved));
    }
    // Write-through: the move is put on the device before the call returns.
    if (flags & MOVEFILE_WRITE_THROUGH) {
        const std::string folder = folder_of(to.host_path), old_folder = folder_of(from.host_path);
        sync_folder(folder, to.host_path);
        if (old_folder != folder) sync_folder(old_folder, to.host_path);
    }
    return TRUE;
}

}  // namespace

BOOL MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags) {
    call_edge(FileCall::Move, CallEdge::Entry);
    const BOOL moved = move_file(existing_file_name, new_file_name, flags);
    const DWORD error = last_error;
    call_edge(FileCall::Move, CallEdge::Return);
    last_error = error;
    return moved;
}

BOOL DeleteFileA(LPCSTR file_name) {
    const DWORD fault = take_fault(FileCall::Delete);
    if (fault != ERROR_SUCCESS) return fail(fault);
    Place place;
    if (!resolve(file_name, &place)) return FALSE;
    if (place.volume) return fail(place.volume->exists(place.name) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    // The look and the removal are one step for every other caller: no file
    // opened meanwhile is removed.
    FolderLock lock({place.host_path});
    struct stat st;
    if (lstat(place.host_path.c_str(), &st) != 0) return fail(error_of(errno));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (held_open(place.host_path)) return fail(ERROR_SHARING_VIOLATION);
    file_step();
    return unlink(place.host_path.c_str()) == 0 ? TRUE : fail(error_of(errno));
}

#endif
