// The user's files and CRC-32.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

// The longest name a folder entry may have.
constexpr size_t NAME_MAX_BYTES = 255;
// The two files that a save keeps beside the file it saves: the new bytes
// until they take the file's place, and the old file while it gives its
// place up. Short, so that both fit beside every file whose path is eight
// bytes or more shorter than the longest path; beside a longer one, a name
// is cut to fit (beside_name).
constexpr char TEMPORARY_SUFFIX[] = ".vm-new";
constexpr char BACKUP_SUFFIX[] = ".vm-old";
// What a name cut short to fit carries at its end: "~" and the CRC-32 of
// the whole name, so that names cut alike still differ.
constexpr size_t CUT_MARK_BYTES = 9;

// The name of a file beside `target`, after it: "." + its name + `suffix`, a
// hidden file on Linux (Windows hides no file for its name), so that whoever
// finds it knows whose it is. A name too long to carry the suffix, in its
// folder entry or in the longest path, gives up its end for the mark. Empty
// when the folder's own path leaves no room for such a name.
std::string beside_name(const std::string& target, const char* suffix) {
    const size_t cut = target.find_last_of("\\/");
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    const std::string folder = target.substr(0, start);
    const std::string name = target.substr(start);
    const size_t suffix_bytes = strlen(suffix);
    const size_t room =
        std::min(NAME_MAX_BYTES, folder.size() < LONGEST_FILE_PATH ? LONGEST_FILE_PATH - folder.size() : 0);
    if (1 + name.size() + suffix_bytes <= room) return folder + "." + name + suffix;
    if (room < 1 + CUT_MARK_BYTES + suffix_bytes) return std::string();
    size_t keep = std::min(name.size(), room - 1 - CUT_MARK_BYTES - suffix_bytes);
    // A byte below 0x80 ends a character in UTF-8 and in the double-byte
    // code pages alike: the cut falls after one.
    while (keep > 0 && static_cast<unsigned char>(name[keep - 1]) >= 0x80) --keep;
    char mark[CUT_MARK_BYTES + 1];
    const uint32_t crc = crc32_of(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(crc));
    return folder + "." + name.substr(0, keep) + mark + suffix;
}

// `\\?\C:\...` as `C:\...` and `\\?\UNC\server\...` as `\\server\...`, the
// form that the ANSI calls take, wherever what remains is such a path; a
// volume without a drive letter keeps the prefix.
std::string plain_path(const std::string& path) {
    static const char LONG_PREFIX[] = "\\\\?\\";
    static const char UNC[] = "UNC\\";
    if (path.compare(0, 4, LONG_PREFIX) != 0) return path;
    std::string rest = path.substr(4);
    if (rest.compare(0, 4, UNC) == 0)
        rest = "\\\\" + rest.substr(4);
    else if (rest.size() < 3 || !isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' || rest[2] != '\\')
        return path;
    return rest.size() <= LONGEST_FILE_PATH ? rest : path;
}

// The path of the file open at `h`, with every link on the way followed, in
// the form that the ANSI calls take; empty when it cannot be had or is too
// long for them (it then keeps the `\\?\` form).
std::string final_path_of(HANDLE h) {
    std::string path(MAX_PATH, '\0');
    DWORD n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n >= path.size()) {
        // The size asked for counts the closing zero; Wine's leaves it out.
        path.assign(n + 1, '\0');
        n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n >= path.size()) return std::string();
    }
    path.resize(n);
    path = plain_path(path);
    return path.compare(0, 4, "\\\\?\\") == 0 ? std::string() : path;
}

bool out_of_room(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// The waits before each new try of a call that another program may hold up
// for a moment (a virus scanner, an indexer or a sync client opens a file to
// look at it): about a second in all.
constexpr DWORD RETRY_WAITS_MS[] = {50, 100, 200, 400};

// Another opener holds the file, or holds it so that it may not be moved or
// removed yet.
bool held_up(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

// Another opener holds the file. An open refused for access is the file's
// own rights, which waiting does not change.
bool held_open(DWORD error) { return error == ERROR_SHARING_VIOLATION; }

// Makes `call` until it succeeds, fails for another reason than being held
// up, or has had its tries; GetLastError then tells the last try's reason.
template <typename Call>
bool try_patiently(Call call, bool (*held)(DWORD) = held_up) {
    for (DWORD wait : RETRY_WAITS_MS) {
        if (call()) return true;
        if (!held(GetLastError())) return false;
        Sleep(wait);
    }
    return call();
}

bool stands(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Takes away what stands at `path`, waiting out another opener; true when
// nothing stands there now, else GetLastError tells why.
bool clear(const std::string& path) {
    return try_patiently([&] {
        if (DeleteFileA(path.c_str())) return true;
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    });
}

bool move_to(HANDLE h, uint64_t at) {
    LONG high = static_cast<LONG>(at >> 32);
    SetLastError(ERROR_SUCCESS);
    return SetFilePointer(h, static_cast<LONG>(at & 0xFFFFFFFFu), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
           GetLastError() == ERROR_SUCCESS;
}

// The most that one call of ReadFile or WriteFile is given here.
constexpr size_t PIECE_BYTES = size_t {1} << 30;

// Writes all `length` bytes at the handle's position.
bool write_whole(HANDLE h, const uint8_t* buffer, size_t length) {
    for (size_t done = 0; done < length;) {
        const DWORD piece = static_cast<DWORD>(std::min(length - done, PIECE_BYTES));
        DWORD written = 0;
        if (!WriteFile(h, buffer + done, piece, &written, nullptr) || written != piece) return false;
        done += piece;
    }
    return true;
}

// Reads the file's first `length` bytes into `bytes`.
bool read_start(HANDLE h, uint8_t* bytes, size_t length) {
    if (!move_to(h, 0)) return false;
    for (size_t done = 0; done < length;) {
        DWORD got = 0;
        const DWORD piece = static_cast<DWORD>(std::min(length - done, PIECE_BYTES));
        if (!ReadFile(h, bytes + done, piece, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

// Makes `at` the end of the file.
bool end_file_at(HANDLE h, uint64_t at) { return move_to(h, at) && SetEndOfFile(h); }

uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return uint64_t {info.nFileSizeHigh} << 32 | info.nFileSizeLow;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// What is known of the file at `path` now (the file that a link there leads
// to), through an open for no access, which no other opener's share mode
// keeps out and which keeps no one out; false when nothing stands there or
// nothing can be known of it. `own`, where given, tells whether the file is
// the caller's own.
bool look_at(const char* path, BY_HANDLE_FILE_INFORMATION* info, bool* own = nullptr) {
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(h, info) != FALSE;
    if (own) *own = is_callers_own_file(h);
    CloseHandle(h);
    return known;
}

// Whether the name `path` holds the file that `info` tells of: a save judges
// by it whether the file that it wrote stands at the name, whatever another
// program or save did meanwhile.
bool holds(const char* path, const BY_HANDLE_FILE_INFORMATION& info) {
    BY_HANDLE_FILE_INFORMATION now;
    return look_at(path, &now) && same_file(now, info);
}

// Removes `path` where it still holds the file that `info` tells of, and
// leaves alone what another save has put there since.
void remove_own(const std::string& path, const BY_HANDLE_FILE_INFORMATION& info) {
    if (holds(path.c_str(), info)) DeleteFileA(path.c_str());
}

// Opens the file at `path` for a save, without sharing, as the save always
// opened it: a file that cannot be written, that another opener holds, or
// that is no regular file is not saved to; an opener that holds it for a
// moment is waited out. Read access as well makes the handle a model for the
// new file's attributes and lets the old bytes be kept for a save in place;
// a file that may only be written opens for writing alone (`readable` false).
HANDLE open_for_saving(const char* path, bool* readable) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const auto open_with = [&](DWORD access) {
        try_patiently(
            [&] {
                h = CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                return h != INVALID_HANDLE_VALUE;
            },
            held_open);
    };
    open_with(GENERIC_READ | GENERIC_WRITE);
    *readable = h != INVALID_HANDLE_VALUE;
    if (!*readable && GetLastError() == ERROR_ACCESS_DENIED) open_with(GENERIC_WRITE);
    return h;
}

// How a new file came out.
enum class Written {
    Whole,    // written whole and on the disk
    NoRoom,   // the disk has no room for it
    Refused,  // the folder takes no new file
    Failed,   // anything else; nothing is left of it
};

// Makes the file `name`, where none stands, with the bytes, and the
// attributes of `model` where one is given; `made` tells which file it is.
Written write_new_file(const std::string& name, HANDLE model, const uint8_t* buffer, uint32_t length,
                       BY_HANDLE_FILE_INFORMATION* made) {
    HANDLE h = INVALID_HANDLE_VALUE;
    try_patiently([&] {
        h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, model);
        return h != INVALID_HANDLE_VALUE;
    });
    if (h == INVALID_HANDLE_VALUE) {
        // What stands at the name is another's, and is kept.
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return Written::Refused;
        return out_of_room(error) ? Written::NoRoom : Written::Failed;
    }
    const bool known = GetFileInformationByHandle(h, made) != FALSE;
    bool good = known && write_whole(h, buffer, length);
    good = good && FlushFileBuffers(h);
    const DWORD error = good ? ERROR_SUCCESS : GetLastError();
    good = CloseHandle(h) && good;
    if (good) return Written::Whole;
    // Only a file known to be this save's own is removed.
    if (known) remove_own(name, *made);
    return out_of_room(error) ? Written::NoRoom : Written::Failed;
}

// What became of a save through a file beside the target.
enum class Beside { Saved, Failed, InPlace };

// Writes the bytes to a file beside `target`, the file open at `existing`,
// and puts it in the target's place with what the target had besides its
// bytes; ReplaceFileA keeps the old file under a backup name until the new
// one stands, so that no failure of it leaves the target's name without one
// of the two. InPlace only where the new file cannot take the target's place
// but the target may be written over: the folder takes no new file, or not
// in the target's place (the user may write the file but not hand on what it
// has), or the disk has no room for a second copy. `existing` is closed (set
// to null) before the replacement, which Windows does not make while the
// file is open; it is the new file's model when it may be read. Nothing
// stands beside the target when this starts (save_file clears it). Saved
// exactly when the target's name holds the new file, `written`: another save
// of the same name at the same moment may have moved either file.
Beside save_beside(HANDLE* existing, bool readable, const std::string& target, const uint8_t* buffer,
                   uint32_t length, BY_HANDLE_FILE_INFORMATION* written, SavedAside* aside) {
    const std::string temporary = beside_name(target, TEMPORARY_SUFFIX);
    const std::string backup = beside_name(target, BACKUP_SUFFIX);
    switch (write_new_file(temporary, readable ? *existing : nullptr, buffer, length, written)) {
    case Written::Failed:
        return Beside::Failed;
    case Written::NoRoom:
    case Written::Refused:
        return Beside::InPlace;
    case Written::Whole:
        break;
    }
    CloseHandle(*existing);
    *existing = nullptr;
    const bool replaced = try_patiently([&] {
        return ReplaceFileA(target.c_str(), temporary.c_str(), backup.c_str(), 0, nullptr, nullptr) != FALSE;
    });
    const DWORD error = GetLastError();
    if (holds(target.c_str(), *written)) {
        // The old file is of no more use. A backup that cannot be removed
        // now is cleared by the next save.
        clear(backup);
        return Beside::Saved;
    }
    if (replaced) {
        // What took the name was another save's new file, put at the
        // temporary name after this one's was cleared away; that save finds
        // it at the name.
        if (stands(target)) clear(backup);
        return Beside::Failed;
    }
    // The old file gave up the target's name and the new one did not take
    // it: the old one takes it back.
    if (!stands(target) && stands(backup))
        try_patiently([&] { return MoveFileExA(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE; });
    if (!stands(target)) {
        // The next save puts the old file back; till then the user is told
        // where both stand.
        *aside = {target, backup, temporary};
        return Beside::Failed;
    }
    // Both files have their names again. A new file that cannot be removed
    // stays for the next save to clear; in a folder that refuses removals it
    // stays for good, and the file is written in place from then on.
    remove_own(temporary, *written);
    // Refused for want of the right to put a file of the saver's in the
    // target's place with all that the target has (on Linux another user's
    // file, a sticky folder, an attribute or flag that the saver may not
    // set), or to move the target away (a folder that refuses removals): the
    // target is written over in place.
    return error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED ? Beside::InPlace
                                                                                     : Beside::Failed;
}

// The most old bytes that a save in place keeps in memory to put back: many
// times the largest dump, and little beside what any machine has free. A
// larger file is not written over.
constexpr uint64_t MOST_KEPT_BYTES = uint64_t {64} << 20;

// Whether `name` is that of a file system that writes every changed block to
// new room and frees the old block only then (copy on write): btrfs, ZFS and
// bcachefs, ReFS on Windows.
bool copies_on_write(const WCHAR* name) {
    std::string kind;
    for (; *name; ++name) kind += *name > 0 && *name < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(*name))) : '?';
    return kind == "btrfs" || kind == "zfs" || kind == "bcachefs" || kind == "refs";
}

// Whether an overwrite of the file open at `h`, `old_size` bytes with
// `length` new ones, that fails partway can still put the old bytes back.
// Most file systems write over a file's own blocks, which takes no room. One
// that copies on write needs new room for every byte written over, the new
// ones and then the old ones that go back, so its disk must have room for
// both: its free room is asked of the folder of `target`, the file's own
// path. A file system that cannot be named counts as one that copies on
// write, and one whose room cannot be had, or the room of whose file's
// folder is not known, as one without room.
bool room_to_write_over(HANDLE h, const std::string& target, uint64_t old_size, uint64_t length) {
    WCHAR name[MAX_PATH + 1] = {0};
    if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1) &&
        !copies_on_write(name))
        return true;
    if (target.empty()) return false;
    const size_t cut = target.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string(".") : target.substr(0, cut + 1);
    ULARGE_INTEGER room;
    return GetDiskFreeSpaceExA(folder.c_str(), &room, nullptr, nullptr) && room.QuadPart >= old_size + length;
}

// Writes the bytes over the file's own, as an overwrite does, so that the
// file stays the one it was: its owner, its links, everything but its bytes.
// A failed save leaves the file as it was wherever the disk still takes
// writes: every old byte is kept first, and whichever call fails (a write,
// the new end, a flush), the old bytes and length go back. The new bytes are
// written and flushed before the file is cut to their length. The
// overwritten part takes no new room, the file's own blocks holding it, and
// the room for a longer file is set aside before anything is written. A file
// that does not hold its bytes block for block (sparse, compressed) could
// need room that nothing sets aside, and so could a file on a file system
// that copies on write, unless its disk has room for the new bytes and the
// old ones (room_to_write_over); one that may not be read, or whose bytes are
// more than a save keeps in memory, cannot be kept: such a file is not
// written over. A kill or a power cut during the write still leaves a mixed
// file; `info` is the file's own and `target` its path, empty when unknown.
bool save_in_place(HANDLE h, bool readable, const BY_HANDLE_FILE_INFORMATION& info, const std::string& target,
                   const uint8_t* buffer, uint32_t length) {
    if (!readable || (info.dwFileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED))) return false;
    const uint64_t old_size = size_of(info);
    if (old_size > MOST_KEPT_BYTES || !room_to_write_over(h, target, old_size, length)) return false;
    const size_t old_bytes = static_cast<size_t>(old_size);
    std::unique_ptr<uint8_t[]> kept(new (std::nothrow) uint8_t[old_bytes ? old_bytes : 1]);
    if (!kept || !read_start(h, kept.get(), old_bytes)) return false;
    bool good = length <= old_size || end_file_at(h, length);
    good = good && move_to(h, 0) && write_whole(h, buffer, length) && FlushFileBuffers(h);
    good = good && (length >= old_size || (end_file_at(h, length) && FlushFileBuffers(h)));
    if (good) return true;
    if (move_to(h, 0)) write_whole(h, kept.get(), old_bytes);
    end_file_at(h, old_size);
    FlushFileBuffers(h);
    return false;
}

// A file where none stood: written under its temporary name and then moved
// to its own, so that a save cut off leaves no part of a file under the
// user's name. A file that appeared meanwhile is not replaced. Where no
// temporary name fits beside it, or the folder lets a file be made but not
// moved or removed, the file is made under its own name. Saved exactly when
// the name holds the file that this save made: where two saves of one name
// meet, the one whose file took the name has saved, whichever of them moved
// it there.
uint32_t save_new_file(const char* path, const uint8_t* buffer, uint32_t length) {
    const std::string temporary = beside_name(path, TEMPORARY_SUFFIX);
    // A file left at the temporary name by a save cut off is no file of the
    // user's: nothing stands at the name that it was to take. One that a
    // save still writes is held, and stays.
    bool direct = temporary.empty() || !clear(temporary);
    if (direct && !temporary.empty() && GetLastError() != ERROR_ACCESS_DENIED) return 0;
    BY_HANDLE_FILE_INFORMATION made;
    if (!direct) {
        if (write_new_file(temporary, nullptr, buffer, length, &made) != Written::Whole) return 0;
        const bool moved =
            try_patiently([&] { return MoveFileExA(temporary.c_str(), path, MOVEFILE_WRITE_THROUGH) != FALSE; });
        const DWORD error = GetLastError();
        if (holds(path, made)) return length;
        // Moved, it was another save's file, which that save finds at the
        // name.
        if (moved) return 0;
        remove_own(temporary, made);
        if (error != ERROR_ACCESS_DENIED) return 0;
    }
    return write_new_file(path, nullptr, buffer, length, &made) == Written::Whole && holds(path, made) ? length : 0;
}

// Whether what stands at `name` can be the old file that a save cut off
// left there: a regular file with one name, no link, and the saver's own, as
// every file that a save sets aside is. Anything else (a link, a second name
// of another file, a folder, a FIFO, another user's file) is no file of this
// save's, whoever put it there. `info` tells which file it is.
bool may_be_old_file(const std::string& name, BY_HANDLE_FILE_INFORMATION* info) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    bool own = false;
    return look_at(name.c_str(), info, &own) && own && info->nNumberOfLinks == 1 &&
           !(info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// What a save cut off may have left beside the empty name `path`: the old
// file under the backup name, which the save puts back first. What cannot be
// the old file stays where it is, and the save makes a new file.
enum class Restore { Nothing, Restored, Failed };

Restore restore_backup(const char* path, SavedAside* aside) {
    const std::string backup = beside_name(path, BACKUP_SUFFIX);
    BY_HANDLE_FILE_INFORMATION kept;
    if (backup.empty() || !may_be_old_file(backup, &kept)) return Restore::Nothing;
    if (try_patiently([&] { return MoveFileExA(backup.c_str(), path, MOVEFILE_WRITE_THROUGH) != FALSE; })) {
        // What took the name must be what was looked at, and still such a
        // file; anything put at the backup name meanwhile goes back there,
        // and nothing is saved.
        BY_HANDLE_FILE_INFORMATION now;
        if (may_be_old_file(path, &now) && same_file(now, kept)) return Restore::Restored;
        MoveFileExA(path, backup.c_str(), MOVEFILE_WRITE_THROUGH);
        return Restore::Failed;
    }
    const std::string temporary = beside_name(path, TEMPORARY_SUFFIX);
    *aside = {path, backup, stands(temporary) ? temporary : std::string()};
    return Restore::Failed;
}

// open_for_saving, and what is known of the file, which decides how it is
// saved: a file of which nothing is known is not saved to. The handle is
// INVALID_HANDLE_VALUE when either fails, GetLastError telling why.
HANDLE open_and_look(const char* path, bool* readable, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = open_for_saving(path, readable);
    if (h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(h, info)) return h;
    const DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The save itself; `aside` tells where a save that fails leaves the file
// when its name stands empty.
uint32_t save(const char* path, const uint8_t* buffer, uint32_t length, SavedAside* aside) {
    bool readable = false;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE existing = open_and_look(path, &readable, &info);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return 0;
        switch (restore_backup(path, aside)) {
        case Restore::Nothing:
            return save_new_file(path, buffer, length);
        case Restore::Failed:
            return 0;
        case Restore::Restored:
            existing = open_and_look(path, &readable, &info);
            if (existing == INVALID_HANDLE_VALUE) return 0;
            break;
        }
    }
    // The file that a link leads to is the one replaced, so the link stays.
    // Where its path cannot be had in a form that the calls take, the path
    // as opened serves when it names the file itself; through a link the file
    // is written in place.
    std::string target = final_path_of(existing);
    if (target.empty()) {
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) target = path;
    }
    const std::string temporary = target.empty() ? std::string() : beside_name(target, TEMPORARY_SUFFIX);
    const std::string backup = target.empty() ? std::string() : beside_name(target, BACKUP_SUFFIX);
    // What a save cut off left beside the file is of no more use: the file
    // stands, old or new. A backup may be a second name of the file, so it
    // goes before the file's names are counted, and while the file is not
    // open, since no open file's name is removed. In a folder that refuses
    // removals it stays, and the file is written in place.
    bool in_place = temporary.empty() || backup.empty() || info.nNumberOfLinks != 1;
    if (!temporary.empty() && !backup.empty() && (stands(temporary) || stands(backup))) {
        CloseHandle(existing);
        const bool cleared = clear(temporary) && clear(backup);
        if (!cleared && GetLastError() != ERROR_ACCESS_DENIED) return 0;
        existing = open_and_look(path, &readable, &info);
        if (existing == INVALID_HANDLE_VALUE) return 0;
        in_place = !cleared || info.nNumberOfLinks != 1;
    }
    BY_HANDLE_FILE_INFORMATION written = info;
    Beside outcome =
        in_place ? Beside::InPlace : save_beside(&existing, readable, target, buffer, length, &written, aside);
    if (outcome == Beside::InPlace) {
        // Reopened after a replacement that did not take place, it must
        // still be the file it was.
        if (!existing) {
            bool still_readable = false;
            BY_HANDLE_FILE_INFORMATION now;
            HANDLE h = open_and_look(target.c_str(), &still_readable, &now);
            if (h != INVALID_HANDLE_VALUE && still_readable && same_file(now, info)) {
                existing = h;
                info = now;
            } else if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
        const bool saved = existing && save_in_place(existing, readable, info, target, buffer, length);
        outcome = saved ? Beside::Saved : Beside::Failed;
        written = info;
    }
    if (existing && !CloseHandle(existing)) outcome = Beside::Failed;
    // Done when the name holds the file that the save wrote, whatever
    // another program or save did meanwhile.
    return outcome == Beside::Saved && holds(path, written) ? length : 0;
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
// and keeps what an overwrite keeps. The new bytes go to a file beside the
// old one, which then takes the old one's place: on Linux with the old one's
// owner, group, permission bits, access ACL, extended attributes and file
// flags, on Windows with what ReplaceFileA keeps (the DACL, the attributes,
// the creation time, named streams; the owner becomes the one who saves).
// Only a file with a second name, a folder that takes no new file (or not in
// the file's place, or refuses removals), a folder too long for a name beside
// the file, and a disk without room for a second copy have the bytes written
// over the old ones in place, keeping the links; a failed save there leaves
// the old file as it was too, but a kill or a power cut partway leaves it
// mixed. A file that cannot be kept whole while it is written over (holes,
// more than a save keeps in memory, a file system that copies on write
// without room for both copies) is not written over. A link to the file
// stays a link. What a save cut off left beside the file is cleared by the
// next save, the old file put back first where the file's own name stands
// empty and what stands at the backup name can be it. The count is the
// length exactly when, after the save's last step, the name holds the file
// that the save wrote.
uint32_t save_file(const char* path, const uint8_t* buffer, uint32_t length) {
    return save_file_noting(path, buffer, length, nullptr);
}

uint32_t save_file_noting(const char* path, const uint8_t* buffer, uint32_t length, SavedAside* noted) {
    SavedAside aside;
    const uint32_t saved = path && (buffer || !length) ? save(path, buffer, length, &aside) : 0;
    if (noted) *noted = saved ? SavedAside() : aside;
    return saved;
}

uint32_t crc32_of(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
