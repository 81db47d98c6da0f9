// docs/road.md names, hop by hop, the functions one message passes and
// the source file of each: every name must still be defined or called in
// the file the table gives, so the table fails here when the road changes
// under it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Hop {
    std::string table; // the section heading above the row
    std::string function;
    std::string file;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows "| n | `function` | `file` | ... |" of every table, with the
// heading of the section they stand in.
std::vector<Hop> hops_of(const std::string& doc)
{
    static const std::regex row(R"(^\|\s*\d+\s*\|\s*`([A-Za-z_][A-Za-z0-9_]*)`\s*\|\s*`([^`]+)`\s*\|)");
    std::vector<Hop> hops;
    std::istringstream lines(doc);
    std::string line;
    std::string heading;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0)
            heading = line.substr(3);
        std::smatch m;
        if (std::regex_search(line, m, row))
            hops.push_back({heading, m[1], m[2]});
    }
    return hops;
}

bool names_word(const std::string& text, const std::string& word)
{
    return std::regex_search(text, std::regex("\\b" + word + "\\b"));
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

}  // namespace
