// Connectors made from configuration text by the configuration pass, as
// the server makes them from its file: for the tests of what a layer's
// drivers give a connector of their protocols at its creation.
#ifndef ZEK_TESTS_SUPPORT_CREATEPASS_H
#define ZEK_TESTS_SUPPORT_CREATEPASS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorcreate.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "support/testsupport.h"

namespace zektest {

class CreatePass {
public:
    CreatePass()
    {
        connector_registry_clear();
        dynconf3_init();
    }
    ~CreatePass()
    {
        connector_registry_clear();
        for (dynconf3_t* conf : confs_)
            dynconf3_free(conf);
    }
    CreatePass(const CreatePass&) = delete;
    CreatePass& operator=(const CreatePass&) = delete;

    // One start-up pass over text (test: the verify mode), into an empty
    // registry; connector_createall's result.
    int run(const std::string& text, int test = 1)
    {
        connector_registry_clear();
        dir_.write("server.cfg", text);
        dynconf3_t* conf = dc3_create();
        EXPECT_EQ(dynconf3_parsefile(conf, dir_.file("server.cfg").c_str(), 0), 0) << text;
        confs_.push_back(conf);
        return connector_createall(conf, 0, test);
    }

    static std::string section(const std::string& name, const std::string& body)
    {
        return "CONNECTOR " + name + " <\n" + body + ">\n";
    }

private:
    TempDir dir_{"zek-createpass"};
    std::vector<dynconf3_t*> confs_;
};

}  // namespace zektest

#endif
