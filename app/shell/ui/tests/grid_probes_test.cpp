// The layout grid: the table's owner rule, clearing, the layout file's order, filters and
// failures, the marks following real widgets, the two switches read in child processes, and the
// overlay's grid.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/connect-ui/connect_probes.hpp"
#include "app/shell/ui/grid_probes.hpp"

namespace {

using Brantel::GridOverlay;
using Brantel::GridProbes;
using Kind = GridProbes::Kind;

// Ten passes instead of one, because handling one event can post another, such as a layout pass
// after a show. processEvents returns once nothing is pending, so this does not wait for events
// that come later.
void drain() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Size and inset are fixed at 10 by 10 and 0, so a test varies only what it is about. Leaving out
// the edge gives nullopt, which is not the same as passing an empty QString: the layout file keeps
// the two apart.
GridProbes::Probe probe(const char* name, const char* area, double x, double y,
                        std::optional<QString> edge = std::nullopt) {
    return GridProbes::Probe{Kind::probe, name, area, std::move(edge), 0, x, y, 10, 10};
}

// An area entry names itself as its own area, so a filter or a clear by area name reaches the
// area's entry as well as the probes in it.
GridProbes::Probe areaProbe(const char* name, double inset, double x = 0, double y = 0) {
    return GridProbes::Probe{Kind::area, name, name, std::nullopt, inset, x, y, 100, 100};
}

// Every object's keys in the order they stand in the text are sorted.
bool keysSorted(const nlohmann::ordered_json& j) {
    // This works on ordered_json, which keeps the keys as they stood in the text. Plain
    // nlohmann::json sorts keys while parsing, and the check could then never fail.
    if (j.is_object()) {
        std::string last;
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            // The flag is needed because last starts out empty: without it a first key of "" would
            // be compared with that start value and rejected.
            if (!first && !(last < k)) return false;
            first = false;
            last = k;
            if (!keysSorted(v)) return false;
        }
    }
    if (j.is_array())
        for (const auto& v : j)
            if (!keysSorted(v)) return false;
    // Scalars, null and empty containers have no keys to misplace and count as sorted, so a caller
    // has to check separately that it got an object at all.
    return true;
}

// A file that cannot be opened gives null, and text that is not JSON gives a discarded value,
// because the last argument turns parse exceptions off. Neither is an object, so one is_object
// assertion catches both.
nlohmann::ordered_json readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    return nlohmann::ordered_json::parse(f.readAll().toStdString(), nullptr, false);
}

// Keeps the file's order, which is what the callers compare. at() throws on a missing key, so a
// record without a name fails the test instead of being passed over.
std::vector<std::string> namesIn(const nlohmann::ordered_json& file) {
    std::vector<std::string> names;
    for (const auto& p : file.at("probes")) names.push_back(p.at("name").get<std::string>());
    return names;
}

// The probe table is one object shared by the whole process. Each test therefore starts and ends
// with it emptied, and runs with the grid forced on whatever the environment says.
class GridProbesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GridProbes::overrideEnabledForTesting(true);
        wipe();
    }
    void TearDown() override {
        wipe();
        // nullopt withdraws the forced value, so it does not carry over into tests outside this
        // fixture.
        GridProbes::overrideEnabledForTesting(std::nullopt);
    }
    static void wipe() {
        // The areas are gathered first because clear changes the very map this loop walks. Each
        // entry's own area ends up in the set, so nothing is left in the table afterwards.
        std::set<QString> all;
        for (const auto& [k, p] : GridProbes::shared().probes()) all.insert(p.area);
        GridProbes::shared().clear(all);
    }
    QString file(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(GridProbesTest, OwnerRuleKeysAndClear) {
    auto& table = GridProbes::shared();
    // Two ids stand for two live marks. The table tells reporters apart by these ids, not by the
    // name they report.
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    // An area and a probe of one name are two entries.
    table.update(areaProbe("same", 0), a);
    table.update(probe("same", "same", 1, 1), a);
    EXPECT_EQ(table.probes().size(), 2u);
    EXPECT_TRUE(table.probes().count("area:same"));
    EXPECT_TRUE(table.probes().count("probe:same"));

    // Two live marks of one kind and name: the last report wins; only the last reporter removes.
    table.update(probe("row", "list", 1, 1), a);
    table.update(probe("row", "list", 2, 2), b);
    EXPECT_EQ(table.probes().at("probe:row").x, 2);
    // b reported last and now owns the entry, so a's removal is ignored. Otherwise a widget going
    // away would erase the position of another one still on screen.
    table.remove(Kind::probe, "row", a);
    EXPECT_TRUE(table.probes().count("probe:row"));
    table.remove(Kind::area, "row", b);  // other kind: no entry, nothing happens
    EXPECT_TRUE(table.probes().count("probe:row"));
    table.remove(Kind::probe, "row", b);
    EXPECT_FALSE(table.probes().count("probe:row"));

    // clear drops the areas named and every entry belonging to them.
    table.update(probe("other", "keep", 0, 0), a);
    // "same" takes out both area:same and probe:same. "list" has no entries left after the removal
    // above, and naming it does no harm.
    table.clear({"same", "list"});
    ASSERT_EQ(table.probes().size(), 1u);
    EXPECT_TRUE(table.probes().count("probe:other"));
}

TEST_F(GridProbesTest, LayoutFileOrderFiltersAndMerge) {
    auto& table = GridProbes::shared();
    const QUuid o = QUuid::createUuid();
    // Added in the reverse of the expected order, so the file's order must come from sorting: a at
    // y 1 first, then at y 5 b with x 2 before c with x 10. z lies furthest down yet comes first,
    // since area "alpha" sorts before "list" and the area is compared before the position.
    table.update(probe("c", "list", 10, 5), o);
    table.update(probe("b", "list", 2, 5), o);
    table.update(probe("a", "list", 50, 1), o);
    table.update(probe("z", "alpha", 99, 99, QString()), o);
    table.update(areaProbe("list", 4), o);

    auto& connect = BrantelConnect::ConnectProbesStore::shared();
    // These go into a second shared store that the fixture's wipe does not reach, hence the
    // removals by hand further down. Both sit at (0, 0) like the area "list", which still precedes
    // them; between themselves they come in name order, although recorded the other way round.
    connect.record("provider-row-r2", QRectF(0, 0, 5, 5),
                   {"list", std::nullopt, 0, QStringLiteral("probe")});
    connect.record("header", QRectF(0, 0, 5, 5), {"list", QString("lead"), 0, "probe"});

    struct Case {
        const char* label;
        bool merging;
        std::optional<std::set<QString>> areas;
        std::vector<std::string> names;
    };
    // nullopt means no filter, while an empty set is a filter that lets nothing through. Once
    // areas are given, the connect entries stay out even when merging, although they belong to
    // "list".
    const std::vector<Case> cases = {
        {"neither", false, std::nullopt, {"z", "list", "a", "b", "c"}},
        {"merging", true, std::nullopt, {"z", "list", "header", "provider-row-r2", "a", "b", "c"}},
        {"areas and merging", true, std::set<QString>{"list"}, {"list", "a", "b", "c"}},
        {"empty areas", false, std::set<QString>{}, {}},
    };
    for (const Case& c : cases) {
        const QString path = file("layout.json");
        // All cases use one path, so every write after the first must also replace the file
        // already there.
        table.write(path, QSizeF(460, 520.5), c.merging ? &connect : nullptr, c.areas);
        const auto json = readFile(path);
        ASSERT_TRUE(json.is_object()) << c.label;
        EXPECT_TRUE(keysSorted(json)) << c.label;
        EXPECT_EQ(namesIn(json), c.names) << c.label;
        EXPECT_EQ(json.at("window").at("width").get<double>(), 460) << c.label;
        // The half pixel shows that sizes are written as they are, not rounded to whole numbers.
        EXPECT_EQ(json.at("window").at("height").get<double>(), 520.5) << c.label;
        ASSERT_EQ(json.size(), 2u) << c.label;
        EXPECT_EQ(json.begin().key(), "probes") << c.label;
    }
    connect.remove("provider-row-r2");
    connect.remove("header");

    // Only "area" and "probe" decode as kinds.
    EXPECT_FALSE(GridProbes::Probe::fromJson(nlohmann::json{
        {"kind", "Area"}, {"name", "n"}, {"area", "a"}, {"inset", 0}, {"x", 0}, {"y", 0},
        {"width", 1}, {"height", 1}}));

    // "edge": absent without one, an empty string when given empty; records decode again.
    table.write(file("edges.json"), QSizeF(1, 1));
    const auto json = readFile(file("edges.json"));
    for (const auto& p : json.at("probes")) {
        // Dumping and parsing again turns the ordered_json record into the plain json that
        // fromJson is given.
        const auto decoded = GridProbes::Probe::fromJson(nlohmann::json::parse(p.dump()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(table.probes().at(GridProbes::key(decoded->kind, decoded->name)), *decoded);
        // z was added with a null QString inside a present optional. It is written as "" and still
        // equals the original after decoding, because Qt compares null and empty strings as equal.
        if (p.at("name") == "z") {
            ASSERT_TRUE(p.contains("edge"));
            EXPECT_EQ(p.at("edge"), "");
        } else {
            EXPECT_FALSE(p.contains("edge")) << p.dump();
        }
    }
}

TEST_F(GridProbesTest, FailuresWriteNothing) {
    auto& table = GridProbes::shared();
    const QString path = file("layout.json");
    {
        // The inner scope closes the file, so "earlier" is on disk before write gets its turn at
        // the same path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier");
    }
    auto bad = probe("nan", "list", 0, 0);
    // JSON has no NaN. One entry that cannot be written makes the whole write give up, and the
    // earlier file keeps its content.
    bad.width = std::numeric_limits<double>::quiet_NaN();
    table.update(bad, QUuid::createUuid());
    table.write(path, QSizeF(10, 10));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "earlier");

    // Takes the NaN entry out, so that the missing folder alone is the reason for the second
    // failure.
    table.clear({"list"});
    const QString missing = file("no-such-folder/layout.json");
    table.write(missing, QSizeF(10, 10));
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_FALSE(QFile::exists(file("no-such-folder")));
}

TEST_F(GridProbesTest, MarksFollowWidgetsInWindowCoordinates) {
    auto& table = GridProbes::shared();
    auto window = std::make_unique<QWidget>();
    window->resize(300, 300);
    auto* holder = new QWidget(window.get());
    holder->setGeometry(20, 30, 200, 200);
    auto* row = new QWidget(holder);
    row->setGeometry(5, 6, 50, 10);
    auto* twin = new QWidget(holder);
    twin->setGeometry(100, 100, 10, 10);
    // Marks are attached before the window is shown. They report only once their widget is
    // visible, so the table is still empty after these two calls.
    Brantel::gridArea(holder, "list", 4);
    Brantel::gridProbe(row, "row", "list", QStringLiteral("lead"));
    EXPECT_TRUE(table.probes().empty());  // nothing on screen yet
    window->show();
    drain();
    ASSERT_TRUE(table.probes().count("probe:row"));
    // Window coordinates add up the parents' offsets: x is 20 + 5 = 25 and y is 30 + 6 = 36.
    EXPECT_EQ(table.probes().at("probe:row"),
              (GridProbes::Probe{Kind::probe, "row", "list", QString("lead"), 0, 25, 36, 50, 10}));
    EXPECT_EQ(table.probes().at("area:list").inset, 4);

    // An ancestor's move and the widget's own resize.
    holder->move(40, 30);
    row->resize(60, 12);
    drain();
    EXPECT_EQ(table.probes().at("probe:row").x, 45);
    EXPECT_EQ(table.probes().at("probe:row").width, 60);

    // A second live mark of the same name reports last; the first leaving keeps the entry.
    Brantel::gridProbe(twin, "row", "list");
    // The twin is already visible, so its mark reports at once, without a drain: 40 + 100 = 140.
    EXPECT_EQ(table.probes().at("probe:row").x, 140);
    row->hide();
    EXPECT_TRUE(table.probes().count("probe:row"));
    // Destroying a widget counts as leaving, just as hiding does. The twin was the last reporter,
    // so the entry goes with it.
    delete twin;
    EXPECT_FALSE(table.probes().count("probe:row"));
    // Shown again, the first reports again; hiding the window removes everything.
    row->show();
    drain();
    EXPECT_EQ(table.probes().at("probe:row").x, 45);
    window->hide();
    EXPECT_TRUE(table.probes().empty());
}

// The switches, read once per process: each case runs this binary again with its environment.
TEST(GridFlags, ChildProcesses) {
    // nullopt leaves a variable unset, which differs from setting it to an empty string; the first
    // case depends on that.
    struct Case {
        std::optional<const char*> snapshot;
        std::optional<const char*> grid;
        const char* expected;
    };
    // APP_SNAPSHOT turns the grid on by being present, even when empty, but leaves the overlay
    // off. APP_GRID must be exactly "1" and then turns on both; "true", "01" and " 1" count as
    // off.
    const std::vector<Case> cases = {
        {"", std::nullopt, "grid=1 overlay=0 hooked=1"},
        {"/tmp/shots", std::nullopt, "grid=1 overlay=0 hooked=1"},
        {std::nullopt, "1", "grid=1 overlay=1 hooked=1"},
        {std::nullopt, "true", "grid=0 overlay=0 hooked=0"},
        {std::nullopt, "01", "grid=0 overlay=0 hooked=0"},
        {std::nullopt, " 1", "grid=0 overlay=0 hooked=0"},
        {std::nullopt, std::nullopt, "grid=0 overlay=0 hooked=0"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both are removed first so that values from the shell running the tests cannot leak into
        // a case that expects them unset.
        env.remove("APP_SNAPSHOT");
        env.remove("APP_GRID");
        if (c.snapshot) env.insert("APP_SNAPSHOT", *c.snapshot);
        if (c.grid) env.insert("APP_GRID", *c.grid);
        env.insert("BRANTEL_GRID_FLAGS_CHILD", "1");
        QProcess child;
        child.setProcessEnvironment(env);
        // The filter matches Child alone. If it also matched ChildProcesses, each child would
        // start children of its own.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=GridFlags.Child", "--gtest_brief=1"});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        EXPECT_TRUE(out.contains(c.expected))
            << "APP_SNAPSHOT=" << c.snapshot.value_or("(unset)")
            << " APP_GRID=" << c.grid.value_or("(unset)") << ": " << out.toStdString();
    }
}

TEST(GridFlags, Child) {
    // In an ordinary run the marker variable is absent and this test is skipped, as its output
    // means something only to the parent.
    if (std::getenv("BRANTEL_GRID_FLAGS_CHILD") == nullptr) GTEST_SKIP() << "run by ChildProcesses";
    QWidget w;
    Brantel::gridProbe(&w, "probe", "area");
    // Off, a mark attaches nothing: no watch object, so no event filter and no measuring.
    const bool hooked = w.findChild<QObject*>("gridMark") != nullptr;
    std::printf("grid=%d overlay=%d hooked=%d\n", GridProbes::enabled() ? 1 : 0,
                GridOverlay::enabled() ? 1 : 0, hooked ? 1 : 0);
    // stdout into a pipe is buffered, so the line is pushed out at once for the parent to read.
    std::fflush(stdout);
}

TEST(GridOverlayTest, GridLinesAndPixels) {
    // Lines stand every 8 pixels from 0, up to and including the length itself: 24 gets a line at
    // 24, while 20 stops at 16.
    EXPECT_EQ(GridOverlay::gridLines(20), (std::vector<double>{0, 8, 16}));
    EXPECT_EQ(GridOverlay::gridLines(24), (std::vector<double>{0, 8, 16, 24}));

    QWidget host;
    host.resize(20, 20);
    auto* overlay = GridOverlay::layOver(&host);
    host.show();
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(overlay->size(), QSize(20, 20));
    // The overlay must follow its host in both directions. Going back to 20 afterwards makes it
    // match the image below.
    host.resize(24, 24);
    EXPECT_EQ(overlay->size(), QSize(24, 24));
    host.resize(20, 20);
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground leaves the space between the lines transparent, so
    // alpha alone tells a line from a gap. The fill before it is needed because a new QImage has
    // undefined pixels.
    overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Row 4 lies between horizontal lines: only the vertical lines colour it.
    for (int x = 0; x < 20; ++x) {
        const bool line = x == 0 || x == 8 || x == 16;
        EXPECT_EQ(qAlpha(image.pixel(x, 4)) > 0, line) << "column " << x;
    }
}

}  // namespace
