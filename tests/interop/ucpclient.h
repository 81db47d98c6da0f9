// A UCP/EMI client session for the end-to-end tests, written from the
// frame layout: it sends operations and waits for their results,
// acknowledges the operations the server sends (keeping the Msg text of
// each) and records every frame both ways.
#ifndef ZEK_TESTS_INTEROP_UCPCLIENT_H
#define ZEK_TESTS_INTEROP_UCPCLIENT_H

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "smsc/ucp/ucptest.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace ucpclient {

// Msg as the server writes it: upper-case hexadecimal.
inline std::string hex(const std::string& text)
{
    std::string out = zektest::hex_of(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

inline std::string unhex(const std::string& digits)
{
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// One received frame split at '/': trn, length, O or R, operation, then
// the fields (the checksum dropped).
struct Frame {
    std::vector<std::string> parts;
    int trn() const { return std::stoi(parts[0]); }
    char kind() const { return parts[2][0]; }
    int operation() const { return std::stoi(parts[3]); }
    std::string field(size_t n) const { return 3 + n + 1 < parts.size() ? parts[3 + n] : ""; }
};

// A UCP client session on a loopback connection.
class Client {
public:
    explicit Client(int port) : fd_(zektest::connect_loopback_port(port)) {}
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends an operation and waits for its result; operations the server
    // sends meanwhile are acknowledged and kept in texts_ (57 and 58: the
    // Msg text).
    Frame ask(int operation, const std::string& data)
    {
        /* Transaction numbers run from 1 to 99, then again. */
        trn_ = trn_ % 99 + 1;
        int trn = trn_;
        std::string f = ucptest::frame(trn, 'O', operation, data);
        stream_.push_back(f);
        EXPECT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        Frame result;
        zektest::poll_until(
            [&] {
                Frame got;
                if (!next(&got))
                    return false;
                if (got.kind() == 'R' && got.trn() == trn) {
                    result = got;
                    return true;
                }
                return false;
            },
            std::chrono::seconds(20));
        return result;
    }
    // Waits until count answer texts of operation arrived; those texts.
    std::vector<std::string> texts(int operation, size_t count)
    {
        zektest::poll_until(
            [&] {
                Frame got;
                next(&got);
                return texts_[operation].size() >= count;
            },
            std::chrono::seconds(20));
        std::vector<std::string> out = texts_[operation];
        texts_[operation].clear();
        return out;
    }
    // Submits text to dest; the SCTS of the ACK, the client's id of it.
    std::string submit(const std::string& dest, const std::string& text)
    {
        Frame ack = ask(51, ucptest::fields(33, {{1, dest}, {2, "4611"}, {19, "3"}, {21, hex(text)}}));
        if (ack.parts.empty() || ack.field(1) != "A")
            return "refused";
        std::string adc_scts = ack.field(3);
        return adc_scts.substr(adc_scts.find(':') + 1);
    }

    // Every frame of the session both ways, in order.
    const std::vector<std::string>& stream() const { return stream_; }

private:
    // Reads one frame within 100 ms; operations from the server are
    // acknowledged at once.
    bool next(Frame* out)
    {
        size_t end = buffer_.find('\x03');
        while (end == std::string::npos) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                return false;
            char buf[4096];
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0)
                return false;
            buffer_.append(buf, static_cast<size_t>(r));
            end = buffer_.find('\x03');
        }
        std::string text = buffer_.substr(1, end - 1);
        stream_.push_back(buffer_.substr(0, end + 1));
        buffer_.erase(0, end + 1);
        Frame f;
        for (size_t from = 0;;) {
            size_t slash = text.find('/', from);
            f.parts.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        if (f.parts.size() < 5)
            return false;
        if (f.kind() == 'O') {
            texts_[f.operation()].push_back(unhex(f.field(21)));
            std::string ack = ucptest::frame(f.trn(), 'R', f.operation(), "A///");
            stream_.push_back(ack);
            EXPECT_EQ(write(fd_, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
        }
        *out = f;
        return true;
    }

    int fd_;
    int trn_ = 0;
    std::string buffer_;
    std::map<int, std::vector<std::string>> texts_;
    std::vector<std::string> stream_;
};

}  // namespace ucpclient

#endif
