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
// "N passed, N failed"; the exit code is 1 when a case failed, 2 when the
// set-up is not the script's.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// A save whose folder, made empty for the case, then holds only the saved
// file, with exactly the new bytes: no temporary file is left and no old
// byte remains. `old_length` 0 saves a new file.
std::string check_save(const char* case_name, uint32_t old_length, uint32_t length) {
    const std::string folder = case_folder(case_name);
    const std::string path = folder + "cart.sfc";
    if (old_length && !write_whole(path, file_bytes(old_length, 1))) return "the old file could not be made";
    const std::vector<uint8_t> bytes = file_bytes(length, 2);
    const uint32_t n = save_file(path.c_str(), bytes.data(), length);
    if (n != length) return describe("save_file gave %lu", n);
    const std::vector<std::string> names = names_in(folder);
    if (names.size() != 1 || names[0] != "cart.sfc") return describe("the folder holds %lu files", names.size());
    std::vector<uint8_t> file;
    if (!read_whole(path, &file)) return "the saved file cannot be read";
    return compare(file, bytes);
}

// A save over a file with a second name is written over the old bytes in
// place, so that both names show exactly the new ones.
std::string check_save_linked(const char* case_name, uint32_t old_length, uint32_t length) {
    const std::string folder = case_folder(case_name);
    const std::string path = folder + "cart.sfc";
    const std::string second = folder + "second.sfc";
    if (!write_whole(path, file_bytes(old_length, 1))) return "the old file could not be made";
    if (!CreateHardLinkA(second.c_str(), path.c_str(), nullptr)) return "the second name could not be made";
    const std::vector<uint8_t> bytes = file_bytes(length, 5);
    const uint32_t n = save_file(path.c_str(), bytes.data(), length);
    if (n != length) return describe("save_file gave %lu", n);
    const std::vector<std::string> names = names_in(folder);
    if (names.size() != 2) return describe("the folder holds %lu files", names.size());
    for (const std::string& name : {path, second}) {
        std::vector<uint8_t> file;
        if (!read_whole(name, &file)) return name + " cannot be read";
        const std::string mismatch = compare(file, bytes);
        if (!mismatch.empty()) return name + ": " + mismatch;
    }
    return {};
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

struct Case {
    const char* name;
    std::string (*run)();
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
    {"reply 2 at 0", [] { return check_reply(0, 2, 0); }},
    // The menu signature.
    {"reply 12 at 0", [] { return check_reply(0, 12, 0); }},
    // One chip's map area.
    {"reply 256 at 0", [] { return check_reply(0, 256, 0); }},
    // A short read at an offset inside a 1 KB block, from the bounce area.
    {"reply 16 at 0x8010", [] { return check_reply(0x8010, 16, 0); }},
    // A short read that runs across two 1 KB blocks.
    {"reply 1000 at 0x3F0", [] { return check_reply(0x3F0, 1000, 0); }},
    // A caller's buffer off the alignment that unbuffered reads want.
    {"reply 8192 at 0, buffer 1 byte past alignment", [] { return check_reply(0, 8192, 1); }},
    // A length that is no multiple of the 512-byte sector.
    {"reply 1500 at 0", [] { return check_reply(0, 1500, 0); }},
    // Every 8 KB chunk of a whole dump lands, and crc32_of sums it as CRC-32 does.
    {"4 MB dump has the file's CRC-32", check_dump_crc},
    // Several frames in one write, each sealed, none of a longer earlier command left.
    {"3 frames sent sealed", [] { return check_frames(3); }},
    // One frame empties the longer command file to exactly 512 bytes.
    {"1 frame sent sealed, file 512 bytes", [] { return check_frames(1); }},
    // A save where no file was.
    {"save_file of a new file", [] { return check_save("new", 0, 3000); }},
    // A save over a longer file leaves exactly the new length.
    {"save_file over a longer file", [] { return check_save("over", 5000, 1200); }},
    // A load the size of the file gets every byte.
    {"load_file_at reads a file back whole", [] { return check_load("load", 3000, 3000); }},
    // A load larger than the file, as Flash loads an image, gets the file's length.
    {"load_file_at of a shorter file gets its length", [] { return check_load("short", 3000, 8192); }},
    // A file with a second name grows in place, and both names show it.
    {"save_file over a shorter file with a second name", [] { return check_save_linked("linked-grows", 1200, 5000); }},
    // And shrinks in place to exactly the new length.
    {"save_file over a longer file with a second name", [] { return check_save_linked("linked-shrinks", 5000, 1200); }},
    // A folder that is missing is not made, and the save fails.
    {"save_file into a missing folder gives 0", check_save_missing_folder},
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
    int passed = 0;
    int failed = 0;
    for (const Case& c : CASES) {
        const std::string failure = c.run();
        if (failure.empty()) {
            ++passed;
        } else {
            ++failed;
            printf("FAILED %s: %s\n", c.name, failure.c_str());
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
