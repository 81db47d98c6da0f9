// Frames read back by Wireshark's dissectors (Debian text2pcap and tshark),
// an independently written decoder of the protocols the drivers speak.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"

namespace zektest {

// text2pcap's input: each frame one packet of offset-prefixed hex rows.
inline std::string text2pcap_hexdump(const std::vector<std::string>& frames)
{
    std::string out;
    for (const std::string& frame : frames) {
        for (size_t at = 0; at < frame.size(); at += 16) {
            char row[24];
            std::snprintf(row, sizeof row, "%06zx ", at);
            out += row;
            for (size_t i = at; i < frame.size() && i < at + 16; i++) {
                char byte[4];
                std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned char>(frame[i]));
                out += byte;
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// The frames as TCP packets to port 6000, dissected as `protocol`: one row
// per frame, in order, holding the tab-separated values of `fields`.
inline std::vector<std::vector<std::string>> tshark_fields(const std::vector<std::string>& frames,
                                                           const std::string& protocol,
                                                           const std::vector<std::string>& fields)
{
    TempDir dir;
    dir.write("frames.txt", text2pcap_hexdump(frames));
    std::string pcap = dir.file("frames.pcap");
    RunResult made = run_program({find_program("text2pcap"), "-q", "-T", "5000,6000", dir.file("frames.txt"), pcap});
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> args = {find_program("tshark"), "-r", pcap, "-d", "tcp.port==6000," + protocol,
                                     "-T", "fields"};
    for (const std::string& field : fields) {
        args.push_back("-e");
        args.push_back(field);
    }
    RunResult shown = run_program(args, {}, std::chrono::seconds(120));
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (size_t i = 0; i < fields.size(); i++) {
            std::string value;
            std::getline(words, value, i + 1 < fields.size() ? '\t' : '\n');
            row.push_back(value);
        }
        rows.push_back(row);
    }
    return rows;
}

// What tshark prints (with the extra arguments) for an MMS PDU sent as
// the body of an HTTP POST of application/vnd.wap.mms-message.
inline RunResult tshark_mms_post(const std::string& pdu, const std::vector<std::string>& args)
{
    std::string request = "POST /mms HTTP/1.1\r\nHost: x\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                          "Content-Length: " +
                          std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
    TempDir dir;
    dir.write("frames.txt", text2pcap_hexdump({request}));
    std::string pcap = dir.file("frames.pcap");
    RunResult made = run_program({find_program("text2pcap"), "-q", "-T", "5000,80", dir.file("frames.txt"), pcap});
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> argv = {find_program("tshark"), "-r", pcap};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult shown = run_program(argv, {}, std::chrono::seconds(120));
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown;
}

// The document tree tshark renders for a push sent to the WAP push port
// over UDP, and the WSP fields of its head.
struct Dissected {
    std::string head;
    std::vector<std::string> tree;
};

// What tshark prints in full (-V) for a push sent to the WAP push port
// over UDP.
inline RunResult tshark_udp_push(const std::string& pdu)
{
    TempDir dir;
    dir.write("frames.txt", text2pcap_hexdump({pdu}));
    std::string pcap = dir.file("frames.pcap");
    RunResult made = run_program(
        {find_program("text2pcap"), "-q", "-u", "9200,2948", dir.file("frames.txt"), pcap});
    EXPECT_EQ(made.status, 0) << made.err;
    RunResult shown =
        run_program({find_program("tshark"), "-r", pcap, "-V"}, {}, std::chrono::seconds(120));
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown;
}

inline Dissected dissect(const std::string& pdu)
{
    RunResult shown = tshark_udp_push(pdu);
    Dissected d;
    std::istringstream lines(shown.out);
    bool in_tree = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Wireless Session Protocol", 0) == 0)
            d.head = line;
        if (line.find("Level | State") != std::string::npos) {
            in_tree = true;
            continue;
        }
        size_t bar = line.rfind('|');
        if (!in_tree || bar == std::string::npos)
            continue;
        std::string rendered = line.substr(bar + 1);
        rendered.erase(0, rendered.find_first_not_of(' '));
        d.tree.push_back(rendered);
    }
    return d;
}

}  // namespace zektest
