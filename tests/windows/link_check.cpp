// The reader link over the real kernel32, run under Wine by
// scripts/windows_check.sh.
//
// The script gives the check a private Wine prefix whose only drives are C:
// and three folder drives of the check's own, and puts a tag file holding a
// token of that run in each of them and in C:\velmora-check. The check writes
// nothing anywhere until it has seen that it runs under Wine, that exactly
// these drives exist, of the types set up, and that each holds the tag:
// nothing it writes can reach a real device.
//
// Usage: link_check TOKEN. Prints a line for each failing case and ends with
// "N passed, N failed", followed by ", N skipped" when cases proved nothing
// here; the exit code is 1 when a case failed, 2 when the set-up is not the
// script's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "held_calls.h"
#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

constexpr char FIXED_DRIVE = 'D';   // fixed, holds the reader's two files
constexpr char EMPTY_DRIVE = 'E';   // removable, without them
constexpr char READER_DRIVE = 'F';  // removable, the reader
constexpr DWORD DRIVE_MASK = 1u << ('C' - 'A') | 1u << (FIXED_DRIVE - 'A') | 1u << (EMPTY_DRIVE - 'A') |
                             1u << (READER_DRIVE - 'A');
const char* const TAG_NAME = "VELMORA-CHECK.TAG";
const std::string USER_FOLDER = "C:\\velmora-check\\";

constexpr uint32_t STREAM_SIZE = 4u << 20;
const char IDENTITY[IDENTITY_SIZE + 1] = "SFC_KVX38_FW307";

std::string drive_path(char letter, const char* name) { return std::string {letter, ':', '\\'} + name; }

// Byte i of K-STREAM.DMP: the identity at 0x8000, elsewhere a pattern in
// which a read from a wrong offset, even by one byte or one block, differs.
uint8_t stream_byte(uint32_t i) {
    if (i >= IDENTITY_OFFSET && i < IDENTITY_OFFSET + IDENTITY_SIZE)
        return static_cast<uint8_t>(IDENTITY[i - IDENTITY_OFFSET]);
    return static_cast<uint8_t>(i ^ ((i >> 8) * 29u) ^ ((i >> 16) * 113u));
}

std::vector<uint8_t> stream_bytes(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t k = 0; k < length; ++k) bytes[k] = stream_byte(offset + k);
    return bytes;
}

// Bytes of a user's file, different for each `seed`.
std::vector<uint8_t> file_bytes(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t k = 0; k < length; ++k) bytes[k] = static_cast<uint8_t>(k * 7u + (k >> 8) + seed);
    return bytes;
}

// Plain kernel32 reads and writes, apart from the link's, for the set-up and
// for looking at what the link did.
bool read_whole(const std::string& path, std::vector<uint8_t>* bytes) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const DWORD size = GetFileSize(h, nullptr);
    bytes->assign(size == INVALID_FILE_SIZE ? 0 : size, 0);
    DWORD got = 0;
    const bool good = size != INVALID_FILE_SIZE && (size == 0 || ReadFile(h, bytes->data(), size, &got, nullptr)) &&
                      got == size;
    CloseHandle(h);
    return good;
}

bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const auto size = static_cast<DWORD>(bytes.size());
    const bool good = size == 0 || (WriteFile(h, bytes.data(), size, &written, nullptr) && written == size);
    return CloseHandle(h) && good;
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The names in `folder` (which ends in a separator), "." and ".." left out.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE h = FindFirstFileA((folder + "*").c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (strcmp(entry.cFileName, ".") != 0 && strcmp(entry.cFileName, "..") != 0) names.push_back(entry.cFileName);
    } while (FindNextFileA(h, &entry));
    FindClose(h);
    return names;
}

// A fresh, empty folder of the check's own for one case.
std::string case_folder(const char* name) {
    const std::string folder = USER_FOLDER + name + "\\";
    for (const std::string& file : names_in(folder)) DeleteFileA((folder + file).c_str());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

std::string describe(const char* format, unsigned long a, unsigned long b = 0, unsigned long c = 0) {
    char text[200];
    snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Empty when `got` holds exactly `want`, else where they part.
std::string compare(const uint8_t* got, const uint8_t* want, size_t length) {
    for (size_t k = 0; k < length; ++k)
        if (got[k] != want[k])
            return describe("byte %lu is 0x%02lX, not 0x%02lX", static_cast<unsigned long>(k), got[k], want[k]);
    return {};
}

std::string compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size())
        return describe("%lu bytes, not %lu", static_cast<unsigned long>(got.size()),
                        static_cast<unsigned long>(want.size()));
    return compare(got.data(), want.data(), got.size());
}

uint16_t crc16_xmodem_bitwise(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t k = 0; k < length; ++k) {
        crc = static_cast<uint16_t>(crc ^ (data[k] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint32_t crc32_bitwise(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t k = 0; k < length; ++k) {
        crc ^= data[k];
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// ---- Set-up ----------------------------------------------------------------

bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool tagged(const std::string& tag_path, const std::string& token) {
    std::vector<uint8_t> tag;
    if (!read_whole(tag_path, &tag)) return false;
    std::string text(tag.begin(), tag.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text == token;
}

// The root as the link names it, the letter and a colon.
unsigned drive_type(char letter) { return GetDriveTypeA(std::string {letter, ':'}.c_str()); }

bool drives_as_set_up() {
    return GetLogicalDrives() == DRIVE_MASK && drive_type(FIXED_DRIVE) == DRIVE_FIXED &&
           drive_type(EMPTY_DRIVE) == DRIVE_REMOVABLE && drive_type(READER_DRIVE) == DRIVE_REMOVABLE;
}

// Empty when the drives are the script's own, else why they are not.
std::string confirm_own_drives(const std::string& token) {
    if (!under_wine()) return "not running under Wine";
    // Wine's mount manager, which tells the drives and their types, may come
    // up after the check has started.
    for (int waited_ms = 0; !drives_as_set_up() && waited_ms < 20000; waited_ms += 50) Sleep(50);
    if (GetLogicalDrives() != DRIVE_MASK) return describe("the drives are 0x%08lX, not C:, D:, E: and F:", GetLogicalDrives());
    if (!drives_as_set_up()) return "the drive types are not D: fixed, E: and F: removable";
    for (char letter : {FIXED_DRIVE, EMPTY_DRIVE, READER_DRIVE})
        if (!tagged(drive_path(letter, TAG_NAME), token)) return std::string {letter} + ": holds no tag of this run";
    if (!tagged(USER_FOLDER + TAG_NAME, token)) return USER_FOLDER + " holds no tag of this run";
    return {};
}

// The reader's two files, on the reader's drive and on the fixed one.
bool write_reader_files() {
    const std::vector<uint8_t> stream = stream_bytes(0, STREAM_SIZE);
    const std::vector<uint8_t> command(FRAME_SIZE, 0);
    for (char letter : {FIXED_DRIVE, READER_DRIVE})
        if (!write_whole(drive_path(letter, "K-STREAM.DMP"), stream) || !write_whole(drive_path(letter, "CMD.CMD"), command))
            return false;
    return true;
}

// ---- Cases -------------------------------------------------------------------

std::string check_not_reader(char letter) {
    if (link_find_reader(letter, nullptr) != 0) return std::string {letter} + ": taken for the reader";
    return {};
}

std::string check_search() {
    const int found = link_find_reader(0, nullptr);
    if (found != 1 || drive_letter != READER_DRIVE)
        return describe("result %lu, drive_letter ", static_cast<unsigned long>(found)) +
               (drive_letter ? std::string {drive_letter, ':'} : "unset");
    return {};
}

std::string check_identity() {
    if (drive_letter != READER_DRIVE) return "no reader found";
    if (memcmp(reader_identity, IDENTITY, sizeof IDENTITY) != 0) return "reads \"" + std::string(reader_identity) + "\"";
    return {};
}

std::string check_fixed_drive_file() {
    uint8_t identity[IDENTITY_SIZE] = {};
    const uint32_t n = link_read_file(drive_path(FIXED_DRIVE, "K-STREAM.DMP").c_str(), identity, IDENTITY_SIZE,
                                      IDENTITY_OFFSET);
    if (n != IDENTITY_SIZE) return describe("read %lu bytes", n);
    return compare(identity, reinterpret_cast<const uint8_t*>(IDENTITY), IDENTITY_SIZE);
}

// Reads through link_read_reply into a buffer `misalign` bytes past a 4096
// boundary, with guard bytes on both sides that must stay as they were.
std::string check_reply(uint32_t offset, uint32_t length, uint32_t misalign) {
    constexpr uint8_t GUARD = 0xA5;
    constexpr uint32_t LEAD = 4096;
    alignas(4096) static uint8_t area[LEAD + 4096 + BUS_READ_CHUNK + 4096];
    if (misalign + length > sizeof area - 2 * LEAD) return "the case does not fit its buffer";
    memset(area, GUARD, sizeof area);
    uint8_t* buffer = area + LEAD + misalign;
    const uint64_t failures = link_failure_count();
    const uint32_t n = link_read_reply(offset, buffer, length);
    if (n != length) return describe("read %lu bytes", n);
    if (link_failure_count() != failures) return "counted as a failed exchange";
    const std::vector<uint8_t> want = stream_bytes(offset, length);
    std::string mismatch = compare(buffer, want.data(), length);
    if (!mismatch.empty()) return mismatch;
    for (const uint8_t* p = area; p < buffer; ++p)
        if (*p != GUARD) return describe("wrote %lu bytes before the buffer", static_cast<unsigned long>(buffer - p));
    for (const uint8_t* p = area + sizeof area - 1; p >= buffer + length; --p)
        if (*p != GUARD)
            return describe("wrote %lu bytes past the buffer", static_cast<unsigned long>(p - (buffer + length) + 1));
    return {};
}

// The whole 4 MB in 8 KB reads, as "Dump 4MB" reads it.
std::string check_dump_crc() {
    alignas(4096) static uint8_t chunk[BUS_READ_CHUNK];
    std::vector<uint8_t> dump(STREAM_SIZE);
    for (uint32_t offset = 0; offset < STREAM_SIZE; offset += BUS_READ_CHUNK) {
        if (link_read_reply(offset, chunk, BUS_READ_CHUNK) != BUS_READ_CHUNK) return describe("short read at 0x%lX", offset);
        memcpy(dump.data() + offset, chunk, BUS_READ_CHUNK);
    }
    const std::string mismatch = compare(dump, stream_bytes(0, STREAM_SIZE));
    if (!mismatch.empty()) return mismatch;
    const uint32_t want = crc32_bitwise(dump.data(), STREAM_SIZE);
    const uint32_t got = crc32_of(dump.data(), STREAM_SIZE);
    if (got != want) return describe("crc32_of gives 0x%08lX, the CRC-32 is 0x%08lX", got, want);
    return {};
}

// Sends `count` frames over a longer CMD.CMD; the file must then hold exactly
// those frames, each sealed.
std::string check_frames(uint32_t count) {
    if (drive_letter != READER_DRIVE) return "drive_letter is not the check's reader drive; nothing sent";
    if (!write_whole(drive_path(READER_DRIVE, "CMD.CMD"), std::vector<uint8_t>(4 * FRAME_SIZE, 0xEE)))
        return "CMD.CMD could not be prepared";
    const uint32_t total = count * FRAME_SIZE;
    std::vector<uint8_t> frames(total);
    for (uint32_t k = 0; k < total; ++k) frames[k] = static_cast<uint8_t>(k * 13u + k / FRAME_SIZE);
    std::vector<uint8_t> want = frames;
    for (uint32_t f = 0; f < total; f += FRAME_SIZE) {
        frames[f] = 0;
        want[f] = FRAME_SYNC;
        const uint16_t crc = crc16_xmodem_bitwise(&want[f], FRAME_SIZE - 2);
        want[f + 510] = static_cast<uint8_t>(crc >> 8);
        want[f + 511] = static_cast<uint8_t>(crc);
    }
    const uint32_t sent = link_send_frames(frames.data(), total);
    if (sent != total) return describe("sent %lu bytes of %lu", sent, total);
    std::vector<uint8_t> file;
    if (!read_whole(drive_path(READER_DRIVE, "CMD.CMD"), &file)) return "CMD.CMD cannot be read";
    return compare(file, want);
}

// How a save went, told by the file index: a replacement is a file of its
// own, an in-place save leaves the file the one it was.
enum class Way { NewFile, Replaced, InPlace };

const char* way_name(Way way) {
    switch (way) {
    case Way::NewFile:
        return "a new file";
    case Way::Replaced:
        return "replaced (new file index)";
    case Way::InPlace:
        return "written in place (same file index)";
    }
    return "";
}

struct FileId {
    DWORD volume;
    DWORD high;
    DWORD low;
    bool operator==(const FileId& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

// Taken through a handle closed again at once, so that the save finds the
// file as a user leaves it.
bool file_id(const std::string& path, FileId* id) {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool good = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (good) *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return good;
}

struct SaveRow {
    const char* name;
    const char* folder;
    uint32_t old_length;   // 0: no file before the save
    uint32_t length;
    bool second_name;      // the old file also has a hard link, second.sfc
    uint32_t path_length;  // 0: a short path; else the target's whole length
    Way way;
};

constexpr bool ONE_NAME = false;
constexpr bool SECOND_NAME = true;
constexpr uint32_t SHORT_PATH = 0;

// The target in the row's folder, its name padded to give the whole path
// the row's length.
std::string save_target(const std::string& folder, uint32_t path_length) {
    const std::string stem = "cart";
    const std::string extension = ".sfc";
    const size_t bare = folder.size() + stem.size() + extension.size();
    if (path_length == SHORT_PATH || path_length < bare) return folder + stem + extension;
    return folder + stem + std::string(path_length - bare, 'x') + extension;
}

// The save of one row. Whatever the way, the file then holds exactly the new
// bytes, the count is the length, and the folder, made empty for the row,
// holds only the file (and its second name): no temporary or backup is left
// and no old byte remains.
std::string check_save(const SaveRow& row) {
    const std::string folder = case_folder(row.folder);
    const std::string path = save_target(folder, row.path_length);
    if (row.path_length != SHORT_PATH && path.size() != row.path_length)
        return describe("the path cannot be %lu characters long", row.path_length);
    const std::string name = path.substr(folder.size());
    const std::string second = folder + "second.sfc";
    std::vector<std::string> want_names {name};
    FileId before {};
    if (row.old_length) {
        if (!write_whole(path, file_bytes(row.old_length, 1))) return "the old file could not be made";
        if (row.second_name) {
            if (!CreateHardLinkA(second.c_str(), path.c_str(), nullptr)) return "the second name could not be made";
            want_names.push_back("second.sfc");
        }
        if (!file_id(path, &before)) return "the old file's index cannot be had";
    }

    const std::vector<uint8_t> bytes = file_bytes(row.length, 2);
    const uint32_t n = save_file(path.c_str(), bytes.data(), row.length);
    if (n != row.length) return describe("save_file gave %lu, not %lu", n, row.length);

    std::vector<std::string> names = names_in(folder);
    std::sort(names.begin(), names.end());
    std::sort(want_names.begin(), want_names.end());
    if (names != want_names) {
        for (const std::string& found : names)
            if (std::find(want_names.begin(), want_names.end(), found) == want_names.end())
                return "the folder also holds " + found;
        return describe("the folder holds %lu of its %lu files", names.size(), want_names.size());
    }

    FileId after {};
    if (!file_id(path, &after)) return "the saved file's index cannot be had";
    if (row.way != Way::NewFile) {
        const Way way = after == before ? Way::InPlace : Way::Replaced;
        if (way != row.way) return std::string(way_name(way)) + ", not " + way_name(row.way);
    }

    std::vector<std::string> paths {path};
    if (row.second_name) paths.push_back(second);
    for (const std::string& each : paths) {
        std::vector<uint8_t> file;
        if (!read_whole(each, &file)) return each.substr(folder.size()) + " cannot be read";
        const std::string mismatch = compare(file, bytes);
        if (!mismatch.empty()) return each.substr(folder.size()) + ": " + mismatch;
    }
    return {};
}

// A save puts its new bytes in a file of their own wherever it can; only a
// file with a second name is written over in place, so that both names show
// the new bytes. At the long paths the files that a save makes beside the
// target must still fit in MAX_PATH, so that the file is replaced all the
// same.
const SaveRow SAVES[] = {
    {"save_file of a new file", "new", 0, 3000, ONE_NAME, SHORT_PATH, Way::NewFile},
    {"save_file over a longer file", "over-longer", 5000, 1200, ONE_NAME, SHORT_PATH, Way::Replaced},
    {"save_file over a shorter file", "over-shorter", 1200, 5000, ONE_NAME, SHORT_PATH, Way::Replaced},
    {"save_file over a shorter file with a second name", "linked-grows", 1200, 5000, SECOND_NAME, SHORT_PATH,
     Way::InPlace},
    {"save_file over a longer file with a second name", "linked-shrinks", 5000, 1200, SECOND_NAME, SHORT_PATH,
     Way::InPlace},
    {"save_file over a file at a 240-character path", "long-240", 5000, 3000, ONE_NAME, 240, Way::Replaced},
    {"save_file over a file at a 245-character path", "long-245", 5000, 3000, ONE_NAME, 245, Way::Replaced},
    {"save_file over a file at a 250-character path", "long-250", 5000, 3000, ONE_NAME, 250, Way::Replaced},
    // Past 250 characters the names beside the file give up the end of its name to fit.
    {"save_file over a file at a 255-character path", "long-255", 5000, 3000, ONE_NAME, 255, Way::Replaced},
    {"save_file over a file at the longest path, 259 characters", "long-259", 5000, 3000, ONE_NAME, 259,
     Way::Replaced},
};

// What a save cut off left in a folder, and the next save there: it clears
// what stands beside the file, putting the old file back first where the
// file's own name stands empty, and replaces the file, which then stands
// alone with the new bytes.
struct CutOffRow {
    const char* name;
    const char* folder;
    bool file_stands;  // the file's own name holds a file
    bool temporary;    // new bytes were left beside it
    bool backup;       // the old file was left beside it
};

const CutOffRow CUT_OFFS[] = {
    {"save_file clears a new and an old file left beside the file", "left-both", true, true, true},
    {"save_file puts the old file back to an empty name, then replaces it", "left-empty", false, true, true},
    {"save_file to an empty name clears the new bytes left beside it", "left-new", false, true, false},
};

std::string check_save_after_cut_off(const CutOffRow& row) {
    const std::string folder = case_folder(row.folder);
    const std::string path = folder + "cart.sfc";
    if ((row.file_stands && !write_whole(path, file_bytes(4000, 5))) ||
        (row.temporary && !write_whole(folder + ".cart.sfc.vm-new", file_bytes(3000, 6))) ||
        (row.backup && !write_whole(folder + ".cart.sfc.vm-old", file_bytes(2000, 7))))
        return "the leftovers could not be made";
    const std::vector<uint8_t> bytes = file_bytes(2500, 8);
    const uint32_t n = save_file(path.c_str(), bytes.data(), 2500);
    if (n != 2500) return describe("save_file gave %lu, not 2500", n);
    const std::vector<std::string> names = names_in(folder);
    for (const std::string& found : names)
        if (found != "cart.sfc") return "the folder also holds " + found;
    std::vector<uint8_t> file;
    if (!read_whole(path, &file)) return "the file cannot be read";
    return compare(file, bytes);
}

// What another user of a shared folder, or anyone, may have put at the
// backup name beside an empty name: not the old file that a save cut off
// set aside, so it stays where it is, no other file changes, and the save
// makes a new file with the bytes.
enum class Planted { SecondNameOfOther, Folder };

struct PlantedRow {
    const char* name;
    const char* folder;
    Planted planted;
};

const PlantedRow PLANTED[] = {
    {"save_file to an empty name leaves a second name of another file at the backup name alone", "planted-link",
     Planted::SecondNameOfOther},
    {"save_file to an empty name leaves a folder at the backup name alone", "planted-folder", Planted::Folder},
};

std::string check_save_beside_planted(const PlantedRow& row) {
    const std::string folder = case_folder(row.folder);
    const std::string other = case_folder((std::string(row.folder) + "-other").c_str()) + "notes.txt";
    const std::string path = folder + "cart.sfc", backup = folder + ".cart.sfc.vm-old";
    const std::vector<uint8_t> notes = file_bytes(900, 11);
    if (!write_whole(other, notes)) return "the other file could not be made";
    const bool planted = row.planted == Planted::Folder ? CreateDirectoryA(backup.c_str(), nullptr) != FALSE
                                                        : CreateHardLinkA(backup.c_str(), other.c_str(), nullptr) != FALSE;
    if (!planted) return "nothing could be put at the backup name";
    FileId other_id {};
    if (!file_id(other, &other_id)) return "the other file's index cannot be had";

    const std::vector<uint8_t> bytes = file_bytes(2500, 12);
    const uint32_t n = save_file(path.c_str(), bytes.data(), 2500);
    if (n != 2500) return describe("save_file gave %lu, not 2500", n);

    std::vector<uint8_t> file;
    if (!read_whole(other, &file)) return "the other file cannot be read";
    if (!compare(file, notes).empty()) return "the other file changed: " + compare(file, notes);
    FileId saved_id {};
    if (!file_id(path, &saved_id)) return "the saved file's index cannot be had";
    if (saved_id == other_id) return "the name leads to the other file";
    if (!read_whole(path, &file)) return "the file cannot be read";
    if (!compare(file, bytes).empty()) return compare(file, bytes);
    const DWORD attributes = GetFileAttributesA(backup.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "what stood at the backup name is gone";
    if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != (row.planted == Planted::Folder))
        return "what stands at the backup name is of another kind";
    std::vector<std::string> names = names_in(folder);
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string> {".cart.sfc.vm-old", "cart.sfc"})
        return describe("the folder holds %lu names", names.size());
    return {};
}

// A save in place keeps the old bytes in memory to put them back should it
// fail: a file with a second name larger than a save keeps (64 MiB) is not
// written over, and its save fails with the file as it was under both names.
std::string check_save_too_large_for_in_place() {
    const std::string folder = case_folder("linked-large");
    const std::string path = folder + "cart.sfc", second = folder + "second.sfc";
    const std::vector<uint8_t> old = file_bytes((64u << 20) + 1, 13);
    if (!write_whole(path, old)) return "the old file could not be made";
    if (!CreateHardLinkA(second.c_str(), path.c_str(), nullptr)) return "the second name could not be made";
    FileId before {}, after {};
    if (!file_id(path, &before)) return "the old file's index cannot be had";
    const std::vector<uint8_t> bytes = file_bytes(3000, 14);
    const uint32_t n = save_file(path.c_str(), bytes.data(), 3000);
    if (n != 0) return describe("save_file gave %lu, not 0", n);
    if (!file_id(path, &after) || !(after == before)) return "another file took the name";
    for (const std::string& each : {path, second}) {
        std::vector<uint8_t> file;
        if (!read_whole(each, &file)) return each.substr(folder.size()) + " cannot be read";
        if (!compare(file, old).empty()) return each.substr(folder.size()) + ": " + compare(file, old);
    }
    if (names_in(folder).size() != 2) return describe("the folder holds %lu names", names_in(folder).size());
    return {};
}

// Two saves of one name at the same moment, on two threads: a save reports
// success only when the name holds its bytes, or those of the other save
// where that one succeeded too, and a save that fails leaves none of its
// bytes at the name.
struct SaveOnCue {
    const std::string* path;
    const std::vector<uint8_t>* bytes;
    HANDLE cue;
    uint32_t result;
};

DWORD WINAPI save_on_cue(LPVOID argument) {
    SaveOnCue* save = static_cast<SaveOnCue*>(argument);
    WaitForSingleObject(save->cue, INFINITE);
    save->result = save_file(save->path->c_str(), save->bytes->data(), static_cast<uint32_t>(save->bytes->size()));
    return 0;
}

std::string check_two_saves_at_once(bool existing) {
    const std::vector<uint8_t> old = file_bytes(200, 15);
    const std::vector<uint8_t> bytes[2] = {file_bytes(300, 16), file_bytes(250, 17)};
    for (unsigned round = 0; round < 40; ++round) {
        const std::string path = case_folder(existing ? "two-saves-over" : "two-saves-new") + "cart.sfc";
        if (existing && !write_whole(path, old)) return "the old file could not be made";
        HANDLE cue = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!cue) return "no event starts the saves";
        SaveOnCue saves[2] = {{&path, &bytes[0], cue, 0}, {&path, &bytes[1], cue, 0}};
        HANDLE threads[2] = {CreateThread(nullptr, 0, save_on_cue, &saves[0], 0, nullptr),
                             CreateThread(nullptr, 0, save_on_cue, &saves[1], 0, nullptr)};
        SetEvent(cue);
        for (HANDLE thread : threads) {
            if (thread) WaitForSingleObject(thread, INFINITE);
            if (thread) CloseHandle(thread);
        }
        CloseHandle(cue);
        if (!threads[0] || !threads[1]) return "no thread for a save";
        const bool a = saves[0].result == bytes[0].size(), b = saves[1].result == bytes[1].size();
        std::vector<uint8_t> now;
        const bool stands = read_whole(path, &now);
        const char* wrong = nullptr;
        if (a && b && now != bytes[0] && now != bytes[1]) wrong = "both saved, neither's bytes stand";
        if ((a && !b && now != bytes[0]) || (b && !a && now != bytes[1])) wrong = "a save succeeded, its bytes do not stand";
        if ((!a && stands && now == bytes[0]) || (!b && stands && now == bytes[1])) wrong = "a save failed, its bytes stand";
        if (!a && !b && existing && now != old) wrong = "both failed, the old file is gone";
        if (wrong) return describe("round %lu: ", round) + wrong;
    }
    return {};
}

// Two saves of one name, one held at a chosen moment while the other runs
// whole: the held one reports success only where the name holds its bytes,
// and the one that put the old file back moves nothing away from the name,
// so that the other's file stays. A file made meanwhile may take the number
// of one removed (FAT, exFAT), so a save tells its own file by a handle that
// it keeps open.
struct HeldRow {
    const char* name;
    const char* folder;
    bool existing;       // a file stands at the name
    bool old_at_backup;  // the name stands empty, the old file at the backup name
    HeldCall call;       // where the held save stops
    HeldEdge edge;
};

const HeldRow HELD[] = {
    {"save_file over a file held before its new file takes the name, another save meanwhile, tells what the name "
     "holds",
     "held-over", true, false, HeldCall::Replace, HeldEdge::Entry},
    {"save_file to a new name held before its new file takes the name, another save meanwhile, tells what the name "
     "holds",
     "held-new", false, false, HeldCall::Move, HeldEdge::Entry},
    {"save_file held after it put the old file back, another save meanwhile: the other save's file stays",
     "held-restore", false, true, HeldCall::Move, HeldEdge::Return},
};

std::string check_held_save(const HeldRow& row) {
    const std::string folder = case_folder(row.folder);
    const std::string path = folder + "cart.sfc";
    const std::vector<uint8_t> old = file_bytes(2000, 21), held_bytes = file_bytes(3000, 22),
                               other_bytes = file_bytes(2500, 23);
    if ((row.existing && !write_whole(path, old)) || (row.old_at_backup && !write_whole(folder + ".cart.sfc.vm-old", old)))
        return "the old file could not be made";
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr), release = CreateEventA(nullptr, TRUE, FALSE, nullptr),
           go = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!reached || !release || !go) return "no events hold the save";
    hold_next_call(row.call, row.edge, reached, release);
    SaveOnCue held {&path, &held_bytes, go, 0};
    HANDLE thread = CreateThread(nullptr, 0, save_on_cue, &held, 0, nullptr);
    std::string wrong;
    uint32_t other = 0;
    if (!thread) {
        wrong = "no thread for the held save";
    } else {
        HANDLE either[2] = {reached, thread};
        if (WaitForMultipleObjects(2, either, FALSE, 10000) == WAIT_OBJECT_0)
            other = save_file(path.c_str(), other_bytes.data(), static_cast<uint32_t>(other_bytes.size()));
        else
            wrong = "the held save did not stop where asked";
        SetEvent(release);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    hold_no_call();
    for (HANDLE event : {reached, release, go}) CloseHandle(event);
    if (!wrong.empty()) return wrong;
    std::vector<uint8_t> now;
    if (!read_whole(path, &now)) return "nothing can be read at the name";
    const bool held_saved = held.result == held_bytes.size(), other_saved = other == other_bytes.size();
    if (held_saved && now != held_bytes) return "the held save succeeded, its bytes do not stand";
    if (other_saved && now != other_bytes) return "the other save succeeded, its bytes do not stand";
    if (!other_saved) return "the save that ran whole failed";
    if (held_saved) return "the held save succeeded after the other";
    std::vector<std::string> names = names_in(folder);
    if (names != std::vector<std::string> {"cart.sfc"}) return describe("the folder holds %lu names", names.size());
    return {};
}

// What is no save's own beside the file, a folder at the backup or the
// temporary name, stays, and every save goes through a file beside the
// target under another name: the file is replaced, not written over.
struct BesideRow {
    const char* name;
    const char* folder;
    const char* planted;  // where the folder stands
    bool existing;        // a file stands at the name before the first save
};

const BesideRow BESIDE[] = {
    {"save_file over a file beside a folder at the backup name replaces it, the folder left", "beside-old",
     ".cart.sfc.vm-old", true},
    {"save_file over a file beside a folder at the temporary name replaces it, the folder left", "beside-new",
     ".cart.sfc.vm-new", true},
    {"save_file to a new name beside a folder at the temporary name, then over it, the folder left",
     "beside-new-name", ".cart.sfc.vm-new", false},
};

std::string check_save_beside_folder(const BesideRow& row) {
    const std::string folder = case_folder(row.folder);
    const std::string path = folder + "cart.sfc", planted = folder + row.planted;
    if (!CreateDirectoryA(planted.c_str(), nullptr)) return "no folder could be put beside the file";
    if (row.existing && !write_whole(path, file_bytes(1500, 24))) return "the old file could not be made";
    FileId before {};
    if (row.existing && !file_id(path, &before)) return "the old file's index cannot be had";
    for (uint32_t round = 0; round < 2; ++round) {
        const std::vector<uint8_t> bytes = file_bytes(2000 + round, 25 + round);
        const uint32_t n = save_file(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (n != bytes.size()) return describe("save %lu: save_file gave %lu", round + 1, n);
        FileId after {};
        if (!file_id(path, &after)) return "the saved file's index cannot be had";
        if ((row.existing || round > 0) && after == before) return describe("save %lu: written in place", round + 1);
        before = after;
        std::vector<uint8_t> file;
        if (!read_whole(path, &file) || file != bytes) return describe("save %lu: not the new bytes", round + 1);
        const DWORD attributes = GetFileAttributesA(planted.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return "the folder beside the file is gone";
        std::vector<std::string> names = names_in(folder);
        std::sort(names.begin(), names.end());
        std::vector<std::string> want {row.planted, "cart.sfc"};
        std::sort(want.begin(), want.end());
        if (names != want) return describe("save %lu: the folder holds %lu names", round + 1, names.size());
    }
    return {};
}

// Another opener that holds the file without sharing for a moment, as a virus
// scanner does, is waited out.
DWORD WINAPI let_go_later(LPVOID handle) {
    Sleep(150);
    CloseHandle(static_cast<HANDLE>(handle));
    return 0;
}

std::string check_save_of_a_held_file() {
    const std::string path = case_folder("held") + "cart.sfc";
    if (!write_whole(path, file_bytes(3000, 9))) return "the file could not be made";
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return "the file could not be held";
    HANDLE thread = CreateThread(nullptr, 0, let_go_later, held, 0, nullptr);
    if (!thread) {
        CloseHandle(held);
        return "no thread lets the file go";
    }
    const std::vector<uint8_t> bytes = file_bytes(2000, 10);
    const uint32_t n = save_file(path.c_str(), bytes.data(), 2000);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (n != 2000) return describe("save_file gave %lu, not 2000", n);
    std::vector<uint8_t> file;
    if (!read_whole(path, &file)) return "the file cannot be read";
    return compare(file, bytes);
}

std::string check_save_missing_folder() {
    const std::string folder = USER_FOLDER + "missing\\";
    const std::vector<uint8_t> bytes = file_bytes(512, 3);
    const uint32_t n = save_file((folder + "cart.sfc").c_str(), bytes.data(), 512);
    if (n != 0) return describe("save_file gave %lu", n);
    if (exists(folder)) return "the folder was made";
    return {};
}

// Loads a file of `file_length` bytes with a load of `length`: every byte the
// file holds up to that length must come back, and their count.
std::string check_load(const char* case_name, uint32_t file_length, uint32_t length) {
    const std::string path = case_folder(case_name) + "cart.sfc";
    const std::vector<uint8_t> bytes = file_bytes(file_length, 4);
    if (!write_whole(path, bytes)) return "the file could not be made";
    std::vector<uint8_t> loaded(length, 0);
    const uint32_t n = load_file_at(path.c_str(), loaded.data(), length, 0);
    const uint32_t want = file_length < length ? file_length : length;
    if (n != want) return describe("load_file_at gave %lu, not %lu", n, want);
    return compare(loaded.data(), bytes.data(), want);
}

// Windows refuses an unbuffered read from an offset, of a length or into
// memory that is off the sector alignment, and the link bounces such a
// request through an aligned area. A row whose request is so, as the caller
// makes it, proves the bounce only where the refusal is real.
constexpr uint32_t SECTOR_SIZE = 512;

// What the probe of unaligned unbuffered reads found. A probe that could not
// run tells nothing either way, and an alignment row then proves nothing.
enum class Unaligned { Served, Refused, NotProbed };
struct UnalignedProbe {
    Unaligned answer;
    std::string reason;  // why the probe could not run
};

std::string read_description(LONG offset, DWORD length, uintptr_t misalignment) {
    return describe("a read of %lu at %lu into memory %lu past alignment", length, static_cast<unsigned long>(offset),
                    static_cast<unsigned long>(misalignment));
}

// Whether unbuffered reads of `path` off the sector alignment are served: an
// offset, a length and a buffer address, each alone off it. An aligned read
// first shows that the file reads unbuffered at all, and only the error that
// Windows gives for the alignment counts as its refusal.
UnalignedProbe probe_unaligned_reads(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {Unaligned::NotProbed, path + describe(" did not open unbuffered (error %lu)", GetLastError())};
    alignas(4096) static uint8_t area[2 * SECTOR_SIZE];
    struct Read {
        LONG offset;
        DWORD length;
        uint8_t* buffer;
    };
    // One read's answer: Served, Refused for its alignment, or NotProbed with
    // why it tells nothing.
    const auto attempt = [&](const Read& read) -> UnalignedProbe {
        const std::string what = read_description(read.offset, read.length, static_cast<uintptr_t>(read.buffer - area));
        if (SetFilePointer(h, read.offset, nullptr, FILE_BEGIN) != static_cast<DWORD>(read.offset))
            return {Unaligned::NotProbed,
                    what + describe(": the file pointer did not move (error %lu)", GetLastError())};
        DWORD got = 0;
        if (ReadFile(h, read.buffer, read.length, &got, nullptr)) {
            if (got > 0) return {Unaligned::Served, {}};
            return {Unaligned::NotProbed, what + " gave no bytes"};
        }
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return {Unaligned::Refused, what + " was refused"};
        return {Unaligned::NotProbed, what + describe(" failed with error %lu", error)};
    };
    UnalignedProbe probe = attempt({0, SECTOR_SIZE, area});
    if (probe.answer == Unaligned::Served) {
        probe = {Unaligned::Refused, {}};
        const Read reads[] = {{100, SECTOR_SIZE, area}, {0, 100, area}, {0, SECTOR_SIZE, area + 1}};
        for (const Read& read : reads) {
            const UnalignedProbe one = attempt(read);
            // One read served is enough; an unclear one leaves only the
            // refusal unproven.
            if (one.answer == Unaligned::Served)
                probe = {Unaligned::Served, {}};
            else if (one.answer == Unaligned::NotProbed && probe.answer == Unaligned::Refused)
                probe = one;
        }
    } else {
        probe.answer = Unaligned::NotProbed;  // not even an aligned read is served
    }
    CloseHandle(h);
    return probe;
}

enum class Outcome { Passed, Failed, Skipped };

// A row that reads wrong fails; an alignment row that reads right proves the
// bounce only where the probe saw Windows' refusal.
Outcome outcome_of(const std::string& failure, bool alignment_row, Unaligned probe) {
    if (!failure.empty()) return Outcome::Failed;
    if (alignment_row && probe != Unaligned::Refused) return Outcome::Skipped;
    return Outcome::Passed;
}

// The probe's own checks: it must not answer for a file it cannot read, and
// only its seen refusal makes an alignment row count.
std::string check_probe_of_missing_file() {
    const UnalignedProbe probe = probe_unaligned_reads(USER_FOLDER + "no-such-file.dmp");
    if (probe.answer != Unaligned::NotProbed)
        return probe.answer == Unaligned::Served ? "answered served" : "answered refused";
    if (probe.reason.empty()) return "gave no reason";
    return {};
}

std::string check_outcomes() {
    struct Row {
        const char* failure;
        bool alignment_row;
        Unaligned probe;
        Outcome want;
    };
    const Row rows[] = {
        {"", true, Unaligned::Refused, Outcome::Passed},
        {"", true, Unaligned::Served, Outcome::Skipped},
        {"", true, Unaligned::NotProbed, Outcome::Skipped},
        {"wrong", true, Unaligned::NotProbed, Outcome::Failed},
        {"", false, Unaligned::NotProbed, Outcome::Passed},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        const Row& row = rows[k];
        if (outcome_of(row.failure, row.alignment_row, row.probe) != row.want)
            return describe("outcome row %lu is wrong", static_cast<unsigned long>(k));
    }
    return {};
}

constexpr bool UNALIGNED_READ = true;

struct Case {
    const char* name;
    std::string (*run)();
    bool unaligned_read = false;
};

const Case CASES[] = {
    // A fixed drive is no reader, even holding the reader's files.
    {"fixed drive with the files passed over", [] { return check_not_reader(FIXED_DRIVE); }},
    // A removable drive is no reader without K-STREAM.DMP.
    {"removable drive without the files passed over", [] { return check_not_reader(EMPTY_DRIVE); }},
    // The fixed drive's files read well: its type alone keeps it out.
    {"link_read_file reads the fixed drive's identity", check_fixed_drive_file},
    // The search over D: to Z: ends at the reader's drive, past the other two.
    {"search finds the reader drive", check_search},
    // The search leaves the 16 identity bytes, text and all.
    {"identity reads as written", check_identity},
    // A dump's 8 KB chunk into an aligned buffer.
    {"reply 8192 at 0, aligned buffer", [] { return check_reply(0, 8192, 0); }},
    // A single byte's whole 1 KB reply block.
    {"reply 1024 at 0", [] { return check_reply(0, 1024, 0); }},
    // A bank checksum: a short read through the bounce area.
    {"reply 2 at 0", [] { return check_reply(0, 2, 0); }, UNALIGNED_READ},
    // The menu signature.
    {"reply 12 at 0", [] { return check_reply(0, 12, 0); }, UNALIGNED_READ},
    // One chip's map area.
    {"reply 256 at 0", [] { return check_reply(0, 256, 0); }, UNALIGNED_READ},
    // A short read at an offset inside a 1 KB block, from the bounce area.
    {"reply 16 at 0x8010", [] { return check_reply(0x8010, 16, 0); }, UNALIGNED_READ},
    // A short read that runs across two 1 KB blocks.
    {"reply 1000 at 0x3F0", [] { return check_reply(0x3F0, 1000, 0); }, UNALIGNED_READ},
    // A caller's buffer off the alignment that unbuffered reads want.
    {"reply 8192 at 0, buffer 1 byte past alignment", [] { return check_reply(0, 8192, 1); }, UNALIGNED_READ},
    // A length that is no multiple of the 512-byte sector.
    {"reply 1500 at 0", [] { return check_reply(0, 1500, 0); }, UNALIGNED_READ},
    // Every 8 KB chunk of a whole dump lands, and crc32_of sums it as CRC-32 does.
    {"4 MB dump has the file's CRC-32", check_dump_crc},
    // Several frames in one write, each sealed, none of a longer earlier command left.
    {"3 frames sent sealed", [] { return check_frames(3); }},
    // One frame empties the longer command file to exactly 512 bytes.
    {"1 frame sent sealed, file 512 bytes", [] { return check_frames(1); }},
    // A load the size of the file gets every byte.
    {"load_file_at reads a file back whole", [] { return check_load("load", 3000, 3000); }},
    // A load larger than the file, as Flash loads an image, gets the file's length.
    {"load_file_at of a shorter file gets its length", [] { return check_load("short", 3000, 8192); }},
    // A folder that is missing is not made, and the save fails.
    {"save_file into a missing folder gives 0", check_save_missing_folder},
    // Another opener's brief hold on the file is waited out.
    {"save_file of a file held for a moment", check_save_of_a_held_file},
    {"save_file over a file with a second name larger than a save keeps gives 0", check_save_too_large_for_in_place},
    {"two save_file of one new name at once tell what the name holds", [] { return check_two_saves_at_once(false); }},
    {"two save_file over one file at once tell what the name holds", [] { return check_two_saves_at_once(true); }},
    {"alignment probe of a missing file could not run", check_probe_of_missing_file},
    {"alignment rows count only where the probe saw the refusal", check_outcomes},
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: link_check TOKEN (scripts/windows_check.sh runs it)\n");
        return 2;
    }
    const std::string refusal = confirm_own_drives(argv[1]);
    if (!refusal.empty()) {
        fprintf(stderr, "link_check: %s; nothing was written\n", refusal.c_str());
        return 2;
    }
    if (!write_reader_files()) {
        fprintf(stderr, "link_check: the reader's files could not be written\n");
        return 2;
    }
    const UnalignedProbe probe = probe_unaligned_reads(drive_path(READER_DRIVE, "K-STREAM.DMP"));
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    const auto count = [&](const char* name, const std::string& failure, bool alignment_row) {
        switch (outcome_of(failure, alignment_row, probe.answer)) {
        case Outcome::Failed:
            ++failed;
            printf("FAILED %s: %s\n", name, failure.c_str());
            break;
        case Outcome::Skipped:
            ++skipped;
            break;
        case Outcome::Passed:
            ++passed;
            break;
        }
    };
    for (const Case& c : CASES) count(c.name, c.run(), c.unaligned_read);
    for (const SaveRow& row : SAVES) count(row.name, check_save(row), false);
    for (const CutOffRow& row : CUT_OFFS) count(row.name, check_save_after_cut_off(row), false);
    for (const PlantedRow& row : PLANTED) count(row.name, check_save_beside_planted(row), false);
    for (const BesideRow& row : BESIDE) count(row.name, check_save_beside_folder(row), false);
    for (const HeldRow& row : HELD) count(row.name, check_held_save(row), false);
    if (skipped) {
        const char* rows = skipped == 1 ? "row is" : "rows are";
        if (probe.answer == Unaligned::Served)
            printf("%d alignment %s not proven by Wine because it accepts unaligned unbuffered reads\n", skipped, rows);
        else
            printf("%d alignment %s not proven because the probe of unaligned unbuffered reads could not run: %s\n",
                   skipped, rows, probe.reason.c_str());
        printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    } else {
        printf("%d passed, %d failed\n", passed, failed);
    }
    return failed ? 1 : 0;
}
