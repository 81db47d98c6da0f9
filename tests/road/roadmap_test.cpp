// docs/road.md names, hop by hop, the functions one message passes, the
// source file of each and the hop that calls it: every function must be
// defined in the file the table gives and called, by name or through the
// table slot the row names, from the function of the hop it names, and a
// slot a row names must be filled with the row's function in the row's
// folder, so the table fails here when the road changes under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Hop {
    std::string table; // the section heading above the row
    std::string function;
    std::string file;
    std::string number;
    std::string from;    // the number of the calling hop, "-" for a thread's start, empty when not given
    std::string reached; // "direct ..." or "`record.slot` ..." or a thread's name
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows "| n | `function` | `file` | from | reached |" of every table,
// with the heading of the section they stand in.
std::vector<Hop> hops_of(const std::string& doc)
{
    static const std::regex row(
        R"(^\|\s*(\d+)\s*\|\s*`([A-Za-z_][A-Za-z0-9_]*)`\s*\|\s*`([^`]+)`\s*\|(?:\s*(-|\d+)\s*\|)?\s*([^|]*))");
    std::vector<Hop> hops;
    std::istringstream lines(doc);
    std::string line;
    std::string heading;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0)
            heading = line.substr(3);
        std::smatch m;
        if (std::regex_search(line, m, row))
            hops.push_back({heading, m[2], m[3], m[1], m[4], m[5]});
    }
    return hops;
}

bool names_word(const std::string& text, const std::string& word)
{
    return std::regex_search(text, std::regex("\\b" + word + "\\b"));
}

// The source with its comments, string and character literals blanked
// out, so that a name in a log text or a comment is never taken for a
// call, nor a brace in one for a block.
std::string code_of(const std::string& source)
{
    std::string code = source;
    size_t i = 0;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < code.size(); ++k)
            if (code[k] != '\n')
                code[k] = ' ';
    };
    while (i < code.size()) {
        if (code.compare(i, 2, "//") == 0) {
            size_t end = code.find('\n', i);
            end = end == std::string::npos ? code.size() : end;
            blank(i, end);
            i = end;
        } else if (code.compare(i, 2, "/*") == 0) {
            size_t end = code.find("*/", i + 2);
            end = end == std::string::npos ? code.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (code[i] == '"' || code[i] == '\'') {
            const char quote = code[i];
            size_t end = i + 1;
            while (end < code.size() && code[end] != quote && code[end] != '\n')
                end += code[end] == '\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return code;
}

// The index just past the bracket that closes the one at open.
size_t closing(const std::string& code, size_t open, char in, char out)
{
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        depth += code[i] == in ? 1 : code[i] == out ? -1 : 0;
        if (depth == 0)
            return i + 1;
    }
    return std::string::npos;
}

// The bodies of every definition of a function (free, or a member named
// without its class) in blanked code: a name at the start of a
// declaration whose parameter list is followed by a block.
std::vector<std::string> bodies_of(const std::string& code, const std::string& name)
{
    std::vector<std::string> bodies;
    const std::regex use("\\b" + name + "\\s*\\(");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), use); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        const size_t line = code.rfind('\n', at) + 1;
        const std::string before = code.substr(line, at - line);
        if (before.find_first_of("(=;,.>{}") != std::string::npos || before.find("return") != std::string::npos)
            continue;
        size_t i = closing(code, at + static_cast<size_t>(it->length()) - 1, '(', ')');
        static const std::regex qualifiers(R"(^\s*(?:(?:const|noexcept|override)\s*)*\{)");
        std::smatch q;
        const std::string after = i == std::string::npos ? std::string() : code.substr(i, 200);
        if (!std::regex_search(after, q, qualifiers))
            continue;
        const size_t open = i + static_cast<size_t>(q.length()) - 1;
        const size_t end = closing(code, open, '{', '}');
        if (end != std::string::npos)
            bodies.push_back(code.substr(open, end - open));
    }
    return bodies;
}

// What a row's caller must name: the slot of a "`record.slot`" it is
// reached through, else the function itself.
std::string called_name(const Hop& hop)
{
    static const std::regex slot(R"(^`[A-Za-z_][A-Za-z0-9_]*\.([A-Za-z_][A-Za-z0-9_]*)`)");
    std::smatch m;
    if (std::regex_search(hop.reached, m, slot))
        return m[1];
    return hop.function;
}

// The record and slot of a row reached "`record.slot`", else empty.
std::pair<std::string, std::string> slot_of(const Hop& hop)
{
    static const std::regex slot(R"(^`([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)`)");
    std::smatch m;
    if (std::regex_search(hop.reached, m, slot))
        return {m[1], m[2]};
    return {};
}

// The top-level elements of the bracketed list that opens at open, split
// at the commas outside any inner bracket.
std::vector<std::string> elements_of(const std::string& code, size_t open, size_t end)
{
    std::vector<std::string> elements;
    int depth = 0;
    size_t from = open + 1;
    for (size_t i = open + 1; i + 1 < end; ++i) {
        const char c = code[i];
        depth += (c == '(' || c == '{' || c == '[') ? 1 : (c == ')' || c == '}' || c == ']') ? -1 : 0;
        if (depth == 0 && c == ',') {
            elements.push_back(code.substr(from, i - from));
            from = i + 1;
        }
    }
    elements.push_back(code.substr(from, end - 1 - from));
    return elements;
}

// The members of record in order, from its definition in blanked code
// ("struct record {"): the name each declaration ends with, or the name
// of a function pointer "(*name)". Empty when code does not define it.
std::vector<std::string> members_of(const std::string& code, const std::string& record)
{
    std::smatch m;
    if (!std::regex_search(code, m, std::regex("\\bstruct\\s+" + record + "\\s*\\{")))
        return {};
    const size_t open = static_cast<size_t>(m.position()) + static_cast<size_t>(m.length()) - 1;
    const size_t end = closing(code, open, '{', '}');
    if (end == std::string::npos)
        return {};
    static const std::regex pointer(R"(\(\s*\*\s*([A-Za-z_][A-Za-z0-9_]*)\s*\))");
    static const std::regex last(R"(([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[[^\]]*\]\s*)*$)");
    std::vector<std::string> members;
    std::istringstream declarations(code.substr(open + 1, end - open - 2));
    std::string declaration;
    while (std::getline(declarations, declaration, ';')) {
        std::smatch name;
        if (std::regex_search(declaration, name, pointer) || std::regex_search(declaration, name, last))
            members.push_back(name[1]);
    }
    return members;
}

// Whether blanked code fills slot of record with function: by name
// ("slot = function", ".slot = function") or in the slot's place of a
// brace list that begins a value ("= {", "return {", or a row of a list).
bool fills(const std::string& code, const std::vector<std::string>& members, const std::string& slot,
           const std::string& function)
{
    if (std::regex_search(code, std::regex("\\b" + slot + "\\s*=\\s*[A-Za-z0-9_:<>\\s]*\\b" + function + "\\b")))
        return true;
    auto at = std::find(members.begin(), members.end(), slot);
    if (at == members.end())
        return false;
    const size_t index = static_cast<size_t>(at - members.begin());
    static const std::regex value_start(R"((?:=|\{|,|\breturn)\s*$)");
    for (size_t open = code.find('{'); open != std::string::npos; open = code.find('{', open + 1)) {
        const std::string before = code.substr(open >= 40 ? open - 40 : 0, open >= 40 ? 40 : open);
        if (!std::regex_search(before, value_start))
            continue;
        const size_t end = closing(code, open, '{', '}');
        if (end == std::string::npos)
            continue;
        const std::vector<std::string> elements = elements_of(code, open, end);
        if (elements.size() > index && names_word(elements[index], function))
            return true;
    }
    return false;
}

// The faults of the hop tables against the sources read through read:
// a function not defined in its file, a hop not called from the hop it
// names, a caller that is no hop of the same table, a slot its row names
// that no file of the function's folder fills with it (the files listed in
// sources; the record's definition read from the headers among them).
std::vector<std::string> faults_of(const std::vector<Hop>& hops,
                                   const std::function<std::string(const std::string&)>& read,
                                   const std::vector<std::string>& sources = {})
{
    std::vector<std::string> faults;
    std::map<std::string, std::string> code;
    auto code_in = [&](const std::string& file) -> const std::string& {
        auto it = code.find(file);
        if (it == code.end())
            it = code.emplace(file, code_of(read(file))).first;
        return it->second;
    };
    for (const Hop& hop : hops) {
        const std::string where = hop.table + " hop " + hop.number + " `" + hop.function + "`";
        if (bodies_of(code_in(hop.file), hop.function).empty())
            faults.push_back(where + " is not defined in " + hop.file);
        if (const auto [record, slot] = slot_of(hop); !record.empty()) {
            std::vector<std::string> members;
            for (const std::string& file : sources)
                if (members.empty() && file.ends_with(".h"))
                    members = members_of(code_in(file), record);
            const std::string folder = hop.file.substr(0, hop.file.rfind('/') + 1);
            auto filled_in = [&](const std::string& file) {
                return file.rfind(folder, 0) == 0 && file.find('/', folder.size()) == std::string::npos &&
                       fills(code_in(file), members, slot, hop.function);
            };
            if (std::none_of(sources.begin(), sources.end(), filled_in))
                faults.push_back(where + " does not fill `" + record + "." + slot + "` in " + folder);
        }
        if (hop.from.empty() || hop.from == "-")
            continue;
        auto caller = std::find_if(hops.begin(), hops.end(), [&](const Hop& h) {
            return h.table == hop.table && h.number == hop.from;
        });
        if (caller == hops.end()) {
            faults.push_back(where + " names no hop " + hop.from + " of its table");
            continue;
        }
        const std::string callee = called_name(hop);
        const std::vector<std::string> bodies = bodies_of(code_in(caller->file), caller->function);
        if (std::none_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return names_word(b, callee); }))
            faults.push_back(where + " is not called (`" + callee + "`) from `" + caller->function + "` in " +
                             caller->file);
    }
    return faults;
}

TEST(RoadMap, EveryFunctionOfTheHopTablesIsInItsFile)
{
    const std::string root = ZEK_SOURCE_DIR;
    const std::string doc = read_file(root + "/docs/road.md");
    ASSERT_FALSE(doc.empty()) << "docs/road.md is missing";
    std::vector<Hop> hops = hops_of(doc);
    int smpp = 0, http = 0;
    for (const Hop& hop : hops) {
        SCOPED_TRACE(hop.table + ": " + hop.function + " in " + hop.file);
        smpp += hop.table.find("SMPP") != std::string::npos;
        http += hop.table.find("HTTP") != std::string::npos;
        const std::string source = read_file(root + "/" + hop.file);
        ASSERT_FALSE(source.empty()) << "no such file";
        EXPECT_TRUE(names_word(source, hop.function)) << "the file no longer names the function";
    }
    // A table that stops parsing must not pass by naming nothing.
    EXPECT_GE(smpp, 30);
    EXPECT_GE(http, 5);
}

TEST(RoadMap, AFunctionThatIsNotThereIsFound)
{
    const std::string doc = "## Hops of one test\n"
                            "| # | function | file | reached |\n"
                            "|---|----------|------|---------|\n"
                            "| 1 | `road_accept` | `src/road/roadaccept.cpp` | direct |\n";
    std::vector<Hop> hops = hops_of(doc);
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].function, "road_accept");
    EXPECT_EQ(hops[0].file, "src/road/roadaccept.cpp");
    EXPECT_TRUE(names_word("int road_accept(connectorchild_t* cc)", "road_accept"));
    EXPECT_FALSE(names_word("int road_accept_user(connectorchild_t* cc)", "road_accept"));
}

TEST(RoadMap, EveryHopIsDefinedInItsFileAndCalledFromTheHopItNames)
{
    const std::string root = ZEK_SOURCE_DIR;
    const std::string doc = read_file(root + "/docs/road.md");
    ASSERT_FALSE(doc.empty()) << "docs/road.md is missing";
    std::vector<Hop> hops = hops_of(doc);
    int calls = 0;
    for (const Hop& hop : hops) {
        EXPECT_FALSE(hop.from.empty()) << hop.table << " hop " << hop.number << " names no caller";
        calls += !hop.from.empty() && hop.from != "-";
    }
    // A table that stops parsing must not pass by checking nothing.
    EXPECT_GE(calls, 60);
    std::vector<std::string> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/src"))
        if (entry.path().extension() == ".h" || entry.path().extension() == ".cpp")
            sources.push_back(std::filesystem::relative(entry.path(), root).string());
    std::sort(sources.begin(), sources.end());
    int slots = 0;
    for (const Hop& hop : hops)
        slots += !slot_of(hop).first.empty();
    EXPECT_GE(slots, 5);
    for (const std::string& fault :
         faults_of(hops, [&](const std::string& file) { return read_file(root + "/" + file); }, sources))
        ADD_FAILURE() << fault;
}

TEST(RoadMap, AHopThatIsNotDefinedOrNotCalledIsFound)
{
    const std::map<std::string, std::string> files = {
        {"src/a.cpp", "namespace {\n"
                      "int helper(int x) { return x; }\n"
                      "}  // namespace\n"
                      "int first(int x)\n"
                      "{\n"
                      "    // second(x) is not called here\n"
                      "    log(\"third(%d)\", x);\n"
                      "    if (x) { helper(x); }\n"
                      "    return d->func_send(x);\n"
                      "}\n"
                      "int fourth(int x);\n"},
        {"src/b.cpp", "void second(void) {}\nvoid third(void) { first(1); }\n"
                      "void fifth(void) {}\nvoid sixth(void) {}\n"
                      "const protodriver_t byname = [] { protodriver_t d = {}; d.func_send = second; return d; }();\n"
                      "const protodriver_t inplace = {fifth, sixth};\n"},
        {"src/x/c.cpp", "const protodriver_t elsewhere = {nullptr, third};\n"},
        {"src/r.h", "typedef struct protodriver_t {\n"
                    "    int (*func_readoperation)(int x); /* read; */\n"
                    "    int (*func_send)(int x);\n"
                    "} protodriver_t;\n"},
    };
    auto read = [&](const std::string& file) {
        auto it = files.find(file);
        return it == files.end() ? std::string() : it->second;
    };
    struct Case {
        const char* label;
        Hop hop;
        size_t faults;
    } cases[] = {
        {"a direct call", {"T", "helper", "src/a.cpp", "2", "1", "direct"}, 0},
        {"through a slot", {"T", "second", "src/b.cpp", "2", "1", "`protodriver_t.func_send`"}, 0},
        {"named only in a comment", {"T", "second", "src/b.cpp", "2", "1", "direct"}, 1},
        {"named only in a text", {"T", "third", "src/b.cpp", "2", "1", "direct"}, 1},
        {"only declared", {"T", "fourth", "src/a.cpp", "2", "-", "thread"}, 1},
        {"in another file", {"T", "second", "src/a.cpp", "2", "-", "thread"}, 1},
        {"a caller that is no hop", {"T", "second", "src/b.cpp", "2", "7", "direct"}, 1},
        {"a slot filled in a list, in its place", {"T", "sixth", "src/b.cpp", "2", "-", "`protodriver_t.func_send`"}, 0},
        {"a slot filled by another", {"T", "fifth", "src/b.cpp", "2", "-", "`protodriver_t.func_send`"}, 1},
        {"a slot filled by name with another", {"T", "second", "src/b.cpp", "2", "-", "`protodriver_t.func_readoperation`"}, 1},
        {"a slot filled in another folder", {"T", "third", "src/b.cpp", "2", "-", "`protodriver_t.func_send`"}, 1},
        {"a slot the record lacks", {"T", "second", "src/b.cpp", "2", "-", "`protodriver_t.func_write`"}, 1},
    };
    const Hop first{"T", "first", "src/a.cpp", "1", "-", "thread"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(faults_of({first, c.hop}, read, {"src/a.cpp", "src/b.cpp", "src/r.h", "src/x/c.cpp"}).size(), c.faults);
    }
    const std::vector<Hop> parsed = hops_of("## Hops\n"
                                            "| # | function | file | from | reached |\n"
                                            "| 4 | `smpp_send` | `src/smsc/smpp/smppsend.cpp` | 3 | `protodriver_t.func_send` |\n");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].from, "3");
    EXPECT_EQ(called_name(parsed[0]), "func_send");
}

}  // namespace
