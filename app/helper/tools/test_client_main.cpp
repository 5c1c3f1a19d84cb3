// brantel-helper-client: a small client that plays the application towards the setup helper in
// tests (built and signed as the application, com.brantel.app). The installed helper's socket is
// BRANTEL_HELPER_SOCKET when set.
//
//   brantel-helper-client probe|activate --port P --share S --user U [--bundle B] [--secret-stdin]
//   brantel-helper-client release | remove | current --port P --share S --user U [--bundle B]
//   brantel-helper-client raw probe|activate FILE     (the file's bytes as the request)
//   brantel-helper-client bless --bundle B [--pkexec PATH]
//   brantel-helper-client terminate-release SECONDS
//   brantel-helper-client idle        (waits for the end of standard input, holding its descriptors)
// Options before the verb: --socket PATH (talk to that socket with no pin on the peer);
// --dumpable (raw only: stay open to other processes of this user, which the helper refuses);
// --hold FILE (raw only: after the helper's first frame, print "held" and its nonce in
// hexadecimal, wait until FILE exists, then send); --thread (make the call from a thread other
// than the main one, as the application makes its calls from its pool).
// Prints "progress: STEP" for each step, then "reply: JSON" or "failure: KIND: DETAIL" (also for
// the helper's refusal of this process).
// Exit 0 on success, 1 on a failure, 2 for a usage error.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/activation/helper_connection.hpp"
#include "base/wire.hpp"
#include "platform/helper_ipc.hpp"

namespace {

using namespace BrantelActivation;

int usage() {
    std::cerr << "usage: brantel-helper-client [--socket PATH] probe|activate|release|remove|current|"
                 "raw|bless|terminate-release ...\n";
    return 2;
}

int failed(const ActivationFailure& f) {
    std::cout << "failure: " << rawValue(f.kind) << ": " << f.detail << std::endl;
    return 1;
}

// The helper's refusal frame as the failure it carries.
int refusedBy(const std::string& document) {
    auto said = decode<ActivationFailure>(document);
    if (!said.ok())
        return failed({ActivationFailure::Kind::helperUnavailable, "unreadable refusal"});
    return failed(*said);
}

int run(std::vector<std::string> args) {
    std::optional<std::string> socket;
    bool dumpable = false;
    std::optional<std::string> hold;
    for (;;) {
        if (args.size() >= 2 && args[0] == "--socket") {
            socket = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else if (args.size() >= 2 && args[0] == "--hold") {
            hold = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else if (!args.empty() && args[0] == "--dumpable") {
            dumpable = true;
            args.erase(args.begin());
        } else {
            break;
        }
    }
    if (args.empty()) return usage();
    const std::string verb = args[0];

    if (verb == "idle") {
        // Holds whatever descriptors it was started with until standard input ends (reads
        // nothing of its own, so an execute-only copy runs it too).
        std::string ignored{std::istreambuf_iterator<char>(std::cin), {}};
        return 0;
    }

    ActivationRequest request;
    std::string pkexec = "/usr/bin/pkexec";
    bool secretOnStdin = false;
    for (size_t i = 1; i < args.size(); ++i) {
        auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        const auto& a = args[i];
        if (a == "--port") request.port = std::atoll(value().c_str());
        else if (a == "--share") request.share = value();
        else if (a == "--user") request.user = value();
        else if (a == "--bundle") request.appBundlePath = value();
        else if (a == "--pkexec") pkexec = value();
        else if (a == "--secret-stdin") secretOnStdin = true;
        else if (verb == "raw" || verb == "terminate-release") continue;
        else return usage();
    }
    if (secretOnStdin) {
        std::string line;
        std::getline(std::cin, line);
        request.secret = line;
    }

    HelperConnection connection;
    if (socket) {
        connection = HelperConnection::endpoint(*socket);
    } else {
        auto system = HelperConnection::system(request.appBundlePath);
        if (!system.ok()) return failed(system.error());
        connection = std::move(system).value();
    }

    if (verb == "probe") {
        auto reply = connection.probe(request);
        if (!reply.ok()) return failed(reply.error());
        std::cout << "reply: " << encode(*reply) << std::endl;
        return 0;
    }
    if (verb == "activate") {
        std::mutex m;
        auto reply = connection.activate(request, [&](ActivationStep step) {
            std::lock_guard lock(m);
            std::cout << "progress: " << rawValue(step) << std::endl;
        });
        if (!reply.ok()) return failed(reply.error());
        std::cout << "reply: " << encode(*reply) << std::endl;
        return 0;
    }
    if (verb == "release" || verb == "remove") {
        auto done = verb == "release" ? connection.release() : connection.removeComponents();
        if (!done.ok()) return failed(done.error());
        std::cout << "reply: released" << std::endl;
        return 0;
    }
    if (verb == "current") {
        // As the application judges it before an activation: a refusal is told, not a helper to
        // bless again.
        auto current = connection.currency(request, HelperConnection::processEnvironment());
        if (!current.ok()) return failed(current.error());
        std::cout << (*current ? "current" : "not current") << std::endl;
        return 0;
    }
    if (verb == "raw") {
        if (args.size() != 3) return usage();
        std::ifstream in(args[2], std::ios::binary);
        const std::string body{std::istreambuf_iterator<char>(in), {}};
        namespace ipc = brantel_platform::helper_ipc;
        std::optional<ipc::NotDumpable> notDumpable;
        if (!dumpable) notDumpable.emplace();  // as the application's calls are
        auto c = ipc::connect_to(connection.target.socketPath);
        if (!c.ok()) return failed({ActivationFailure::Kind::helperUnavailable, c.error().text});
        const auto kind = args[1] == "activate" ? ipc::FrameKind::activate : ipc::FrameKind::probe;
        // As the application does: nothing is sent before the helper's first frame.
        auto hello = ipc::receive_frame(c->get(), std::chrono::steady_clock::now() + std::chrono::minutes(2));
        if (hello.ok() && hello->kind == ipc::FrameKind::refused) return refusedBy(hello->body);
        if (!hello.ok() || hello->kind != ipc::FrameKind::hello)
            return failed({ActivationFailure::Kind::helperUnavailable, "no hello from the helper"});
        if (hold) {
            // The hello's nonce in hexadecimal, for a test that sends on this connection itself.
            std::cout << "held " << brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(
                                        reinterpret_cast<const uint8_t*>(hello->body.data()),
                                        hello->body.size())) << std::endl;
            while (!std::filesystem::exists(*hold))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ipc::send_frame(c->get(), kind, ipc::call_body(hello->body, body)).ok())
            return failed({ActivationFailure::Kind::helperUnavailable, "send"});
        for (;;) {
            auto f = ipc::receive_frame(c->get(), std::chrono::steady_clock::now() + std::chrono::minutes(2));
            if (!f.ok()) return failed({ActivationFailure::Kind::helperUnavailable, f.error().text});
            if (f->kind == ipc::FrameKind::hello) continue;
            if (f->kind == ipc::FrameKind::refused) return refusedBy(f->body);
            if (f->kind == ipc::FrameKind::stepStarted) {
                std::cout << "progress: " << f->body << std::endl;
                continue;
            }
            std::cout << "reply: " << f->body << std::endl;
            return 0;
        }
    }
    if (verb == "bless") {
        PrivilegedHelper::Options options;
        options.pkexec = pkexec;
        options.appBundlePath = request.appBundlePath;
        auto done = PrivilegedHelper::install(options);
        if (!done.ok()) return failed(done.error());
        std::cout << "reply: blessed" << std::endl;
        return 0;
    }
    if (verb == "terminate-release") {
        if (args.size() != 2) return usage();
        const auto start = std::chrono::steady_clock::now();
        ActivationTerminate::joinOnTerminateRelease(std::atof(args[1].c_str()));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::cout << "returned after " << ms << " ms" << std::endl;
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--thread") {
        args.erase(args.begin());
        int status = 2;
        std::thread caller([&] { status = run(args); });
        caller.join();
        return status;
    }
    return run(std::move(args));
}
