// What the window tests share: access to the window's parts, the console as
// a list of lines, and a user's hand on the modal dialogs.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <functional>
#include <memory>

#include "ui/gui.h"

// The window's parts, for the tests (Gui names this class its friend).
class GuiTest {
public:
    explicit GuiTest(Gui& gui) : g(gui) {}
    Gui& g;
    Console* console() const { return g.console; }
    QProgressBar* progress_bar() const { return g.progress_bar; }
    DumpThread* worker() const { return g.dump_thread; }
    QPushButton* btn_init() const { return g.btn_init; }
    QPushButton* btn_update() const { return g.btn_update; }
    QPushButton* btn_dump_all() const { return g.btn_dump_all; }
    QPushButton* btn_dump_4mb() const { return g.btn_dump_4mb; }
    QPushButton* btn_dump_map() const { return g.btn_dump_map; }
    QPushButton* btn_flash() const { return g.btn_flash; }
    QPushButton* btn_read_sram() const { return g.btn_read_sram; }
    QPushButton* btn_write_sram() const { return g.btn_write_sram; }
    QGroupBox* group_info() const { return g.group_info; }
    QGroupBox* group_rom() const { return g.group_rom; }
    QGroupBox* group_sram() const { return g.group_sram; }
    QHBoxLayout* main_layout() const { return g.main_layout; }
    QVBoxLayout* left_column() const { return g.left_column; }
    QVBoxLayout* group_column() const { return g.group_column; }
    QVBoxLayout* console_layout() const { return g.console_layout; }
    QHBoxLayout* progress_layout() const { return g.progress_layout; }
    QVBoxLayout* info_layout() const { return g.info_layout; }
    QVBoxLayout* rom_layout() const { return g.rom_layout; }
    QVBoxLayout* sram_layout() const { return g.sram_layout; }

    // The seven job buttons, in the order that the window switches them.
    QList<QPushButton*> job_buttons() const {
        return {g.btn_init, g.btn_dump_all, g.btn_dump_4mb, g.btn_dump_map,
                g.btn_flash, g.btn_write_sram, g.btn_read_sram};
    }
    bool job_buttons_enabled(bool state) const {
        for (QPushButton* b : job_buttons())
            if (b->isEnabled() != state) return false;
        return true;
    }
    // True when no job has run yet: the worker never started, its paths empty.
    bool never_started() const {
        return !g.dump_thread->isRunning() && !g.dump_thread->isFinished() &&
               g.dump_thread->file_name.isEmpty() && g.dump_thread->map_file_name.isEmpty();
    }
    // True when the window is back at rest: buttons enabled and the worker's
    // thread ended.
    bool idle() const { return job_buttons_enabled(true) && !g.dump_thread->isRunning(); }
};

// The window under test, with the worker that it never deletes itself.
struct TestWindow {
    std::unique_ptr<Gui> gui {new Gui(nullptr)};
    GuiTest at {*gui};
    ~TestWindow() {
        DumpThread* worker = at.worker();
        worker->wait();
        gui.reset();
        delete worker;
    }
};

namespace gui_test_detail {
inline QString colour_of(const QTextCharFormat& format) {
    if (!format.hasProperty(QTextFormat::ForegroundBrush)) return QString();
    const QString name = format.foreground().color().name();
    return name == "#00ff00" ? "green" : name == "#ff0000" ? "red" : name == "#ffffff" ? "white" : name;
}
}  // namespace gui_test_detail

// The console's paragraphs as "green:text", "white:text", "red:text", "" for
// an empty one (it shows no colour), "<hr>" for the rule and "<br>" for a line
// break; a paragraph without colour shows its text alone.
inline QStringList console_lines(const QTextEdit* console) {
    using gui_test_detail::colour_of;
    QStringList lines;
    for (QTextBlock b = console->document()->begin(); b.isValid(); b = b.next()) {
        if (b.blockFormat().hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
            lines << "<hr>";
            continue;
        }
        const QString colour = b.begin().atEnd() ? QString() : colour_of(b.begin().fragment().charFormat());
        QString text = b.text();
        text.replace(QChar::LineSeparator, "<br>");
        lines << (colour.isEmpty() ? text : colour + ":" + text);
    }
    return lines;
}

// Lines at the end of the console since `from` lines.
inline QStringList lines_since(const QTextEdit* console, int from) { return console_lines(console).mid(from); }

// Runs `act` on the next modal widget of type T once it shows, as a user
// answering it would. The record of whether it showed is returned.
template <typename T>
std::shared_ptr<bool> answer_modal(std::function<void(T*)> act) {
    auto shown = std::make_shared<bool>(false);
    auto timer = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, act, shown, started] {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if (w && w->isVisible()) {
            timer->stop();
            timer->deleteLater();
            *shown = true;
            act(w);
        } else if (started->elapsed() > 10000) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
    return shown;
}

// What a file dialog showed.
struct DialogSeen {
    QString caption;
    QStringList filters;
    QString directory;         // canonical
    bool own_widgets = false;  // Qt's own dialog, not a native one
    QString question;          // the replace question, when one was asked
};

// How to answer one file dialog.
struct DialogAnswer {
    QString name;  // typed into the name field and confirmed; empty: cancel
    // The answer to a replace question that the name is expected to raise.
    QMessageBox::StandardButton replace = QMessageBox::NoButton;
};

// Answers the next file dialogs in turn as a user would: types the name and
// presses Return, or presses Escape. A dialog that stays open after its
// answer (a replace question answered no) is then cancelled.
inline std::shared_ptr<QList<DialogSeen>> answer_file_dialogs(QList<DialogAnswer> answers,
                                                               std::shared_ptr<QList<DialogSeen>> seen = nullptr) {
    if (!seen) seen = std::make_shared<QList<DialogSeen>>();
    if (answers.isEmpty()) return seen;
    const DialogAnswer answer = answers.takeFirst();
    answer_modal<QFileDialog>([seen, answer, answers](QFileDialog* d) {
        DialogSeen s;
        s.caption = d->windowTitle();
        s.filters = d->nameFilters();
        s.directory = QFileInfo(d->directory().absolutePath()).canonicalFilePath();
        QLineEdit* edit = d->findChild<QLineEdit*>("fileNameEdit");
        s.own_widgets = edit && edit->isVisible();
        seen->append(s);
        // The next dialog opens only once this one has been answered.
        answer_file_dialogs(answers, seen);
        if (answer.name.isEmpty() || !edit) {
            QTest::keyClick(d, Qt::Key_Escape);
            return;
        }
        if (answer.replace != QMessageBox::NoButton) {
            answer_modal<QMessageBox>([seen, answer](QMessageBox* box) {
                seen->last().question = box->text();
                QTest::mouseClick(box->button(answer.replace), Qt::LeftButton);
            });
        }
        edit->setFocus();
        QTest::keyClicks(edit, answer.name);
        // The completer's list, when the name matches files, would take the key.
        if (edit->completer() && edit->completer()->popup()) edit->completer()->popup()->hide();
        QTest::keyClick(edit, Qt::Key_Return);
        if (d->isVisible()) QTest::keyClick(d, Qt::Key_Escape);
    });
    return seen;
}

// Qt's offscreen platform never frees its screen; the leak checker of the
// sanitizer build is told so, leaving every other leak reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
