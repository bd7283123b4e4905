// The stand-in for ReplaceFileA: a file takes another's name, and with it
// what a Linux overwrite keeps of the other besides its bytes.
#ifndef _WIN32

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/file_faults.h"
#include "platform/stand_in.h"
#include "platform/win_api.h"

using namespace stand_in;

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
// no links either (exFAT), the replacement moves over the replaced file in
// one step and no backup is made, so that the name never stands empty.
// ERROR_SUCCESS or the reason.
DWORD take_name(const std::string& replaced, const std::string& replacement, const std::string* backup) {
    if (backup) {
        file_step();
        if (unlink(backup->c_str()) != 0 && errno != ENOENT) return error_of(errno);
        file_step();
        const NameSteps first = first_name_step();
        if (first == NameSteps::Exchange &&
            renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, replaced.c_str(), RENAME_EXCHANGE) == 0) {
            file_step();
            if (rename(replacement.c_str(), backup->c_str()) == 0) return ERROR_SUCCESS;
            const DWORD error = error_of(errno);
            file_step();
            if (renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, replaced.c_str(), RENAME_EXCHANGE) == 0)
                return error;
            // The replacement holds the name, and the replaced file stands
            // under the replacement's former name: the name is replaced, only
            // no backup was made.
            return ERROR_SUCCESS;
        }
        if (first == NameSteps::Exchange && !unsupported(errno)) return error_of(errno);
        file_step();
        if (first != NameSteps::Moves && link(replaced.c_str(), backup->c_str()) == 0) {
            file_step();
            if (rename(replacement.c_str(), replaced.c_str()) == 0) return ERROR_SUCCESS;
            // A move refused for want of rights is a refusal, whose backup,
            // in a folder that refuses removals, may stay as a second name.
            const DWORD error = error_of(errno);
            file_step();
            unlink(backup->c_str());
            return error == ERROR_ACCESS_DENIED ? error : ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        }
    }
    file_step();
    return rename(replacement.c_str(), replaced.c_str()) == 0 ? ERROR_SUCCESS : error_of(errno);
}

// The file flags that an overwrite keeps and that the owner of a file may
// set: no-dump, no-atime, synchronous writes, compression or none, secure
// and undoable removal, no tail merging, no copy on write (which a file takes
// only while empty: CreateFileA gives it the template's), direct access.
// Append-only and immutable files are never replaced: they cannot be opened
// for a save.
constexpr int HANDED_ON_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

bool flags_unknown(int e) { return e == ENOTTY || unsupported(e); }

// Gives the file open at `to` the flags of the one open at `from` among
// those above, and checks that it took them (a file system may leave a flag
// as it was without a word). False, with errno, when one cannot be given; a
// file system that keeps no flags has none to give.
bool hand_on_flags(int from, int to) {
    int wanted = 0, flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) return flags_unknown(errno);
    wanted &= HANDED_ON_FLAGS;
    if (ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
        if (!flags_unknown(errno)) return false;
        errno = EPERM;
        return wanted == 0;
    }
    if ((flags & HANDED_ON_FLAGS) == wanted) return true;
    int set = (flags & ~HANDED_ON_FLAGS) | wanted;
    if (ioctl(to, FS_IOC_SETFLAGS, &set) != 0 || ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) return false;
    if ((flags & HANDED_ON_FLAGS) == wanted) return true;
    errno = EPERM;
    return false;
}

// The extended flags that an overwrite keeps and that the file flags above
// do not carry: no defragmenting, and the file's bytes kept with those of
// its folder's other files.
constexpr __u32 HANDED_ON_XFLAGS = FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM;

bool same_project(const struct fsxattr& a, const struct fsxattr& b) {
    return a.fsx_projid == b.fsx_projid && (a.fsx_xflags & HANDED_ON_XFLAGS) == (b.fsx_xflags & HANDED_ON_XFLAGS);
}

// Gives the file open at `to` the project ID of the one open at `from`, by
// which a project quota counts it, and the extended flags above, and checks
// that it took them. Only the superuser may change a project ID. False,
// with errno, when one cannot be given; a file system that keeps none has
// none to give.
bool hand_on_project(int from, int to) {
    struct fsxattr wanted, had;
    if (ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0) return flags_unknown(errno);
    if (ioctl(to, FS_IOC_FSGETXATTR, &had) != 0) {
        if (!flags_unknown(errno)) return false;
        errno = EPERM;
        return wanted.fsx_projid == 0 && !(wanted.fsx_xflags & HANDED_ON_XFLAGS);
    }
    if (same_project(had, wanted)) return true;
    struct fsxattr set = had;
    set.fsx_projid = wanted.fsx_projid;
    set.fsx_xflags = (had.fsx_xflags & ~HANDED_ON_XFLAGS) | (wanted.fsx_xflags & HANDED_ON_XFLAGS);
    if (ioctl(to, FS_IOC_FSSETXATTR, &set) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &had) != 0) return false;
    if (same_project(had, wanted)) return true;
    errno = EPERM;
    return false;
}

// Gives the replacement, open at `fd`, what a Linux overwrite keeps of the
// replaced file: its extended attributes with the access ACL, its flags, its
// project ID, its
// owner and group, its permission bits. The attributes and flags come first,
// while the replacement is still the caller's own with its permission bits
// at their start, and the permission bits last, since a change of owner
// clears the set-user and set-group bits. What the replacement has already
// is not set again (a file system without owners or modes takes no change of
// them). ERROR_SUCCESS, or ERROR_ACCESS_DENIED when one of them cannot be
// handed on.
DWORD hand_on(const std::string& replaced, const struct stat& old_st, int fd, const struct stat& new_st) {
    file_step();
    const DWORD fault = take_fault(FileCall::HandOn);
    if (fault != ERROR_SUCCESS) return fault;
    const int old_fd = open_to_look_at(replaced);
    if (old_fd < 0) return error_of(errno);
    struct stat held;
    bool good = fstat(old_fd, &held) == 0 && held.st_dev == old_st.st_dev && held.st_ino == old_st.st_ino &&
                hand_on_attributes(old_fd, fd) && hand_on_flags(old_fd, fd) && hand_on_project(old_fd, fd);
    close(old_fd);
    const bool new_owner = new_st.st_uid != old_st.st_uid || new_st.st_gid != old_st.st_gid;
    if (good && new_owner) good = fchown(fd, old_st.st_uid, old_st.st_gid) == 0;
    if (good && (new_owner || (new_st.st_mode & 07777) != (old_st.st_mode & 07777)))
        good = fchmod(fd, old_st.st_mode & 07777) == 0;
    return good ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The replacement takes the replaced file's name and what a Linux overwrite
// keeps of the replaced file besides its bytes: its owner, its group, its
// permission bits, its access ACL, its extended attributes (a security label
// where it differs), its file flags and its project ID. (Windows' own call keeps other things: the DACL,
// the attributes, the creation time, named streams, and not the owner.)
// Where one of them cannot be given (a file of another user's, which only the
// superuser may hand over; a label or a project ID that the saver may not
// set), or the name cannot be taken (a sticky folder keeps another user's
// file, an xfs folder keeps files of other projects out), nothing
// changes and the call fails. The backup name, when given, is where the
// replaced file stands afterwards, but on a file system with neither an
// exchange of names nor links, where none is made. The looks at the files
// and the change are one step for every other caller: no file opened
// meanwhile is moved.
BOOL replace_file(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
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
    FolderLock lock({replaced.host_path, replacement.host_path, backed ? backup.host_path : replaced.host_path});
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
    // On one file system, a name that a file may not take there (xfs keeps
    // a file of another project out of a folder that hands its own on) is
    // a refusal.
    if (error == ERROR_NOT_SAME_DEVICE && old_st.st_dev == new_st.st_dev) error = ERROR_ACCESS_DENIED;
    close(fd);
    if (error != ERROR_SUCCESS) return fail(error);
    sync_folder(folder_of(replaced.host_path), replaced.host_path);
    return TRUE;
}

}  // namespace

BOOL ReplaceFileA(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
                  DWORD replace_flags, LPVOID exclude, LPVOID reserved) {
    call_edge(FileCall::Replace, CallEdge::Entry);
    const BOOL replaced =
        replace_file(replaced_file_name, replacement_file_name, backup_file_name, replace_flags, exclude, reserved);
    const DWORD error = last_error;
    call_edge(FileCall::Replace, CallEdge::Return);
    last_error = error;
    return replaced;
}

#endif
