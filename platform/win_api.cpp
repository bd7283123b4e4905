// Stand-ins for the kernel32 file and volume calls, over the drive table.
#ifndef _WIN32

#include "platform/win_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

std::mutex table_mutex;
AttachedVolume attached[26];
std::vector<HostVolume> host_volumes;
bool host_volumes_scanned = false;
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

// An open file: a name in an attached volume, or a host descriptor.
struct FileHandle {
    Volume* volume = nullptr;
    std::string name;
    int fd = -1;
    bool unbuffered = false;  // every read must reach the device
    bool direct = false;      // the descriptor has O_DIRECT
    bool writable = false;
    uint64_t position = 0;
};

bool write_all(int fd, const uint8_t* data, size_t length, uint64_t offset, size_t* done) {
    *done = 0;
    while (*done < length) {
        ssize_t n = pwrite(fd, data + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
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

}  // namespace

void set_host_volume_scan(std::vector<HostVolume> (*scan)()) {
    std::lock_guard<std::mutex> lock(table_mutex);
    host_volume_scan = scan ? scan : scan_host_volumes;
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
    (void)share_mode;
    (void)security_attributes;
    (void)template_file;
    if (!file_name) return INVALID_HANDLE_VALUE;
    const bool want_write = (desired_access & GENERIC_WRITE) != 0;
    const bool want_read = (desired_access & GENERIC_READ) != 0;
    const bool create = creation_disposition == CREATE_ALWAYS ||
                        creation_disposition == CREATE_NEW ||
                        creation_disposition == OPEN_ALWAYS;
    const bool truncate = creation_disposition == CREATE_ALWAYS ||
                          creation_disposition == TRUNCATE_EXISTING;

    std::string host_path;
    std::string rest;
    int index = drive_index(file_name, &rest);
    if (index >= 0) {
        DriveEntry entry;
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            if (!lookup_drive_locked(index, &entry)) return INVALID_HANDLE_VALUE;
        }
        if (rest.empty()) return INVALID_HANDLE_VALUE;
        for (char& c : rest)
            if (c == '\\') c = '/';
        if (entry.volume) {
            Volume* v = entry.volume;
            bool present = v->exists(rest);
            if (creation_disposition == CREATE_NEW && present) return INVALID_HANDLE_VALUE;
            if (!present && !create) return INVALID_HANDLE_VALUE;
            if ((!present || truncate) && !v->create(rest)) return INVALID_HANDLE_VALUE;
            FileHandle* h = new FileHandle;
            h->volume = v;
            h->name = rest;
            h->writable = want_write;
            return h;
        }
        host_path = entry.root;
        if (host_path.empty() || host_path.back() != '/') host_path += '/';
        host_path += rest;
    } else {
        host_path = file_name;
    }

    int flags = O_CLOEXEC;
    if (want_read && want_write) flags |= O_RDWR;
    else if (want_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (create) flags |= O_CREAT;
    if (creation_disposition == CREATE_NEW) flags |= O_EXCL;
    if (truncate) flags |= O_TRUNC;
    // A write has reached the device when WriteFile returns.
    if (want_write) flags |= O_DSYNC;
    const bool unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;

    int fd = -1;
    bool direct = false;
    if (unbuffered) {
        fd = open(host_path.c_str(), flags | O_DIRECT, 0666);
        direct = fd >= 0;
    }
    if (fd < 0) fd = open(host_path.c_str(), flags, 0666);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    FileHandle* h = new FileHandle;
    h->fd = fd;
    h->unbuffered = unbuffered;
    h->direct = direct;
    h->writable = want_write;
    return h;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
    if (!file || file == INVALID_HANDLE_VALUE) return INVALID_SET_FILE_POINTER;
    FileHandle* h = static_cast<FileHandle*>(file);
    int64_t move = distance_high ? ((static_cast<int64_t>(*distance_high) << 32) |
                                    static_cast<uint32_t>(distance))
                                 : static_cast<int64_t>(distance);
    int64_t base = 0;
    if (move_method == FILE_CURRENT) {
        base = static_cast<int64_t>(h->position);
    } else if (move_method == FILE_END) {
        if (h->volume) return INVALID_SET_FILE_POINTER;
        struct stat st;
        if (fstat(h->fd, &st) != 0) return INVALID_SET_FILE_POINTER;
        base = st.st_size;
    } else if (move_method != FILE_BEGIN) {
        return INVALID_SET_FILE_POINTER;
    }
    int64_t target = base + move;
    if (target < 0) return INVALID_SET_FILE_POINTER;
    h->position = static_cast<uint64_t>(target);
    if (distance_high) *distance_high = static_cast<LONG>(h->position >> 32);
    return static_cast<DWORD>(h->position & 0xFFFFFFFFu);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
    (void)overlapped;
    if (bytes_read) *bytes_read = 0;
    if (!file || file == INVALID_HANDLE_VALUE || (!buffer && bytes_to_read)) return FALSE;
    FileHandle* h = static_cast<FileHandle*>(file);
    if (bytes_to_read == 0) return TRUE;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (h->volume) {
        if (h->position > 0xFFFFFFFFu) return FALSE;
        uint32_t n = h->volume->read(h->name, static_cast<uint32_t>(h->position), out, bytes_to_read);
        if (n == 0) return FALSE;
        h->position += n;
        if (bytes_read) *bytes_read = n;
        return TRUE;
    }
    ssize_t n = h->unbuffered ? device_read(h, out, bytes_to_read)
                              : read_at(h->fd, out, bytes_to_read, h->position);
    if (n < 0) return FALSE;
    h->position += static_cast<uint64_t>(n);
    if (bytes_read) *bytes_read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
    (void)overlapped;
    if (bytes_written) *bytes_written = 0;
    if (!file || file == INVALID_HANDLE_VALUE || (!buffer && bytes_to_write)) return FALSE;
    FileHandle* h = static_cast<FileHandle*>(file);
    if (!h->writable) return FALSE;
    if (bytes_to_write == 0) return TRUE;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (h->volume) {
        if (h->position > 0xFFFFFFFFu) return FALSE;
        uint32_t n = h->volume->write(h->name, static_cast<uint32_t>(h->position), in, bytes_to_write);
        if (n == 0) return FALSE;
        h->position += n;
        if (bytes_written) *bytes_written = n;
        return TRUE;
    }
    size_t done = 0;
    bool good = write_all(h->fd, in, bytes_to_write, h->position, &done);
    h->position += done;
    if (bytes_written) *bytes_written = static_cast<DWORD>(done);
    // A write that stopped on an error failed, however much of it got out.
    return good ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (!object || object == INVALID_HANDLE_VALUE) return FALSE;
    FileHandle* h = static_cast<FileHandle*>(object);
    bool good = true;
    if (h->fd >= 0) good = close(h->fd) == 0;
    delete h;
    return good ? TRUE : FALSE;
}

#endif
