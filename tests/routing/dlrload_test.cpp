// Loading delivery-report records from the two old file formats (the
// record file of the installation and the spool files), queued before
// the import or arriving after it, and the XML form of the records,
// checked by xmllint.
#include "routing/dlr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/mem.h"
#include "daemon/spool.h"
#include "routing/dlrexpire.h"
#include "routing/dlrload.h"
#include "routing/dlrstate.h"
#include "store/spooltest.h"
#include "support/connectors.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string fixture(const char* name) { return zektest::read_file(std::string(ZEK_FIXTURES) + "/dlr/" + name); }

class DlrLoad : public zektest::SpoolTest {
protected:
    // Leaves dlr_init to the tests, because some must place a record file in the installation
    // directory before the start reads it.
    void SetUp() override
    {
        zektest::SpoolTest::SetUp();
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.dlrs_maxsize = -1;
        dlr_settings.persistdlrs = 1;
    }
    void TearDown() override
    {
        // Some tests have already shut down at the end of their loop, so this can be a second
        // shut-down in a row.
        dlr_shutdown();
        zektest::SpoolTest::TearDown();
    }
    static std::vector<std::string> ids()
    {
        std::vector<std::string> all;
        mutex_guard guard(dlr_state->id_lock);
        // The ids come in the order of the trim list, so a caller that compares them with a fixed
        // list has to sort them first.
        for (const dlr_t* d : dlr_state->trimlist)
            all.push_back(d->id);
        return all;
    }
    // Gives null for an unknown id. The record is not claimed, so the pointer is good only as long
    // as nothing removes the record, which holds in these single-threaded tests.
    static const dlr_t* record(const std::string& id)
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->idmap.find(id);
    }
    std::string spool_file(const char* name) const { return spool(name); }
    void write_spool(const char* name, const std::string& text) const
    {
        FILE* fp = std::fopen(spool_file(name).c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fputs(text.c_str(), fp);
        std::fclose(fp);
    }
};

TEST_F(DlrLoad, RecordFileOfTheInstallation)
{
    struct Case {
        const char* label;
        std::string text; // empty: no file
        std::vector<std::string> ids;
    };
    const std::string long_id(300, '7');
    // A record opens with its id behind the mark, has its fields on marked lines and ends with an
    // empty line. The long line shows the size of a piece: the mark and 254 digits, 255 characters
    // in all, and the remaining 46 digits do not become a record.
    const Case cases[] = {
        {"records ended by a line, one cut short by the end", fixture("dlrs.dat"), {"1001", "1002"}},
        {"first line without the mark", "old format\n!1\n!2\n", {}},
        {"second record of an id dropped", "!5\n!1\n\n!5\n!2\n\n", {"5"}},
        {"record without id dropped", "!\n!1\n\n!6\n\n", {"6"}},
        {"a long line is read in pieces", "!" + long_id + "\n!1\n", {long_id.substr(0, 254)}},
        {"no file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = std::string(zekdir) + "/dlrs.dat";
        if (!c.text.empty())
            install_.write("dlrs.dat", c.text);
        // The start itself reads the record file; unlike spool files, it needs no import. The file
        // is gone afterwards even when its first line was refused.
        ASSERT_EQ(dlr_init(), 0);
        std::vector<std::string> got = ids();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.ids);
        EXPECT_FALSE(exists(path)) << "read once and deleted";
        // Empties the index, so that the exact comparison in the next case sees just the records
        // of its own file.
        dlr_shutdown();
    }
}

TEST_F(DlrLoad, RecordFileFieldsInTheirOrder)
{
    install_.write("dlrs.dat", fixture("dlrs.dat"));
    ASSERT_EQ(dlr_init(), 0);
    const dlr_t* d = record("1001");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->expires, 1700003600);
    EXPECT_STREQ(d->destaddr, "4670111");
    EXPECT_STREQ(d->keyword, "0A1B");
    EXPECT_STREQ(dlr_keyword_without_0(d), "A1B");
    EXPECT_STREQ(d->keywordin, "ref-1");
    EXPECT_STREQ(d->connectorname, "in");
    EXPECT_STREQ(d->xusername, "bob");
    // Compares the low byte alone, so flags kept above it do not disturb the check.
    EXPECT_EQ(d->flags & 0xFF, 8);
    EXPECT_EQ(d->status, 0);
    // The file ends in the middle of this record. The fields read so far are kept, and those that
    // never came, such as the expiry, stay 0.
    const dlr_t* shorter = record("1002");
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter->created, 1700000100);
    EXPECT_EQ(shorter->expires, 0);
}

TEST_F(DlrLoad, SpoolFilesNameTheirRecords)
{
    struct Case {
        const char* label;
        const char* name;
        std::string text;
        const char* id; // nullptr: no record
        bool deleted;
    };
    const Case cases[] = {
        {"prefix and suffix", "dlr-12345.txt", fixture("dlr-12345.txt"), "12345", true},
        {"bare name", "777", fixture("777"), "777", true},
        {"no id in the name", "dlr-.txt", "destaddr: 1\n", nullptr, false},
    };
    ASSERT_EQ(dlr_init(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_spool(c.name, c.text);
        // Before the import this just queues the file, so what became of it is checked after
        // dlr_import. A name that leaves nothing between prefix and suffix gives no id: no record
        // is made and the file stays.
        dlr_load(spool_file(c.name).c_str(), nullptr);
    }
    ASSERT_EQ(dlr_import(1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.id != nullptr) {
            EXPECT_NE(record(c.id), nullptr);
        }
        EXPECT_EQ(exists(spool_file(c.name)), !c.deleted);
    }
    EXPECT_EQ(ids().size(), 2u);
    const dlr_t* d = record("12345");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 3);
    EXPECT_EQ(d->flags & 0xFF, 2) << "a value without digit is no value";
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->expires, 1700003600);
    EXPECT_EQ(d->submitted, 1700000010);
    EXPECT_EQ(dlr_donets(d), 1700000500);
    EXPECT_STREQ(d->sourceaddr, "111");
    EXPECT_STREQ(d->destaddr, "4670222");
    EXPECT_STREQ(d->destaddrin, "+4670222");
    EXPECT_STREQ(dlr_keyword_without_0(d), "777abc");
    EXPECT_STREQ(d->keywordin, "in-5");
    EXPECT_STREQ(d->route, "back");
    EXPECT_STREQ(dlr_dlraddress(d), "http://127.0.0.1/dlr");
    EXPECT_STREQ(dlr_dlrpid(d), "1");
    EXPECT_STREQ(d->connectorname, "in");
    EXPECT_STREQ(d->xusername, "alice");
    // The record keeps the path it was loaded from, even though the file has been deleted by now.
    EXPECT_STREQ(dlr_filename(d), spool_file("dlr-12345.txt").c_str());
}

TEST_F(DlrLoad, SpoolFileAfterTheImportLoadsAtOnce)
{
    struct Case {
        const char* label;
        int convert;
        bool deleted;
    };
    const Case cases[] = {{"converting", 1, true}, {"read-only", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(dlr_init(), 0);
        /* The walk counted the file in its directory's node; a deletion
         * lowers that count, a kept file leaves it. */
        dirinfo_t* node = dirinfo_create(nullptr, 0, nullptr);
        dirinfo_addchild(node);
        write_spool("dlr-1.txt", "destaddr: 1\n");
        dlr_load(spool_file("dlr-1.txt").c_str(), node);
        // The argument decides about the queued files: 1 deletes each once it is loaded, 0 leaves
        // it in place. The node's count falls from 1 to 0 with the deletion and stays 1 without
        // it.
        ASSERT_EQ(dlr_import(c.convert), 0);
        EXPECT_NE(record("1"), nullptr);
        EXPECT_EQ(exists(spool_file("dlr-1.txt")), !c.deleted);
        EXPECT_EQ(node->count, c.deleted ? 0 : 1);
        dirinfo_free(node);
        write_spool("dlr-2.txt", "destaddr: 2\n");
        dlr_load(spool_file("dlr-2.txt").c_str(), nullptr);
        EXPECT_NE(record("2"), nullptr) << "no import is left to wait for";
        // Holds in the read-only case as well: a file that arrives after the import is loaded and
        // deleted whatever the import was told.
        EXPECT_FALSE(exists(spool_file("dlr-2.txt")));
        dlr_shutdown();
        unlink(spool_file("dlr-1.txt").c_str());
    }
}

TEST_F(DlrLoad, ExportIsWellFormedXml)
{
    ASSERT_EQ(dlr_init(), 0);
    dlr_t* d = dlr_create();
    d->id = xstrdup("e1");
    d->status = 1;
    d->created = 1700000000;
    d->expires = 1700003600;
    // The three texts take different ways into the file. Markup characters become entities, while
    // the control byte and the non-ASCII letter turn the whole value into hex, since XML 1.0
    // cannot carry the byte 01 even as a reference.
    d->keywordin = xstrdup("a&b<c>\"d'");
    d->keyword = xstrdup("ctl\x01z");
    d->xusername = xstrdup("j\xc3\xb6rg");
    d->destaddr = xstrdup("4670111");
    dlr_set_destaddrin(d, "4670111", 1, 1);
    dlr_save(d);
    dlr_t* bare = dlr_create();
    bare->id = xstrdup("e2");
    dlr_save(bare);

    std::string path = install_.file("zek.xml");
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The export writes one element per record and no root, so the test supplies one; otherwise
    // xmllint would refuse a file with two records.
    std::fputs("<zek>\n", fp);
    dlr_export(fp);
    std::fputs("</zek>\n", fp);
    std::fclose(fp);

    zektest::RunResult lint = zektest::run_program({zektest::find_program("xmllint"), "--noout", path});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    std::string xml = zektest::read_file(path);
    // Each part spans several elements in a row, so their order and the absence of anything
    // between them are checked too.
    const char* expected[] = {
        " <id>e1</id>\n <status>1</status>\n <created>1700000000</created>\n <expires>1700003600</expires>\n",
        " <destaddr>4670111</destaddr>\n <destaddrin>4670111</destaddrin>\n <destaddrton>1</destaddrton>\n"
        " <destaddrnpi>1</destaddrnpi>\n <keyword encoding='hex'>63746C017A</keyword>\n"
        " <keywordin>a&amp;b&lt;c&gt;&quot;d&apos;</keywordin>\n",
        " <xusername encoding='hex'>6AC3B67267</xusername>\n",
        "<dlr>\n <id>e2</id>\n</dlr>\n",
    };
    for (const char* part : expected)
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin\n" << xml;
    EXPECT_EQ(xml.find("<flags>"), std::string::npos) << "zero numbers are left out";
}

// An export of more records than one slice renders writes every record
// once, and never writes to its file while it holds the id index: a slow
// export file would hold up every new message's record.
TEST_F(DlrLoad, ExportWritesEveryRecordWithoutHoldingTheIdIndex)
{
    ASSERT_EQ(dlr_init(), 0);
    constexpr int kRecords = 2500;
    for (int i = 0; i < kRecords; i++) {
        dlr_t* d = dlr_create();
        d->id = xstrdup(("x" + std::to_string(i)).c_str());
        dlr_save(d);
    }
    struct Sink {
        std::string text;
        int writes = 0;
        int writes_while_held = 0;
    } sink;
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        auto* s = static_cast<Sink*>(cookie);
        s->writes++;
        // Tries the lock instead of waiting for it, because the export calls this on its own
        // thread and waiting for a lock it holds itself could hang the test.
        if (pthread_mutex_trylock(&dlr_state->id_lock->mutex) != 0)
            s->writes_while_held++;
        else
            pthread_mutex_unlock(&dlr_state->id_lock->mutex);
        s->text.append(data, size);
        return static_cast<ssize_t>(size);
    };
    FILE* fp = fopencookie(&sink, "w", io);
    ASSERT_NE(fp, nullptr);
    // Without a buffer, output reaches the callback at the moment the export writes it. A buffered
    // stream could deliver it later, when the lock is free again, and hide a write made under it.
    setvbuf(fp, nullptr, _IONBF, 0);
    dlr_export(fp);
    std::fclose(fp);
    EXPECT_GT(sink.writes, 1);
    EXPECT_EQ(sink.writes_while_held, 0) << "the id index was held across a write";
    size_t count = 0;
    for (size_t at = sink.text.find("<dlr>"); at != std::string::npos; at = sink.text.find("<dlr>", at + 1))
        count++;
    EXPECT_EQ(count, static_cast<size_t>(kRecords));
    // Looks for the first and last record and for two neighbours at 1000, in addition to the total
    // of 2500, so that a record written twice cannot make up for one of these left out.
    for (int i : {0, 999, 1000, 2499})
        EXPECT_NE(sink.text.find("<id>x" + std::to_string(i) + "</id>"), std::string::npos) << i;
}

}  // namespace
