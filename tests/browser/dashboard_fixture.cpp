// Test helper for the browser tests: serves the real dashboard on 127.0.0.1 and lets the test
// change its state through JSON commands on standard input, one per line. Prints
// "listening <port>" once serving, and "ok" after each command. Ends when standard input ends.
//
//   {"op":"port","value":40001}        {"op":"connected","value":true}
//   {"op":"bytes","in":100,"out":50}   {"op":"heartbeat"}
//   {"op":"add","name":"Steve","uuid":"..."}   {"op":"remove","name":"Steve"}
//   {"op":"rates","in":100,"out":50}   waits until the ticker has turned the bytes into these rates

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/dashboard.hpp"

namespace {

using zorv::client::ClientDashboard;

void applyCommand(ClientDashboard& dashboard, const nlohmann::json& command) {
    const std::string op = command.at("op");
    if (op == "port") {
        dashboard.SetAssignedPort(command.at("value").get<std::uint16_t>());
    } else if (op == "connected") {
        dashboard.SetConnected(command.at("value").get<bool>());
    } else if (op == "bytes") {
        dashboard.AddBytesIn(command.value("in", std::int64_t{0}));
        dashboard.AddBytesOut(command.value("out", std::int64_t{0}));
    } else if (op == "heartbeat") {
        dashboard.UpdateHeartbeat();
    } else if (op == "add") {
        dashboard.AddPlayer(command.at("name"), command.value("uuid", ""), "127.0.0.1:50000");
    } else if (op == "remove") {
        dashboard.RemovePlayer(command.at("name"));
    } else if (op == "rates") {
        auto in = command.at("in").get<std::int64_t>();
        auto out = command.at("out").get<std::int64_t>();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (dashboard.rateInNow() != in || dashboard.rateOutNow() != out) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("rates not reached");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        throw std::runtime_error("unknown op " + op);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);

    boost::asio::io_context io;
    auto dashboard = zorv::client::NewClientDashboard(io.get_executor(), "relay.zorv.example:19132",
                                                      "127.0.0.1:25565");
    zorv::Error error = dashboard->Start("127.0.0.1:" + std::to_string(port));
    if (error) {
        std::cerr << "dashboard_fixture: " << error.message() << std::endl;
        return 1;
    }
    std::cout << "listening " << dashboard->listeningPort() << std::endl;

    // The record is safe to change from any thread, as the relay tasks do.
    std::thread commands([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            try {
                applyCommand(*dashboard, nlohmann::json::parse(line));
                std::cout << "ok" << std::endl;
            } catch (const std::exception& e) {
                std::cout << "error " << e.what() << std::endl;
            }
        }
        io.stop();
    });
    io.run();
    commands.join();
    return 0;
}
