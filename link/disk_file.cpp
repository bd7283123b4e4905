// The user's files and CRC-32.
#include <string>

#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

// The longest name a folder entry may have.
constexpr size_t NAME_MAX_BYTES = 255;
constexpr char TEMPORARY_SUFFIX[] = ".velmora-save.tmp";

// The file that a save of `target` writes before it takes the target's
// place: hidden, beside the target and named after it, so that whoever finds
// it knows whose it is, and the next save of the same file clears what a save
// cut off (a kill, a power cut) left behind. A name too long to carry the
// suffix gives up its end.
std::string temporary_name_of(const std::string& target) {
    const size_t cut = target.find_last_of("\\/");
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    const size_t room = NAME_MAX_BYTES - 1 - (sizeof TEMPORARY_SUFFIX - 1);
    return target.substr(0, start) + "." + target.substr(start, room) + TEMPORARY_SUFFIX;
}

// The path of the file open at `h`, with every link on the way followed;
// empty when it cannot be had.
std::string final_path_of(HANDLE h) {
    std::string path(MAX_PATH, '\0');
    DWORD n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n >= path.size()) {
        path.assign(n, '\0');
        n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n >= path.size()) return std::string();
    }
    path.resize(n);
    return path;
}

bool out_of_room(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// Writes all `length` bytes at the handle's position.
bool write_whole(HANDLE h, const uint8_t* buffer, uint32_t length) {
    DWORD written = 0;
    return length == 0 || (WriteFile(h, buffer, length, &written, nullptr) && written == length);
}

// Makes `at` the end of the file.
bool end_file_at(HANDLE h, uint32_t at) {
    LONG high = 0;
    return SetFilePointer(h, static_cast<LONG>(at), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           SetEndOfFile(h);
}

// A new file under a temporary name, written whole and on the disk.
enum class Written { Whole, NoRoom, Failed };
Written write_temporary(const std::string& temporary, HANDLE model, const uint8_t* buffer, uint32_t length) {
    // A leftover of a save of the same file that was cut off.
    DeleteFileA(temporary.c_str());
    HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, model);
    if (h == INVALID_HANDLE_VALUE) {
        // What stands at the name and cannot be cleared may be another
        // save's of the same file; every other refusal is the folder's.
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION
                   ? Written::Failed
                   : Written::NoRoom;
    }
    bool good = write_whole(h, buffer, length);
    good = good && FlushFileBuffers(h);
    const DWORD error = good ? ERROR_SUCCESS : GetLastError();
    good = CloseHandle(h) && good;
    if (good) return Written::Whole;
    DeleteFileA(temporary.c_str());
    return out_of_room(error) ? Written::NoRoom : Written::Failed;
}

// What became of a save through a file beside the target.
enum class Beside { Saved, Failed, InPlace };

// Writes the bytes to a file beside `target`, the file open at `existing`,
// and puts it in the target's place with all that the target had besides its
// bytes. InPlace when that cannot be done but the target may still be
// written over. `existing` is closed (set to null) before the replacement,
// which Windows does not make while the file is open; it is the new file's
// model when it may be read.
Beside save_beside(HANDLE* existing, bool readable, const std::string& target, const uint8_t* buffer,
                   uint32_t length) {
    const std::string temporary = temporary_name_of(target);
    switch (write_temporary(temporary, readable ? *existing : nullptr, buffer, length)) {
    case Written::Failed:
        return Beside::Failed;
    case Written::NoRoom:
        return Beside::InPlace;
    case Written::Whole:
        break;
    }
    CloseHandle(*existing);
    *existing = nullptr;
    if (ReplaceFileA(target.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr)) return Beside::Saved;
    // Without a backup name, this failure leaves the old file gone and the
    // new one under its temporary name, which must then take the name.
    if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
        return MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ? Beside::Saved
                                                                                      : Beside::Failed;
    DeleteFileA(temporary.c_str());
    return Beside::InPlace;
}

// Writes the bytes over the file's own, as an overwrite does, so that the
// file stays the one it was: its owner, its links, everything but its bytes.
// A longer file takes its room on the disk first: a disk too full for it
// leaves the old file whole. `info` tells the file's size.
bool save_in_place(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, const uint8_t* buffer, uint32_t length) {
    const bool grows = info.nFileSizeHigh == 0 && info.nFileSizeLow < length;
    if (grows && !end_file_at(h, length)) return false;
    LONG high = 0;
    return SetFilePointer(h, 0, &high, FILE_BEGIN) == 0 && write_whole(h, buffer, length) &&
           end_file_at(h, length) && FlushFileBuffers(h);
}

// A file where none stood: written under its temporary name and then moved
// to its own, so that a save cut off leaves no part of a file under the
// user's name. A file that appeared meanwhile is not replaced.
uint32_t save_new_file(const char* path, const uint8_t* buffer, uint32_t length) {
    const std::string temporary = temporary_name_of(path);
    if (write_temporary(temporary, nullptr, buffer, length) != Written::Whole) return 0;
    if (MoveFileExA(temporary.c_str(), path, MOVEFILE_WRITE_THROUGH)) return length;
    DeleteFileA(temporary.c_str());
    return 0;
}

// Entry i: i shifted right through eight steps, each a shift right with an
// XOR of 0xEDB88320 when the bit shifted out was 1.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int step = 0; step < 8; ++step) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}

}  // namespace

const std::array<uint32_t, 256> crc32_table = make_crc32_table();

uint32_t load_file_at(const char* path, uint8_t* buffer, uint32_t length, uint32_t offset) {
    if (!buffer) return 0;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
    DWORD got = 0;
    uint32_t result = ReadFile(h, buffer, length, &got, nullptr) ? got : 0;
    CloseHandle(h);
    // The caller's buffer holds `length` bytes; a larger count is no read.
    return result <= length ? result : 0;
}

// A save keeps the old file whole until the new bytes are all on the disk,
// and keeps what an overwrite keeps: the file's owner, group, permission
// bits and links, and a link to it stays a link. The new bytes go to a file
// beside the old one, which then takes the old one's place with its owner,
// group and permission bits, wherever that can be done: the file has one
// link, a file can be made in its folder, and the folder lets the new file
// take the old one's name with all it had. Otherwise the bytes are written
// over the old ones in place, as an overwrite does, the room for a longer
// file taken first; so is a file whose folder has no room for a second copy
// beside it. The count is the length exactly when the file holds the new
// bytes.
uint32_t save_file(const char* path, const uint8_t* buffer, uint32_t length) {
    if (!path || (!buffer && length)) return 0;
    // Opened for writing and without sharing, as the save always opened it:
    // a file that cannot be written, that another opener holds, or that is
    // no regular file is not saved to. Read access as well makes the handle
    // a model for the new file's attributes; a file that may only be
    // written is saved all the same.
    HANDLE existing = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool readable = existing != INVALID_HANDLE_VALUE;
    if (!readable && GetLastError() == ERROR_ACCESS_DENIED)
        existing = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? save_new_file(path, buffer, length)
                                                                              : 0;
    }
    // What is known of a file decides how it is saved; a file of which
    // nothing is known is not saved to.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(existing, &info)) {
        CloseHandle(existing);
        return 0;
    }
    // The file that a link leads to is the one replaced, so the link stays.
    const std::string target = final_path_of(existing);
    Beside outcome = info.nNumberOfLinks == 1 && !target.empty()
                         ? save_beside(&existing, readable, target, buffer, length)
                         : Beside::InPlace;
    if (outcome == Beside::InPlace) {
        if (!existing)
            existing = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const bool saved = existing != INVALID_HANDLE_VALUE && save_in_place(existing, info, buffer, length);
        outcome = saved ? Beside::Saved : Beside::Failed;
    }
    if (existing && existing != INVALID_HANDLE_VALUE && !CloseHandle(existing)) outcome = Beside::Failed;
    return outcome == Beside::Saved ? length : 0;
}

uint32_t crc32_of(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
