// The jobs' lines as the console shows them, where they carry text from
// outside the program: the names the user chose, the names made from them and
// the reader's identity show as their characters, markup, entities and runs
// of blanks included, while the program's own lines are still read as HTML.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextFragment>

#include "gui/gui_access.h"
#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "sim/menu_builder.h"
#include "support/sim_fixture.h"

namespace {

using Files = QMap<QString, int>;  // name in the test's folder, byte count

// The cassette of every row: the menu program and one game of 512 KB.
const std::vector<MenuGame> GAMES {{1, 4, 0x08}};
constexpr uint32_t BLOCK = 0x80000;
constexpr uint32_t SRAM_BYTES = 0x8000;

const SimCassette& row_cassette() {
    static const SimCassette cassette = [] {
        SimCassette c;
        build_menu_cassette(c, GAMES);
        return c;
    }();
    return cassette;
}

// "_", the CRC-32 of the cassette's bytes from `offset` on and ".sfc".
QString crc_suffix(uint32_t offset, uint32_t size) {
    return QString("_%1.sfc").arg(crc32_of(row_cassette().flash.data() + offset, size), 8, 16, QChar('0'));
}

const QStringList MENU_UP {
    "white:Initial menu, please wait...",
    "green:Flash0 id:c2f3",
    "green:Flash1 id:c2f3",
    "green:Initial menu success.",
};

QStringList end_of_job(bool success) {
    return {success ? "green:>Success!" : "red:>Failure!", "", "<hr>", "<br>"};
}

// A whole run on the usual reader: its start-up, the job's own lines, its end.
QStringList run_of(const QStringList& job_lines, bool success) {
    return QStringList {"white:Device: GEN_KVX38_FW313"} + MENU_UP + job_lines + end_of_job(success);
}

QStringList sram_read_lines(const QString& path) {
    return {"white:Dump sram to: " + path, "white:Save file success." + path,
            "white:File CRC: 0x" + QString::number(crc32_of(row_cassette().sram.data(), SRAM_BYTES), 16)};
}

QStringList dump_lines(const QString& shown_path, const QString& name, int bytes) {
    return {"white:Dumping " + shown_path + " ...", "white:Dump rom success.",
            QString("white:Save rom to file %1(%2 bytes)").arg(name).arg(bytes)};
}

// The line after a save that left the name of `path` empty: the old file and
// the new bytes stand beside it, under hidden names.
QString aside_line(const QString& path) {
    const int cut = path.lastIndexOf('/') + 1;
    const QString aside = path.left(cut) + "." + path.mid(cut);
    return QString("red:The file's name stands empty: the old file is kept as %1, the new bytes as %2; "
                   "rename %1 back to %3 to restore the file.")
        .arg(aside + ".vm-old", aside + ".vm-new", path);
}

// The line after a save to the empty name of `path` that could not put the
// old file back from beside it, before any new byte was written.
QString old_file_line(const QString& path) {
    const int cut = path.lastIndexOf('/') + 1;
    return QString("red:The file's name stands empty: the old file is kept as %1; rename %1 back to %2 to restore "
                   "the file.")
        .arg(path.left(cut) + "." + path.mid(cut) + ".vm-old", path);
}

// The bytes of a file that the test lays out beforehand.
QByteArray made_bytes(const QString& name, int size) {
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + name.size()) & 0xFF);
    return bytes;
}

// The pieces of the console's lines since `from` that show bold, italic,
// underlined or struck out, as "bold:text" and so on.
QStringList formatted_since(const QTextEdit* console, int from) {
    QStringList out;
    int index = 0;
    for (QTextBlock b = console->document()->begin(); b.isValid(); b = b.next(), ++index) {
        if (index < from) continue;
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            const QString text = it.fragment().text();
            if (f.fontWeight() > QFont::Normal) out << "bold:" + text;
            if (f.fontItalic()) out << "italic:" + text;
            if (f.fontUnderline()) out << "underline:" + text;
            if (f.fontStrikeOut()) out << "strike:" + text;
        }
    }
    return out;
}

// Clears the stand-in's file faults at the end of a row, also one that
// stopped early.
struct FaultsCleared {
    ~FaultsCleared() { clear_file_faults(); }
};

}  // namespace

Q_DECLARE_METATYPE(Files)

class LogTextTest : public QObject {
    Q_OBJECT

private slots:
    void lines_show_outside_text_data();
    void lines_show_outside_text();
};

// In the names and lines, "@" stands for the test's own folder.
void LogTextTest::lines_show_outside_text_data() {
    QTest::addColumn<int>("job");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("map_file");
    QTest::addColumn<QString>("identity");  // empty: the usual reader
    QTest::addColumn<QString>("own_line");  // a line of the program's own, through the three line slots first
    QTest::addColumn<Files>("present");     // files laid out before the job
    QTest::addColumn<bool>("name_left_empty");  // the save cannot put the new file in place nor the old one back
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("formatted");
    QTest::addColumn<QStringList>("files");  // the folder's files afterwards, hidden ones too

    const QString srm = "@/a<b>x &amp; y  z.srm";
    QTest::newRow("Read SRAM: markup, an entity and two blanks")
        << int(JOB_READ_SRAM) << srm << QString() << QString() << QString() << Files {} << false
        << run_of(sram_read_lines(srm), true)
        << QStringList {} << QStringList {"a<b>x &amp; y  z.srm"};

    QTest::newRow("Read SRAM: a tag left open")
        << int(JOB_READ_SRAM) << "@/a<b.srm" << QString() << QString() << QString() << Files {} << false
        << run_of(sram_read_lines("@/a<b.srm"), true)
        << QStringList {} << QStringList {"a<b.srm"};

    const QString tabbed = "@/t\tab.srm";
    QTest::newRow("Read SRAM: a tab")
        << int(JOB_READ_SRAM) << tabbed << QString() << QString() << QString() << Files {} << false
        << run_of(sram_read_lines(tabbed), true)
        << QStringList {} << QStringList {"t\tab.srm"};

    // The name's last blank meets the one of " ..." after it.
    const QString trailing = "@/end.sfc ";
    QTest::newRow("Dump 4MB: a blank at the end")
        << int(JOB_DUMP_4MB) << trailing << QString() << QString() << QString() << Files {} << false
        << run_of(QStringList {"white:Dump to: " + trailing} + dump_lines(trailing, trailing, 0x400000), true)
        << QStringList {} << QStringList {"end.sfc "};

    const QString rom = "@/r<i>1&lt;2.sfc";
    QTest::newRow("Dump 4MB: italics and an entity")
        << int(JOB_DUMP_4MB) << rom << QString() << QString() << QString() << Files {} << false
        << run_of(QStringList {"white:Dump to: " + rom} + dump_lines(rom, rom, 0x400000), true) << QStringList {}
        << QStringList {"r<i>1&lt;2.sfc"};

    // The games are named after the chosen name without its extension.
    const QString base = "@/all <s>&amp;  x";
    QTest::newRow("Dump All: the games' names made from a name with markup")
        << int(JOB_DUMP_ALL) << base + ".sfc" << QString() << QString() << QString() << Files {} << false
        << run_of(QStringList {"white:Dump to: " + base + ".sfc", "white:Find 1 games.", "white:Game 0 address: 192",
                               "white:Game 0 size: 512", "white:Game 0 save: 0", ""} +
                      dump_lines(base, base + crc_suffix(0, BLOCK), BLOCK) +
                      QStringList {"white:Game 1 address: 200", "white:Game 1 size: 512", "white:Game 1 save: 1", ""} +
                      dump_lines(base, base + crc_suffix(BLOCK, BLOCK), BLOCK),
                  true)
        << QStringList {} << QStringList {base.mid(2) + crc_suffix(0, BLOCK), base.mid(2) + crc_suffix(BLOCK, BLOCK)};

    const QString sram_in = "w<b>  &lt;.srm";
    QTest::newRow("Write SRAM: from a name with markup")
        << int(JOB_WRITE_SRAM) << "@/" + sram_in << QString() << QString() << QString()
        << Files {{sram_in, int(SRAM_BYTES)}} << false
        << run_of({"white:Write sram from: @/" + sram_in, "white:Load sram 32768 bytes.", "white:Write sram success."},
                  true)
        << QStringList {} << QStringList {sram_in};

    const QString map = "@/m<u>a  &gt;.map";
    const QStringList unlock_and_id {"white:Unlock write...", "green:Unlock write success", "white:Check flash id...",
                                     "green:Flash id supported."};
    QTest::newRow("Dump Map: to a name with markup")
        << int(JOB_DUMP_MAP) << QString() << map << QString() << QString() << Files {} << false
        << run_of(QStringList {"white:Dump map to: " + map} + unlock_and_id + QStringList {"white:Save file to:" + map},
                  true)
        << QStringList {} << QStringList {"m<u>a  &gt;.map"};

    const QString flash_rom = "f<i>  rom&amp;.sfc", flash_map = "f<i>  map&amp;.map";
    QTest::newRow("Flash: the map and the ROM image from names with markup")
        << int(JOB_FLASH) << "@/" + flash_rom << "@/" + flash_map << QString() << QString()
        << Files {{flash_rom, 64}, {flash_map, 512}} << false
        << run_of(QStringList {"white:Write Map file.", "green:Load map (@/" + flash_map + ") 512 bytes."} +
                      unlock_and_id +
                      QStringList {"white:Erase map,please wait...", "green:Erase chip success.",
                                   "white:Flash map,please wait...", "white:Flash finished.",
                                   "white:Check map,please wait...", "green:Check map success.",
                                   "green:Write Map success.", "white:Flash rom file.",
                                   "green:Load rom (@/" + flash_rom + ") 64 bytes."} +
                      unlock_and_id +
                      QStringList {"white:Erase chip,please wait...", "green:Erase chip success.",
                                   "white:Flash rom,please wait...", "white:Flash finished.",
                                   "white:Check flash,please wait...", "green:Check flash success.",
                                   "green:Flash rom success.", "green:Flash success."},
                  true)
        << QStringList {} << QStringList {flash_map, flash_rom};

    const QString short_map = "s<b>  hort&amp;.map";
    QTest::newRow("Flash: a short map file whose name has markup")
        << int(JOB_FLASH) << "@/missing.sfc" << "@/" + short_map << QString() << QString()
        << Files {{short_map, 100}} << false
        << run_of({"white:Write Map file.", "red:Map file must be 512 bytes: @/" + short_map, "red:Write Map error.",
                   "white:Flash rom file.", "red:Load rom file error", "red:Flash rom error.",
                   "red:There is an error in the flash process."},
                  false)
        << QStringList {} << QStringList {short_map};

    const QString too_long = "@/<i>" + QString(600, 'x') + "  .sfc";
    QTest::newRow("Dump 4MB: a name with markup too long for its buffer")
        << int(JOB_DUMP_4MB) << too_long << QString() << QString() << QString() << Files {} << false
        << run_of({"white:Dump to: " + too_long, "red:Path too long: " + too_long}, false) << QStringList {}
        << QStringList {};

    const QString too_long_base = "@/<b>" + QString(260, 'y') + "  .sfc";
    QTest::newRow("Dump All: a name with markup too long for the games' names")
        << int(JOB_DUMP_ALL) << too_long_base << QString() << QString() << QString() << Files {} << false
        << run_of({"white:Dump to: " + too_long_base, "red:Path too long: " + too_long_base}, false)
        << QStringList {} << QStringList {};

    QTest::newRow("Init: a reader identity with markup and an entity")
        << int(JOB_INFO) << QString() << QString() << "SFC_<u>1&lt;</u>" << QString() << Files {} << false
        << (QStringList {"white:Device: SFC_<u>1&lt;</u>", "red:Need at least SFC_KVX38_FW307."} + end_of_job(false))
        << QStringList {} << QStringList {};

    // Its leading blank stands beside the one that ends "Device: ".
    QTest::newRow("Init: a reader identity that begins with a blank")
        << int(JOB_INFO) << QString() << QString() << " <b>KVX38_FW313" << QString() << Files {} << false
        << (QStringList {"white:Device:  <b>KVX38_FW313"} + MENU_UP + end_of_job(true)) << QStringList {}
        << QStringList {};

    // Both "Device: " lines, the run's and the update's own.
    QTest::newRow("Update: a reader identity with markup and two blanks")
        << int(JOB_UPDATE) << QString() << QString() << "GEN_<i>a  b</i>" << QString() << Files {} << false
        << (QStringList {"white:Device: GEN_<i>a  b</i>", "white:Start Update firmware.",
                         "white:Device: GEN_<i>a  b</i>", "white:This program carries no firmware for this reader."} +
            end_of_job(false))
        << QStringList {} << QStringList {};

    QTest::newRow("the program's own markup beside a name with markup")
        << int(JOB_READ_SRAM) << "@/<b>x.srm" << QString() << QString() << "Plain and <b>bold</b>" << Files {}
        << false
        << (QStringList {"white:Plain and bold", "green:Plain and bold", "red:Plain and bold"} +
            run_of(sram_read_lines("@/<b>x.srm"), true))
        << QStringList {"bold:bold", "bold:bold", "bold:bold"} << QStringList {"<b>x.srm"};

    // The new file cannot take the name, and the old one cannot go back.
    const QString kept_srm = "k<e>p  t&amp;.srm";
    QTest::newRow("Read SRAM: a save that leaves the name empty names both files")
        << int(JOB_READ_SRAM) << "@/" + kept_srm << QString() << QString() << QString() << Files {{kept_srm, 100}}
        << true
        << run_of({"white:Dump sram to: @/" + kept_srm, "red:Save sram file error: @/" + kept_srm,
                   aside_line("@/" + kept_srm)},
                  false)
        << QStringList {} << QStringList {"." + kept_srm + ".vm-new", "." + kept_srm + ".vm-old"};

    const QString kept_sfc = "k<e>p  t&amp;.sfc";
    QTest::newRow("Dump 4MB: a save that leaves the name empty names both files")
        << int(JOB_DUMP_4MB) << "@/" + kept_sfc << QString() << QString() << QString() << Files {{kept_sfc, 100}}
        << true
        << run_of(QStringList {"white:Dump to: @/" + kept_sfc} + dump_lines("@/" + kept_sfc, "@/" + kept_sfc, 0) +
                      QStringList {"red:Can not save file @/" + kept_sfc, aside_line("@/" + kept_sfc)},
                  false)
        << QStringList {} << QStringList {"." + kept_sfc + ".vm-new", "." + kept_sfc + ".vm-old"};

    const QString kept_map = "k<e>p  t&amp;.map";
    QTest::newRow("Dump Map: a save that leaves the name empty names both files")
        << int(JOB_DUMP_MAP) << QString() << "@/" + kept_map << QString() << QString() << Files {{kept_map, 100}}
        << true
        << run_of(QStringList {"white:Dump map to: @/" + kept_map} + unlock_and_id +
                      QStringList {"red:Save file error:@/" + kept_map, aside_line("@/" + kept_map)},
                  false)
        << QStringList {} << QStringList {"." + kept_map + ".vm-new", "." + kept_map + ".vm-old"};

    // A save cut off left the name empty and the old file beside it, which
    // cannot be moved back.
    const QString left_srm = "l<e>ft  &amp;.srm";
    const QString left_backup = "." + left_srm + ".vm-old";
    QTest::newRow("Read SRAM: an old file beside an empty name that cannot go back is named")
        << int(JOB_READ_SRAM) << "@/" + left_srm << QString() << QString() << QString() << Files {{left_backup, 100}}
        << true
        << run_of({"white:Dump sram to: @/" + left_srm, "red:Save sram file error: @/" + left_srm,
                   old_file_line("@/" + left_srm)},
                  false)
        << QStringList {} << QStringList {left_backup};
}

void LogTextTest::lines_show_outside_text() {
    QFETCH(int, job);
    QFETCH(QString, file);
    QFETCH(QString, map_file);
    QFETCH(QString, identity);
    QFETCH(QString, own_line);
    QFETCH(Files, present);
    QFETCH(bool, name_left_empty);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, formatted);
    QFETCH(QStringList, files);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path();
    // The folder's own name must show as it is for "@" to stand for it.
    QVERIFY(!folder.contains(QRegularExpression("[<>&@\\s]")));
    const auto in_folder = [&](QString text) { return text.replace('@', folder); };
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        QFile f(folder + "/" + it.key());
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(made_bytes(it.key(), it.value())), qint64(it.value()));
    }

    AttachedReader attached;
    attached.reader.cassette = row_cassette();
    if (!identity.isEmpty()) attached.reader.set_identity(identity.toStdString());
    VirtualTime time;  // the erases' and the menu's waits
    FaultsCleared cleared;
    if (name_left_empty) {
        fail_file_calls(FileCall::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, 1);
        fail_file_calls(FileCall::Move, ERROR_ACCESS_DENIED, 1000);
    }

    TestWindow w;
    const int before = console_lines(w.at.console()).size();
    if (!own_line.isEmpty()) {
        w.gui->gui_log_msg(own_line);
        w.gui->gui_log_ok(own_line);
        w.gui->gui_log_err(own_line);
    }
    DumpThread* worker = w.at.worker();
    worker->job = job;
    worker->file_name = in_folder(file);
    worker->map_file_name = in_folder(map_file);
    w.gui->call();
    QTRY_VERIFY_WITH_TIMEOUT(w.at.idle(), 60000);

    QStringList expected;
    for (const QString& line : lines) expected << in_folder(line);
    QCOMPARE(lines_since(w.at.console(), before), expected);
    QCOMPARE(formatted_since(w.at.console(), before), formatted);
    files.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);

    if (name_left_empty) {
        // What the line says: the old file, renamed back, is the file as it was.
        const QString chosen = (job == JOB_DUMP_MAP ? map_file : file).mid(2);
        const QString backup = "." + chosen + ".vm-old";
        const QString old = present.contains(chosen) ? chosen : backup;
        QFile old_file(folder + "/" + backup);
        QVERIFY(old_file.open(QIODevice::ReadOnly));
        QCOMPARE(old_file.readAll(), made_bytes(old, present.value(old)));
    }
}

QTEST_MAIN(LogTextTest)
#include "log_text_test.moc"
