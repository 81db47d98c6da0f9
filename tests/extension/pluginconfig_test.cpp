// URL handlers across reloads: a handler whose library and function did
// not change keeps its record, new ones are added, dropped ones are marked
// "remove", and a handler that cannot be set up never reaches the list.
#include "extension/pluginconfig.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/mem.h"
#include "extension/dll.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

::testing::Environment* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kOne = ZEK_TEST_URLHANDLER_ONE;
const std::string kTwo = ZEK_TEST_URLHANDLER_TWO;

// The fields follow the argument order of http_pluginconfig_urlhandler, so a row such as {"/a",
// kOne, "handle_a"} reads prefix, library, function.
struct HandlerConf {
    std::string prefix;
    std::string file;
    std::string func;
};

// Matched with the list by position: row i describes entry i, so the order of the list is checked
// as well as its content. Records of earlier passes keep their places and new ones come after
// them.
struct Expect {
    std::string prefix;
    std::string func;
    bool remove;
    bool kept; /* the record of the earlier pass with this function */
};

// Builds the list a configuration pass would hand over. The list carries the callback that frees
// its records, and no test frees a list it has passed to connector_set_pluginconfigs.
pbuf_t* configure(const std::vector<HandlerConf>& confs)
{
    pbuf_t* list = pbuf_create(4, 4, [](void* h) { http_pluginconfig_free(static_cast<http_pluginconfig_t*>(h)); });
    for (const HandlerConf& s : confs)
        pbuf_append(list, http_pluginconfig_urlhandler(s.prefix.c_str(), s.file.c_str(), s.func.c_str(), 0));
    return list;
}

http_pluginconfig_t* at(pbuf_t* list, int i) { return static_cast<http_pluginconfig_t*>(pbuf_getat(list, i)); }

class UrlHandlerTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the records go while the connector c_ still
    // exists.
    void TearDown() override { pbuf_free(list_); }
    pbuf_t* list_ = nullptr;
    zektest::Connector c_{"http-in"};
};

TEST_F(UrlHandlerTest, ReloadsKeepAddAndDropHandlers)
{
    struct Pass {
        const char* label;
        std::vector<HandlerConf> fresh;
        std::vector<Expect> expect;
    };
    // Each pass works on the list the one before it left, so the rows cannot be reordered.
    // handle_a shows the course: added as "/a", renamed to "/x" with its record kept, then marked
    // for removal from the third pass on while it stays at index 0.
    const Pass passes[] = {
        {"first configuration", {{"/a", kOne, "handle_a"}}, {{"/a", "handle_a", false, false}}},
        {"same library and function under a new prefix, a second function added",
         {{"/x", kOne, "handle_a"}, {"/b", kOne, "handle_b"}},
         {{"/x", "handle_a", false, true}, {"/b", "handle_b", false, false}}},
        {"the first dropped", {{"/b", kOne, "handle_b"}}, {{"/x", "handle_a", true, true}, {"/b", "handle_b", false, true}}},
        {"a missing library and a missing function never listed",
         {{"/c", "/nonexistent/urlhandler.so", "handle_c"}, {"/d", kTwo, "handle_d"}},
         {{"/x", "handle_a", true, true}, {"/b", "handle_b", true, true}}},
        {"another library with the same function is another handler",
         {{"/b", kTwo, "handle_b"}},
         {{"/x", "handle_a", true, true}, {"/b", "handle_b", true, true}, {"/b", "handle_b", false, false}}},
    };
    // With no instances the call would return 0 and leave list_ alone, and the size check of the
    // first pass would fail.
    c_->instances = 1;
    std::map<std::string, http_pluginconfig_t*> seen;
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.label);
        ASSERT_EQ(connector_set_pluginconfigs(c_, &list_, configure(p.fresh)), 0);
        ASSERT_EQ(pbuf_size(list_), static_cast<int>(p.expect.size()));
        std::map<std::string, http_pluginconfig_t*> now;
        for (int i = 0; i < pbuf_size(list_); i++) {
            const Expect& e = p.expect[i];
            http_pluginconfig_t* h = at(list_, i);
            // The key leaves out the prefix because a prefix may change while the record stays:
            // "/a" and later "/x" both give the key of kOne with handle_a. The last pass has
            // handle_b twice, told apart by the file name.
            std::string key = std::string(h->filename) + ":" + h->funcname;
            EXPECT_STREQ(vbuf_tostring(&h->prefix), e.prefix.c_str()) << i;
            EXPECT_STREQ(h->funcname, e.func.c_str()) << i;
            EXPECT_EQ(http_pluginconfig_should_remove(h) != 0, e.remove) << i;
            EXPECT_EQ((h->flags & PLUGINCONFIG_FLAG_FAILED), 0) << i;
            // For a key the earlier pass did not have, seen[key] yields a null pointer, which
            // differs from h, so a wrongly expected "kept" fails here too.
            if (e.kept)
                EXPECT_EQ(h, seen[key]) << i << ": the record of the earlier pass, with its state";
            else
                EXPECT_EQ(seen.count(key), 0u) << i;
            if (!e.remove) {
                EXPECT_NE(h->dllhandle, nullptr) << i << ": a listed handler keeps its library";
                EXPECT_NE(h->callback, nullptr) << i;
            }
            now[key] = h;
        }
        // Replaced only after the whole list is checked, so that every lookup above compares with
        // the pass before and not with this one.
        seen = now;
    }
    void* one = dll_open(kOne.c_str());
    // The three uses are the records of handle_a and handle_b from kOne, which are marked for
    // removal but still in the list, plus the dll_open above. The handle_b record from kTwo
    // belongs to another library and does not count.
    EXPECT_EQ(dll_usecount(one), 3) << "one use per record of the library in the list, and this one: "
                                       "a kept record holds the fresh use, the duplicate gave its own back";
    dll_close(one);
}

TEST_F(UrlHandlerTest, ChangedLibraryIsMarkedForReload)
{
    zektest::TempDir dir("zek-urlhandler");
    std::string copy = dir.file("handler.so");
    // The test changes the file's times, so it works on a copy and leaves the shared library
    // untouched.
    std::filesystem::copy_file(kOne, copy);
    c_->instances = 1;
    ASSERT_EQ(connector_set_pluginconfigs(c_, &list_, configure({{"/a", copy, "handle_a"}})), 0);
    http_pluginconfig_t* h = at(list_, 0);
    EXPECT_EQ(h->flags, 0);
    // Both the access and the modification time go back 100 seconds. This makes the file differ
    // from the recorded timestamp without waiting, and shows that an older file counts as changed
    // too.
    struct timeval times[2] = {{h->timestamp - 100, 0}, {h->timestamp - 100, 0}};
    ASSERT_EQ(utimes(copy.c_str(), times), 0);
    // No connector is given here, and the lists are still merged.
    ASSERT_EQ(connector_set_pluginconfigs(nullptr, &list_, configure({{"/a", copy, "handle_a"}})), 0);
    // The record is the same one, only flagged, and it still has a library open.
    ASSERT_EQ(at(list_, 0), h);
    EXPECT_EQ(h->flags, PLUGINCONFIG_FLAG_RELOAD);
    EXPECT_NE(h->dllhandle, nullptr);
}

TEST_F(UrlHandlerTest, UnusableListsAreRefusedOrLeftAlone)
{
    c_->instances = 0;
    ASSERT_EQ(connector_set_pluginconfigs(c_, &list_, configure({{"/a", kOne, "handle_a"}})), 0);
    EXPECT_EQ(list_, nullptr) << "a connector without instances keeps what it had";
    EXPECT_EQ(connector_set_pluginconfigs(c_, &list_, nullptr), 0);

    c_->instances = 1;
    ASSERT_EQ(connector_set_pluginconfigs(c_, &list_, configure({{"/a", kOne, "handle_a"}})), 0);
    // Zeroed memory, so the queue starts with instances at 0, the case that is refused next.
    auto* queue = static_cast<pluginq_t*>(zek_calloc(1, sizeof(pluginq_t)));
    at(list_, 0)->queue = queue;
    EXPECT_EQ(connector_set_pluginconfigs(c_, &list_, configure({{"/a", kOne, "handle_a"}})), -1)
        << "a plug-in without workers is in use";
    // Only the worker count differs from the refused call, so it alone decides between -1 and 0.
    queue->instances = 2;
    EXPECT_EQ(connector_set_pluginconfigs(c_, &list_, configure({{"/a", kOne, "handle_a"}})), 0);
}

}  // namespace
