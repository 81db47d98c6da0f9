// What the modem and GSM tests share: a modem connector whose one
// instance's line is a scripted modem's terminal, locks in a folder of
// the test's own, and deadlines short enough for tests.
#ifndef ZEK_TESTS_SMSC_MODEM_MODEMTEST_H
#define ZEK_TESTS_SMSC_MODEM_MODEMTEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/mem.h"
#include "smsc/modem/modem.h"
#include "smsc/modem/modemlock.h"
#include "smsc/modem/fakemodem.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace zektest {

class ModemFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_lock_dir_ = modemlock_tunables.lock_dir;
        saved_modem_ = modem_tunables;
        modemlock_tunables.lock_dir = dir_.path().c_str();
        modem_tunables = {300, 100, 2000, 2000, 100, 100};
        conn_ = std::make_unique<Connector>("modem");
        (*conn_)->conntype = CONNECTOR_CONNTYPE_MODEM;
        (*conn_)->modem_bps = 9600;
        cc_ = std::make_unique<Instance>(*conn_, 0);
    }
    void TearDown() override
    {
        if (cc() != nullptr && cc()->FD->fb != nullptr)
            modem_disconnect(cc(), 0);
        cc_.reset();
        conn_.reset();
        modem_.reset();
        modemlock_tunables.lock_dir = saved_lock_dir_;
        modem_tunables = saved_modem_;
    }
    // Starts the scripted modem and points the instance's line at it.
    void start(FakeModem::Script script)
    {
        modem_ = std::make_unique<FakeModem>(std::move(script));
        ASSERT_FALSE(modem_->device().empty());
        use_line(modem_->device());
    }
    void use_line(const std::string& device)
    {
        zek_free(cc()->FD->line);
        cc()->FD->line = xstrdup(device.c_str());
        zek_free((*conn_)->modem);
        (*conn_)->modem = xstrdup(device.size() > 5 ? device.c_str() + 5 : "");
    }
    std::string lockfile() const
    {
        std::string name = modem_->modem_name();
        for (char& ch : name)
            if (ch == '/')
                ch = '_';
        return dir_.file("LCK.." + name);
    }
    connectorchild_t* cc() const { return cc_ ? cc_->cc : nullptr; }
    connector_t* connector() const { return conn_->c; }

    TempDir dir_;
    std::unique_ptr<FakeModem> modem_;
    std::unique_ptr<Connector> conn_;
    std::unique_ptr<Instance> cc_;
    const char* saved_lock_dir_ = nullptr;
    modem_tunables_t saved_modem_ = {};
};

// A reply of results, each framed as a modem in verbose mode frames it.
inline std::string results(std::initializer_list<const char*> lines)
{
    std::string out;
    for (const char* line : lines)
        out += std::string("\r\n") + line + "\r\n";
    return out;
}

}  // namespace zektest

#endif
