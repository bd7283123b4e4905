// The log pane and its coloured lines.
#include <QFont>
#include <QPalette>
#include <QTextCursor>

#include "ui/gui.h"

namespace {

// Closes the span each log method opens around its text.
const char* const LINE_END = "</span></p>";

}  // namespace

// Only the background is set here; each line's colour comes from its own span.
Console::Console(QWidget* parent) : QTextEdit(parent) {
    setMinimumWidth(400);
    setReadOnly(true);
    QPalette palette;
    palette.setBrush(QPalette::All, QPalette::Base, QBrush(QColor(0, 0, 0, 255), Qt::SolidPattern));
    setPalette(palette);
    QFont font("Courier");
    font.setPointSize(9);
    setFont(font);
}

void console_append(QTextEdit* console, const QString& html) {
    console->append(html);
    // Setting the text cursor at the end makes the widget scroll the end into view.
    QTextCursor cursor = console->textCursor();
    cursor.movePosition(QTextCursor::End, QTextCursor::MoveAnchor, 1);
    console->setTextCursor(cursor);
}

void Console::log_ok(const QString& text) {
    console_append(this, "<span style=\"color:#00ff00;\">" + text + LINE_END);
}

void Console::log_err(const QString& text) {
    console_append(this, "<span style=\"color:#ff0000;\">" + text + LINE_END);
}

// Plain messages are white on the black pane; ok lines are green and err lines red.
void Gui::gui_log_msg(QString text) {
    console_append(console, "<span style=\"color:#ffffff;\">" + text + LINE_END);
}

void Gui::gui_log_ok(QString text) { console->log_ok(text); }

void Gui::gui_log_err(QString text) { console->log_err(text); }

// Only 0 and 1 print a verdict; any other value just ends the job with the rule and the reset.
// job_under_way must be false before close(), or closeEvent would ignore the close again.
void Gui::print_error(int err) {
    if (err == 0)
        console->log_err(tr(">Failure!"));
    else if (err == 1)
        console->log_ok(tr(">Success!"));
    console_append(console, "<hr><br>");
    // The bar goes back to 0 of 1, an empty bar, the same state the window starts in.
    progress_bar->setMinimum(0);
    progress_bar->setMaximum(1);
    progress_bar->setValue(0);
    job_under_way = false;
    setEnabledButtons(true);
    if (close_at_job_end) close();
}

void Gui::setProgress(int ile, int max) {
    // The range first: a value outside the current range would be ignored.
    progress_bar->setMinimum(0);
    progress_bar->setMaximum(max);
    progress_bar->setValue(ile);
}

void Gui::setEnabledButtons(bool state) {
    // "Update" stays enabled in every state, until a close waits for the
    // job's end; from then on no button is enabled again.
    if (close_at_job_end) state = false;
    btn_update->setEnabled(!close_at_job_end);
    btn_init->setEnabled(state);
    btn_dump_all->setEnabled(state);
    btn_dump_4mb->setEnabled(state);
    btn_dump_map->setEnabled(state);
    btn_flash->setEnabled(state);
    btn_write_sram->setEnabled(state);
    btn_read_sram->setEnabled(state);
}
