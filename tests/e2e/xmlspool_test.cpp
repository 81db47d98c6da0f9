// The XML export and import run modes through the built zekd, on
// temporary installations: an import of hostile values exported, checked
// with xmllint, imported into a fresh installation of the other store
// back end and exported again gives the same records; a malformed file is
// refused naming its element, with every store left as it was (read back
// with plyvel and tchmgr); an export never overwrites a file; a start
// after an import loads each imported record once.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::RunResult;

// Held as text because it is pasted into the XML and compared with exported field text. As a
// number it exceeds 2147483647, the largest signed 32-bit value, so a time cut to 32 bits would
// not come back the same.
constexpr const char* kFarFuture = "4102444800"; /* 2100-01-01, after 2038 */

// Two upper-case digits a byte, without separators: "a<b" gives "613C62". text_of turns such text
// back into bytes.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned char because they index the digit table: "\xff" as a signed
    // char would be -1, and the shift would give a negative index instead of 15.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/* A record of an export, its fields decoded as a reader would: in file
 * order, "set.key" and "set.value" for the fields of a set. */
struct Element {
    std::string kind;
    // A list of pairs and not a map, since a name may repeat: a keyword session with two sets
    // holds "set.key" and "set.value" twice, and their order tells which belong together.
    std::vector<std::pair<std::string, std::string>> fields;

    // Gives the first field of that name, so for a session with several sets "set.value" is the
    // value of the first set. A missing field yields "<absent>", which keeps it apart from a field
    // that is there but empty.
    std::string get(const std::string& name) const
    {
        for (const auto& [n, v] : fields)
            if (n == name)
                return v;
        return "<absent>";
    }
    /* The record without the fields that differ between installations by
     * design: ids of sessions are made by each store, and the queue store
     * keeps no hold-until time (a loaded entry is due at its loading). */
    std::string canonical() const
    {
        // Values go in as hex so that a line feed or "=" inside one cannot pass for the separators
        // used here. Fields keep their file order, so two exports compare equal only when they
        // also list the fields of a record in the same order.
        std::string s = kind + "\n";
        for (const auto& [n, v] : fields) {
            // The ids of qe and dlr records stay in the comparison; those of the other kinds are
            // left out, as is the holduntil of a qe.
            bool volatile_field = (kind != "qe" && kind != "dlr" && n == "id") || (kind == "qe" && n == "holduntil");
            if (!volatile_field)
                s += n + "=" + hex(v) + "\n";
        }
        return s;
    }
};

std::string text_of(xmlNode* node)
{
    // libxml2 returns both the content and the attribute as allocated copies owned by the caller,
    // so each is copied into or compared as a std::string before it is freed.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    xmlChar* encoding = xmlGetProp(node, reinterpret_cast<const xmlChar*>("encoding"));
    bool is_hex = encoding != nullptr && std::string(reinterpret_cast<const char*>(encoding)) == "hex";
    xmlFree(encoding);
    if (!is_hex)
        return text;
    // Decodes two digits at a time into a string that may hold zero bytes: "0041" becomes a NUL
    // followed by "A". The bound i + 1 keeps substr from being given half a pair at the end.
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Flattens the two or three levels of an export into one Element a record. The file is read by
// libxml2 itself and not by zekd, so a mistake shared by zekd's writer and reader would still show
// up.
std::vector<Element> parse_export(const std::string& path)
{
    std::vector<Element> out;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one; the null check below does the early return.
    EXPECT_NE(doc, nullptr) << zektest::read_file(path);
    if (doc == nullptr)
        return out;
    for (xmlNode* r = xmlDocGetRootElement(doc)->children; r != nullptr; r = r->next) {
        // The line breaks between elements are text nodes in the tree; they are passed over here
        // and at the two inner levels.
        if (r->type != XML_ELEMENT_NODE)
            continue;
        Element e{reinterpret_cast<const char*>(r->name), {}};
        for (xmlNode* f = r->children; f != nullptr; f = f->next) {
            if (f->type != XML_ELEMENT_NODE)
                continue;
            std::string name = reinterpret_cast<const char*>(f->name);
            if (name != "set") {
                e.fields.emplace_back(name, text_of(f));
                continue;
            }
            // The fields of a set are lifted into the record's own list with the prefix "set.",
            // which keeps them from being mistaken for fields of the record itself.
            for (xmlNode* c = f->children; c != nullptr; c = c->next)
                if (c->type == XML_ELEMENT_NODE)
                    e.fields.emplace_back("set." + std::string(reinterpret_cast<const char*>(c->name)), text_of(c));
        }
        out.push_back(std::move(e));
    }
    xmlFreeDoc(doc);
    return out;
}

// Sorting makes the comparison independent of the order in which a store hands out its records.
// Equal records are not merged, so a record that was lost or doubled still makes two lists differ.
std::vector<std::string> canonical_sorted(const std::vector<Element>& elements)
{
    std::vector<std::string> out;
    for (const Element& e : elements)
        out.push_back(e.canonical());
    std::sort(out.begin(), out.end());
    return out;
}

/* A temporary installation with one outgoing connector (never reached)
 * and one source-address pool; the expiry pass never runs. */
class XmlInstall {
public:
    // The configuration names the spool directory relative to the installation, which fits run()
    // changing into it first. The pool has the ten addresses 4600 to 4609: the hostile records use
    // 4600 to 4607 and with_fault uses 4609, so more values in hostile_values would collide or
    // leave the range.
    explicit XmlInstall(const std::string& backend) : dir_("zek-e2e-xml"), shm_(dir_.path())
    {
        // Room for "0x", eight hex digits and the terminating NUL, 11 bytes in all.
        char key[16];
        std::snprintf(key, sizeof key, "0x%08X", shm_.key());
        dir_.write("server.cfg", "LOGLEVEL=DEBUG2\nSPOOLDIR=spool\nSHMKEY=" + std::string(key) +
                                     "\nBACKEND=" + backend +
                                     "\nEXPIRE_INTERVAL=1000000\n"
                                     "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                     "ADDRESS=127.0.0.1:1\nUSERNAME=zek\nPASSWORD=x\n>\n"
                                     "SATPOOL replies <\nADDRESSRANGE=4600-4609\nEXPIRE=3600\n>\n");
        dir_.write("spool/.keep", "");
        dir_.write("log/.keep", "");
    }
    ~XmlInstall()
    {
        // Ends a server that a test started and left running, for example when an ASSERT returned
        // early. With no server running the command has nothing to stop, so its result is not
        // looked at.
        run({"--stop"});
        // Without IPC_CREAT and with size 0, shmget looks up an existing segment and creates none;
        // it returns -1 when there is none. A System V segment outlives the processes that used
        // it, so one left behind has to be removed explicitly.
        int id = shmget(shm_.key(), 0, 0600);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }

    const zektest::TempDir& dir() const { return dir_; }
    std::string xml() const { return dir_.file("zek.xml"); }
    std::string log() const { return zektest::read_file(dir_.file("log/general")); }
    std::string debug_log() const { return zektest::read_file(dir_.file("log/debug")); }

    /* zekd with args, in the installation directory (where zek.xml is). */
    RunResult run(const std::vector<std::string>& args) const
    {
        // The shell receives the directory as $0 and the program with its arguments as "$@", so no
        // path needs quoting inside the script. Through exec zekd takes the shell's place, and the
        // status returned is zekd's own, or the shell's if the cd fails.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path(),
                                         zektest::built_program("src/program/zekd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return zektest::run_program(argv, {{"ZEKDIR", dir_.path()}, {"ZEKLOGDIR", dir_.file("log")}},
                                    std::chrono::seconds(60));
    }

    /* Imports `contents` as zek.xml, which is removed afterwards. */
    RunResult import(const std::string& contents) const
    {
        dir_.write("zek.xml", contents);
        RunResult r = run({"--importxml"});
        // The name must be free again for a later export_text, since an export refuses to write
        // over an existing zek.xml.
        std::filesystem::remove(xml());
        return r;
    }

    /* Exports, and takes the file away: its text. */
    std::string export_text() const
    {
        // A failed export is recorded as a test failure, but the function still returns a text, so
        // callers go on. Taking the file away lets the same installation export or import again.
        RunResult r = run({"--exportxml"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << log();
        std::string text = zektest::read_file(xml());
        std::filesystem::remove(xml());
        return text;
    }

    /* How many records each store file holds, read without the server:
     * "<store>=<count>" lines. */
    std::string counts() const
    {
        // Looks at the files of both back ends, whichever is configured, so that records written
        // to the wrong one are seen as well. No server may be running at that time: LevelDB lets a
        // single process hold a database open.
        std::string out;
        // A LevelDB store that does not exist counts as 0, so these four lines are there for any
        // installation. The number printed by Python brings its own line feed, which ends the
        // line.
        for (const char* store : {"qe", "dlr", "sat", "kwsession"}) {
            std::string path = dir_.file(std::string("spool/leveldb/") + store);
            RunResult r = zektest::run_program(
                {"/usr/bin/python3", "-c",
                 "import os, plyvel, sys\n"
                 "print(sum(1 for _ in plyvel.DB(sys.argv[1])) if os.path.isdir(sys.argv[1]) else 0)\n",
                 path});
            EXPECT_EQ(r.status, 0) << r.err;
            out += std::string(store) + "=" + r.out;
        }
        for (const char* store : {"qe.hdb", "dlr.hdb", "sat.hdb", "kwsession.hdb"}) {
            std::string path = dir_.file(std::string("spool/") + store);
            // Unlike the LevelDB stores, a missing .hdb file gives no line at all; store_count
            // reads a missing line as 0.
            if (!std::filesystem::exists(path))
                continue;
            // tchmgr list prints one line a key, so the line feeds of its output are counted as
            // records.
            RunResult r = zektest::run_program({zektest::find_program("tchmgr"), "list", path});
            EXPECT_EQ(r.status, 0) << r.err;
            out += std::string(store) + "=" + std::to_string(std::count(r.out.begin(), r.out.end(), '\n')) + "\n";
        }
        return out;
    }

private:
    // dir_ has to be declared before shm_, because members are initialised in this order and the
    // key is made from the directory's path. Both are still alive while the destructor's body
    // runs.
    zektest::TempDir dir_;
    zektest::ShmKey shm_;
};

/* The hostile values: each goes, in hexadecimal, into text fields of one
 * record of every kind. */
struct Hostile {
    // Shown through SCOPED_TRACE, so that a failure tells which value it belongs to.
    const char* label;
    std::string value;
};

const std::vector<Hostile>& hostile_values()
{
    // The position of a value becomes the number in its records' addresses and ids, so value 2 is
    // found under 46702, d2, 4602 and s2. Several values cannot stand in XML as they are: a parser
    // turns a raw carriage return into a line feed, XML 1.0 has no way to write control bytes such
    // as 01, and the high bytes are not valid UTF-8.
    static const std::vector<Hostile> values = {
        {"less-than and ampersand", "a<b&c"},
        {"apostrophe and quotation mark", "O'Brien \"x\""},
        {"greater-than and a false end tag", "</qe>]]>"},
        {"tab, line feed, carriage return", "a\tb\nc\rd"},
        {"control bytes and DEL", std::string("\x01\x1b\x1f\x7f", 4)},
        {"high bytes", std::string("\x80\xfe\xff", 3)},
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"plain", "4670001"},
    };
    return values;
}

/* The file imported first: one record of each kind per hostile value. */
std::string hostile_file()
{
    // The hostile value stands in the text fields, while the fields used to look a record up stay
    // plain. A NUL is added at the end of message and of the first set's value, and at the start
    // of origmessage: code that treats them as C strings would lose the last byte or the whole
    // text.
    std::string f = "<zek>\n";
    int i = 0;
    for (const Hostile& h : hostile_values()) {
        std::string n = std::to_string(i);
        std::string v = hex(h.value);
        f += "<qe>\n <destaddr>4670" + n + "</destaddr>\n <sourceaddr encoding='hex'>" + v +
             "</sourceaddr>\n <message encoding='hex'>" + v + "00</message>\n <num_4000 encoding='hex'>" + v +
             "</num_4000>\n <route>smsc</route>\n</qe>\n";
        f += "<dlr>\n <id>d" + n + "</id>\n <status>1</status>\n <created>" + kFarFuture + "</created>\n <expires>" +
             kFarFuture + "</expires>\n <sourceaddr encoding='hex'>" + v + "</sourceaddr>\n <destaddr>4670" + n +
             "</destaddr>\n <sourceaddrin encoding='hex'>" + v + "</sourceaddrin>\n <sourceaddrton>1</sourceaddrton>\n"
             " <dlrpid encoding='hex'>" + v + "</dlrpid>\n</dlr>\n";
        f += "<sat>\n <pool>replies</pool>\n <destaddr>555" + n + "</destaddr>\n <origmessage_charset>3"
             "</origmessage_charset>\n <expire>" + std::string(kFarFuture) + "</expire>\n <sourceaddr>111" + n +
             "</sourceaddr>\n <sat_sourceaddr>460" + n + "</sat_sourceaddr>\n <username encoding='hex'>" + v +
             "</username>\n <subject encoding='hex'>" + v + "</subject>\n <origmessage encoding='hex'>00" + v +
             "</origmessage>\n</sat>\n";
        // The second set has a fixed value, hex 41 or "A", so that a session with more than one
        // set goes through the round trip; the hostile value is in the first, where
        // get("set.value") finds it.
        f += "<keywordsession>\n <lifetime>7200</lifetime>\n <expires>" + std::string(kFarFuture) +
             "</expires>\n <sourceaddr>s" + n + "</sourceaddr>\n <destaddr>d" + n +
             "</destaddr>\n <lb>1</lb>\n <username encoding='hex'>" + v + "</username>\n <out>smsc</out>\n"
             " <set>\n <key>5</key>\n <value encoding='hex'>" + v + "00</value>\n </set>\n"
             " <set>\n <key>16</key>\n <value encoding='hex'>41</value>\n </set>\n</keywordsession>\n";
        i++;
    }
    return f + "</zek>\n";
}

// The pointer leads into the vector passed in and holds as long as that vector lives unchanged. A
// record without the field compares as "<absent>" and so does not match the values looked for
// here.
const Element* find(const std::vector<Element>& elements, const std::string& kind, const std::string& field,
                    const std::string& value)
{
    for (const Element& e : elements)
        if (e.kind == kind && e.get(field) == value)
            return &e;
    return nullptr;
}

TEST(XmlSpool, HostileValuesSurviveAnExportAndAnImportIntoTheOtherBackEnd)
{
    // The path is: hex input into LevelDB, first export, import of that export into a TC
    // installation, second export. The field checks hold the first export against the original
    // bytes; the comparison at the end then needs only the two exports.
    XmlInstall first("LEVELDB");
    RunResult imported = first.import(hostile_file());
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err << first.log();
    std::string exported = first.export_text();
    first.dir().write("export.xml", exported);
    RunResult lint = zektest::run_program({zektest::find_program("xmllint"), "--noout", first.dir().file("export.xml")});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err << exported;
    // rfind with position 0 tests for a prefix: the export starts with the root element itself,
    // without an XML declaration.
    EXPECT_EQ(exported.rfind("<zek>\n", 0), 0u) << exported;
    EXPECT_NE(exported.find("O&apos;Brien &quot;x&quot;"), std::string::npos) << "plain text is escaped, not hex";

    std::vector<Element> records = parse_export(first.dir().file("export.xml"));
    size_t n = hostile_values().size();
    // Four kinds for each of the eight values, 32 records, so that a record exported twice or an
    // extra one fails even though the lookups below would succeed.
    EXPECT_EQ(records.size(), 4 * n) << exported;
    int i = 0;
    for (const Hostile& h : hostile_values()) {
        SCOPED_TRACE(h.label);
        std::string s = std::to_string(i++);
        const Element* qe = find(records, "qe", "destaddr", "4670" + s);
        ASSERT_NE(qe, nullptr) << exported;
        EXPECT_EQ(qe->get("sourceaddr"), h.value);
        EXPECT_EQ(qe->get("message"), h.value + std::string(1, '\0'));
        EXPECT_EQ(qe->get("num_4000"), h.value);
        const Element* dlr = find(records, "dlr", "id", "d" + s);
        ASSERT_NE(dlr, nullptr) << exported;
        EXPECT_EQ(dlr->get("sourceaddr"), h.value);
        EXPECT_EQ(dlr->get("sourceaddrin"), h.value);
        EXPECT_EQ(dlr->get("dlrpid"), h.value);
        EXPECT_EQ(dlr->get("created"), kFarFuture);
        const Element* sat = find(records, "sat", "sat_sourceaddr", "460" + s);
        ASSERT_NE(sat, nullptr) << exported;
        EXPECT_EQ(sat->get("username"), h.value);
        EXPECT_EQ(sat->get("subject"), h.value);
        EXPECT_EQ(sat->get("origmessage"), std::string(1, '\0') + h.value);
        EXPECT_EQ(sat->get("origmessage_charset"), "3");
        EXPECT_EQ(sat->get("expire"), kFarFuture);
        const Element* kws = find(records, "keywordsession", "sourceaddr", "s" + s);
        ASSERT_NE(kws, nullptr) << exported;
        EXPECT_EQ(kws->get("username"), h.value);
        EXPECT_EQ(kws->get("set.value"), h.value + std::string(1, '\0'));
        EXPECT_EQ(kws->get("lb"), "1");
        EXPECT_EQ(kws->get("expires"), kFarFuture);
        EXPECT_EQ(kws->get("out"), "smsc");
    }

    XmlInstall second("TC");
    imported = second.import(exported);
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err << second.log();
    std::string again = second.export_text();
    second.dir().write("export.xml", again);
    // The canonical form is needed here, since the second installation gives its sessions other
    // ids.
    EXPECT_EQ(canonical_sorted(parse_export(second.dir().file("export.xml"))), canonical_sorted(records));
}

/* One valid record of each kind, then the fault. */
std::string with_fault(const std::string& fault)
{
    return "<zek>\n<qe>\n <destaddr>4670009</destaddr>\n <route>smsc</route>\n</qe>\n"
           "<dlr>\n <id>d9</id>\n <destaddr>4670009</destaddr>\n</dlr>\n"
           "<sat>\n <pool>replies</pool>\n <destaddr>5559</destaddr>\n <expire>" +
           std::string(kFarFuture) +
           "</expire>\n <sourceaddr>1119</sourceaddr>\n <sat_sourceaddr>4609</sat_sourceaddr>\n</sat>\n"
           "<keywordsession>\n <sourceaddr>s9</sourceaddr>\n <destaddr>d9</destaddr>\n <out>smsc</out>\n"
           "</keywordsession>\n" +
           fault;
}

TEST(XmlSpool, AFaultyFileIsRefusedNamingItsElementAndChangesNoStore)
{
    XmlInstall install("LEVELDB");
    RunResult seeded = install.import(hostile_file());
    ASSERT_EQ(seeded.status, 0) << seeded.out << seeded.err << install.log();
    // The stores are filled first, so that a refused import that emptied or replaced them would be
    // noticed as well as one that added to them. The check for "sat=8" makes sure the comparison
    // is not between empty stores.
    std::string before = install.counts();
    ASSERT_NE(before.find("sat=8"), std::string::npos) << before;
    // The target of the external entity in one of the cases below; its text must not turn up in
    // the log.
    install.dir().write("secret", "TOP-SECRET\n");

    struct Case {
        const char* label;
        std::string contents;
        const char* logged;
    } cases[] = {
        {"truncated", with_fault("<qe>\n <destaddr>4670010</destaddr>\n <sourceaddr>12"),
         "parse error: Premature end of data in tag sourceaddr"},
        {"unknown pool", with_fault("<sat>\n <pool>nosuch</pool>\n</sat>\n</zek>\n"),
         "zek.xml:23: <pool>: can't find pool `nosuch'"},
        {"set without key",
         with_fault("<keywordsession>\n <set>\n <value encoding='hex'>41</value>\n </set>\n</keywordsession>\n</zek>\n"),
         "zek.xml:23: <set>: set without key"},
        {"set without value", with_fault("<keywordsession>\n <set>\n <key>5</key>\n </set>\n</keywordsession>\n</zek>\n"),
         "zek.xml:23: <set>: set without value"},
        {"non-numeric tries", with_fault("<qe>\n <tries>3x</tries>\n</qe>\n</zek>\n"),
         "zek.xml:23: <tries>: `3x' is no number"},
        {"time beyond 64 bits", with_fault("<dlr>\n <created>99999999999999999999</created>\n</dlr>\n</zek>\n"),
         "zek.xml:23: <created>: `99999999999999999999' is no number"},
        {"bad hexadecimal", with_fault("<qe>\n <message encoding='hex'>4G</message>\n</qe>\n</zek>\n"),
         "zek.xml:23: <message>: bad hexadecimal text"},
        {"external entity",
         "<!DOCTYPE zek [<!ENTITY x SYSTEM \"file://" + install.dir().file("secret") + "\">]>\n" +
             with_fault("<qe>\n <destaddr>&x;</destaddr>\n <route>smsc</route>\n</qe>\n</zek>\n"),
         "zek.xml:24: <destaddr>: entity reference `&x;' not accepted"},
        {"another root", "<zak>\n<qe>\n <destaddr>1</destaddr>\n</qe>\n</zak>\n", "<zak>: the root element is not <zek>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunResult r = install.import(c.contents);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(install.log().find(c.logged), std::string::npos) << install.log();
        // Compared after each case and not once at the end, so that the case that changed a store
        // is the one named.
        EXPECT_EQ(install.counts(), before);
    }
    EXPECT_EQ(install.log().find("TOP-SECRET"), std::string::npos);
}

TEST(XmlSpool, AnExportNeverOverwritesAFileAndIsReadableByItsOwnerOnly)
{
    XmlInstall install("LEVELDB");
    install.dir().write("zek.xml", "keep me\n");
    RunResult r = install.run({"--exportxml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(zektest::read_file(install.xml()), "keep me\n");
    EXPECT_NE(install.log().find("export_spool: file `zek.xml' already exists"), std::string::npos) << install.log();

    std::filesystem::remove(install.xml());
    // An export that merely tested whether the file can be found would follow the link, see
    // nothing and create its target. The check on "elsewhere" shows that this does not happen.
    std::filesystem::create_symlink(install.dir().file("elsewhere"), install.xml());
    r = install.run({"--exportxml"});
    EXPECT_EQ(r.status, 1) << "a dangling link is an existing name";
    EXPECT_FALSE(std::filesystem::exists(install.dir().file("elsewhere")));
    // Removes the link itself, not what it points to, and so frees the name for the export that
    // must succeed.
    std::filesystem::remove(install.xml());

    r = install.run({"--exportxml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << install.log();
    struct stat st{};
    ASSERT_EQ(stat(install.xml().c_str(), &st), 0);
    // The mask leaves the permission bits alone: read and write for the owner and nothing for
    // group or others. The records hold message texts and addresses.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zektest::read_file(install.xml()), "<zek>\n</zek>\n");
}

TEST(XmlSpool, AnExportThatCannotBeWrittenWhollyLeavesNoFile)
{
    XmlInstall install("LEVELDB");
    RunResult imported = install.import(hostile_file());
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err << install.log();
    /* A file size limit (4 KiB) below the export's size: writes fail
     * with EFBIG (the signal is ignored) once the limit is reached. What
     * the server prints goes through a pipe, which the limit spares. */
    RunResult r = zektest::run_program(
        {"/bin/bash", "-c",
         "set -o pipefail; cd \"$0\" && (trap '' XFSZ && ulimit -f 4 && exec \"$1\" --exportxml) 2>&1 | cat",
         install.dir().path(), zektest::built_program("src/program/zekd")},
        {{"ZEKDIR", install.dir().path()}, {"ZEKLOGDIR", install.dir().file("log")}}, std::chrono::seconds(60));
    // With pipefail the status is that of zekd; otherwise it would be that of cat, which ends the
    // pipe with 0. The message is looked for in the printed output, since the log files fall under
    // the same size limit as the export.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("export_spool: writing `zek.xml' failed"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(install.xml()));
}

TEST(XmlSpool, AMissingFileFailsTheImport)
{
    XmlInstall install("LEVELDB");
    // Calls run directly because import() would first write the file.
    RunResult r = install.run({"--importxml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(install.log().find("Can't open XML file 'zek.xml'"), std::string::npos) << install.log();
}

/* The count of one store in the lines of XmlInstall::counts. */
int store_count(const std::string& counts, const std::string& store)
{
    // The line feed put in front lets the first line match like the others, and the "=" after the
    // name keeps "qe" from matching "qe.hdb". For "qe=8" the match is at 0 and the number starts
    // at 0 + 2 + 2 = 4; stoi stops at the end of the line.
    std::string all = "\n" + counts;
    size_t at = all.find("\n" + store + "=");
    return at == std::string::npos ? 0 : std::stoi(all.substr(at + store.size() + 2));
}

TEST(XmlSpool, AnImportWritesQueueEntriesIntoTheConfiguredBackEnd)
{
    int n = static_cast<int>(hostile_values().size());
    for (const char* backend : {"LEVELDB", "TC"}) {
        SCOPED_TRACE(backend);
        XmlInstall install(backend);
        RunResult imported = install.import(hostile_file());
        ASSERT_EQ(imported.status, 0) << imported.out << imported.err << install.log();
        std::string counts = install.counts();
        bool leveldb = std::string(backend) == "LEVELDB";
        // The other back end's store must hold no queue entries, so an import that ignored BACKEND
        // or wrote to both fails here.
        EXPECT_EQ(store_count(counts, "qe"), leveldb ? n : 0) << counts;
        EXPECT_EQ(store_count(counts, "qe.hdb"), leveldb ? 0 : n) << counts;
        std::string exported = install.export_text();
        EXPECT_EQ(static_cast<int>(std::count_if(
                      hostile_values().begin(), hostile_values().end(),
                      [&, i = 0](const Hostile&) mutable {
                          return exported.find("<destaddr>4670" + std::to_string(i++) + "</destaddr>") !=
                                 std::string::npos;
                      })),
                  n)
            << "the imported entries are read back from the store: " << exported;
    }
}

TEST(XmlSpool, AStartAfterAnImportLoadsEachImportedRecordOnce)
{
    XmlInstall install("LEVELDB");
    RunResult imported = install.import(hostile_file());
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err << install.log();
    std::string after_import = install.export_text();
    install.dir().write("import.xml", after_import);
    // The expected records come from an export and not from hostile_file, so both sides of the
    // final comparison went through the same writer and hold the same set of fields.
    std::vector<std::string> expected = canonical_sorted(parse_export(install.dir().file("import.xml")));

    RunResult start = install.run({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    // The command that starts the server returns while the server goes on, so the log is watched
    // for the line that tells it is up.
    ASSERT_TRUE(zektest::poll_until([&] { return install.log().find("zekd started") != std::string::npos; },
                                    std::chrono::seconds(30)))
        << install.log();
    /* The last step of every run closes the time-stamp store. */
    auto closings = [&] { return zektest::Zekd::occurrences(install.debug_log(), "scts_tc_shutdown"); };
    // Earlier runs left the same line in the log, so finding it proves nothing; what counts is
    // that the number grows after the stop.
    size_t before = closings();
    RunResult stop = install.run({"--stop"});
    ASSERT_EQ(stop.status, 0) << stop.out;
    // Waiting matters for what follows: counts opens the LevelDB stores itself and the export runs
    // zekd again on the same installation.
    ASSERT_TRUE(zektest::poll_until([&] { return closings() > before; }, std::chrono::seconds(30))) << install.log();

    /* Every record is in LevelDB, once. */
    std::string counts = install.counts();
    auto count = [&](const std::string& store) {
        std::string all = "\n" + counts;
        size_t at = all.find("\n" + store + "=");
        return at == std::string::npos ? 0 : std::stoi(all.substr(at + store.size() + 2));
    };
    int n = static_cast<int>(hostile_values().size());
    // The queue entries may lie in either back end's file after the run; the sum shows that none
    // was lost and none is held in both.
    EXPECT_EQ(count("qe") + count("qe.hdb"), n) << counts;
    for (const char* store : {"dlr", "sat", "kwsession"})
        EXPECT_EQ(count(store), n) << store << "\n" << counts;
    std::string after_start = install.export_text();
    install.dir().write("start.xml", after_start);
    EXPECT_EQ(canonical_sorted(parse_export(install.dir().file("start.xml"))), expected);
}

}  // namespace
