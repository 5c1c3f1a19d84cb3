// The connection screens' probe store: keyed by name alone, no owner, always on, appended in
// name order; and the marks following real widgets.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <memory>

#include "app/connect-ui/connect_probes.hpp"

namespace {

using BrantelConnect::ConnectProbesStore;
using Probe = ConnectProbesStore::Probe;

class ConnectProbesTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const QString& name : store().probeNames()) store().remove(name);
    }
    static ConnectProbesStore& store() { return ConnectProbesStore::shared(); }
};

TEST_F(ConnectProbesTest, MergedAppendsInNameOrder) {
    const std::vector<Probe> input = {{"probe", "x", "grid", std::nullopt, 0, 9, 9, 1, 1}};
    EXPECT_EQ(store().merged(input), input);  // empty store: unchanged

    store().record("b", QRectF(1, 2, 3, 4), {"z-area", QString("lead"), 0, "probe"});
    store().record("a", QRectF(50, 0, 1, 1), {"a-area", std::nullopt, 0, "probe"});
    store().record("c", QRectF(0, 0, 340, 200), {"c", std::nullopt, 12, "area"});
    // An area and a probe sharing a name share one entry: the last recording wins, kind included.
    store().record("c", QRectF(0, 0, 340, 300), {"c", std::nullopt, 12, "area"});
    const auto out = store().merged(input);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], input[0]);
    EXPECT_EQ(out[1], (Probe{"probe", "a", "a-area", std::nullopt, 0, 50, 0, 1, 1}));
    EXPECT_EQ(out[2], (Probe{"probe", "b", "z-area", QString("lead"), 0, 1, 2, 3, 4}));
    EXPECT_EQ(out[3], (Probe{"area", "c", "c", std::nullopt, 12, 0, 0, 340, 300}));
    EXPECT_EQ(store().probeNames(), (std::vector<QString>{"a", "b", "c"}));
    store().remove("nothing-here");
    EXPECT_EQ(store().probeNames().size(), 3u);
}

TEST_F(ConnectProbesTest, MarksRecordAndLeaveWithoutOwner) {
    auto window = std::make_unique<QWidget>();
    window->resize(200, 200);
    auto* panel = new QWidget(window.get());
    panel->setGeometry(10, 10, 150, 150);
    auto* one = new QWidget(panel);
    one->setGeometry(4, 4, 20, 20);
    auto* two = new QWidget(panel);
    two->setGeometry(40, 4, 20, 20);
    BrantelConnect::connectArea(panel, "connect-panel", 12);
    BrantelConnect::connectProbe(one, "row", "connect-panel", QStringLiteral("lead"));
    BrantelConnect::connectProbe(two, "row", "connect-panel");
    window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(store().probeNames(), (std::vector<QString>{"connect-panel", "row"}));
    const auto all = store().merged({});
    EXPECT_EQ(all[0], (Probe{"area", "connect-panel", "connect-panel", std::nullopt, 12, 10, 10,
                             150, 150}));
    // Either of two live marks leaving removes the name; the other comes back only when its
    // frame changes.
    one->hide();
    EXPECT_EQ(store().probeNames(), (std::vector<QString>{"connect-panel"}));
    two->move(41, 4);
    ASSERT_EQ(store().probeNames().size(), 2u);
    EXPECT_EQ(store().merged({})[1], (Probe{"probe", "row", "connect-panel", std::nullopt, 0, 51,
                                            14, 20, 20}));
    window.reset();
    EXPECT_TRUE(store().probeNames().empty());
}

}  // namespace
