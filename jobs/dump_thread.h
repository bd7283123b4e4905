// The worker: one QThread whose run carries out one job per start and
// reports only through its five signals.
#pragma once

#include <QString>
#include <QThread>
#include <cstdint>

#include "link/reader_link.h"

enum JobKind {
    JOB_INFO = 1,
    JOB_DUMP_ALL = 2,
    JOB_DUMP_4MB = 3,
    JOB_DUMP_MAP = 4,
    JOB_FLASH = 5,
    JOB_READ_SRAM = 6,
    JOB_WRITE_SRAM = 7,
    JOB_UPDATE = 255,
};

constexpr uint32_t ROM_BUFFER_SIZE = 0x400000;
constexpr uint32_t READBACK_BUFFER_SIZE = 0x10000;

// The two work buffers, aligned for unbuffered reads straight into them.
alignas(4096) extern uint8_t rom_buffer[ROM_BUFFER_SIZE];
alignas(4096) extern uint8_t readback_buffer[READBACK_BUFFER_SIZE];

// The clock that wait_ms spins on: milliseconds since local midnight.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual int time_of_day_ms() = 0;
};
// Replaces the clock (nullptr puts the real one back). Tests only.
void set_wait_clock(WaitClock* clock);
// Busy-waits until at least `ms` milliseconds have passed on the clock.
void wait_ms(int ms);
// Milliseconds from `start` to `now` on a clock that wraps at midnight.
int elapsed_since(int start, int now);

// Kind letter and firmware version of an identity block.
char identity_kind(const char* identity);
int identity_version(const char* identity);
// The identity's text: its bytes up to the first zero byte, at most 16.
QString identity_text(const char* identity);

// Text from outside the program (a name the user chose or one made from it,
// what the reader sent) as HTML that shows exactly its characters: the
// console reads every line as HTML, where "<", ">" and "&" would be markup
// and runs of blanks would collapse.
QString html_of_text(const QString& text);
// The same of a path in the local 8-bit form.
QString html_of_local(const char* local);

// A stretch of a job's exchanges with the reader. It notes the count of
// failed exchanges where it starts, so that the job can tell, at the step
// that uses the exchanges' data, whether every one of them went through.
class LinkStep {
public:
    LinkStep() : start_(link_failure_count()) {}
    bool failed() const { return link_failure_count() != start_; }

private:
    uint64_t start_;
};

class DumpThread : public QThread {
    Q_OBJECT
public:
    int job;
    QString file_name;
    QString map_file_name;
    int cancel_requested;

    explicit DumpThread(QObject* parent = nullptr) : QThread(parent) {}

signals:
    void set_progress(int ile, int max);
    void error(int err);
    void msg(QString);
    void err(QString);
    void ok(QString);

public slots:
    void canceled();

protected:
    void run() override;

private:
    bool init_menu();
    void dump_all();
    void dump_4mb();
    // False (after a red line) when the image was not saved in full. The
    // file is `path` itself, or, `named_by_crc`, `path` with "_", the
    // image's CRC-32 and ".sfc".
    bool dump_rom(const char* path, unsigned bank, int kb, bool named_by_crc);
    // Logs the chosen file, puts its path in the local 8-bit form (cut to the
    // base of the entries' names when `base_only`) and resets both chips;
    // false (after a red line) when the path or the names made from it do
    // not fit.
    bool begin_dump(char* path, size_t size, bool base_only);
    void dump_map();
    bool write_map();
    void flash_cassette();
    bool flash_rom();
    void read_sram();
    void write_sram();
    bool update_firmware();

    // Shared steps of the map and flash jobs.
    bool unlock_step();
    bool flash_id_check();
    // Converts `name` to the local 8-bit form in `out`; false (and a red line)
    // when it does not fit, terminator included.
    bool local_path(const QString& name, char* out, size_t size);
    // True when an exchange of `step` failed. The run then gets the red line
    // that the reader stopped answering, once however many steps fail.
    bool link_lost(const LinkStep& step);
    bool loss_reported = false;
    // After the failure line of a save: where the old file and the new bytes
    // stand when the save left the file's name empty.
    void report_saved_aside(const SavedAside& aside);
};
