// Stand-ins for the kernel32 drive and volume calls: the drive table, where
// attached volumes and the host's own volumes stand at their letters, and
// what a path through it leads to.
#ifndef _WIN32

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/host_volumes.h"
#include "platform/stand_in.h"
#include "platform/volume.h"
#include "platform/win_api.h"

using namespace stand_in;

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
}  // namespace

namespace stand_in {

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

}  // namespace stand_in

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

// The room on the volume that holds the folder: a host folder's file system,
// as the host tells it; no folder, the current one. An attached volume tells
// nothing of its room.
namespace {

// A number that the kernel shows in one of its files; false when it cannot
// be read.
bool read_number(const std::string& path, uint64_t* out) {
    std::ifstream in(path);
    unsigned long long n = 0;
    if (!(in >> n)) return false;
    *out = n;
    return true;
}

// What a btrfs quota group's limit leaves of room to the subvolume that
// holds `folder`, which the file system's free room does not tell: its
// limit on the bytes that the subvolume refers to and on those that are its
// alone, less what it has and what its writes have set aside. False when no
// such limit holds there (not btrfs, no quotas, no limit) or it cannot be
// read.
bool room_under_quota(const std::string& folder, uint64_t* room) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct statfs fs;
    struct btrfs_ioctl_fs_info_args info;
    struct btrfs_ioctl_get_subvol_info_args subvolume;
    memset(&info, 0, sizeof info);
    memset(&subvolume, 0, sizeof subvolume);
    // The kernel answers the look at a subvolume's details with a count,
    // not always 0.
    const bool known = fstatfs(fd, &fs) == 0 && static_cast<uint32_t>(fs.f_type) == 0x9123683Eu &&
                       ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0 && ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &subvolume) >= 0 &&
                       subvolume.treeid != 0;
    close(fd);
    if (!known) return false;
    char uuid[40];
    const uint8_t* id = info.fsid;
    snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
             id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    const std::string group = std::string("/sys/fs/btrfs/") + uuid + "/qgroups/0_" + std::to_string(subvolume.treeid) + "/";
    uint64_t limits = 0, reserved = 0, part = 0;
    if (!read_number(group + "limit_flags", &limits)) return false;
    for (const char* name : {"rsv_data", "rsv_meta_pertrans", "rsv_meta_prealloc"})
        if (read_number(group + name, &part)) reserved += part;
    bool limited = false;
    const struct {
        uint64_t flag;
        const char* limit;
        const char* used;
    } KINDS[] = {{BTRFS_QGROUP_LIMIT_MAX_RFER, "max_referenced", "referenced"},
                 {BTRFS_QGROUP_LIMIT_MAX_EXCL, "max_exclusive", "exclusive"}};
    for (const auto& kind : KINDS) {
        uint64_t limit = 0, used = 0;
        if (!(limits & kind.flag)) continue;
        // A limit that cannot be read leaves no room that can be counted on.
        if (!read_number(group + kind.limit, &limit) || !read_number(group + kind.used, &used)) limit = used = 0;
        const uint64_t left = limit > used + reserved ? limit - used - reserved : 0;
        *room = limited ? std::min(*room, left) : left;
        limited = true;
    }
    return limited;
}

}  // namespace

// The room free to the caller is, as on Windows with per-user quotas, what
// the caller may still write there: the file system's free room, and no more
// than a quota leaves it (statvfs tells a project's quota where xfs or ext4
// counts the folder in one; a btrfs quota group is read apart).
BOOL GetDiskFreeSpaceExA(LPCSTR directory_name, PULARGE_INTEGER free_bytes_available_to_caller,
                         PULARGE_INTEGER total_number_of_bytes, PULARGE_INTEGER total_number_of_free_bytes) {
    const DWORD fault = take_fault(FileCall::FreeSpace);
    if (fault != ERROR_SUCCESS) return fail(fault);
    std::string folder = directory_name ? directory_name : ".";
    std::string rest;
    const int index = drive_index(folder.c_str(), &rest);
    if (index >= 0) {
        DriveEntry entry;
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            if (!lookup_drive_locked(index, &entry)) return fail(ERROR_PATH_NOT_FOUND);
        }
        if (entry.volume) return fail(ERROR_NOT_SUPPORTED);
        for (char& c : rest)
            if (c == '\\') c = '/';
        folder = entry.root + "/" + rest;
    }
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return fail(error_of(errno));
    if (free_bytes_available_to_caller) {
        uint64_t room = uint64_t {st.f_bavail} * st.f_frsize, quota_room = 0;
        if (room_under_quota(folder, &quota_room)) room = std::min(room, quota_room);
        free_bytes_available_to_caller->QuadPart = room;
    }
    if (total_number_of_bytes) total_number_of_bytes->QuadPart = uint64_t {st.f_blocks} * st.f_frsize;
    if (total_number_of_free_bytes) total_number_of_free_bytes->QuadPart = uint64_t {st.f_bfree} * st.f_frsize;
    return TRUE;
}

#endif
