// Figures of the application, printed for bench/app-refresh.sh (not a test):
//   app_bench refresh N   times N refreshes of a model against the daemon on
//                         BRANTEL_CONTROL_ADDR (median, p95 and max): the self-test's probe, and
//                         full refreshes with the adoption read
//   app_bench cpu SECONDS CPU seconds per minute of the tray's drawing while backing up (the
//                         30-a-second glyph timeline) and while up to date
#include <sys/resource.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/runtime/connection_port.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void print(const char* what, std::map<std::string, double> f) {
    std::printf("%s  n=%.0f  median %.2f ms  p95 %.2f ms  max %.2f ms\n", what, f["iterations"],
                f["medianMs"], f["p95Ms"], f["maxMs"]);
}

BrantelRuntime::Task<void> probe(int n) {
    // The self-test's probe: its model does not poll adoption, so a refresh is the status and
    // destination reads.
    auto call = Brantel::AppModel::refreshProbe(n);
    print("probe refresh (status, destinations)", co_await std::move(call));

    // A full refresh as the running application makes it, the adoption read included: a polling
    // model whose loop is stopped at once, timed the same way.
    auto services = Brantel::AppModel::Services::production(
        BrantelKit::ControlClient("127.0.0.1", BrantelKit::ControlClient::defaultPort()));
    auto model = Brantel::AppModel::createForTest(
        services, true, std::make_shared<BrantelRuntime::EmptyConnections>());
    model->stopPolling();
    std::vector<double> seconds;
    for (int i = 0; i < n; ++i) {
        const auto start = services.clock->now();
        auto refresh = model->refresh();
        co_await std::move(refresh);
        seconds.push_back(std::chrono::duration<double>(services.clock->now() - start).count());
    }
    print("full refresh (status, destinations, adoption)",
          Brantel::AppModel::probeFigures(seconds));
    QCoreApplication::quit();
}

// CPU seconds per minute of drawing the tray in the status's phase for `seconds`.
double trayCpu(const BrantelKit::ControlWire::Status& status, int seconds) {
    BrantelRuntime::ManualClock clock;
    BrantelRuntime::FakeControlPort port(clock);
    auto control = std::shared_ptr<BrantelRuntime::FakeControlPort>(&port, [](auto*) {});
    BrantelRuntime::Preferences prefs(QString::fromStdString(std::getenv("HOME")) + "/bench.ini");
    auto model = Brantel::AppModel::createForTest(
        {control, &clock, &prefs, {}}, false, std::make_shared<BrantelRuntime::EmptyConnections>());
    BrantelKit::ControlWire::Destination d;
    d.id = d.bucket = "bench";
    d.connected = true;
    model->setDestinations({d});
    model->setStatus(status);
    Brantel::PresenceStore presence(prefs);
    brantel_platform::DefaultDesktopSettings desktop;
    Brantel::StatusBarController controller(model, presence, desktop);
    const double start = cpuSeconds();
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    return (cpuSeconds() - start) * 60.0 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "refresh") {
        BrantelRuntime::spawn(probe(n));
        return QCoreApplication::exec();
    }
    if (mode == "cpu") {
        BrantelKit::ControlWire::Status s;
        s.controlApi = 1;
        s.connection = BrantelKit::ControlWire::Connection::connected;
        s.durability = {100, 50};
        const double backingUp = trayCpu(s, n);
        s.durability = {100, 100};
        const double upToDate = trayCpu(s, n);
        std::printf("tray cpu  backing up %.3f s/min  up to date %.3f s/min\n", backingUp,
                    upToDate);
        return 0;
    }
    std::fprintf(stderr, "usage: app_bench refresh N | cpu SECONDS\n");
    return 2;
}
