// Phonebooks against the private MariaDB, checked with the mariadb
// client: who may change and list which book, missing and malformed
// arguments, quotes stored as typed, and no database.
#include "extension/xlp/xlppb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/xlp/xlptest.h"
#include "support/testsupport.h"

namespace {

using zektest::XlpReply;

// Runs phonebook operations and listings against three seeded books and three entries, then
// compares the return codes and the rows left in the tables. The fixture seeds the tables in
// SetUp, action() sends a change through pb_action, and list() collects the answer of
// pb_genlist_to. The cases of the change test share one database and run in order, so the final
// table contents are the sum of the accepted ones. The last tests take the database profile away
// and look up book types directly.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using Options = std::vector<std::pair<int, std::string>>;

class XlpPhonebookTest : public zektest::XlpDbFixture {
protected:
    // The seed gives each ownership situation one book and one entry: book 1 with entry 10 is
    // alice's, public book 2 with entry 11 is root's, and book 3 with entry 12 is bob's.
    void SetUp() override
    {
        XlpDbFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be asked for here, or the inserts would run without a database.
        if (IsSkipped() || HasFatalFailure())
            return;
        client("INSERT INTO " + prefix +
               "pb (pbid, pbtype, pbname, username) VALUES (1, 0, 'alice book', 'alice'), (2, 1, 'public', 'root'), "
               "(3, 0, 'bob book', 'bob')");
        client("INSERT INTO " + prefix +
               "pbentry (id, pbid, company, name, destaddr) VALUES (10, 1, 'a', 'Ann', '461'), (11, 2, 'p', "
               "'Pat', '462'), (12, 3, 'b', 'Ben', '463')");
    }
    // Returns the bare result code of one operation. The option set built by request() belongs to
    // this helper and is freed after the call, whatever the code was.
    static int action(const char* user, int isadmin, int op, const Options& options)
    {
        xlp_oh_t* oh = request(options);
        int rc = pb_action(oh, op, user, isadmin);
        xlp_options_free(oh);
        return rc;
    }
    // Copies the reply's keys and values into an XlpReply before the reply is destroyed, so the
    // result holds no pointers into it. Only the options are filled in, as pb_genlist_to is called
    // below the level where an operation number is read.
    static XlpReply list(const char* user, int isadmin, const Options& options)
    {
        xlp_oh_t* oh = request(options);
        xlp_oh_t reply;
        xlp_oh_init(&reply, 8);
        pb_genlist_to(oh, user, isadmin, &reply);
        // The values are copied in reply order, which lets the tests compare whole vectors of ids
        // and names.
        XlpReply r;
        for (int i = 0; i < reply.noptions; i++)
            r.options.emplace_back(reply.options[i]->key, xlp_option_get(reply.options[i]));
        xlp_oh_destroy(&reply);
        xlp_options_free(oh);
        return r;
    }
};

TEST_F(XlpPhonebookTest, ChangesAreRefusedOrMadeByWhoseBookItIs)
{
    // Operations 20 and 21 add and delete a book; 22, 23 and 24 add, update and remove an entry.
    // PBID holds a book id for 21 and 22 but an entry id for 23 and 24. Code 10 means the user has
    // no right to the book, 2 a missing or malformed argument. The order matters: entry 12 has to
    // be removed before its book 3 is deleted.
    const struct {
        const char* label;
        const char* user;
        int isadmin;
        int op;
        Options options;
        int rc;
    } cases[] = {
        {"a public book by a user", "alice", 0, 20, {{XLP_KEY_PBTYPE, "1"}, {XLP_KEY_PBNAME, "mine"}}, 10},
        {"a book without name", "alice", 0, 20, {{XLP_KEY_PBTYPE, "0"}}, 2},
        {"a type that is no number", "alice", 0, 20, {{XLP_KEY_PBTYPE, "0 OR 1"}, {XLP_KEY_PBNAME, "x"}}, 2},
        {"a private book with a quote", "alice", 0, 20, {{XLP_KEY_PBTYPE, "0"}, {XLP_KEY_PBNAME, "O'Brien's \\ list"}}, 0},
        {"deleting another user's book", "alice", 0, 21, {{XLP_KEY_PBID, "3"}}, 10},
        {"deleting the public book", "alice", 0, 21, {{XLP_KEY_PBID, "2"}}, 10},
        {"deleting without id", "alice", 0, 21, {}, 2},
        {"an id that is no number", "alice", 0, 21, {{XLP_KEY_PBID, "1 OR 1=1"}}, 2},
        {"adding to another user's book", "alice", 0, 22,
         {{XLP_KEY_PBID, "3"}, {XLP_KEY_COMPANY, "c"}, {XLP_KEY_NAME, "n"}, {XLP_KEY_DESTADDR, "4"}}, 10},
        {"adding to the own book", "alice", 0, 22,
         {{XLP_KEY_PBID, "1"}, {XLP_KEY_COMPANY, "Smith & \"Sons\""}, {XLP_KEY_NAME, "D'Arcy"}, {XLP_KEY_DESTADDR, "464"}},
         0},
        {"an update without DESTADDR", "alice", 0, 23, {{XLP_KEY_PBID, "10"}, {XLP_KEY_COMPANY, "c"}, {XLP_KEY_NAME, "n"}},
         2},
        {"updating another user's entry", "alice", 0, 23,
         {{XLP_KEY_PBID, "12"}, {XLP_KEY_COMPANY, "c"}, {XLP_KEY_NAME, "n"}, {XLP_KEY_DESTADDR, "4"}}, 10},
        {"updating an own entry", "alice", 0, 23,
         {{XLP_KEY_PBID, "10"}, {XLP_KEY_COMPANY, "a2"}, {XLP_KEY_NAME, "Ann's"}, {XLP_KEY_DESTADDR, "4610"}}, 0},
        {"removing an entry of the public book", "alice", 0, 24, {{XLP_KEY_PBID, "11"}}, 10},
        {"removing an entry of no book", "alice", 0, 24, {{XLP_KEY_PBID, "99"}}, 10},
        {"an administrator removes any entry", "root", 1, 24, {{XLP_KEY_PBID, "12"}}, 0},
        {"an administrator deletes any book", "root", 1, 21, {{XLP_KEY_PBID, "3"}}, 0},
        {"an administrator makes a public book", "root", 1, 20, {{XLP_KEY_PBTYPE, "1"}, {XLP_KEY_PBNAME, "all"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(action(c.user, c.isadmin, c.op, c.options), c.rc);
    }
    // The client's batch output doubles a backslash, so the one typed in the book name is expected
    // as two. Book 3 is gone, and the two accepted additions follow the seeded rows.
    EXPECT_EQ(client("SELECT pbtype, pbname, username FROM " + prefix + "pb ORDER BY pbid"),
              "0\talice book\talice\n1\tpublic\troot\n0\tO'Brien's \\\\ list\talice\n1\tall\troot\n");
    // Entry 10 shows the accepted update, 11 is untouched and 12 is removed. The added entry gets
    // id 13, the next after the seeded 12, with its quotes unchanged.
    EXPECT_EQ(client("SELECT id, pbid, company, name, destaddr FROM " + prefix + "pbentry ORDER BY id"),
              "10\t1\ta2\tAnn's\t4610\n11\t2\tp\tPat\t462\n13\t1\tSmith & \"Sons\"\tD'Arcy\t464\n");
}

TEST_F(XlpPhonebookTest, ListingsShowWhatTheUserMaySee)
{
    // Without PBID the listing is of books; with it, of that book's entries, and PBID in the reply
    // then carries entry ids. Asking for book 1 therefore gives "10", not "1". Book 77 is not in
    // the seed: an administrator still gets code 0 and an empty list.
    const struct {
        const char* label;
        const char* user;
        int isadmin;
        Options options;
        const char* retcode;
        std::vector<std::string> ids;
    } cases[] = {
        {"own and public books", "alice", 0, {}, "0", {"1", "2"}},
        {"an administrator sees every book", "root", 1, {}, "0", {"1", "2", "3"}},
        {"the entries of an own book", "alice", 0, {{XLP_KEY_PBID, "1"}}, "0", {"10"}},
        {"the entries of the public book", "bob", 0, {{XLP_KEY_PBID, "2"}}, "0", {"11"}},
        {"another user's book", "alice", 0, {{XLP_KEY_PBID, "3"}}, "10", {}},
        {"an administrator lists any book", "root", 1, {{XLP_KEY_PBID, "3"}}, "0", {"12"}},
        {"an id that is no number", "alice", 0, {{XLP_KEY_PBID, "3 OR 1=1"}}, "2", {}},
        {"a book without entries", "root", 1, {{XLP_KEY_PBID, "77"}}, "0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XlpReply r = list(c.user, c.isadmin, c.options);
        EXPECT_EQ(r[XLP_KEY_RETCODE], c.retcode);
        // An empty expected vector also proves that a refused listing leaks no ids beside its
        // code.
        EXPECT_EQ(r.all(XLP_KEY_PBID), c.ids);
    }
    XlpReply entries = list("alice", 0, {{XLP_KEY_PBID, "1"}});
    EXPECT_EQ(entries[XLP_KEY_COMPANY], "a");
    EXPECT_EQ(entries[XLP_KEY_NAME], "Ann");
    EXPECT_EQ(entries[XLP_KEY_DESTADDR], "461");
    XlpReply books = list("alice", 0, {});
    // Vectors compare in order, so the books must come as 1, then 2.
    EXPECT_EQ(books.all(XLP_KEY_PBNAME), (std::vector<std::string>{"alice book", "public"}));
    EXPECT_EQ(books.all(XLP_KEY_PBTYPE), (std::vector<std::string>{"0", "1"}));
}

TEST_F(XlpPhonebookTest, WithoutADatabaseEveryOperationAnswers14)
{
    // The handle to the database is taken through this profile; with it null no operation can
    // reach the tables.
    globalprofile = nullptr;
    // The arguments are complete and the caller is an administrator, so neither code 2 nor code 10
    // can hide the expected 14.
    const struct {
        int op;
        Options options;
    } cases[] = {
        {20, {{XLP_KEY_PBTYPE, "0"}, {XLP_KEY_PBNAME, "x"}}},
        {21, {{XLP_KEY_PBID, "1"}}},
        {22, {{XLP_KEY_PBID, "1"}, {XLP_KEY_COMPANY, "c"}, {XLP_KEY_NAME, "n"}, {XLP_KEY_DESTADDR, "4"}}},
        {23, {{XLP_KEY_PBID, "10"}, {XLP_KEY_COMPANY, "c"}, {XLP_KEY_NAME, "n"}, {XLP_KEY_DESTADDR, "4"}}},
        {24, {{XLP_KEY_PBID, "10"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(action("alice", 1, c.op, c.options), 14);
    }
    XlpReply r = call(xlp_handle_pb_list, {});
    EXPECT_EQ(r.op, 125);
    // RETCODE has to stand alone: a failed listing sends no book fields with it.
    EXPECT_EQ(r.options.size(), 1u);
    EXPECT_EQ(r[XLP_KEY_RETCODE], "14");
    // The command-line client does not depend on globalprofile, so it can still count the three
    // seeded books.
    EXPECT_EQ(client("SELECT COUNT(*) FROM " + prefix + "pb"), "3\n") << "nothing changed";
}

// The last argument of pb_gettype picks the lookup: 1 takes the id as a book's, 2 as an entry's
// and finds the book through it. Entry 11 thus leads to book 2, which is public.
TEST_F(XlpPhonebookTest, TheTypeOfABookByItsIdOrAnEntrys)
{
    DBH* dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(pb_gettype(dbh, 2, 1), PB_TYPE_PUBLIC);
    // A private book has type 0, the same value as an unknown id or lookup, so 0 alone does not
    // show that a book exists.
    EXPECT_EQ(pb_gettype(dbh, 1, 1), 0);
    EXPECT_EQ(pb_gettype(dbh, 11, 2), PB_TYPE_PUBLIC) << "the book of entry 11";
    EXPECT_EQ(pb_gettype(dbh, 99, 1), 0) << "no such book";
    EXPECT_EQ(pb_gettype(dbh, 2, 3), 0) << "no such query";
    // The checks above do not leave the test when they fail, so the handle is given back in either
    // case.
    dbh_release(dbh);
}

}  // namespace
