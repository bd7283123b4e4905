// Stand-ins for the kernel32 file and volume calls, over the drive table.
#ifndef _WIN32

#include "platform/win_api.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_faults.h"
#include "platform/host_volumes.h"
#include "platform/volume.h"

namespace {

struct AttachedVolume {
    Volume* volume = nullptr;
    unsigned drive_type = DRIVE_UNKNOWN;
    std::string label;
};

// What stands at one drive letter.
struct DriveEntry {
    Volume* volume = nullptr;  // an attached volume, or null for a host directory
    std::string root;          // host directory of a host drive
    unsigned drive_type = DRIVE_NO_ROOT_DIR;
    std::string label;
};

std::vector<HostVolume> no_host_volumes() { return {}; }

std::mutex table_mutex;
AttachedVolume attached[26];
std::vector<HostVolume> host_volumes;
bool host_volumes_scanned = false;
// What a null scan gives back: the running system's, or none for good once
// the host's volumes are kept out.
std::vector<HostVolume> (*default_host_volume_scan)() = scan_host_volumes;
std::vector<HostVolume> (*host_volume_scan)() = scan_host_volumes;

void rescan_host_volumes_locked() {
    host_volumes = host_volume_scan();
    host_volumes_scanned = true;
}

// Letter index 0..25 of "X:", "X:\" or "X:\NAME"; -1 for a host path.
int drive_index(const char* path, std::string* rest) {
    if (!path || !path[0] || path[1] != ':') return -1;
    char c = path[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return -1;
    const char* tail = path + 2;
    if (*tail == '\\' || *tail == '/') ++tail;
    if (rest) rest->assign(tail);
    return c - 'A';
}

bool lookup_drive_locked(int index, DriveEntry* out) {
    if (attached[index].volume) {
        out->volume = attached[index].volume;
        out->drive_type = attached[index].drive_type;
        out->label = attached[index].label;
        return true;
    }
    if (index == 2) {  // C: is the root file system
        out->root = "/";
        out->drive_type = DRIVE_FIXED;
        return true;
    }
    if (index < 3) return false;
    if (!host_volumes_scanned) rescan_host_volumes_locked();
    size_t slot = static_cast<size_t>(index - 3);
    if (slot >= host_volumes.size()) return false;
    out->root = host_volumes[slot].mount_point;
    out->drive_type = host_volumes[slot].drive_type;
    out->label = host_volumes[slot].label;
    return true;
}

thread_local DWORD last_error = ERROR_SUCCESS;

// The sector size of every volume here: what an unbuffered read's offset,
// length and buffer address must be whole multiples of.
constexpr uint64_t SECTOR_SIZE = 512;

// Each sets the reason that GetLastError gives and answers the failure.
HANDLE refuse(DWORD error) {
    last_error = error;
    return INVALID_HANDLE_VALUE;
}

BOOL fail(DWORD error) {
    last_error = error;
    return FALSE;
}

// The failures that tests ask for, one entry a call.
struct Fault {
    DWORD error = ERROR_SUCCESS;
    unsigned skip = 0;   // calls that still go through first
    unsigned count = 0;  // calls that fail after them
};
std::mutex fault_mutex;
Fault faults[9];
std::atomic<NameSteps> first_name_step {NameSteps::Exchange};

// The error that this call of `call` is to fail with; ERROR_SUCCESS when none.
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

// The steps that change host files, and the one at which the process ends.
std::atomic<unsigned> steps_taken {0};
std::atomic<unsigned> last_step {0};

// A step that changes a host file or folder is about to be taken.
void file_step() {
    const unsigned step = ++steps_taken;
    const unsigned last = last_step.load();
    if (last != 0 && step >= last) {
        kill(getpid(), SIGKILL);
        // SIGKILL cannot be caught; the process is gone before this returns.
        pause();
    }
}

// The reason Windows gives where the host tells `e`.
DWORD error_of(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Where a path leads: a file in an attached volume, or a host file.
struct Place {
    Volume* volume = nullptr;
    char letter = 0;        // the volume's drive letter
    std::string name;       // the file's name in the volume's root
    std::string host_path;  // the host file, when there is no volume
};

// False, with the reason set, when the path can name no file: no drive
// stands at its letter, or it names a drive's root.
bool resolve(const char* path, Place* out) {
    if (!path) {
        last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::string rest;
    int index = drive_index(path, &rest);
    if (index < 0) {
        out->host_path = path;
        return true;
    }
    DriveEntry entry;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (!lookup_drive_locked(index, &entry)) {
            last_error = ERROR_PATH_NOT_FOUND;
            return false;
        }
    }
    if (rest.empty()) {
        last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (entry.volume) {
        out->volume = entry.volume;
        out->letter = static_cast<char>('A' + index);
        out->name = rest;
        return true;
    }
    out->host_path = entry.root;
    if (out->host_path.empty() || out->host_path.back() != '/') out->host_path += '/';
    out->host_path += rest;
    return true;
}

bool creates(DWORD disposition) {
    return disposition == CREATE_ALWAYS || disposition == CREATE_NEW || disposition == OPEN_ALWAYS;
}

bool empties(DWORD disposition) { return disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING; }

// What a successful open leaves for GetLastError: CREATE_ALWAYS and
// OPEN_ALWAYS tell that the file was there before.
void note_opened(DWORD disposition, bool was_there) {
    last_error = was_there && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                            : ERROR_SUCCESS;
}

// Whether a handle, of this process or another, holds the regular file at
// `path`: then its lock cannot be had. Windows refuses to move, replace or
// delete a file that is open without delete sharing, which no handle here
// grants.
bool held_open(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The folder that holds the host file `path`.
std::string folder_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

// Opens the regular file at `path`, never through a link and never waiting,
// for reading where it may be read and else for writing: enough to look at
// it, change its owner and mode, and sync it.
int open_to_look_at(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Puts the folder's entries on the device. A folder that may be written and
// entered but not read (a drop folder) cannot be opened to be synced; then
// the whole file system that `file`, a file in it, lies on is synced instead.
// It is done as far as it can be: the entries are the folder's once the move
// returned, whether they are on the device yet or not.
void sync_folder(const std::string& folder, const std::string& file) {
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
    uint64_t position = 0;
};

bool write_all(int fd, const uint8_t* data, size_t length, uint64_t offset, size_t* done) {
    *done = 0;
    while (*done < length) {
        ssize_t n = pwrite(fd, data + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing taken: the medium has no room
        if (n <= 0) return false;
        *done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t read_at(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
    ssize_t n;
    do {
        n = pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

// A read that reaches the device: O_DIRECT where the descriptor has it and
// the request is aligned, otherwise past the page cache.
ssize_t device_read(FileHandle* h, uint8_t* buffer, size_t length) {
    if (h->direct) {
        ssize_t n = read_at(h->fd, buffer, length, h->position);
        if (n >= 0 || errno != EINVAL) return n;
        // Unaligned buffer, offset or length: turn direct I/O off for this
        // descriptor and read past the cache instead.
        int flags = fcntl(h->fd, F_GETFL);
        if (flags < 0 || fcntl(h->fd, F_SETFL, flags & ~O_DIRECT) != 0) return -1;
        h->direct = false;
    }
    // Only whole cached blocks can be dropped, and the kernel caches a file
    // in blocks of up to many pages, so nothing short of the whole file is
    // sure to send the range read to the device.
    posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    return read_at(h->fd, buffer, length, h->position);
}

// Opens a host file as CreateFileA does. Only a regular file opens: a FIFO,
// a socket or a device could hold the open, or every read and write after
// it, for good, and a folder is no file. The look before the open keeps the
// open off anything else, O_NONBLOCK keeps it from waiting should the path
// change in between, and the descriptor's own look confirms what opened.
HANDLE open_host_file(const std::string& path, DWORD desired_access, DWORD share_mode, DWORD disposition,
                      DWORD flags_and_attributes, HANDLE template_file) {
    const bool want_write = (desired_access & GENERIC_WRITE) != 0;
    const bool want_read = (desired_access & GENERIC_READ) != 0;
    struct stat st;
    const bool was_there = stat(path.c_str(), &st) == 0;
    if (!was_there && errno != ENOENT) return refuse(error_of(errno));
    if (was_there && !S_ISREG(st.st_mode)) return refuse(ERROR_ACCESS_DENIED);
    if (was_there && disposition == CREATE_NEW) return refuse(ERROR_FILE_EXISTS);
    if (!was_there && !creates(disposition)) return refuse(ERROR_FILE_NOT_FOUND);

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (want_read && want_write) flags |= O_RDWR;
    else if (want_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (creates(disposition)) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_EXCL;
    // A write has reached the device when WriteFile returns.
    if (want_write) flags |= O_DSYNC;
    // A new file takes the permission bits of the template, as it takes a
    // template's attributes on Windows.
    int template_mode = -1;
    if (template_file && template_file != INVALID_HANDLE_VALUE) {
        const FileHandle* t = static_cast<const FileHandle*>(template_file);
        // Windows takes a template for a new file only through a handle
        // that may read it.
        if (!was_there && !t->readable) return refuse(ERROR_ACCESS_DENIED);
        struct stat ts;
        if (t->fd >= 0 && fstat(t->fd, &ts) == 0) template_mode = static_cast<int>(ts.st_mode & 07777);
    }
    const mode_t mode = template_mode >= 0 ? static_cast<mode_t>(template_mode) : 0666;
    const bool unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;

    int fd = -1;
    bool direct = false;
    if (unbuffered) {
        fd = open(path.c_str(), flags | O_DIRECT, mode);
        direct = fd >= 0;
    }
    if (fd < 0) fd = open(path.c_str(), flags, mode);
    // A creating open that finds no file has no folder to make it in.
    if (fd < 0) return refuse(errno == ENOENT && creates(disposition) ? ERROR_PATH_NOT_FOUND : error_of(errno));
    struct stat opened;
    const int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || status < 0 ||
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return refuse(ERROR_ACCESS_DENIED);
    }
    // Share mode 0 keeps every other opener out while the handle is open,
    // any other share mode lets in the others that share: the host's lock,
    // taken without waiting, stands for Windows' sharing check. A file
    // system without locks opens unlocked.
    if (flock(fd, (share_mode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        return refuse(ERROR_SHARING_VIOLATION);
    }
    if (!was_there && template_mode >= 0) fchmod(fd, static_cast<mode_t>(template_mode));
    // Emptied only once the lock is held, so that a refused open leaves the
    // file as it was.
    if (empties(disposition) && ftruncate(fd, 0) != 0) {
        const DWORD error = error_of(errno);
        close(fd);
        return refuse(error);
    }
    FileHandle* h = new FileHandle;
    h->fd = fd;
    h->host_path = path;
    h->unbuffered = unbuffered;
    h->direct = direct;
    h->readable = want_read;
    h->writable = want_write;
    note_opened(disposition, was_there);
    return h;
}

}  // namespace

void set_host_volume_scan(std::vector<HostVolume> (*scan)()) {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Once kept out, the running system's volumes do not come back.
    if (!scan || (scan == scan_host_volumes && default_host_volume_scan != scan_host_volumes))
        scan = default_host_volume_scan;
    host_volume_scan = scan;
    host_volumes_scanned = false;
}

void keep_host_volumes_out() {
    std::lock_guard<std::mutex> lock(table_mutex);
    default_host_volume_scan = no_host_volumes;
    if (host_volume_scan == scan_host_volumes) host_volume_scan = no_host_volumes;
    host_volumes.clear();
    host_volumes_scanned = false;
}

void attach_volume(char letter, Volume* volume, unsigned drive_type, const std::string& label) {
    std::string rest;
    char path[3] = {letter, ':', 0};
    int index = drive_index(path, &rest);
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    attached[index].volume = volume;
    attached[index].drive_type = drive_type;
    attached[index].label = label;
}

void detach_volume(char letter) {
    std::string rest;
    char path[3] = {letter, ':', 0};
    int index = drive_index(path, &rest);
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    attached[index] = AttachedVolume();
}

DWORD GetLogicalDrives() {
    std::lock_guard<std::mutex> lock(table_mutex);
    rescan_host_volumes_locked();
    DWORD mask = 0;
    for (int i = 0; i < 26; ++i) {
        DriveEntry entry;
        if (lookup_drive_locked(i, &entry)) mask |= (1u << i);
    }
    return mask;
}

unsigned GetDriveTypeA(LPCSTR root_path) {
    std::string rest;
    int index = drive_index(root_path, &rest);
    if (index < 0 || !rest.empty()) return DRIVE_NO_ROOT_DIR;
    std::lock_guard<std::mutex> lock(table_mutex);
    DriveEntry entry;
    if (!lookup_drive_locked(index, &entry)) return DRIVE_NO_ROOT_DIR;
    return entry.drive_type;
}

BOOL GetVolumeInformationA(LPCSTR root_path, LPSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial_number, LPDWORD max_component_length,
                           LPDWORD file_system_flags, LPSTR file_system_name,
                           DWORD file_system_name_size) {
    std::string rest;
    int index = drive_index(root_path, &rest);
    if (index < 0) return FALSE;
    DriveEntry entry;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (!lookup_drive_locked(index, &entry)) return FALSE;
    }
    if (volume_name && volume_name_size > 0) {
        size_t n = entry.label.size() < volume_name_size - 1 ? entry.label.size() : volume_name_size - 1;
        memcpy(volume_name, entry.label.data(), n);
        volume_name[n] = 0;
    }
    if (serial_number) *serial_number = 0;
    if (max_component_length) *max_component_length = 255;
    if (file_system_flags) *file_system_flags = 0;
    if (file_system_name && file_system_name_size > 0) file_system_name[0] = 0;
    return TRUE;
}

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
    (void)security_attributes;
    if (creation_disposition < CREATE_NEW || creation_disposition > TRUNCATE_EXISTING)
        return refuse(ERROR_INVALID_PARAMETER);
    if (creation_disposition == CREATE_NEW) {
        const DWORD fault = take_fault(FileCall::CreateNew);
        if (fault != ERROR_SUCCESS) return refuse(fault);
    }
    Place place;
    if (!resolve(file_name, &place)) return INVALID_HANDLE_VALUE;
    if (!place.volume) {
        file_step();
        return open_host_file(place.host_path, desired_access, share_mode, creation_disposition,
                              flags_and_attributes, template_file);
    }
    Volume* v = place.volume;
    const bool present = v->exists(place.name);
    if (creation_disposition == CREATE_NEW && present) return refuse(ERROR_FILE_EXISTS);
    if (!present && !creates(creation_disposition)) return refuse(ERROR_FILE_NOT_FOUND);
    if ((!present || empties(creation_disposition)) && !v->create(place.name)) return refuse(ERROR_ACCESS_DENIED);
    FileHandle* h = new FileHandle;
    h->volume = v;
    h->letter = place.letter;
    h->name = place.name;
    h->readable = (desired_access & GENERIC_READ) != 0;
    h->writable = (desired_access & GENERIC_WRITE) != 0;
    h->unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;
    note_opened(creation_disposition, present);
    return h;
}

// A failure sets its reason, as on Windows, where a position whose low half
// is 0xFFFFFFFF is told from a failure only by GetLastError.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
    if (!file || file == INVALID_HANDLE_VALUE) {
        last_error = ERROR_INVALID_HANDLE;
        return INVALID_SET_FILE_POINTER;
    }
    FileHandle* h = static_cast<FileHandle*>(file);
    int64_t move = distance_high ? ((static_cast<int64_t>(*distance_high) << 32) |
                                    static_cast<uint32_t>(distance))
                                 : static_cast<int64_t>(distance);
    int64_t base = 0;
    if (move_method == FILE_CURRENT) {
        base = static_cast<int64_t>(h->position);
    } else if (move_method == FILE_END) {
        struct stat st;
        if (h->volume || fstat(h->fd, &st) != 0) {
            last_error = ERROR_INVALID_PARAMETER;
            return INVALID_SET_FILE_POINTER;
        }
        base = st.st_size;
    } else if (move_method != FILE_BEGIN) {
        last_error = ERROR_INVALID_PARAMETER;
        return INVALID_SET_FILE_POINTER;
    }
    int64_t target = base + move;
    if (target < 0) {
        last_error = ERROR_NEGATIVE_SEEK;
        return INVALID_SET_FILE_POINTER;
    }
    h->position = static_cast<uint64_t>(target);
    if (distance_high) *distance_high = static_cast<LONG>(h->position >> 32);
    return static_cast<DWORD>(h->position & 0xFFFFFFFFu);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
    (void)overlapped;
    if (bytes_read) *bytes_read = 0;
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (!buffer && bytes_to_read) return fail(ERROR_INVALID_PARAMETER);
    FileHandle* h = static_cast<FileHandle*>(file);
    if (bytes_to_read == 0) return TRUE;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Without the system's buffering a read moves whole sectors straight
    // into the caller's memory; Windows takes no other.
    if (h->unbuffered && (h->position % SECTOR_SIZE != 0 || bytes_to_read % SECTOR_SIZE != 0 ||
                          reinterpret_cast<uintptr_t>(buffer) % SECTOR_SIZE != 0))
        return fail(ERROR_INVALID_PARAMETER);
    if (h->volume) {
        if (h->position > 0xFFFFFFFFu) return fail(ERROR_INVALID_PARAMETER);
        uint32_t n = h->volume->read(h->name, static_cast<uint32_t>(h->position), out, bytes_to_read);
        // A read never reports more than it was asked for: a volume that
        // claims more is not believed, and its read fails.
        if (n == 0 || n > bytes_to_read) return fail(ERROR_IO_DEVICE);
        h->position += n;
        if (bytes_read) *bytes_read = n;
        return TRUE;
    }
    ssize_t n = h->unbuffered ? device_read(h, out, bytes_to_read)
                              : read_at(h->fd, out, bytes_to_read, h->position);
    if (n < 0) return fail(error_of(errno));
    h->position += static_cast<uint64_t>(n);
    if (bytes_read) *bytes_read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
    (void)overlapped;
    if (bytes_written) *bytes_written = 0;
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (!buffer && bytes_to_write) return fail(ERROR_INVALID_PARAMETER);
    FileHandle* h = static_cast<FileHandle*>(file);
    if (!h->writable) return fail(ERROR_ACCESS_DENIED);
    if (bytes_to_write == 0) return TRUE;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (h->volume) {
        if (h->position > 0xFFFFFFFFu) return fail(ERROR_INVALID_PARAMETER);
        uint32_t n = h->volume->write(h->name, static_cast<uint32_t>(h->position), in, bytes_to_write);
        // Nor does a write report more than it was given.
        if (n == 0 || n > bytes_to_write) return fail(ERROR_IO_DEVICE);
        h->position += n;
        if (bytes_written) *bytes_written = n;
        return TRUE;
    }
    file_step();
    // A write that fails on demand stops halfway, as one that the disk stops.
    const DWORD fault = take_fault(FileCall::Write);
    const size_t first = fault != ERROR_SUCCESS ? bytes_to_write / 2 : bytes_to_write / 2 + bytes_to_write % 2;
    size_t done = 0, rest = 0;
    bool good = write_all(h->fd, in, first, h->position, &done);
    if (good && fault == ERROR_SUCCESS) {
        // A cut-off can fall in the middle of a write too.
        file_step();
        good = write_all(h->fd, in + first, bytes_to_write - first, h->position + first, &rest);
        done += rest;
    }
    const DWORD error = fault != ERROR_SUCCESS ? fault : good ? ERROR_SUCCESS : error_of(errno);
    if (fault != ERROR_SUCCESS) good = false;
    h->position += done;
    if (bytes_written) *bytes_written = static_cast<DWORD>(done);
    // A write that stopped on an error failed, however much of it got out.
    return good ? TRUE : fail(error);
}

BOOL CloseHandle(HANDLE object) {
    if (!object || object == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    FileHandle* h = static_cast<FileHandle*>(object);
    bool good = true;
    if (h->fd >= 0) {
        file_step();
        good = close(h->fd) == 0;
    }
    const DWORD error = good ? ERROR_SUCCESS : error_of(errno);
    delete h;
    return good ? TRUE : fail(error);
}

BOOL SetEndOfFile(HANDLE file) {
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    FileHandle* h = static_cast<FileHandle*>(file);
    if (!h->writable) return fail(ERROR_ACCESS_DENIED);
    // An attached volume's files keep the size their volume gives them.
    if (h->volume) return fail(ERROR_NOT_SUPPORTED);
    file_step();
    const DWORD fault = take_fault(FileCall::SetEnd);
    if (fault != ERROR_SUCCESS) return fail(fault);
    struct stat st;
    if (fstat(h->fd, &st) != 0) return fail(error_of(errno));
    const off_t end = static_cast<off_t>(h->position);
    // Windows gives a file that grows its room on the disk at once, so that
    // a full disk is told here and not by a later write; a file system that
    // cannot set room aside is not asked to.
    if (end > st.st_size) {
        const int e = posix_fallocate(h->fd, st.st_size, end - st.st_size);
        if (e != 0 && e != EOPNOTSUPP) {
            // A reservation that failed partway may have grown the file: it
            // goes back to its size, its bytes untouched.
            const bool restored = ftruncate(h->fd, st.st_size) == 0;
            return fail(restored ? error_of(e) : error_of(errno));
        }
    }
    return ftruncate(h->fd, end) == 0 ? TRUE : fail(error_of(errno));
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    if (!information) return fail(ERROR_INVALID_PARAMETER);
    const FileHandle* h = static_cast<const FileHandle*>(file);
    // A volume tells nothing of its files but their bytes.
    if (h->volume) return fail(ERROR_NOT_SUPPORTED);
    struct stat st;
    if (fstat(h->fd, &st) != 0) return fail(error_of(errno));
    // What Windows tells of a file whose bytes the disk does not hold block
    // for block: one with a hole is sparse, and one without a hole that takes
    // fewer blocks than its bytes is compressed. Writing over either can take
    // room that was never set aside for it.
    DWORD attributes = (st.st_mode & 0222) ? 0 : FILE_ATTRIBUTE_READONLY;
    const off_t hole = st.st_size > 0 ? lseek(h->fd, 0, SEEK_HOLE) : st.st_size;
    if (hole >= 0 && hole < st.st_size)
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    else if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size))
        attributes |= FILE_ATTRIBUTE_COMPRESSED;
    *information = BY_HANDLE_FILE_INFORMATION {};
    information->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    information->nFileSizeLow = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    information->nFileIndexLow = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) & 0xFFFFFFFFu);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    FileHandle* h = static_cast<FileHandle*>(file);
    if (!h->writable) return fail(ERROR_ACCESS_DENIED);
    // A volume has taken each write when the write returns.
    if (h->volume) return TRUE;
    file_step();
    const DWORD fault = take_fault(FileCall::Flush);
    if (fault != ERROR_SUCCESS) return fail(fault);
    return fsync(h->fd) == 0 ? TRUE : fail(error_of(errno));
}

DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR file_path, DWORD file_path_size, DWORD flags) {
    if (!file || file == INVALID_HANDLE_VALUE) {
        last_error = ERROR_INVALID_HANDLE;
        return 0;
    }
    if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // As on a volume without a drive letter, or a share on whose way a
    // folder may not be listed.
    const DWORD fault = take_fault(FileCall::FinalPath);
    if (fault != ERROR_SUCCESS) {
        last_error = fault;
        return 0;
    }
    const FileHandle* h = static_cast<const FileHandle*>(file);
    std::string path;
    if (h->volume) {
        path = std::string(1, h->letter) + ":\\" + h->name;
        for (char& c : path)
            if (c == '/') c = '\\';
    } else {
        // The path the file was opened by, every link on the way followed;
        // it must still lead to the file the descriptor holds.
        char* real = realpath(h->host_path.c_str(), nullptr);
        if (!real) {
            last_error = error_of(errno);
            return 0;
        }
        path = real;
        free(real);
        struct stat named, held;
        if (stat(path.c_str(), &named) != 0 || fstat(h->fd, &held) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            last_error = ERROR_FILE_NOT_FOUND;
            return 0;
        }
    }
    if (path.size() + 1 > file_path_size) return static_cast<DWORD>(path.size() + 1);
    memcpy(file_path, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

BOOL MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags) {
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return fail(ERROR_INVALID_PARAMETER);
    const DWORD fault = take_fault(FileCall::Move);
    if (fault != ERROR_SUCCESS) return fail(fault);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    Place from, to;
    if (!resolve(existing_file_name, &from) || !resolve(new_file_name, &to)) return FALSE;
    // An attached volume keeps a fixed set of files: none is renamed,
    // replaced or removed.
    if (from.volume || to.volume) return fail(from.volume == to.volume ? ERROR_ACCESS_DENIED : ERROR_NOT_SAME_DEVICE);
    struct stat st;
    if (lstat(from.host_path.c_str(), &st) != 0) return fail(error_of(errno));
    if (held_open(from.host_path) || held_open(to.host_path)) return fail(ERROR_SHARING_VIOLATION);
    if (lstat(to.host_path.c_str(), &st) == 0) {
        if (!replace) return fail(ERROR_ALREADY_EXISTS);
        // A folder is never replaced.
        if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    }
    file_step();
    const int moved = replace ? rename(from.host_path.c_str(), to.host_path.c_str())
                              : renameat2(AT_FDCWD, from.host_path.c_str(), AT_FDCWD, to.host_path.c_str(),
                                          RENAME_NOREPLACE);
    if (moved != 0) return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : error_of(errno));
    // Write-through: the move is put on the device before the call returns.
    if (flags & MOVEFILE_WRITE_THROUGH) {
        const std::string folder = folder_of(to.host_path), old_folder = folder_of(from.host_path);
        sync_folder(folder, to.host_path);
        if (old_folder != folder) sync_folder(old_folder, to.host_path);
    }
    return TRUE;
}

namespace {

// The extended attributes of the file open at `fd` that the caller may see,
// by name; false, with errno, when they cannot be read. A file system that
// keeps none has none.
bool attributes_of(int fd, std::map<std::string, std::string>* out) {
    out->clear();
    std::string names;
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = size ? flistxattr(fd, &names[0], names.size()) : 0;
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
    }
    for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        std::string value;
        for (;;) {
            const ssize_t size = fgetxattr(fd, name, nullptr, 0);
            ssize_t got = size;
            if (size > 0) {
                value.assign(static_cast<size_t>(size), '\0');
                got = fgetxattr(fd, name, &value[0], value.size());
            }
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                (*out)[name] = value;
                break;
            }
            // ENODATA: gone since the list was read; ERANGE: grew meanwhile.
            if (errno == ENODATA) break;
            if (errno != ERANGE) return false;
        }
    }
    return true;
}

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Whether an overwrite of a file's bytes keeps the attribute: the kernel
// takes file capabilities away at every write, and an integrity measure or
// signature no longer fits bytes that have changed.
bool kept_by_an_overwrite(const std::string& name) {
    return name != "security.capability" && name != "security.ima" && name != "security.evm";
}

// Gives the file open at `to` what an overwrite keeps of the one open at
// `from` among its extended attributes, the access ACL among them
// (system.posix_acl_access) and a security label: each that differs is set,
// and each that `to` has beyond them is taken away, but a security label,
// which every file of such a system carries. False, with errno, when one
// cannot be read, set or taken away.
bool hand_on_attributes(int from, int to) {
    std::map<std::string, std::string> wanted, present;
    if (!attributes_of(from, &wanted) || !attributes_of(to, &present)) return false;
    for (const auto& [name, value] : present) {
        if (wanted.count(name) || starts_with(name, "security.")) continue;
        if (fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
    }
    for (const auto& [name, value] : wanted) {
        if (!kept_by_an_overwrite(name)) continue;
        const auto there = present.find(name);
        if (there != present.end() && there->second == value) continue;
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// Gives `replacement` the name `replaced`; with a backup name, the replaced
// file keeps that one (an earlier file of that name giving way). Where the
// file system can exchange two names in one step, the replacement and the
// replaced file do, and the replaced file then moves to the backup name: at
// no moment does the name stand empty, or the backup stand as a second name
// of the file. Elsewhere the backup is a second link to the replaced file,
// made before the replacement takes the name; and where the file system has
// no links, the replaced file moves to the backup name first and, when the
// replacement then cannot move, goes back, as Windows documents: both keep
// their names (ERROR_UNABLE_TO_MOVE_REPLACEMENT), or, where it cannot go
// back, it stays under the backup name (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2).
// ERROR_SUCCESS or the reason.
DWORD take_name(const std::string& replaced, const std::string& replacement, const std::string* backup) {
    if (!backup) {
        file_step();
        return rename(replacement.c_str(), replaced.c_str()) == 0 ? ERROR_SUCCESS : error_of(errno);
    }
    file_step();
    if (unlink(backup->c_str()) != 0 && errno != ENOENT) return error_of(errno);
    file_step();
    const NameSteps first = first_name_step.load();
    if (first == NameSteps::Exchange &&
        renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, replaced.c_str(), RENAME_EXCHANGE) == 0) {
        file_step();
        if (rename(replacement.c_str(), backup->c_str()) == 0) return ERROR_SUCCESS;
        const DWORD error = error_of(errno);
        file_step();
        if (renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, replaced.c_str(), RENAME_EXCHANGE) == 0) return error;
        // The replacement holds the name, and the replaced file stands under
        // the replacement's former name: the name is replaced, only no
        // backup was made.
        return ERROR_SUCCESS;
    }
    if (first == NameSteps::Exchange && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return error_of(errno);
    file_step();
    if (first != NameSteps::Moves && link(replaced.c_str(), backup->c_str()) == 0) {
        file_step();
        if (rename(replacement.c_str(), replaced.c_str()) == 0) return ERROR_SUCCESS;
        // A move refused for want of rights is a refusal, whose backup, in a
        // folder that refuses removals, may stay as a second name.
        const DWORD error = error_of(errno);
        file_step();
        unlink(backup->c_str());
        return error == ERROR_ACCESS_DENIED ? error : ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    }
    file_step();
    if (rename(replaced.c_str(), backup->c_str()) != 0) return error_of(errno);
    file_step();
    if (rename(replacement.c_str(), replaced.c_str()) == 0) return ERROR_SUCCESS;
    file_step();
    return rename(backup->c_str(), replaced.c_str()) == 0 ? ERROR_UNABLE_TO_MOVE_REPLACEMENT
                                                          : ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// Gives the replacement, open at `fd`, what a Linux overwrite keeps of the
// replaced file: its extended attributes with the access ACL, its owner and
// group, its permission bits. The attributes come first, while the
// replacement is still the caller's own with its permission bits at their
// start, and the permission bits last, since a change of owner clears the
// set-user and set-group bits. ERROR_SUCCESS, or ERROR_ACCESS_DENIED when
// one of them cannot be handed on.
DWORD hand_on(const std::string& replaced, const struct stat& old_st, int fd, const struct stat& new_st) {
    file_step();
    const DWORD fault = take_fault(FileCall::HandOn);
    if (fault != ERROR_SUCCESS) return fault;
    const int old_fd = open_to_look_at(replaced);
    if (old_fd < 0) return error_of(errno);
    struct stat held;
    bool good = fstat(old_fd, &held) == 0 && held.st_dev == old_st.st_dev && held.st_ino == old_st.st_ino &&
                hand_on_attributes(old_fd, fd);
    close(old_fd);
    if (good && (new_st.st_uid != old_st.st_uid || new_st.st_gid != old_st.st_gid))
        good = fchown(fd, old_st.st_uid, old_st.st_gid) == 0;
    good = good && fchmod(fd, old_st.st_mode & 07777) == 0;
    return good ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

// The replacement takes the replaced file's name and what a Linux overwrite
// keeps of the replaced file besides its bytes: its owner, its group, its
// permission bits, its access ACL and its extended attributes, a security
// label where it differs. (Windows' own call keeps other things: the DACL,
// the attributes, the creation time, named streams, and not the owner.)
// Where one of them cannot be given (a file of another user's, which only the
// superuser may hand over; a label that the saver may not set), or the name
// cannot be taken (a sticky folder keeps another user's file), nothing
// changes and the call fails. The backup name, when given, is where the
// replaced file stands afterwards.
BOOL ReplaceFileA(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
                  DWORD replace_flags, LPVOID exclude, LPVOID reserved) {
    if (exclude || reserved || (replace_flags & ~(REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS)))
        return fail(ERROR_INVALID_PARAMETER);
    const bool backed = backup_file_name != nullptr;
    Place replaced, replacement, backup;
    if (!resolve(replaced_file_name, &replaced) || !resolve(replacement_file_name, &replacement) ||
        (backed && !resolve(backup_file_name, &backup)))
        return FALSE;
    if (replaced.volume || replacement.volume || backup.volume) {
        const bool one_volume = replaced.volume == replacement.volume && (!backed || backup.volume == replaced.volume);
        return fail(one_volume ? ERROR_ACCESS_DENIED : ERROR_NOT_SAME_DEVICE);
    }
    struct stat old_st, new_st, backup_st;
    if (lstat(replaced.host_path.c_str(), &old_st) != 0 || lstat(replacement.host_path.c_str(), &new_st) != 0)
        return fail(error_of(errno));
    if (!S_ISREG(old_st.st_mode) || !S_ISREG(new_st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    const bool backup_stands = backed && lstat(backup.host_path.c_str(), &backup_st) == 0;
    if (backup_stands && !S_ISREG(backup_st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (held_open(replaced.host_path) || held_open(replacement.host_path) ||
        (backup_stands && held_open(backup.host_path)))
        return fail(ERROR_SHARING_VIOLATION);
    const DWORD fault = take_fault(FileCall::Replace);
    if (fault == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        if (!backed) unlink(replaced.host_path.c_str());
        return fail(fault);
    }
    if (fault != ERROR_SUCCESS && fault != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) return fail(fault);

    const int fd = open_to_look_at(replacement.host_path);
    if (fd < 0) return fail(error_of(errno));
    struct stat opened;
    DWORD error = fstat(fd, &opened) == 0 && opened.st_dev == new_st.st_dev && opened.st_ino == new_st.st_ino
                      ? hand_on(replaced.host_path, old_st, fd, opened)
                      : ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS && fault != ERROR_SUCCESS) {
        // The replacement has taken what the replaced file had, and the
        // replaced file gives up its name, which the replacement then fails
        // to take.
        const std::string aside = backed ? backup.host_path : replaced.host_path + "~";
        rename(replaced.host_path.c_str(), aside.c_str());
        error = fault;
    }
    if (error == ERROR_SUCCESS) error = take_name(replaced.host_path, replacement.host_path, backed ? &backup.host_path : nullptr);
    close(fd);
    if (error != ERROR_SUCCESS) return fail(error);
    sync_folder(folder_of(replaced.host_path), replaced.host_path);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR file_name) {
    const DWORD fault = take_fault(FileCall::Delete);
    if (fault != ERROR_SUCCESS) return fail(fault);
    Place place;
    if (!resolve(file_name, &place)) return FALSE;
    if (place.volume) return fail(place.volume->exists(place.name) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    struct stat st;
    if (lstat(place.host_path.c_str(), &st) != 0) return fail(error_of(errno));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (held_open(place.host_path)) return fail(ERROR_SHARING_VIOLATION);
    file_step();
    return unlink(place.host_path.c_str()) == 0 ? TRUE : fail(error_of(errno));
}

DWORD GetFileAttributesA(LPCSTR file_name) {
    Place place;
    if (!resolve(file_name, &place)) return INVALID_FILE_ATTRIBUTES;
    if (place.volume) {
        if (place.volume->exists(place.name)) return FILE_ATTRIBUTE_NORMAL;
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    // As on Windows, a link at the end of the path is told of itself, not of
    // what it leads to: it is a reparse point, a folder when it leads to one.
    struct stat st;
    if (lstat(place.host_path.c_str(), &st) != 0) {
        last_error = error_of(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        if (stat(place.host_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void fail_file_calls(FileCall call, DWORD error, unsigned count, unsigned skip) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    faults[static_cast<int>(call)] = Fault {error, skip, count};
}

void limit_name_steps(NameSteps first) { first_name_step = first; }

void clear_file_faults() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (Fault& fault : faults) fault = Fault {};
    first_name_step = NameSteps::Exchange;
}

void end_process_at_file_step(unsigned step) { last_step = step ? steps_taken.load() + step : 0; }

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD error_code) { last_error = error_code; }

#endif
