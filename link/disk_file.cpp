// The user's files and CRC-32.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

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
std::string beside_name(const std::string& target, const std::string& suffix) {
    const size_t cut = target.find_last_of("\\/");
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    const std::string folder = target.substr(0, start);
    const std::string name = target.substr(start);
    const size_t suffix_bytes = suffix.size();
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

// Whether nothing at all stands at `path`: a name that cannot be looked at
// (a file whose removal waits for its last opener to let it go, on Windows)
// is taken.
bool free_name(const std::string& path) {
    if (stands(path)) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Takes away what stands at `path`, waiting out another opener (`held`);
// true when nothing stands there now, else GetLastError tells why.
bool clear(const std::string& path, bool (*held)(DWORD) = held_up) {
    return try_patiently(
        [&] {
            if (DeleteFileA(path.c_str())) return true;
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        },
        held);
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

// Opens the file at `path` (the file that a link there leads to) for no
// access, which no other opener's share mode keeps out and which keeps no
// one out: it only tells of the file. While it is open the file stands, if
// under no name, and keeps its index, which no other file can then have.
HANDLE open_to_look(const char* path) {
    return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// A file open for no access, closed with the object that holds it, and the
// volume that it was on when opened, which no move changes (Wine forgets
// the volume of a file that has lost the name that it was opened by).
class Held {
public:
    Held() = default;
    explicit Held(HANDLE h) { reset(h); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(nullptr); }
    void reset(HANDLE h) {
        if (h_) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
        BY_HANDLE_FILE_INFORMATION info;
        if (h_ && !GetFileInformationByHandle(h_, &info)) {
            CloseHandle(h_);
            h_ = nullptr;
        }
        volume_ = h_ ? info.dwVolumeSerialNumber : 0;
    }
    HANDLE get() const { return h_; }
    DWORD volume() const { return volume_; }

private:
    HANDLE h_ = nullptr;
    DWORD volume_ = 0;
};

// What is known of the file at `path` now, through an open for no access;
// false when nothing stands there or nothing can be known of it. `own`,
// where given, tells whether the file is the caller's own.
bool look_at(const char* path, BY_HANDLE_FILE_INFORMATION* info, bool* own = nullptr) {
    HANDLE h = open_to_look(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(h, info) != FALSE;
    if (own) *own = is_callers_own_file(h);
    CloseHandle(h);
    return known;
}

// Whether the name `path` holds the file open at `file` now: a save judges
// by it whether the file that it wrote stands at the name, whatever another
// program or save did meanwhile. Both are asked now, while the handle keeps
// the file and its index, so that no file made meanwhile can pass for it
// (a removed file's number goes to the next new file on many file systems,
// and on FAT a file's index changes with its name).
bool holds(const char* path, const Held& file) {
    BY_HANDLE_FILE_INFORMATION now, mine;
    if (!file.get() || !look_at(path, &now) || !GetFileInformationByHandle(file.get(), &mine)) return false;
    mine.dwVolumeSerialNumber = file.volume();
    return same_file(now, mine);
}

// The same of a file that the save holds open under the name.
bool holds(const char* path, HANDLE file) {
    BY_HANDLE_FILE_INFORMATION now, mine;
    return look_at(path, &now) && GetFileInformationByHandle(file, &mine) && same_file(now, mine);
}

// Removes `path` where it still holds the file `file`, waiting out another
// opener for a moment, and leaves alone what another save has put there
// since.
void remove_own(const std::string& path, const Held& file) {
    if (holds(path.c_str(), file)) clear(path, held_open);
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
    Taken,    // something stands at the name, and is kept
    NoRoom,   // the disk has no room for it
    Refused,  // the folder takes no new file
    Failed,   // anything else; nothing is left of it
};

// Makes the file `name`, where none stands, with the bytes, and the
// attributes of `model` where one is given. `made` holds the file, open for
// no access, so that the save can tell it at any name until it lets it go.
Written write_new_file(const std::string& name, HANDLE model, const uint8_t* buffer, uint32_t length, Held* made) {
    HANDLE h = INVALID_HANDLE_VALUE;
    try_patiently([&] {
        h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, model);
        return h != INVALID_HANDLE_VALUE;
    });
    if (h == INVALID_HANDLE_VALUE) {
        // What stands at the name is another's, and is kept.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return Written::Taken;
        if (error == ERROR_ACCESS_DENIED) return free_name(name) ? Written::Refused : Written::Taken;
        return out_of_room(error) ? Written::NoRoom : Written::Failed;
    }
    // The file is told by the handle for no access only where both handles
    // are known to hold one file.
    made->reset(open_to_look(name.c_str()));
    BY_HANDLE_FILE_INFORMATION info, looked;
    const bool known = made->get() && GetFileInformationByHandle(h, &info) &&
                       GetFileInformationByHandle(made->get(), &looked) && same_file(info, looked);
    if (!known) made->reset(nullptr);
    bool good = known && write_whole(h, buffer, length);
    good = good && FlushFileBuffers(h);
    const DWORD error = good ? ERROR_SUCCESS : GetLastError();
    good = CloseHandle(h) && good;
    if (good) return Written::Whole;
    // Only a file known to be this save's own is removed.
    remove_own(name, *made);
    made->reset(nullptr);
    return out_of_room(error) ? Written::NoRoom : Written::Failed;
}

// The names of the two files that a save keeps beside the file it saves:
// the first of each kind, and where something that is no save's own stands
// at it, the next ones, "NAME.vm-new1" and on.
constexpr unsigned BESIDE_NAMES = 4;

std::string beside_name(const std::string& target, const char* suffix, unsigned which = 0) {
    return beside_name(target, which == 0 ? std::string(suffix) : suffix + std::to_string(which));
}

// The names of the kind `suffix` beside `target`, first to last, as far as
// they fit.
std::vector<std::string> names_beside(const std::string& target, const char* suffix) {
    std::vector<std::string> names;
    for (unsigned which = 0; which < BESIDE_NAMES; ++which) {
        std::string name = beside_name(target, suffix, which);
        if (name.empty()) break;
        names.push_back(std::move(name));
    }
    return names;
}

// The names of both kinds beside `target`.
std::vector<std::string> all_names_beside(const std::string& target) {
    std::vector<std::string> names = names_beside(target, TEMPORARY_SUFFIX);
    for (std::string& name : names_beside(target, BACKUP_SUFFIX)) names.push_back(std::move(name));
    return names;
}

// What stands at a name beside a file: nothing; what a save of the caller's
// may have left there; or anything else.
enum class Stands { Nothing, Leftover, Other };

// What stands at `name`. A leftover is what every file that a save sets
// down beside another is: a regular file with one name, no link, and the
// caller's own; or, beside the file `file`, a second name of that file (a
// backup that a save cut off left on a file system without an exchange of
// names). Anything else (a folder, a link, a second name of another file, a
// FIFO, another user's file, a name that cannot be looked at) is no file of
// the caller's saves, whoever put it there. `info` tells what a leftover is.
Stands what_stands(const std::string& name, const BY_HANDLE_FILE_INFORMATION* file,
                   BY_HANDLE_FILE_INFORMATION* info) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Stands::Nothing : Stands::Other;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return Stands::Other;
    bool own = false;
    if (!look_at(name.c_str(), info, &own) || !own ||
        (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Stands::Other;
    return info->nNumberOfLinks == 1 || (file && same_file(*info, *file)) ? Stands::Leftover : Stands::Other;
}

// Whether any leftover stands beside `target`, the file `file`.
bool leftovers_beside(const std::string& target, const BY_HANDLE_FILE_INFORMATION* file) {
    BY_HANDLE_FILE_INFORMATION info;
    for (const std::string& name : all_names_beside(target))
        if (what_stands(name, file, &info) == Stands::Leftover) return true;
    return false;
}

// Removes the leftovers beside `target`, the file `file`, and leaves alone
// everything else that stands there, and a leftover that another opener
// holds (a save that still writes it). False when a leftover may not be
// removed: the folder refuses removals.
bool clear_leftovers(const std::string& target, const BY_HANDLE_FILE_INFORMATION* file) {
    bool refused = false;
    BY_HANDLE_FILE_INFORMATION info;
    for (const std::string& name : all_names_beside(target))
        if (what_stands(name, file, &info) == Stands::Leftover && !clear(name) && GetLastError() == ERROR_ACCESS_DENIED)
            refused = true;
    return !refused;
}

// The first name beside `target` of the kind `suffix` at which nothing
// stands; empty when each holds something, or none fits.
std::string free_beside(const std::string& target, const char* suffix) {
    for (const std::string& name : names_beside(target, suffix))
        if (free_name(name)) return name;
    return std::string();
}

// Whether a name of both kinds fits beside `target`.
bool names_fit_beside(const std::string& target) {
    return !beside_name(target, TEMPORARY_SUFFIX).empty() && !beside_name(target, BACKUP_SUFFIX).empty();
}

// What became of a save through a file beside the target.
enum class Outcome { Saved, Failed, InPlace };

// Writes the bytes to the file `temporary` beside `target`, the file open at
// `existing`, and puts it in the target's place with what the target had
// besides its bytes; ReplaceFileA keeps the old file under the free name
// `backup` until the new one stands, so that no failure of it leaves the
// target's name without one of the two. InPlace only where the new file
// cannot take the target's place but the target may be written over: the
// folder takes no new file, or not in the target's place (the user may
// write the file but not hand on what it has), or the disk has no room for
// a second copy. `existing` is closed (set to null) before the replacement,
// which Windows does not make while the file is open; it is the new file's
// model when it may be read. Saved exactly when the target's name holds the
// new file, which `written` holds: another save of the same name at the same
// moment may have moved either file. Only the old file is removed from the
// backup name, and only this save's new file from the temporary one.
Outcome save_beside(HANDLE* existing, bool readable, const std::string& target, const std::string& temporary,
                    const std::string& backup, const uint8_t* buffer, uint32_t length, Held* written,
                    SavedAside* aside) {
    switch (write_new_file(temporary, readable ? *existing : nullptr, buffer, length, written)) {
    case Written::Taken:
    case Written::Failed:
        return Outcome::Failed;
    case Written::NoRoom:
    case Written::Refused:
        return Outcome::InPlace;
    case Written::Whole:
        break;
    }
    // The old file, told at whichever name it comes to stand.
    Held old_file(open_to_look(target.c_str()));
    BY_HANDLE_FILE_INFORMATION open_info, looked;
    if (!old_file.get() || !GetFileInformationByHandle(*existing, &open_info) ||
        !GetFileInformationByHandle(old_file.get(), &looked) || !same_file(open_info, looked)) {
        remove_own(temporary, *written);
        return Outcome::Failed;
    }
    CloseHandle(*existing);
    *existing = nullptr;
    const bool replaced = try_patiently([&] {
        return ReplaceFileA(target.c_str(), temporary.c_str(), backup.c_str(), 0, nullptr, nullptr) != FALSE;
    });
    const DWORD error = GetLastError();
    if (holds(target.c_str(), *written)) {
        // The old file is of no more use. One that cannot be removed now is
        // cleared by the next save.
        remove_own(backup, old_file);
        return Outcome::Saved;
    }
    if (replaced) {
        // What took the name was another save's new file, put at the
        // temporary name after this one's was cleared away; that save finds
        // it at the name.
        if (stands(target)) remove_own(backup, old_file);
        return Outcome::Failed;
    }
    // The old file gave up the target's name and the new one did not take
    // it: the old one takes it back.
    if (!stands(target) && holds(backup.c_str(), old_file))
        try_patiently([&] { return MoveFileExA(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE; });
    if (!stands(target)) {
        // The next save puts the old file back; till then the user is told
        // where both stand.
        *aside = {target, backup, temporary};
        return Outcome::Failed;
    }
    // Both files have their names again. A new file that cannot be removed
    // stays for the next save to clear; in a folder that refuses removals it
    // stays for good, and the file is written in place from then on.
    remove_own(temporary, *written);
    written->reset(nullptr);
    // Refused for want of the right to put a file of the saver's in the
    // target's place with all that the target has (on Linux another user's
    // file, a sticky folder, an attribute or flag that the saver may not
    // set), or to move the target away (a folder that refuses removals): the
    // target is written over in place.
    return error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED ? Outcome::InPlace
                                                                                      : Outcome::Failed;
}

// The most old bytes that a save in place keeps in memory to put back: many
// times the largest dump, and little beside what any machine has free. A
// larger file is not written over.
constexpr uint64_t MOST_KEPT_BYTES = uint64_t {64} << 20;

// Whether `name` is that of a file system known to write a file's changed
// bytes over its own blocks, as long as the file has no holes and is not
// compressed: NTFS, FAT and exFAT, ext2 to ext4 and tmpfs on Linux. Any
// other may write them to new room first and free the old blocks only later
// (btrfs, ZFS, bcachefs, ReFS, xfs for a file that shares its blocks, an
// overlay, a FUSE volume whose store is not known, a file system of no known
// name), and counts as one that copies on write.
bool writes_in_place(const WCHAR* name) {
    std::string kind;
    for (; *name; ++name) kind += *name > 0 && *name < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(*name))) : '?';
    return kind == "ntfs" || kind == "fat" || kind == "fat32" || kind == "exfat" || kind == "ext4" || kind == "tmpfs";
}

// Whether an overwrite of the file open at `h`, `old_size` bytes with
// `length` new ones, that fails partway can still put the old bytes back.
// A file system that writes in place takes no room for it. Any other needs
// new room for every byte written over, the new ones and then the old ones
// that go back, so the room free to the saver (what a quota leaves as well
// as the disk) must hold both: it is asked of the folder of `target`, the
// file's own path. A file system that cannot be named counts as one that
// copies on write, and one whose room cannot be had, or the room of whose
// file's folder is not known, as one without room.
bool room_to_write_over(HANDLE h, const std::string& target, uint64_t old_size, uint64_t length) {
    WCHAR name[MAX_PATH + 1] = {0};
    if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1) &&
        writes_in_place(name))
        return true;
    if (target.empty()) return false;
    const size_t cut = target.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string(".") : target.substr(0, cut + 1);
    ULARGE_INTEGER room;
    return GetDiskFreeSpaceExA(folder.c_str(), &room, nullptr, nullptr) && room.QuadPart >= old_size + length;
}

// The piece of a file that put_back looks at, and writes again where it
// differs.
constexpr size_t PUT_BACK_PIECE = 64 * 1024;

// Puts the old bytes `kept`, `old_size` of them, back in the file open at
// `h`, after a write over them failed somewhere: its old length, and each
// piece that no longer holds the old bytes, written again and flushed. A
// file system that copies on write needs new room for what it writes again,
// and gives back the room of the failed write only a moment later (btrfs at
// its next commit), a quota as well as a full disk: so a refused write is
// tried again after a flush and a wait, about a second in all. False when
// the old bytes could not all be put back.
bool put_back(HANDLE h, const uint8_t* kept, size_t old_size) {
    std::unique_ptr<uint8_t[]> now(new (std::nothrow) uint8_t[PUT_BACK_PIECE]);
    for (size_t round = 0;; ++round) {
        bool good = end_file_at(h, old_size);
        for (size_t at = 0; good && at < old_size; at += PUT_BACK_PIECE) {
            const size_t n = std::min(PUT_BACK_PIECE, old_size - at);
            DWORD got = 0;
            const bool same = now && move_to(h, at) && ReadFile(h, now.get(), static_cast<DWORD>(n), &got, nullptr) &&
                              got == n && memcmp(now.get(), kept + at, n) == 0;
            good = same || (move_to(h, at) && write_whole(h, kept + at, n));
        }
        if (good && FlushFileBuffers(h)) return true;
        if (round == sizeof RETRY_WAITS_MS / sizeof RETRY_WAITS_MS[0]) return false;
        FlushFileBuffers(h);
        Sleep(RETRY_WAITS_MS[round]);
    }
}

// Writes the bytes over the file's own, as an overwrite does, so that the
// file stays the one it was: its owner, its links, everything but its bytes.
// A failed save leaves the file as it was wherever the disk still takes
// writes: every old byte is kept first, and whichever call fails (a write,
// the new end, a flush), the old bytes and length go back (put_back). The new bytes are
// written and flushed before the file is cut to their length. The
// overwritten part takes no new room on a file system that writes in place,
// the file's own blocks holding it, and the room for a longer file is set
// aside before anything is written. A file that does not hold its bytes
// block for block (sparse, compressed) could need room that nothing sets
// aside, and so could a file on any other file system, unless the saver has
// room for the new bytes and the old ones (room_to_write_over); one that may
// not be read, or whose bytes are more than a save keeps in memory, cannot
// be kept: such a file is not written over. A kill or a power cut during
// the write still leaves a mixed file; `info` is the file's own and `target`
// its path, empty when unknown.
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
    if (!good) put_back(h, kept.get(), old_bytes);
    return good;
}

// A file where none stood: written under a temporary name and then moved to
// its own, so that a save cut off leaves no part of a file under the user's
// name. A file that appeared meanwhile is not replaced. Where no temporary
// name fits beside it, or the folder lets a file be made but not moved or
// removed, the file is made under its own name; where each temporary name
// holds what is not a save's own, nothing is saved. Saved exactly when the
// name holds the file that this save made: where two saves of one name
// meet, the one whose file took the name has saved, whichever of them moved
// it there.
uint32_t save_new_file(const char* path, const uint8_t* buffer, uint32_t length) {
    // A file that a save cut off left at a temporary name is no file of the
    // user's: nothing stands at the name that it was to take. One that a
    // save still writes is held, and stays.
    bool direct = !names_fit_beside(path) || !clear_leftovers(path, nullptr);
    Held made;
    if (!direct) {
        const std::string temporary = free_beside(path, TEMPORARY_SUFFIX);
        if (temporary.empty() || write_new_file(temporary, nullptr, buffer, length, &made) != Written::Whole)
            return 0;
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
    return write_new_file(path, nullptr, buffer, length, &made) == Written::Whole && holds(path, made) ? length
                                                                                                           : 0;
}

// What a save cut off may have left beside the empty name `path`: the old
// file under a backup name, which the save puts back first. What cannot be
// the old file stays where it is, and the save makes a new file.
enum class Restore { Nothing, Restored, Failed };

Restore restore_backup(const char* path, SavedAside* aside) {
    for (const std::string& backup : names_beside(path, BACKUP_SUFFIX)) {
        BY_HANDLE_FILE_INFORMATION kept, now;
        if (what_stands(backup, nullptr, &kept) != Stands::Leftover) continue;
        Held old_file(open_to_look(backup.c_str()));
        if (!old_file.get() || !GetFileInformationByHandle(old_file.get(), &now) || !same_file(now, kept)) continue;
        if (!try_patiently(
                [&] { return MoveFileExA(backup.c_str(), path, MOVEFILE_WRITE_THROUGH) != FALSE; })) {
            if (stands(path)) return Restore::Failed;
            std::string temporary;
            for (const std::string& name : names_beside(path, TEMPORARY_SUFFIX))
                if (temporary.empty() && stands(name)) temporary = name;
            *aside = {path, backup, temporary};
            return Restore::Failed;
        }
        // Another save may have saved over the file put back meanwhile: its
        // file stays, and this save has saved nothing.
        return holds(path, old_file) ? Restore::Restored : Restore::Failed;
    }
    return Restore::Nothing;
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
    // What a save cut off left beside the file is of no more use: the file
    // stands, old or new. A backup may be a second name of the file, so it
    // goes before the file's names are counted, and while the file is not
    // open, since no open file's name is removed. In a folder that refuses
    // removals it stays, and the file is written in place. What is not a
    // save's own stays where it is, and the save takes other names beside the
    // file; where none is free, nothing is saved.
    const bool fit = !target.empty() && names_fit_beside(target);
    bool in_place = !fit || info.nNumberOfLinks != 1;
    if (fit && leftovers_beside(target, &info)) {
        CloseHandle(existing);
        const bool cleared = clear_leftovers(target, &info);
        existing = open_and_look(path, &readable, &info);
        if (existing == INVALID_HANDLE_VALUE) return 0;
        in_place = !cleared || info.nNumberOfLinks != 1;
    }
    const std::string temporary = fit && !in_place ? free_beside(target, TEMPORARY_SUFFIX) : std::string();
    const std::string backup = fit && !in_place ? free_beside(target, BACKUP_SUFFIX) : std::string();
    Held written;
    Outcome outcome = Outcome::InPlace;
    if (!in_place)
        outcome = temporary.empty() || backup.empty()
                      ? Outcome::Failed
                      : save_beside(&existing, readable, target, temporary, backup, buffer, length, &written, aside);
    bool saved = false;
    if (outcome == Outcome::Saved) {
        saved = holds(path, written);
    } else if (outcome == Outcome::InPlace) {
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
        // Done when the name still holds the file written over, judged while
        // the file is still open.
        saved = existing && save_in_place(existing, readable, info, target, buffer, length) &&
                holds(path, existing);
    }
    if (existing && !CloseHandle(existing)) saved = false;
    return saved ? length : 0;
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
