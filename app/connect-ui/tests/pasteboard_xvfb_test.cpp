// The desktop pasteboard on a real X server (the connection screens' peer script runs this under
// Xvfb with BRANTEL_CONNECT_XVFB=1): clearing empties both the clipboard and the primary
// selection, as another program (xclip) reads them.
#include "platform/desktop/pasteboard.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

namespace {

// What xclip reads from `selection`, while this process keeps serving its own selections.
QString readSelection(const char* selection) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                          QString::fromLatin1(selection)});
    EXPECT_TRUE(QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 10000));
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

TEST(PasteboardOnX11, ClearEmptiesBothSelections) {
    if (qEnvironmentVariableIsEmpty("BRANTEL_CONNECT_XVFB")) GTEST_SKIP() << "needs an X server";
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(clipboard->supportsSelection());
    brantel_platform::SystemPasteboard pasteboard;
    pasteboard.setText(QStringLiteral("pasted-secret-1"));
    clipboard->setText(QStringLiteral("pasted-secret-2"), QClipboard::Selection);
    EXPECT_EQ(readSelection("clipboard"), "pasted-secret-1");
    EXPECT_EQ(readSelection("primary"), "pasted-secret-2");
    pasteboard.clear();
    EXPECT_EQ(readSelection("clipboard"), "");
    EXPECT_EQ(readSelection("primary"), "");
}

}  // namespace
