// TPDUs against the independently written npm package "node-pdu": the
// SMS-DELIVER TPDUs it makes (6- and 7-octet headers, UCS-2, an
// alphanumeric originator) decode to the fields it put in, and the
// SMS-SUBMIT TPDUs we encode read back in node-pdu with the same
// destination, text and header.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/charset.h"
#include "model/xlpkeys.h"
#include "smsc/gsm.h"
#include "smsc/gsmtest.h"
#include "smsc/smpp/smpptest.h"
#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";
constexpr int kNoScaIn = 0x20;

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, sep))
        out.push_back(field);
    return out;
}

std::string option(const QE* qe, int key)
{
    int len = 0;
    const char* v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : std::string();
}

class NodePdu : public ::testing::Test {
protected:
    NodePdu() : conn("gsm"), cc(conn, 0) { connector_setflags(conn, 2, kNoScaIn); }
    void SetUp() override
    {
        if (access((kPeers + "node_modules/node-pdu").c_str(), R_OK) != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "the npm peers are not installed (npm ci --prefix tests/interop)";
            GTEST_SKIP() << "the npm peers are not installed (npm ci --prefix tests/interop)";
        }
    }
    zektest::RunResult node(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {zektest::find_program("node"), kPeers + "gsm_pdu.js"};
        argv.insert(argv.end(), args.begin(), args.end());
        return zektest::run_program(argv);
    }
    std::map<std::string, std::string> parse(const std::string& tpdu)
    {
        zektest::RunResult r = node({"parse", "00" + tpdu});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> fields;
        for (const std::string& line : split(r.out, '\n')) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return fields;
    }
    zektest::Connector conn;
    zektest::Instance cc;
};

TEST_F(NodePdu, ItsDeliverTpdusDecodeToTheirFields)
{
    zektest::RunResult made = node({"make"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> lines = split(made.out, '\n');
    ASSERT_EQ(lines.size(), 5u) << made.out;
    for (const std::string& line : lines) {
        std::vector<std::string> f = split(line, '\t');
        f.resize(5);
        SCOPED_TRACE(f[0] + " " + f[1]);
        QE* qe = gsm_unpack_tpdu(cc, f[1].c_str(), static_cast<int>(f[1].size()));
        ASSERT_NE(qe, nullptr);
        if (f[2].empty())
            EXPECT_EQ(qe_option_getint(qe, XLP_KEY_SOURCEADDRTON, -1), 5);
        else
            EXPECT_EQ(option(qe, XLP_KEY_SOURCEADDR), f[2]);
        EXPECT_EQ(zektest::hex(option(qe, XLP_KEY_MESSAGE)), f[3]);
        smpptest::Buf header;
        if (qe->udh != nullptr)
            udh_generatehex(qe->udh, &header.v);
        EXPECT_EQ(header.str(), f[4]);
        qe_free(qe);
    }
}

TEST_F(NodePdu, OurSubmitTpdusReadBackInNodePdu)
{
    struct {
        const char* label;
        const char* dest;
        std::string text; /* GSM codes, or UTF-16BE for UCS-2 */
        int charcode;
        int concat;
        int replypath;
        const char* expected; /* the text as node-pdu gives it */
    } const cases[] = {
        {"plain", "4917612345678", "hello world", 0, 0, 0, "hello world"},
        {"odd digit count with reply path", "491761234567", "abc", 0, 0, 1, "abc"},
        {"with a concatenation header", "4917612345678", "Hello world", 0, 1, 0, "Hello world"},
        {"UCS-2", "4917612345678", std::string("\x00G\x00r\x00\xFC\xD8\x3D\xDE\x00", 10), CHARCODE_UCS2, 0, 0,
         "Gr\xC3\xBC\xF0\x9F\x98\x80"},
    };
    const gsmtest::Concat header = {0x5A, 3, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        smpptest::Buf out;
        ASSERT_GT(gsmtest::encode_submit(cc, &out.v, c.dest, c.text, c.charcode, c.replypath != 0,
                                         c.concat ? &header : nullptr),
                  0);
        std::map<std::string, std::string> got = parse(out.str());
        EXPECT_EQ(got["type"], "Submit");
        EXPECT_EQ(got["address"], c.dest);
        EXPECT_EQ(got["ton"], "1");
        EXPECT_EQ(got["text"], c.expected);
        EXPECT_EQ(got["udhi"], c.concat ? "1" : "0");
        EXPECT_EQ(got["replypath"], c.replypath ? "1" : "0");
        EXPECT_EQ(got["srr"], "0");
        if (c.concat) {
            EXPECT_EQ(got["ref"], "90");
            EXPECT_EQ(got["segments"], "3");
            EXPECT_EQ(got["current"], "2");
        }
    }
}

TEST_F(NodePdu, AStatusReportIsNeitherSubmitNorDeliver)
{
    // An SMS-STATUS-REPORT as node-pdu reads it. Our decoder reads no
    // address or time stamp from it and takes the octets after the first
    // as PID, DCS and UDL: here the address length and type, so the user
    // data length (0x91 septets) runs past the input and is refused.
    const std::string report = "0600" "0B919471263254F7" "62102030405000" "62102030409000" "00";
    EXPECT_EQ(parse(report)["type"], "Report");
    EXPECT_EQ(gsm_unpack_tpdu(cc, report.c_str(), static_cast<int>(report.size())), nullptr);
}

}  // namespace
