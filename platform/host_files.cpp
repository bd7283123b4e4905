// Stand-ins for the kernel32 calls on files and their handles: opening,
// reading, writing, cutting, flushing and closing a file, and what a handle
// or a path tells of it.
#ifndef _WIN32

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_faults.h"
#include "platform/stand_in.h"
#include "platform/volume.h"
#include "platform/win_api.h"

namespace stand_in {

thread_local DWORD last_error = ERROR_SUCCESS;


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

}  // namespace stand_in

using namespace stand_in;

namespace {

// The sector size of every volume here: what an unbuffered read's offset,
// length and buffer address must be whole multiples of.
constexpr uint64_t SECTOR_SIZE = 512;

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

// Gives the new file open at `fd` the template's way of storing its bytes
// (no copy on write), which a file system takes only while the file is
// empty, as a new file takes a template's attributes on Windows. Where it
// cannot be given, the file keeps its own; ReplaceFileA then finds the two
// apart.
void take_storage_of(int fd, int template_fd) {
    int wanted = 0, flags = 0;
    if (ioctl(template_fd, FS_IOC_GETFLAGS, &wanted) != 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    if (!((wanted ^ flags) & FS_NOCOW_FL)) return;
    flags = (flags & ~FS_NOCOW_FL) | (wanted & FS_NOCOW_FL);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// Opens a host file as CreateFileA does. Only a regular file opens: a FIFO,
// a socket or a device could hold the open, or every read and write after
// it, for good, and a folder is no file. The look before the open keeps the
// open off anything else, O_NONBLOCK keeps it from waiting should the path
// change in between, and the descriptor's own look confirms what opened.
// The open and its lock are one step for the other callers, which move and
// remove no file that is open (the folder's lock). An open for no access
// only tells of the file: as on Windows, any other opener's share mode lets
// it in, and it keeps no opener out.
HANDLE open_host_file(const std::string& path, DWORD desired_access, DWORD share_mode, DWORD disposition,
                      DWORD flags_and_attributes, HANDLE template_file) {
    const bool want_write = (desired_access & GENERIC_WRITE) != 0;
    const bool want_read = (desired_access & GENERIC_READ) != 0;
    const bool looks_only = !want_write && !want_read && disposition == OPEN_EXISTING;
    FolderLock lock({path});
    struct stat st;
    const bool was_there = stat(path.c_str(), &st) == 0;
    if (!was_there && errno != ENOENT) return refuse(error_of(errno));
    if (was_there && !S_ISREG(st.st_mode)) return refuse(ERROR_ACCESS_DENIED);
    if (was_there && disposition == CREATE_NEW) return refuse(ERROR_FILE_EXISTS);
    if (!was_there && !creates(disposition)) return refuse(ERROR_FILE_NOT_FOUND);

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (looks_only) flags = O_CLOEXEC | O_PATH;
    else if (want_read && want_write) flags |= O_RDWR;
    else if (want_write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (creates(disposition)) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_EXCL;
    // A write has reached the device when WriteFile returns.
    if (want_write) flags |= O_DSYNC;
    // A new file takes the permission bits of the template, as it takes a
    // template's attributes on Windows.
    int template_mode = -1, template_fd = -1;
    if (template_file && template_file != INVALID_HANDLE_VALUE) {
        const FileHandle* t = static_cast<const FileHandle*>(template_file);
        // Windows takes a template for a new file only through a handle
        // that may read it.
        if (!was_there && !t->readable) return refuse(ERROR_ACCESS_DENIED);
        struct stat ts;
        if (t->fd >= 0 && fstat(t->fd, &ts) == 0) {
            template_mode = static_cast<int>(ts.st_mode & 07777);
            template_fd = t->fd;
        }
    }
    const mode_t mode = template_mode >= 0 ? static_cast<mode_t>(template_mode) : 0666;
    const bool unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;

    int fd = -1;
    bool direct = false;
    if (unbuffered && !looks_only) {
        fd = open(path.c_str(), flags | O_DIRECT, mode);
        direct = fd >= 0;
    }
    if (fd < 0) fd = open(path.c_str(), flags, mode);
    // A creating open that finds no file has no folder to make it in.
    if (fd < 0) return refuse(errno == ENOENT && creates(disposition) ? ERROR_PATH_NOT_FOUND : error_of(errno));
    struct stat opened;
    const int status = looks_only ? 0 : fcntl(fd, F_GETFL);
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || status < 0 ||
        (!looks_only && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        close(fd);
        return refuse(ERROR_ACCESS_DENIED);
    }
    // Share mode 0 keeps every other opener out while the handle is open,
    // any other share mode lets in the others that share: the host's lock,
    // taken without waiting, stands for Windows' sharing check. A file
    // system without locks opens unlocked.
    if (!looks_only && flock(fd, (share_mode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        return refuse(ERROR_SHARING_VIOLATION);
    }
    if (!was_there && template_mode >= 0) {
        fchmod(fd, static_cast<mode_t>(template_mode));
        take_storage_of(fd, template_fd);
    }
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
    h->looks_only = looks_only;
    h->opened_device = opened.st_dev;
    h->opened_index = opened.st_ino;
    note_opened(disposition, was_there);
    return h;
}

}  // namespace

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
    if (h->looks_only) return fail(ERROR_ACCESS_DENIED);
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
    if (fstat(h->fd, &st) != 0) {
        // As on Windows, a file open for no access is told of under no name
        // too: by what it was, one name of that index and nothing more.
        if (!h->looks_only || errno != ENOENT) return fail(error_of(errno));
        st = {};
        st.st_mode = S_IFREG | 0600;
        st.st_dev = h->opened_device;
        st.st_ino = h->opened_index;
        st.st_nlink = 1;
    }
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

namespace {

// The name that Windows' own drivers, or their ports, give the file system
// of each kind that the host tells; another kind is named by its number.
std::string file_system_name_of(const struct statfs& st) {
    struct Kind {
        unsigned long magic;
        const char* name;
    };
    static const Kind KINDS[] = {
        {0x9123683Eul, "btrfs"},   {0x2FC12FC1ul, "zfs"},  {0xCA451A4Eul, "bcachefs"}, {0xEF53ul, "ext4"},
        {0x58465342ul, "xfs"},     {0x01021994ul, "tmpfs"}, {0x4D44ul, "FAT"},          {0x2011BAB0ul, "exFAT"},
        {0x7366746Eul, "NTFS"},    {0x65735546ul, "fuse"},  {0x6969ul, "nfs"},          {0xFF534D42ul, "cifs"},
        {0x794C7630ul, "overlay"},
    };
    const unsigned long magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    for (const Kind& kind : KINDS)
        if (kind.magic == magic) return kind.name;
    char number[16];
    snprintf(number, sizeof number, "0x%lx", magic);
    return number;
}

void put_wide(const std::string& text, LPWSTR out, DWORD size) {
    if (!out || size == 0) return;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    out[n] = 0;
}

}  // namespace

// What the file system of the open file is, by the name Windows gives its
// kind. Only a host file has one.
BOOL GetVolumeInformationByHandleW(HANDLE file, LPWSTR volume_name, DWORD volume_name_size,
                                   LPDWORD serial_number, LPDWORD max_component_length,
                                   LPDWORD file_system_flags, LPWSTR file_system_name,
                                   DWORD file_system_name_size) {
    if (!file || file == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    const DWORD fault = take_fault(FileCall::VolumeName);
    if (fault != ERROR_SUCCESS) return fail(fault);
    const FileHandle* h = static_cast<const FileHandle*>(file);
    if (h->volume) return fail(ERROR_NOT_SUPPORTED);
    struct statfs st;
    struct stat held;
    if (fstatfs(h->fd, &st) != 0 || fstat(h->fd, &held) != 0) return fail(error_of(errno));
    const std::string name = file_system_name_of(st);
    if (file_system_name && name.size() + 1 > file_system_name_size) return fail(ERROR_INSUFFICIENT_BUFFER);
    put_wide("", volume_name, volume_name_size);
    if (serial_number) *serial_number = static_cast<DWORD>(held.st_dev);
    if (max_component_length) *max_component_length = static_cast<DWORD>(st.f_namelen);
    if (file_system_flags) *file_system_flags = 0;
    put_wide(name, file_system_name, file_system_name_size);
    return TRUE;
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

bool is_callers_own_file(HANDLE file) {
    if (!file || file == INVALID_HANDLE_VALUE) return false;
    const FileHandle* h = static_cast<const FileHandle*>(file);
    struct stat st;
    if (h->volume || fstat(h->fd, &st) != 0) return false;
    return geteuid() == 0 || st.st_uid == geteuid();
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD error_code) { last_error = error_code; }

#endif
