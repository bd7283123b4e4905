// Shared test fixtures: a simulated reader attached as a removable drive, a
// virtual clock for the jobs' waits, and a recorder of a worker run's events.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "jobs/dump_thread.h"
#include "platform/volume.h"
#include "platform/win_api.h"
#include "sim/sim_reader.h"
#include "sim/stand_in_firmware.h"

// A simulated reader at a drive letter for the life of the object.
class AttachedReader {
public:
    explicit AttachedReader(char letter = 'F') : letter_(letter) {
        attach_volume(letter_, &reader, DRIVE_REMOVABLE, "KVX");
    }
    ~AttachedReader() { detach_volume(letter_); }
    AttachedReader(const AttachedReader&) = delete;
    AttachedReader& operator=(const AttachedReader&) = delete;
    char letter() const { return letter_; }
    SimReader reader;

private:
    char letter_;
};

// Advances one millisecond per reading, so a wait of n ms costs exactly n + 1
// readings and the time stamps of the events tell the waits between them.
class VirtualClock : public WaitClock {
public:
    int now = 0;
    int time_of_day_ms() override {
        int t = now;
        now = (now + 1) % 86400000;
        return t;
    }
};

// Installs a virtual clock for the life of the object.
class VirtualTime {
public:
    explicit VirtualTime(int start = 0) { clock.now = start; set_wait_clock(&clock); }
    ~VirtualTime() { set_wait_clock(nullptr); }
    VirtualClock clock;
};

// One signal of a run, as "msg:...", "ok:...", "err:...", "progress:i/m" or
// "error:n", with the virtual time at which it was emitted.
struct RunSignal {
    std::string text;
    int time;
    uint64_t exchanges = 0;  // the stamping reader's exchange count when it was emitted
};

struct RunResult {
    std::vector<RunSignal> events;
    // The texts alone, in order.
    std::vector<std::string> texts() const;
    // Only the lines (msg, ok, err), in order.
    std::vector<std::string> lines() const;
    std::vector<std::string> progress() const;
    // The value of the last signal, which must be the one "error:n".
    int end() const;
    bool has(const std::string& text) const;
};

// Runs one job on the worker thread to its end and records every signal.
// `clock` (optional) stamps each signal with the virtual time, `reader`
// (optional) with the count of exchanges that reader had seen by then;
// `watch` (optional) sees each signal's text on the worker thread as it is
// emitted.
RunResult run_job(int job, const QString& file_name = QString(), const QString& map_file_name = QString(),
                  VirtualClock* clock = nullptr, const SimReader* reader = nullptr,
                  const std::function<void(const std::string& text)>& watch = nullptr);

// The update is given the stand-in firmware for the life of the object, as
// the demo gives it.
class GivenStandIn {
public:
    GivenStandIn() { set_carried_firmware(&stand_in_firmware); }
    ~GivenStandIn() { set_carried_firmware(nullptr); }
    GivenStandIn(const GivenStandIn&) = delete;
    GivenStandIn& operator=(const GivenStandIn&) = delete;
};

// A temporary directory for the files of one test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    QString qpath(const std::string& name) const { return QString::fromStdString(path(name)); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// The link tests judge a stretch of exchanges: mark the failure count, make
// the exchanges, then ask whether any of them failed.
void mark_link_failures();
bool link_failed_since_mark();
