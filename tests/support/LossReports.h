#pragma once
// The loss the server's log reports, per stream, for clients of tests and
// benchmarks to set beside the gaps they saw:
//  - samples the instrument lost, per demodulator ("DEV1000: the
//    instrument's sample FIFO overflowed ...; samples lost since the last
//    report: 12 of DEMODS/0, 7 of DEMODS/3."), and whether a line reported a
//    loss the server could not count;
//  - samples a session dropped because its client did not read them fast
//    enough, per client and stream ("Client 127.0.0.1:40312 does not read
//    its streams fast enough; dropped since the last report: 4096 samples
//    (1 messages) of /DEV1000/DEMODS/0/SAMPLE.").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace tarnix {
namespace test {

struct ServerLossReports {
    // "/DEV<serial>/DEMODS/<d>/SAMPLE" -> samples the instrument lost.
    std::map<std::string, uint64_t> instrument;
    bool uncounted = false;
    // Client "address:port" -> stream path -> samples its session dropped.
    std::map<std::string, std::map<std::string, uint64_t>> dropped;
    uint64_t droppedMessages = 0;

    uint64_t instrumentLoss(const std::string& stream) const {
        const auto it = instrument.find(stream);
        return it == instrument.end() ? 0 : it->second;
    }
    uint64_t droppedFor(const std::string& client, const std::string& stream) const {
        const auto c = dropped.find(client);
        if (c == dropped.end()) return 0;
        const auto s = c->second.find(stream);
        return s == c->second.end() ? 0 : s->second;
    }

    static ServerLossReports parse(const std::string& log) {
        ServerLossReports reports;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            reports.instrumentLine(line);
            reports.dropLine(line);
        }
        return reports;
    }

private:
    void instrumentLine(const std::string& line) {
        const std::string mark = ": the instrument's sample FIFO overflowed";
        const std::string counts = "samples lost since the last report:";
        const std::size_t at = line.find(mark);
        const std::size_t from = at == std::string::npos ? at : line.find(counts, at);
        if (from == std::string::npos) return;
        const std::size_t dev = line.rfind("DEV", at);
        if (dev == std::string::npos) return;
        const std::string device = "/" + line.substr(dev, at - dev);
        if (line.find("could not count", from) != std::string::npos) uncounted = true;
        const std::string unit = " of DEMODS/";
        for (std::size_t u = line.find(unit, from); u != std::string::npos; u = line.find(unit, u + unit.size())) {
            const std::size_t number = line.rfind(' ', u - 1);
            const uint64_t samples = std::strtoull(line.c_str() + number + 1, nullptr, 10);
            const unsigned long demod = std::strtoul(line.c_str() + u + unit.size(), nullptr, 10);
            instrument[device + "/DEMODS/" + std::to_string(demod) + "/SAMPLE"] += samples;
        }
    }

    void dropLine(const std::string& line) {
        const std::string head = "Client ";
        const std::string mark = " does not read its streams fast enough; dropped since the last report:";
        const std::size_t at = line.find(mark);
        const std::size_t from = at == std::string::npos ? at : line.rfind(head, at);
        if (from == std::string::npos) return;
        const std::string client = line.substr(from + head.size(), at - from - head.size());
        // " <n> samples (<m> messages) of <path>" separated by ", ", ending in "."
        std::size_t p = at + mark.size();
        while (p < line.size() && line[p] == ' ') {
            char* end = nullptr;
            const uint64_t samples = std::strtoull(line.c_str() + p + 1, &end, 10);
            const std::size_t open = line.find(" samples (", std::size_t(end - line.c_str()));
            const uint64_t messages = std::strtoull(line.c_str() + open + 10, nullptr, 10);
            const std::size_t of = line.find(" messages) of ", open);
            if (open == std::string::npos || of == std::string::npos) return;
            const std::size_t pathStart = of + 14;
            std::size_t pathEnd = line.find(", ", pathStart);
            const bool last = pathEnd == std::string::npos;
            if (last) pathEnd = line.rfind('.');
            dropped[client][line.substr(pathStart, pathEnd - pathStart)] += samples;
            droppedMessages += messages;
            if (last) return;
            p = pathEnd + 1;
        }
    }
};

// A connected socket's own end, as the server names its client: "address:port".
inline std::string localAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return std::string();
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace test
}  // namespace tarnix
