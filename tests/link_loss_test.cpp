// A reader that fails one exchange, at every kind of exchange of every phase
// of each job: each step judges the exchanges whose data it uses, and no
// success is told over an exchange that did not go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "jobs/fw_image.h"
#include "sim/firmware_images.h"
#include "sim/menu_builder.h"
#include "sim/stand_in_firmware.h"
#include "support/job_traffic.h"
#include "support/sim_fixture.h"

namespace {

using Exchange = SimReader::Exchange;

// How the one exchange goes wrong.
enum class Fault {
    LostWrite,  // a command write is refused whole
    LostRead,   // a reply read fails
    CutWrite,   // a write of several frames gets only its first half through
};

const char* fault_name(Fault f) {
    return f == Fault::LostWrite ? "lost write" : f == Fault::LostRead ? "lost read" : "cut write";
}

bool fault_fits(Fault f, const Exchange& e) {
    if (f == Fault::LostRead) return e.kind == Exchange::ReplyRead;
    if (e.kind != Exchange::CommandWrite) return false;
    return f == Fault::LostWrite || e.frame_count() > 1;
}

// A stretch of a job's run between two of its signals, and what a failed
// exchange in it leaves of the run.
struct Phase {
    const char* name;
    const char* from;      // the first such signal after the previous phase opens it
    const char* to;        // the first such signal after `from` closes it
    const char* scope;     // the line that ends the phase's step; "" for the end of the run
    bool kept = false;     // the phase's exchanges are not needed for the result
    int kept_head = 0;     // its first exchanges are not needed for the result
    bool kept_tail = false;  // its writes after its last reply read are not needed either
    const char* must = "";   // a line the run then holds after the fault
};

// One job over a freshly set-up simulated reader.
struct JobTable {
    int job;
    std::function<void(SimReader&)> setup;
    std::string file;                  // file_name, in the test's folder ("" for none)
    std::string map;                   // map_file_name, likewise
    std::map<std::string, std::vector<uint8_t>> inputs;  // files the job reads
    std::vector<Phase> phases;
    std::vector<std::string> successes;  // lines that never follow a failed exchange of their step
    bool keeps_earlier_saves = false;    // files saved before the failure stay
    uint16_t stop_word = 0;              // a command that its step sends no more after the failure
};

// Texts match whole, or by the part before a trailing '*'.
bool matches(const std::string& text, const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return text == pattern;
}

size_t find_event(const RunResult& run, size_t from, const std::string& pattern) {
    for (size_t i = from; i < run.events.size(); ++i)
        if (matches(run.events[i].text, pattern)) return i;
    return run.events.size();
}

// The files in `dir` with their bytes.
std::map<std::string, std::vector<uint8_t>> files_in(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out[entry.path().filename().string()] = read_file(entry.path().string());
    return out;
}

const std::vector<uint8_t> OLD_BYTES(1000, 0x42);

struct Run {
    RunResult result;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<Exchange> trace;
};

// Runs the job on a fresh reader; `fault` is applied to it before the run.
// Files the clean run saved stand in the folder beforehand with OLD_BYTES.
Run run_table_job(const JobTable& t, const std::vector<std::string>& saved,
                  const std::function<void(SimReader&)>& fault) {
    TempDir dir;
    for (const auto& [name, bytes] : t.inputs) write_file(dir.path(name), bytes);
    for (const std::string& name : saved) write_file(dir.path(name), OLD_BYTES);
    AttachedReader attached;
    t.setup(attached.reader);
    fault(attached.reader);
    VirtualTime time;
    Run run;
    run.result = run_job(t.job, t.file.empty() ? QString() : dir.qpath(t.file),
                         t.map.empty() ? QString() : dir.qpath(t.map), &time.clock, &attached.reader);
    run.files = files_in(dir.dir());
    for (const auto& [name, bytes] : t.inputs) run.files.erase(name);
    run.trace = attached.reader.trace;
    return run;
}

void check_job(const JobTable& t) {
    // A clean run tells which exchange belongs to which phase.
    AttachedReader clean_reader;
    std::map<std::string, std::vector<uint8_t>> clean_files;
    RunResult clean;
    {
        TempDir dir;
        for (const auto& [name, bytes] : t.inputs) write_file(dir.path(name), bytes);
        t.setup(clean_reader.reader);
        VirtualTime time;
        clean = run_job(t.job, t.file.empty() ? QString() : dir.qpath(t.file),
                        t.map.empty() ? QString() : dir.qpath(t.map), &time.clock, &clean_reader.reader);
        clean_files = files_in(dir.dir());
        for (const auto& [name, bytes] : t.inputs) clean_files.erase(name);
    }
    ASSERT_EQ(clean.end(), 1);
    const std::vector<Exchange>& trace = clean_reader.reader.trace;
    ASSERT_EQ(trace.size(), clean_reader.reader.counters.exchanges);
    std::vector<std::string> saved;
    for (const auto& [name, bytes] : clean_files) saved.push_back(name);

    size_t cursor = 0;
    for (const Phase& phase : t.phases) {
        const size_t from = find_event(clean, cursor, phase.from);
        const size_t to = find_event(clean, from + 1, phase.to);
        ASSERT_LT(to, clean.events.size()) << phase.name << ": no " << phase.from << " then " << phase.to;
        cursor = to;
        const uint64_t lo = clean.events[from].exchanges, hi = clean.events[to].exchanges;
        ASSERT_LT(lo, hi) << phase.name << " makes no exchange";
        uint64_t last_read = lo;
        for (uint64_t n = lo + 1; n <= hi; ++n)
            if (trace[n - 1].kind == Exchange::ReplyRead) last_read = n;

        for (Fault fault : {Fault::LostWrite, Fault::LostRead, Fault::CutWrite}) {
            std::vector<uint64_t> fitting;
            for (uint64_t n = lo + 1; n <= hi; ++n)
                if (fault_fits(fault, trace[n - 1])) fitting.push_back(n);
            if (fitting.empty()) continue;
            std::vector<uint64_t> picked = {fitting.front(), fitting[fitting.size() / 2], fitting.back()};
            picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
            for (uint64_t n : picked) {
                SCOPED_TRACE(std::string(phase.name) + ", " + fault_name(fault) + " at exchange " + std::to_string(n));
                const bool kept = phase.kept || n <= lo + static_cast<uint64_t>(phase.kept_head) ||
                                  (phase.kept_tail && n > last_read && fault != Fault::LostRead);
                Run run = run_table_job(t, saved, [&](SimReader& r) {
                    if (fault == Fault::CutWrite)
                        r.cut_exchange_at = n;
                    else
                        r.fail_exchange_at = n;
                });
                const RunResult& r = run.result;
                if (kept) {
                    EXPECT_EQ(r.end(), 1);
                    EXPECT_EQ(run.files, clean_files);
                    continue;
                }
                EXPECT_EQ(r.end(), 0);
                const auto& lines = r.lines();
                EXPECT_EQ(std::count(lines.begin(), lines.end(), "err:The reader stopped answering."), 1);
                // Nothing of the step that the failed exchange belongs to is
                // called a success after it.
                const size_t after = static_cast<size_t>(
                    std::find_if(r.events.begin(), r.events.end(), [&](const RunSignal& s) { return s.exchanges >= n; }) -
                    r.events.begin());
                const size_t scope_end = *phase.scope ? find_event(r, after, phase.scope) : r.events.size();
                for (size_t i = after; i < scope_end; ++i) {
                    const std::string& text = r.events[i].text;
                    EXPECT_FALSE(matches(text, "ok:*")) << text;
                    for (const std::string& success : t.successes) EXPECT_FALSE(matches(text, success)) << text;
                }
                if (*phase.must) {
                    EXPECT_LT(find_event(r, after, phase.must), r.events.size()) << phase.must;
                }
                if (t.stop_word) {
                    // Exchange m is at trace[m - 1], or at trace[m - 2] past a
                    // failed exchange, which the reader never records.
                    const uint64_t skip = fault == Fault::CutWrite ? 1 : 2;
                    const uint64_t end = scope_end < r.events.size() ? r.events[scope_end].exchanges : UINT64_MAX;
                    for (uint64_t m = n + 1; m <= end && m - skip < run.trace.size(); ++m) {
                        const Exchange& e = run.trace[m - skip];
                        EXPECT_FALSE(e.kind == Exchange::CommandWrite && e.word() == t.stop_word)
                            << "sent after the failure, exchange " << m;
                    }
                }
                // The user's files keep their bytes, unless an earlier part of
                // the job saved them in full.
                EXPECT_EQ(run.files.size(), clean_files.size());
                for (const auto& [name, bytes] : run.files) {
                    const bool as_before = bytes == OLD_BYTES;
                    EXPECT_TRUE(as_before || (t.keeps_earlier_saves && bytes == clean_files[name])) << name;
                }
            }
        }
    }
}

void fill_cassette(SimReader& r) {
    for (size_t i = 0; i < r.cassette.flash.size(); ++i) r.cassette.flash[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
}

TEST(LinkLoss, MenuStartUp) {
    JobTable t;
    t.job = JOB_INFO;
    // The menu comes up at the second command of the retry loop.
    t.setup = [](SimReader& r) {
        r.cassette.menu_up = false;
        r.cassette.menu_up_after = 3;
    };
    t.phases = {
        {"menu check", "msg: Initial menu, please wait...", "progress:0/1", ""},
        {"retry loop", "progress:0/1", "ok:Flash0 id:c2f3", ""},
        {"second id", "ok:Flash0 id:c2f3", "ok:Flash1 id:c2f3", ""},
        {"closing resets", "ok:Flash1 id:c2f3", "ok:Initial menu success.", ""},
    };
    check_job(t);
}

TEST(LinkLoss, Dump4mb) {
    JobTable t;
    t.job = JOB_DUMP_4MB;
    t.setup = fill_cassette;
    t.file = "cart.sfc";
    t.phases = {
        // The menu start-up has just reset both chips: the dump's own resets
        // only make sure of it.
        {"resets", "msg:Dump to: *", "msg:Dumping *", "", true},
        {"reads", "msg:Dumping *", "msg:Dump rom success.", ""},
    };
    t.successes = {"msg:Dump rom success.", "msg:Save rom to file*"};
    check_job(t);
}

TEST(LinkLoss, DumpAll) {
    JobTable t;
    t.job = JOB_DUMP_ALL;
    t.setup = [](SimReader& r) { build_menu_cassette(r.cassette, {{1, 2, 0x08}, {2, 1, 0x00}}); };
    t.file = "cart.sfc";
    t.phases = {
        // The two resets lead; then the signature and the directory.
        {"directory", "msg:Dump to: *", "msg:Find 2 games.", "", false, 6},
        {"first entry", "msg:Find 2 games.", "msg:Game 0 address: 192", ""},
        {"first save code", "msg:Game 0 size: *", "msg:Game 0 save: *", ""},
        {"menu program", "msg:Dumping *", "msg:Dump rom success.", ""},
        {"last entry", "msg:Save rom to file*", "msg:Game 1 address: *", ""},
        {"last game", "msg:Game 2 save: *", "msg:Dump rom success.", ""},
    };
    t.successes = {"msg:Dump rom success.", "msg:Save rom to file*", "msg:Game *", "msg:Find *"};
    t.keeps_earlier_saves = true;
    check_job(t);
}

TEST(LinkLoss, DumpMap) {
    JobTable t;
    t.job = JOB_DUMP_MAP;
    t.setup = [](SimReader& r) {
        for (int chip = 0; chip < 2; ++chip)
            for (uint32_t i = 0; i < SimCassette::MAP_SIZE; ++i) r.cassette.map[chip][i] = static_cast<uint8_t>(i + chip);
    };
    t.map = "cart.map";
    t.phases = {
        {"unlock", "msg:Unlock write...", "ok:Unlock write success", ""},
        {"ids", "msg:Check flash id...", "ok:Flash id supported.", ""},
        // The resets after the map was read do not change what is saved.
        {"map read", "ok:Flash id supported.", "msg:Save file to:*", "", false, 0, true},
    };
    t.successes = {"msg:Save file to:*"};
    check_job(t);
}

TEST(LinkLoss, Flash) {
    JobTable t;
    t.job = JOB_FLASH;
    t.setup = [](SimReader&) {};
    t.file = "game.sfc";
    t.map = "game.map";
    t.inputs = {{"game.sfc", byte_pattern(1000, 3)}, {"game.map", byte_pattern(512, 4)}};
    const char* map_step = "msg:Flash rom file.";
    t.phases = {
        {"map unlock", "msg:Unlock write...", "ok:Unlock write success", map_step},
        {"map ids", "msg:Check flash id...", "ok:Flash id supported.", map_step},
        {"map erase", "msg:Erase map,please wait...", "msg:Flash map,please wait...", map_step},
        {"map write", "msg:Flash map,please wait...", "msg:Flash finished.", map_step},
        {"map check", "msg:Check map,please wait...", "ok:Check map success.", map_step},
        {"rom unlock", "msg:Unlock write...", "ok:Unlock write success", ""},
        {"rom ids", "msg:Check flash id...", "ok:Flash id supported.", ""},
        {"erase", "msg:Erase chip,please wait...", "msg:Flash rom,please wait...", ""},
        {"program", "msg:Flash rom,please wait...", "msg:Flash finished.", ""},
        {"check", "msg:Check flash,please wait...", "ok:Check flash success.", "", false, 0, false,
         "err:Check error: *"},
    };
    t.successes = {"msg:Flash finished."};
    t.stop_word = CMD_FLASH_PROGRAM;
    check_job(t);
}

TEST(LinkLoss, ReadSram) {
    JobTable t;
    t.job = JOB_READ_SRAM;
    t.setup = [](SimReader& r) { r.cassette.sram = byte_pattern(SimCassette::SRAM_SIZE, 5); };
    t.file = "game.srm";
    t.phases = {{"reads", "msg:Dump sram to: *", "msg:Save file success.*", ""}};
    t.successes = {"msg:Save file success.*", "msg:File CRC*"};
    check_job(t);
}

TEST(LinkLoss, WriteSram) {
    JobTable t;
    t.job = JOB_WRITE_SRAM;
    t.setup = [](SimReader&) {};
    t.file = "game.srm";
    t.inputs = {{"game.srm", byte_pattern(SimCassette::SRAM_SIZE, 6)}};
    t.phases = {{"writes", "msg:Load sram *", "msg:Write sram success.", ""}};
    t.successes = {"msg:Write sram success."};
    t.stop_word = CMD_BUS_WRITE_LONG;
    check_job(t);
}

// ---- The cases that showed the fault -----------------------------------------

// The number of the first exchange of a clean trace that `pick` chooses,
// counted from 1 as SimReader::fail_exchange_at counts; 0 when none.
uint64_t exchange_number(const std::vector<Exchange>& trace, const std::function<bool(size_t)>& pick) {
    for (size_t i = 0; i < trace.size(); ++i)
        if (pick(i)) return i + 1;
    return 0;
}

// The number of the reply read that answers the first command write that
// `pick` chooses.
uint64_t reply_to(const std::vector<Exchange>& trace, const std::function<bool(const Exchange&)>& pick) {
    const uint64_t write = exchange_number(
        trace, [&](size_t i) { return trace[i].kind == Exchange::CommandWrite && pick(trace[i]); });
    return write ? write + 1 : 0;
}

uint32_t frame_address24(const Exchange& e) {
    const uint8_t* f = e.frame(0);
    return static_cast<uint32_t>(f[3] | f[4] << 8 | f[5] << 16);
}

uint32_t frame_address32(const Exchange& e) {
    const uint8_t* f = e.frame(0);
    return static_cast<uint32_t>(f[3] | f[4] << 8 | f[5] << 16 | f[6] << 24);
}

struct NamedCase {
    const char* what;
    int job;
    std::function<void(SimReader&)> setup;
    // The fault, given the trace of the same run without it.
    std::function<void(SimReader&, const std::vector<Exchange>& clean)> fault;
    std::vector<std::string> present;  // lines the run holds
    std::vector<std::string> absent;   // lines it must not hold
    int end;
    uint64_t most_failures = 1000;     // failed exchanges the run may make at most
};

TEST(LinkLoss, CasesThatShowedTheFault) {
    auto flash_setup = [](SimReader&) {};
    const NamedCase cases[] = {
        // The third 64 KB piece's read-back is lost; the buffer still holds
        // the second piece, whose bytes (the 0xFF fill) are just the same.
        {"flash read-back", JOB_FLASH, flash_setup,
         [](SimReader& r, const std::vector<Exchange>& clean) {
             size_t program_end = 0;
             for (size_t i = 0; i < clean.size(); ++i)
                 if (clean[i].kind == Exchange::CommandWrite && clean[i].word() == CMD_FLASH_PROGRAM) program_end = i;
             int reads = 0;
             r.fail_exchange_at = exchange_number(clean, [&](size_t i) {
                 return i > program_end && clean[i].kind == Exchange::ReplyRead && clean[i].length == 8192 &&
                        ++reads == 17;
             });
         },
         {"err:Check error: 131072.", "msg:Check finished.", "err:Flash rom error."},
         {"ok:Check flash success.", "ok:Flash rom success.", "ok:Flash success."}, 0},
        // The map's read-back is lost; the buffer still holds the read-back
        // of the run before, the very same bytes.
        {"map read-back", JOB_FLASH, flash_setup,
         [](SimReader& r, const std::vector<Exchange>& clean) {
             r.fail_exchange_at = reply_to(
                 clean, [](const Exchange& e) { return e.word() == CMD_BUS_READ && frame_address24(e) == 0xC0FF00; });
         },
         {"err:Check error: -1.", "msg:Check finished.", "err:Write Map error."},
         {"ok:Check map success.", "ok:Write Map success.", "ok:Flash success."}, 0},
        // Gone after the signature read: no entry is built from the reply
        // file's leftovers, and the cassette is not blamed.
        {"Dump All directory", JOB_DUMP_ALL, [](SimReader& r) { build_menu_cassette(r.cassette, {{1, 1, 0}}); },
         [](SimReader& r, const std::vector<Exchange>& clean) {
             // The signature's command is the first bank-and-offset read of bank 0xC0, offset 0x7FC0.
             uint64_t signature = reply_to(clean, [](const Exchange& e) {
                 return e.word() == CMD_BUS_READ_FAST && e.frame(0)[4] == 0xC0 && e.frame(0)[6] == 0xC0 && e.frame(0)[7] == 0x7F;
             });
             // Frames, not exchanges, count towards the vanishing.
             int frames = 0;
             for (size_t i = 0; i < signature; ++i) frames += static_cast<int>(clean[i].frame_count());
             r.vanish_after_frames = frames;
         },
         {"err:The reader stopped answering."}, {"msg:Find 0 games.", "msg:Game 1 address: 912"}, 0},
        // Gone once the menu answered: no flash ID is shown, no start-up
        // called a success.
        {"Init after the menu came up", JOB_INFO, [](SimReader&) {},
         [](SimReader& r, const std::vector<Exchange>&) { r.vanish_after_frames = 4; },
         {"err:The reader stopped answering."}, {"ok:Flash0 id:0", "ok:Flash1 id:0", "ok:Initial menu success."}, 0},
        // Gone right after the first chip's erase command: the wait for the
        // erase ends at the first status that does not come back.
        {"erase polling", JOB_FLASH, flash_setup,
         [](SimReader& r, const std::vector<Exchange>& clean) {
             uint64_t erase = exchange_number(clean, [&](size_t i) {
                 return clean[i].kind == Exchange::CommandWrite && clean[i].word() == CMD_BUS_WRITE_BYTE &&
                        clean[i].frame(0)[7] == 0x10;
             });
             int frames = 0;
             for (size_t i = 0; i < erase; ++i) frames += static_cast<int>(clean[i].frame_count());
             r.vanish_after_frames = frames;
         },
         {"err:The reader stopped answering.", "err:Flash rom error."},
         {"msg:Flash rom,please wait...", "err:Erase chip failed."}, 0,
         10},
        // The first checksum of bank 35 is lost and counts as 0: the bank is
        // rewritten, its recheck is good, and the update is a success.
        {"update checksum", JOB_UPDATE,
         [](SimReader& r) {
             install_stock_firmware(r, BOOTLOADER_GEN301, "GEN_KVX38_FW313");
             r.firmware.in_bootloader = true;
             r.firmware.app.assign(stand_in_firmware.fw_image, stand_in_firmware.fw_image + FW_IMAGE_SIZE);
             fw_image_turn(r.firmware.app.data(), FW_IMAGE_SIZE);
             r.set_identity("GEN_KVX38_FW313");
         },
         [](SimReader& r, const std::vector<Exchange>& clean) {
             r.fail_exchange_at = reply_to(clean, [](const Exchange& e) {
                 return e.word() == CMD_FW_BANK_CHECKSUM && frame_address32(e) == FW_APP_BASE + 35 * FW_BANK_SIZE;
             });
         },
         {"msg:Update success for bank: 35", "msg:Update firmware successful."}, {"err:The reader stopped answering."}, 1},
    };
    const GivenStandIn given;
    for (const NamedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Exchange> clean;
        for (bool faulty : {false, true}) {
            TempDir dir;
            write_file(dir.path("game.sfc"), byte_pattern(1000, 3));
            write_file(dir.path("game.map"), byte_pattern(512, 4));
            AttachedReader attached;
            c.setup(attached.reader);
            if (faulty) c.fault(attached.reader, clean);
            VirtualTime time;
            const uint64_t failures = link_failure_count();
            RunResult r = run_job(c.job, dir.qpath("game.sfc"), dir.qpath("game.map"), &time.clock);
            if (!faulty) {
                ASSERT_EQ(r.end(), 1);
                clean = attached.reader.trace;
                continue;
            }
            for (const std::string& line : c.present) EXPECT_TRUE(r.has(line)) << line;
            for (const std::string& line : c.absent) EXPECT_FALSE(r.has(line)) << line;
            EXPECT_EQ(r.end(), c.end);
            EXPECT_LE(link_failure_count() - failures, c.most_failures);
        }
    }
}

}  // namespace
