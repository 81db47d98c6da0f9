// The layers of the source tree: a folder of src/ includes headers only of
// its own folder and of folders earlier in the order, so a lower layer
// reaches a higher one only through a table the higher one installs. The
// server program (program/) comes last: it names every layer, since it
// wires them together, and no layer names it. No file is let off.
//
// Inside a driver's room the modules run one way too (a session above its
// handlers, the handlers above the builders): no module includes a header
// of a module that includes its own, directly or round a longer loop. A
// header that declares functions another file of the room defines makes
// that file part of what the header promises, so it counts as an include
// of that file by the header's module.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char *, 13> kOrder = {
    "base",      "model",    "db",    "store",  "daemon",
    "connector", "routing",  "road",  "smsc",   "extension",
    "internet",  "tools",    "program"};

/* The folder of a quoted include ("connector/x.h"), empty for others. */
std::string included_folder(const std::string &line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#')
    return {};
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0)
    return {};
  const size_t open = line.find('"', i + 7);
  const size_t slash =
      line.find('/', open == std::string::npos ? line.size() : open);
  if (open == std::string::npos || slash == std::string::npos)
    return {};
  return line.substr(open + 1, slash - open - 1);
}

int rank_of(const std::string &folder) {
  auto it = std::find(kOrder.begin(), kOrder.end(), folder);
  return it == kOrder.end() ? -1 : static_cast<int>(it - kOrder.begin());
}

TEST(LayerOrder, NoFolderIncludesAHeaderOfALaterOne) {
  const fs::path src = fs::path(ZEK_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
      continue;
    const fs::path rel = fs::relative(entry.path(), src);
    const int own = rank_of(rel.begin()->string());
    ASSERT_GE(own, 0) << rel << " lies in a folder outside the layer order";
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (rank_of(included_folder(line)) > own)
        faults.push_back(rel.string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(files, 100u);
  for (const auto &f : faults)
    ADD_FAILURE() << f;
}

/* The rooms held to one direction. */
constexpr std::array<const char *, 20> kRooms = {
    "smsc/smpp",     "smsc/ois",       "smsc/modem",    "smsc/ucp",
    "smsc/cimd2",    "extension/xlp", "extension/plugin", "internet/http",
    "extension/ebe", "extension/eei",  "internet/smtp", "internet/mime",
    "internet/mms",  "internet/wap",   "tools/common",  "tools/zeksend",
    "tools/zekstat", "smsc",           "extension",     "road"};

std::string read_text(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* The text with its comments blanked out (line breaks kept). */
std::string without_comments(std::string text) {
  for (size_t i = 0; i + 1 < text.size();) {
    size_t end = std::string::npos;
    if (text.compare(i, 2, "//") == 0)
      end = text.find('\n', i);
    else if (text.compare(i, 2, "/*") == 0)
      end = text.find("*/", i + 2) == std::string::npos
                ? text.size()
                : text.find("*/", i + 2) + 2;
    else if (text[i] == '"') {
      end = text.find_first_of("\"\n", i + 1);
      while (end != std::string::npos && text[end] == '"' &&
             text[end - 1] == '\\')
        end = text.find_first_of("\"\n", end + 1);
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (end == std::string::npos && (text.compare(i, 2, "//") == 0))
      end = text.size();
    if (end == std::string::npos) {
      ++i;
      continue;
    }
    for (size_t k = i; k < end && k < text.size(); ++k)
      if (text[k] != '\n')
        text[k] = ' ';
    i = end;
  }
  return text;
}

/* The index just past the parenthesis that closes the one at open. */
size_t after_parentheses(const std::string &code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    depth += code[i] == '(' ? 1 : code[i] == ')' ? -1 : 0;
    if (depth == 0)
      return i + 1;
  }
  return code.size();
}

/* The functions named at the head of a line's declaration whose parameter
 * list is followed by end: ';' for those a header declares, '{' for those
 * a file defines. */
std::set<std::string> heads(const std::string &code, char end) {
  static const std::regex head(R"((^|\n)([A-Za-z_][A-Za-z0-9_ \t\*:<>,]*?)\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), head);
       it != std::sregex_iterator(); ++it) {
    const std::string type = (*it)[2];
    if (type.rfind("typedef", 0) == 0 || type.rfind("return", 0) == 0)
      continue;
    const size_t open = static_cast<size_t>(it->position(0) + it->length(0)) - 1;
    size_t next = code.find_first_not_of(" \t\n", after_parentheses(code, open));
    if (next != std::string::npos && code.compare(next, 5, "const") == 0)
      next = code.find_first_not_of(" \t\n", next + 5);
    if (next != std::string::npos && code[next] == end)
      names.insert((*it)[3]);
  }
  return names;
}

using Graph = std::map<std::string, std::set<std::string>>;

/* The modules of one room (files by stem, path to its text) and their
 * arrows: a file's include of a header of the room, and a header's
 * declaration of a function that another file of the room defines. */
Graph room_graph(const std::string &room,
                 const std::map<std::string, std::string> &files) {
  Graph graph;
  const std::regex include("^\\s*#\\s*include\\s*\"" + room + "/([A-Za-z0-9_]+)\\.h\"");
  std::map<std::string, std::string> code;
  for (const auto &[name, text] : files) {
    const std::string stem = fs::path(name).stem().string();
    graph[stem];
    code[name] = without_comments(text);
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
      if (std::regex_search(line, m, include) && m[1] != stem)
        graph[stem].insert(m[1]);
  }
  std::map<std::string, std::set<std::string>> defined;
  for (const auto &[source, text] : code)
    if (fs::path(source).extension() == ".cpp")
      defined[fs::path(source).stem().string()] = heads(text, '{');
  for (const auto &[header, text] : code) {
    if (fs::path(header).extension() != ".h")
      continue;
    const std::string stem = fs::path(header).stem().string();
    for (const std::string &function : heads(text, ';'))
      for (const auto &[source, names] : defined)
        if (source != stem && names.count(function) != 0)
          graph[stem].insert(source);
  }
  return graph;
}

/* One loop of the graph as "a -> b -> a", empty when there is none. */
std::string loop_in(const Graph &graph) {
  std::map<std::string, int> state; // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<void(const std::string &)> visit = [&](const std::string &v) {
    state[v] = 1;
    path.push_back(v);
    auto it = graph.find(v);
    if (it != graph.end())
      for (const std::string &w : it->second) {
        if (!found.empty())
          break;
        if (state[w] == 1) {
          auto from = std::find(path.begin(), path.end(), w);
          for (; from != path.end(); ++from)
            found += *from + " -> ";
          found += w;
        } else if (state[w] == 0) {
          visit(w);
        }
      }
    path.pop_back();
    state[v] = 2;
  };
  for (const auto &[v, arrows] : graph)
    if (found.empty() && state[v] == 0)
      visit(v);
  return found;
}

TEST(LayerOrder, NoRoomOfADriverIncludesRoundALoop) {
  const fs::path src = fs::path(ZEK_SOURCE_DIR) / "src";
  for (const char *room : kRooms) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(src / room)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
        files[entry.path().filename().string()] = read_text(entry.path());
    }
    EXPECT_FALSE(files.empty()) << room;
    EXPECT_EQ(loop_in(room_graph(room, files)), "") << "in src/" << room;
  }
}

TEST(LayerOrder, ALoopThroughAHeaderThatPromisesAnotherFilesCodeIsFound) {
  struct Case {
    const char *label;
    std::map<std::string, std::string> files;
    bool loop;
  } cases[] = {
      {"one way",
       {{"s.h", "int s_read(int x);\n"},
        {"s.cpp", "#include \"r/s.h\"\n#include \"r/h.h\"\nint s_read(int x) { return h_do(x); }\n"},
        {"h.h", "int h_do(int x);\n"},
        {"h.cpp", "#include \"r/h.h\"\nint h_do(int x)\n{\n    return x;\n}\n"}},
       false},
      {"two headers including each other",
       {{"s.h", "#include \"r/h.h\"\n"}, {"h.h", "#include \"r/s.h\"\n"}},
       true},
      {"a file without a header of its own defines what the session's "
       "header declares, and includes it",
       {{"s.h", "int s_read(int x);\nint h_do(int x);\n"},
        {"s.cpp", "#include \"r/s.h\"\nint s_read(int x) { return h_do(x); }\n"},
        {"h.cpp", "#include \"r/s.h\"\nint h_do(int x) { return s_read(x); }\n"}},
       true},
      {"a name only in a comment",
       {{"s.h", "#include \"r/t.h\"\n"},
        {"t.h", "// #include \"r/s.h\"\n/* int s_read(int x); */\n"}},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(loop_in(room_graph("r", c.files)).empty(), !c.loop);
  }
}

} // namespace
