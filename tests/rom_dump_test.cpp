// "Dump 4MB" and "Dump All" against the simulated cassette: the files on
// disk, the log, the progress, the end signal and the traffic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "link/reader_link.h"
#include "sim/menu_builder.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t BLOCK = 0x80000;
constexpr uint32_t FOUR_MB = 0x400000;
constexpr uint32_t PIECE = 0x2000;
constexpr uint8_t FREE = 0xFF;

// Every 512 KB block from `first` on holds bytes of its own.
void fill_blocks(SimCassette& cassette, uint32_t first = 0) {
    for (uint32_t o = first * BLOCK; o < FOUR_MB; ++o)
        cassette.flash[o] = game_pattern(static_cast<int>(o / BLOCK) + 1, o);
}

// The lines and progress that dump_rom sends for one image.
void add_dump_events(std::vector<std::string>& out, const std::string& shown_path, uint32_t size,
                     const std::string& name, uint32_t written) {
    out.push_back("msg:Dumping " + shown_path + " ...");
    out.push_back("progress:0/1");
    for (uint32_t done = PIECE; done <= size; done += PIECE)
        out.push_back("progress:" + std::to_string(done) + "/" + std::to_string(size));
    out.push_back("msg:Dump rom success.");
    out.push_back("msg:Save rom to file " + name + "(" + std::to_string(written) + " bytes)");
}

// The events from the job's "Dump to: " line on, the start-up before it
// being the same for every job.
std::vector<std::string> job_events(const RunResult& r) {
    std::vector<std::string> t = r.texts();
    auto it = std::find_if(t.begin(), t.end(), [](const std::string& s) { return s.rfind("msg:Dump to: ", 0) == 0; });
    return std::vector<std::string>(it, t.end());
}

std::string crc_name(const std::string& base, const uint8_t* data, uint32_t size) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "_%.8x.sfc", crc32_of(data, size));
    return base + suffix;
}

// Regular files under `dir`, by path relative to it.
std::set<std::string> files_under(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// Runs the test from inside a folder, so that chosen paths can be short and
// of an exact length.
class InFolder {
public:
    explicit InFolder(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A relative path of exactly `length` bytes ending in `leaf`, its folders made.
std::string path_of_length(size_t length, const std::string& leaf) {
    std::string path;
    while (path.size() + leaf.size() < length) {
        size_t room = length - leaf.size() - path.size();
        size_t part = std::min<size_t>(room > 1 ? room - 1 : 0, 200);
        if (part == 0) {
            path.insert(0, "x");  // one byte short of a folder: lengthen the first name
            continue;
        }
        path += std::string(part, 'd') + "/";
        fs::create_directories(path);
    }
    return path + leaf;
}

struct Slot {
    uint8_t menu_index;
    uint8_t bank_code;
    uint8_t size_code;
    uint8_t save_code;
};
constexpr Slot UNUSED {FREE, FREE, FREE, FREE};

struct DumpAllCase {
    const char* what;
    std::array<Slot, 7> directory;  // slots 0 to 6
    std::string chosen;          // the path chosen, relative to the test's folder
    std::string base;            // what the entries' names start with
    int games_found;             // the number in "Find %1 games."
    int entries;                 // slots listed: 0 to entries - 1
    std::vector<int> outside;    // entries refused as lying outside the cassette
    std::vector<int> blocked;    // entries whose file name a folder already takes
    int end;                     // the end signal
};

const DumpAllCase dump_all_cases[] = {
    // The count stops growing at the first unused slot.
    {"three entries", {{{0, 0, 4, 0}, {1, 1, 1, 0x08}, {2, 2, 2, 0x17}, UNUSED, UNUSED, UNUSED, UNUSED}},
     "cart.sfc", "cart", 2, 3, {}, {}, 1},
    // A slot that does not match does not end the scan; slot 2 is listed by position.
    {"gap in the indexes", {{{0, 0, 4, 0}, {1, 1, 1, 0}, {FREE, 3, 1, 0}, {2, 2, 1, 0}, {3, 4, 1, 0}, UNUSED, UNUSED}},
     "cart.sfc", "cart", 3, 4, {}, {}, 1},
    // Every slot counts; slot 0 is 512 KB although its size code says 0.
    {"seven entries", {{{0, 0, 0, 0}, {1, 1, 1, 0xF8}, {2, 2, 1, 0}, {3, 3, 1, 0}, {4, 4, 1, 0}, {5, 5, 1, 0}, {6, 6, 1, 0}}},
     "roms/cart.sfc", "roms/cart", 6, 7, {}, {}, 1},
    // Slot 0's size code is shown, never used, even beyond the cassette.
    {"menu size code ignored", {{{0, 0, 40, 0}, {1, 7, 4, 0}, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED}},
     "cart", "cart", 1, 2, {}, {}, 1},
    // A size code of 0 saves an empty file; ".jpeg" is no three-letter extension.
    {"empty game", {{{0, 0, 4, 0}, {1, 3, 0, 0}, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED}},
     "cart.jpeg", "cart.jpeg", 1, 2, {}, {}, 1},
    // Equal images share one name; a path under four bytes stays whole.
    {"equal images", {{{0, 0, 4, 0}, {1, 2, 1, 0}, {2, 2, 1, 0}, UNUSED, UNUSED, UNUSED, UNUSED}},
     "x.s", "x.s", 2, 3, {}, {}, 1},
    // A "." four bytes from the end that belongs to a folder's name is no
    // extension: the games stay in the chosen folder.
    {"dotted folder", {{{0, 0, 4, 0}, {1, 1, 1, 0}, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED}},
     "x.d/y", "x.d/y", 1, 2, {}, {}, 1},
    // A game of the whole cassette is named like every other entry, never
    // after the base alone, which may be another file of the user's.
    {"a game of 4096 KB", {{{0, 0, 4, 0}, {1, 0, 32, 0}, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED}},
     "cart.sfc", "cart", 1, 2, {}, {}, 1},
    // No slot counts: nothing is dumped.
    {"no entry", {{UNUSED, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED}}, "cart.sfc", "cart", 0, 0, {}, {}, 1},
    // Entries that would read past rom_buffer or outside banks 0xC0-0xFF are
    // refused; the block that ends exactly with bank 0xFF is dumped.
    {"outside the cassette",
     {{{0, 0, 4, 0}, {1, 8, 1, 0}, {2, 0, 33, 0}, {3, 7, 5, 0}, {4, 7, 4, 0}, {5, FREE, FREE, FREE}, UNUSED}},
     "cart.sfc", "cart", 5, 6, {1, 2, 3, 5}, {}, 0},
    // A save that fails is a failure of the job; the other entries are still saved.
    {"save fails", {{{0, 0, 4, 0}, {1, 1, 1, 0}, {2, 2, 1, 0}, UNUSED, UNUSED, UNUSED, UNUSED}},
     "cart.sfc", "cart", 2, 3, {}, {1}, 0},
};

bool listed(const std::vector<int>& v, int j) { return std::find(v.begin(), v.end(), j) != v.end(); }

}  // namespace

TEST(RomDump, Dump4mbSavesTheWholeCassette) {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    fill_blocks(attached.reader.cassette);
    const std::string path = dir.path("cart.sfc");
    write_file(path, std::vector<uint8_t>(FOUR_MB + 12345, 0x11));  // replaced, not overwritten in place

    RunResult r = run_job(JOB_DUMP_4MB, QString::fromStdString(path), {}, &time.clock);

    EXPECT_EQ(read_file(path), attached.reader.cassette.flash);
    std::vector<std::string> expected {"msg:Device: GEN_KVX38_FW313", "msg: Initial menu, please wait...",
                                       "ok:Flash0 id:c2f3", "ok:Flash1 id:c2f3", "ok:Initial menu success.",
                                       "msg:Dump to: " + path};
    add_dump_events(expected, path, FOUR_MB, path, FOUR_MB);
    expected.push_back("error:1");
    EXPECT_EQ(r.texts(), expected);
}

TEST(RomDump, Dump4mbReadsOnePieceAtATimeAfterTheStartUp) {
    // What the menu start-up alone costs on a fresh reader.
    SimReader::Counters start_up;
    {
        AttachedReader attached;
        VirtualTime time;
        run_job(JOB_INFO, {}, {}, &time.clock);
        start_up = attached.reader.counters;
    }
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    RunResult r = run_job(JOB_DUMP_4MB, dir.qpath("cart.sfc"), {}, &time.clock);
    ASSERT_EQ(r.end(), 1);

    const SimReader::Counters& c = attached.reader.counters;
    EXPECT_EQ(c.reply_reads - start_up.reply_reads, 512u);
    EXPECT_EQ(c.bytes_read - start_up.bytes_read, FOUR_MB);
    EXPECT_EQ(c.command_writes - start_up.command_writes, 6u + 512u);  // two resets of three writes, then the reads

    // Each 8 KB reply follows the one fast-read frame that asked for it, in address order.
    std::vector<uint32_t> addresses;
    const SimReader::Exchange* last_write = nullptr;
    for (const SimReader::Exchange& e : attached.reader.trace) {
        if (e.kind == SimReader::Exchange::CommandWrite) {
            last_write = &e;
        } else if (e.length == PIECE) {
            ASSERT_NE(last_write, nullptr);
            ASSERT_EQ(last_write->frame_count(), 1u);
            EXPECT_EQ(last_write->word(), CMD_BUS_READ_FAST);
            const uint8_t* f = last_write->frame(0);
            EXPECT_EQ(f[8] | f[9] << 8, static_cast<int>(PIECE));
            addresses.push_back(static_cast<uint32_t>(f[4]) << 16 | static_cast<uint32_t>(f[6] | f[7] << 8));
        }
    }
    ASSERT_EQ(addresses.size(), 512u);
    for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(addresses[i], 0xC00000 + i * PIECE) << i;
}

TEST(RomDump, Dump4mbIntoAMissingFolderFails) {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    const std::string path = dir.path("missing/cart.sfc");
    RunResult r = run_job(JOB_DUMP_4MB, QString::fromStdString(path), {}, &time.clock);

    std::vector<std::string> lines = r.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "msg:Save rom to file " + path + "(0 bytes)");
    EXPECT_EQ(lines.back(), "err:Can not save file " + path);
    EXPECT_EQ(r.end(), 0);
    EXPECT_TRUE(files_under(dir.dir()).empty());
}

TEST(RomDump, DumpAllDirectory) {
    for (const DumpAllCase& c : dump_all_cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        InFolder in(dir.dir());
        SimCassette& cassette = attached.reader.cassette;
        build_menu_cassette(cassette, {});
        fill_blocks(cassette, 1);
        for (int k = 0; k < 7; ++k) {
            const Slot& s = c.directory[static_cast<size_t>(k)];
            write_directory_slot(cassette, k, s.menu_index, s.bank_code, s.size_code, s.save_code);
        }
        fs::create_directories(fs::path(c.chosen).parent_path().empty() ? "." : fs::path(c.chosen).parent_path());

        std::vector<std::string> expected {"msg:Dump to: " + c.chosen,
                                           "msg:Find " + std::to_string(c.games_found) + " games."};
        std::map<std::string, std::vector<uint8_t>> files;
        for (int j = 0; j < c.entries; ++j) {
            const Slot& s = c.directory[static_cast<size_t>(j)];
            const std::string n = std::to_string(j);
            expected.push_back("msg:Game " + n + " address: " + std::to_string(0xC0 + 8 * s.bank_code));
            expected.push_back("msg:Game " + n + " size: " + std::to_string(128 * s.size_code));
            expected.push_back("msg:Game " + n + " save: " + std::to_string(s.save_code >> 3));
            expected.push_back("msg:");
            if (listed(c.outside, j)) {
                expected.push_back("err:Game " + n + " lies outside the cassette, not dumped.");
                continue;
            }
            const uint32_t size = j == 0 ? BLOCK : s.size_code * 0x20000u;
            const uint8_t* image = cassette.flash.data() + s.bank_code * BLOCK;
            const std::string name = crc_name(c.base, image, size);
            const bool blocked = listed(c.blocked, j);
            add_dump_events(expected, c.base, size, name, blocked ? 0 : size);
            if (blocked) {
                fs::create_directory(name);
                expected.push_back("err:Can not save file " + name);
            } else {
                files[name].assign(image, image + size);
            }
        }
        expected.push_back("error:" + std::to_string(c.end));

        RunResult r = run_job(JOB_DUMP_ALL, QString::fromStdString(c.chosen), {}, &time.clock);

        EXPECT_EQ(job_events(r), expected);
        std::set<std::string> names;
        for (const auto& f : files) {
            names.insert(f.first);
            EXPECT_EQ(read_file(f.first), f.second) << f.first;
        }
        EXPECT_EQ(files_under("."), names);
    }
}

TEST(RomDump, DumpAllWithoutSignatureReadsNoDirectory) {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    build_menu_cassette(attached.reader.cassette, {{1, 1, 0}}, false);
    RunResult r = run_job(JOB_DUMP_ALL, dir.qpath("cart.sfc"), {}, &time.clock);

    EXPECT_EQ(job_events(r), (std::vector<std::string> {"msg:Dump to: " + dir.path("cart.sfc"),
                                                        "err:No menu found,maybe it's a simple game cartridge.",
                                                        "error:0"}));
    for (const auto& e : attached.reader.trace) {
        if (e.kind == SimReader::Exchange::CommandWrite && e.word() == CMD_BUS_READ_FAST) {
            EXPECT_NE(e.frame(0)[4], 0xC6) << "a directory byte was read";
        }
    }
    EXPECT_TRUE(files_under(dir.dir()).empty());
}

// Chosen paths whose 8-bit form is too long for the chosen path's 512 bytes
// or the dump name's 252 bytes are refused; those that just fit are saved.
TEST(RomDump, LongPaths) {
    struct Case {
        const char* what;
        int job;
        size_t length;     // bytes of the chosen path
        bool read;         // the cassette is read before the refusal
        bool saved;        // a file is written
    };
    const Case cases[] = {
        // 251 bytes and the terminator fill the name exactly.
        {"4 MB name fits", JOB_DUMP_4MB, 251, true, true},
        // A name that cannot fit is refused before the cassette is read.
        {"4 MB name one byte over", JOB_DUMP_4MB, 252, false, false},
        // Fits the 512-byte path, never the name.
        {"4 MB path just fits", JOB_DUMP_4MB, 511, false, false},
        {"4 MB path one byte over", JOB_DUMP_4MB, 512, false, false},
        // The base is 4 bytes shorter, and the name 13 bytes longer than it.
        {"entry name fits", JOB_DUMP_ALL, 242, true, true},
        {"entry name one byte over", JOB_DUMP_ALL, 243, false, false},
        {"Dump All path one byte over", JOB_DUMP_ALL, 512, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedReader attached;
        VirtualTime time;
        TempDir dir;
        InFolder in(dir.dir());
        build_menu_cassette(attached.reader.cassette, {});
        const std::string chosen = path_of_length(c.length, "cart.sfc");
        ASSERT_EQ(chosen.size(), c.length);

        RunResult r = run_job(c.job, QString::fromStdString(chosen), {}, &time.clock);

        EXPECT_EQ(r.end(), c.saved ? 1 : 0);
        EXPECT_EQ(files_under(".").size(), c.saved ? 1u : 0u);
        EXPECT_EQ(r.has("msg:Dump rom success."), c.read);
        if (!c.saved) {
            EXPECT_EQ(r.lines().back(), "err:Path too long: " + chosen);
            EXPECT_FALSE(r.has("msg:Find 0 games.")) << "not even the directory is read";
        }
    }
}

// Frames that the reader executes in a "Dump All" up to and including the
// signature read, on a fresh reader.
int frames_through_signature() {
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    build_menu_cassette(attached.reader.cassette, {}, false);
    run_job(JOB_DUMP_ALL, dir.qpath("cart.sfc"), {}, &time.clock);
    return static_cast<int>(attached.reader.counters.frames);
}

TEST(RomDump, ReaderVanishingMidDumpKeepsTheUsersFile) {
    const int before_reads = frames_through_signature() - 1;  // start-up and the two resets
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    fill_blocks(attached.reader.cassette);
    const std::string path = dir.path("cart.sfc");
    const std::vector<uint8_t> kept(1000, 0x42);
    write_file(path, kept);
    attached.reader.vanish_after_frames = before_reads + 100;

    RunResult r = run_job(JOB_DUMP_4MB, QString::fromStdString(path), {}, &time.clock);

    EXPECT_EQ(read_file(path), kept);
    EXPECT_FALSE(r.has("msg:Dump rom success."));
    EXPECT_EQ(r.lines().back(), "err:The reader stopped answering.");
    EXPECT_EQ(r.end(), 0);
}

TEST(RomDump, ReaderVanishingBeforeTheDirectoryIsNoSuccess) {
    const int through_signature = frames_through_signature();
    AttachedReader attached;
    VirtualTime time;
    TempDir dir;
    build_menu_cassette(attached.reader.cassette, {{1, 1, 0}});
    // The first directory read is taken, its answer is never read.
    attached.reader.vanish_after_frames = through_signature + 1;

    RunResult r = run_job(JOB_DUMP_ALL, dir.qpath("cart.sfc"), {}, &time.clock);

    // No count is built from an answer that never came.
    EXPECT_EQ(job_events(r), (std::vector<std::string> {"msg:Dump to: " + dir.path("cart.sfc"),
                                                        "err:The reader stopped answering.", "error:0"}));
    EXPECT_TRUE(files_under(dir.dir()).empty());
}
