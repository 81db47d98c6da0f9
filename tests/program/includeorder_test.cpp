// The include blocks of every file of src/ in one order, so a move of a
// header shows as a change of one line and never as a reshuffle:
//   - a .cpp opens with its own header, alone in its block (one that
//     serves part of another module's header, with no header of its own,
//     opens with that header alone);
//   - then the system and standard headers (<...>), then the project's
//     ("folder/x.h"), never a system header after a project one, except
//     in a section of its own (#ifdef __cplusplus);
//   - a block (includes on consecutive lines) holds one kind and is
//     sorted by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Include {
    size_t line;
    bool quoted;
    std::string name;
    size_t section; // the number of conditional lines (#if, #else, #endif ...) above it
};

// The directive of a preprocessor line ("include", "ifdef", ...) and the
// rest of the line after it; empty for any other line.
std::string directive_of(const std::string& line, std::string* rest)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#')
        return {};
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos)
        return {};
    size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz", i);
    end = end == std::string::npos ? line.size() : end;
    *rest = line.substr(end);
    return line.substr(i, end - i);
}

std::vector<Include> includes_of(const std::string& text)
{
    static const std::vector<std::string> conditionals = {"if", "ifdef", "ifndef", "elif", "else", "endif"};
    std::vector<Include> found;
    std::istringstream lines(text);
    std::string line, rest;
    size_t number = 0, section = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string directive = directive_of(line, &rest);
        if (directive == "include") {
            const size_t open = rest.find_first_of("<\"");
            const size_t close = open == std::string::npos ? open : rest.find_first_of(">\"", open + 1);
            if (close != std::string::npos)
                found.push_back({number, rest[open] == '"', rest.substr(open + 1, close - open - 1), section});
        } else if (std::find(conditionals.begin(), conditionals.end(), directive) != conditionals.end()) {
            ++section;
        }
    }
    return found;
}

// The faults of one file's include blocks; path is relative to src/.
std::vector<std::string> faults_of(const std::string& path, const std::string& text)
{
    std::vector<std::string> faults;
    std::vector<Include> all = includes_of(text);
    if (all.empty())
        return faults;
    auto lone = [&](size_t i) {
        return (i == 0 || all[i - 1].line + 1 != all[i].line) &&
               (i + 1 == all.size() || all[i].line + 1 != all[i + 1].line);
    };
    size_t from = 0;
    if (path.ends_with(".cpp")) {
        const std::string own = path.substr(0, path.size() - 4) + ".h";
        auto it = std::find_if(all.begin(), all.end(), [&](const Include& i) { return i.quoted && i.name == own; });
        if (it != all.end() && (it != all.begin() || !lone(0)))
            faults.push_back(path + ": its own header " + own + " does not open it alone");
        if (all[0].quoted && lone(0))
            from = 1;
    }
    bool quoted_seen = false;
    size_t section = all[from < all.size() ? from : 0].section;
    for (size_t i = from; i < all.size(); ++i) {
        const Include& inc = all[i];
        if (inc.section != section) {
            section = inc.section;
            quoted_seen = false;
        }
        if (!inc.quoted && quoted_seen)
            faults.push_back(path + ":" + std::to_string(inc.line) + ": <" + inc.name + "> after a project header");
        quoted_seen = quoted_seen || inc.quoted;
        if (i > from && all[i - 1].line + 1 == inc.line) {
            const Include& before = all[i - 1];
            if (before.quoted != inc.quoted)
                faults.push_back(path + ":" + std::to_string(inc.line) + ": system and project headers in one block");
            else if (inc.name < before.name)
                faults.push_back(path + ":" + std::to_string(inc.line) + ": " + inc.name + " after " + before.name);
        }
    }
    return faults;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(IncludeOrder, EveryFileOfTheSourceTreeKeepsTheOrder)
{
    const fs::path src = fs::path(ZEK_SOURCE_DIR) / "src";
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp")
            continue;
        ++files;
        for (const std::string& fault : faults_of(fs::relative(entry.path(), src).string(), read_file(entry.path())))
            ADD_FAILURE() << fault;
    }
    // A walk that finds nothing must not pass.
    EXPECT_GT(files, 400u);
}

TEST(IncludeOrder, EachRuleIsFound)
{
    struct Case {
        const char* label;
        const char* path;
        const char* text;
        size_t faults;
    } cases[] = {
        {"in order", "a/x.cpp", "#include \"a/x.h\"\n\n#include <cstring>\n#include <string>\n\n#include <unistd.h>\n\n"
                                "#include \"a/y.h\"\n#include \"b/z.h\"\n", 0},
        {"a block out of order", "a/x.cpp", "#include \"a/x.h\"\n\n#include <string>\n#include <cstring>\n", 1},
        {"a project block out of order", "a/x.h", "#include \"b/z.h\"\n#include \"a/y.h\"\n", 1},
        {"a system header after a project one", "a/x.h", "#include \"a/y.h\"\n\n#include <string>\n", 1},
        {"both kinds in one block", "a/x.h", "#include <string>\n#include \"a/y.h\"\n", 1},
        {"its own header not first", "a/x.cpp", "#include <string>\n\n#include \"a/x.h\"\n", 1},
        {"its own header in a block", "a/x.cpp", "#include \"a/x.h\"\n#include \"a/y.h\"\n", 1},
        {"another module's header alone first", "a/part.cpp", "#include \"a/x.h\"\n\n#include <string>\n", 0},
        {"a section of its own", "a/x.h",
         "#include \"a/y.h\"\n\n#ifdef __cplusplus\n#include <string>\n#endif\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(faults_of(c.path, c.text).size(), c.faults);
    }
}

}  // namespace
