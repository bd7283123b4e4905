// The main window: the log console and progress bar on the left, the eight
// job buttons in three groups on the right, and the one worker that runs the
// jobs they start.
#pragma once

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "jobs/dump_thread.h"

// The log pane: read-only, black, in a fixed-pitch font; every line carries
// its own colour.
class Console : public QTextEdit {
public:
    explicit Console(QWidget* parent);
    void log_ok(const QString& text);
    void log_err(const QString& text);
};

// Appends `html` to the console as a new paragraph and brings the end of the
// log into view, also when the user had scrolled back.
void console_append(QTextEdit* console, const QString& html);

class Gui : public QWidget {
    Q_OBJECT
    friend class GuiTest;

public:
    explicit Gui(QWidget* parent);

    // Blocks until the worker's current job, if any, has run to its end.
    void wait_for_job();

public slots:
    void print_error(int err);
    void setProgress(int ile, int max);
    void setEnabledButtons(bool state);
    void gui_log_msg(QString text);
    void gui_log_ok(QString text);
    void gui_log_err(QString text);
    void info();
    void update();
    void dumpall();
    void dump4mb();
    void dumpmap();
    void flash();
    void rsram();
    void wsram();
    void call();

protected:
    // A close while a job is under way waits for the job's end: the window
    // says so, every button stays disabled, and the window closes itself
    // once the end has been shown.
    void closeEvent(QCloseEvent* event) override;

private:
    QVBoxLayout* console_layout;
    QVBoxLayout* group_column;
    QHBoxLayout* progress_layout;
    QVBoxLayout* info_layout;
    QVBoxLayout* rom_layout;
    QVBoxLayout* sram_layout;
    QVBoxLayout* left_column;
    QHBoxLayout* main_layout;
    Console* console;
    QProgressBar* progress_bar;
    QPushButton* btn_init;
    QPushButton* btn_update;
    QPushButton* btn_dump_all;
    QPushButton* btn_dump_4mb;
    QPushButton* btn_dump_map;
    QPushButton* btn_flash;
    QPushButton* btn_read_sram;
    QPushButton* btn_write_sram;
    QGroupBox* group_info;
    QGroupBox* group_rom;
    QGroupBox* group_sram;
    DumpThread* dump_thread;

    // From call until print_error has shown the job's end.
    bool job_under_way = false;
    // A close came during the job: the window closes at the job's end, and
    // until then every button, "Update" included, stays disabled.
    bool close_at_job_end = false;

    // Stores `kind` as the next job, unless a job is still running;
    // false then, and the running job keeps its fields.
    bool set_job(int kind);
    enum FileDialog { SAVE_DIALOG, OPEN_DIALOG };
    // Runs one standard file dialog, modal to the window, in "./"; the chosen
    // path, or an empty one when the user cancels.
    QString ask_file(FileDialog dialog, const char* caption, const char* filter);
    // Asks for the one file of job `kind` and starts the job with the path in
    // `field`; a cancel starts nothing.
    void start_with_file(int kind, FileDialog dialog, const char* caption, const char* filter,
                         QString DumpThread::*field);
};

// Builds and shows the window, runs the event loop until the window closes,
// and lets a job that is still running end before the window goes. Returns
// the event loop's result. The application object must exist.
int run_window();

// The build date as "Jun 5 2021": month, day without a leading zero, year.
QString build_date();
// The same form from a stamp of month, day and year with any padding.
QString format_build_date(const QString& stamp);
