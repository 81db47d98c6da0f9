// The layers of the source tree: a folder of src/ includes headers only of
// its own folder and of folders earlier in the order, so a lower layer
// reaches a higher one only through a table the higher one installs. The
// server program (program/) comes last: it names every layer, since it
// wires them together, and no layer names it. No file is let off. An
// include names a header of the tree whether it is quoted or
// angle-bracketed.
//
// Inside a folder the modules run one way too (a session above its
// handlers, the handlers above the builders): no module includes a header
// of a module that includes its own, directly or round a longer loop. A
// header that declares functions another file defines makes that file
// part of what the header promises, so it counts as an include of that
// file by the header's module. The modules of a folder and of all its
// subfolders make one graph, each named by its path, so a loop that runs
// through a subfolder and back is found as well; and subfolders of one
// folder (each its own library or part of one) never reach each other
// round a loop, even when their modules do not.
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

/* The header in a folder that a line includes, quoted or angle-bracketed
 * ("connector/x.h" or <connector/x.h>), without its ".h"; empty for other
 * lines. */
std::string included_header(const std::string &line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#')
    return {};
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0)
    return {};
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<'))
    return {};
  const size_t close = line.find(line[i] == '"' ? '"' : '>', i + 1);
  if (close == std::string::npos)
    return {};
  const std::string path = line.substr(i + 1, close - i - 1);
  if (path.find('/') == std::string::npos || path.size() < 2 ||
      path.compare(path.size() - 2, 2, ".h") != 0)
    return {};
  return path.substr(0, path.size() - 2);
}

/* The folder of src/ whose header a line includes, empty when it includes
 * none (a header of the system or of another library). */
std::string included_folder(const std::string &line) {
  const std::string header = included_header(line);
  const std::string folder = header.substr(0, header.find('/'));
  return std::find(kOrder.begin(), kOrder.end(), folder) == kOrder.end()
             ? std::string()
             : folder;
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
 * a file defines (a static one no header can promise, so it is left out). */
std::set<std::string> heads(const std::string &code, char end) {
  static const std::regex head(R"((^|\n)([A-Za-z_][A-Za-z0-9_ \t\*:<>,]*?)\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), head);
       it != std::sregex_iterator(); ++it) {
    const std::string type = (*it)[2];
    if (type.rfind("typedef", 0) == 0 || type.rfind("return", 0) == 0 ||
        (end == '{' && type.rfind("static", 0) == 0))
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

/* The modules of one folder of src/ and of all its subfolders, each named
 * by its path ("extension/plugin/dll"), and their arrows: a file's include
 * of a header of the folder, and a header's declaration of a function that
 * another file of the folder defines (unless its own file defines it: then
 * a same-named function elsewhere belongs to another program). files maps
 * each file's path inside the folder ("plugin/dll.cpp") to its text. */
Graph folder_graph(const std::string &folder,
                   const std::map<std::string, std::string> &files) {
  Graph graph;
  std::map<std::string, std::string> code;
  for (const auto &[name, text] : files) {
    const fs::path path = fs::path(folder) / name;
    const std::string module = (path.parent_path() / path.stem()).string();
    graph[module];
    code[path.string()] = without_comments(text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string included = included_header(line);
      if (included.rfind(folder + "/", 0) == 0 && included != module)
        graph[module].insert(included);
    }
  }
  std::map<std::string, std::set<std::string>> defined;
  for (const auto &[source, text] : code) {
    const fs::path path(source);
    if (path.extension() == ".cpp")
      defined[(path.parent_path() / path.stem()).string()] = heads(text, '{');
  }
  for (const auto &[header, text] : code) {
    const fs::path path(header);
    if (path.extension() != ".h")
      continue;
    const std::string module = (path.parent_path() / path.stem()).string();
    const std::set<std::string> &own = defined[module];
    for (const std::string &function : heads(text, ';'))
      if (own.count(function) == 0)
        for (const auto &[source, names] : defined)
          if (source != module && names.count(function) != 0)
            graph[module].insert(source);
  }
  return graph;
}

/* The subfolders that the modules' arrows join: an arrow between modules
 * of two different subfolders of one folder (at any depth, each subfolder
 * taken with everything below it) is an arrow between those subfolders.
 * The folder's own files may wire its subfolders together, so an arrow
 * to or from them joins none. */
Graph subfolder_graph(const Graph &modules) {
  Graph graph;
  for (const auto &[from, arrows] : modules)
    for (const std::string &to : arrows) {
      const fs::path a = fs::path(from).parent_path();
      const fs::path b = fs::path(to).parent_path();
      auto ai = a.begin(), bi = b.begin();
      fs::path common;
      for (; ai != a.end() && bi != b.end() && *ai == *bi; ++ai, ++bi)
        common /= *ai;
      if (ai != a.end() && bi != b.end())
        graph[(common / *ai).string()].insert((common / *bi).string());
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

/* One loop among the modules of a folder or among its subfolders. */
std::string loop_of(const std::string &folder,
                    const std::map<std::string, std::string> &files) {
  const Graph modules = folder_graph(folder, files);
  const std::string loop = loop_in(modules);
  return loop.empty() ? loop_in(subfolder_graph(modules)) : loop;
}

TEST(LayerOrder, NoFolderIncludesRoundALoop) {
  const fs::path src = fs::path(ZEK_SOURCE_DIR) / "src";
  std::map<std::string, std::map<std::string, std::string>> folders;
  std::set<fs::path> rooms; // every folder and subfolder with sources
  for (const auto &entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
      continue;
    const fs::path rel = fs::relative(entry.path(), src);
    rooms.insert(rel.parent_path());
    const fs::path inner = fs::relative(entry.path(), src / *rel.begin());
    folders[rel.begin()->string()][inner.string()] = read_text(entry.path());
  }
  EXPECT_GT(rooms.size(), 25u);
  for (const auto &[folder, files] : folders)
    EXPECT_EQ(loop_of(folder, files), "") << "in src/" << folder;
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
      {"an angle-bracketed include closes the loop",
       {{"s.h", "#include <r/h.h>\n"}, {"h.h", "#include \"r/s.h\"\n"}},
       true},
      {"a loop that runs through a subfolder and back",
       {{"s.h", "#include \"r/sub/h.h\"\n"},
        {"sub/h.cpp", "#include \"r/sub/h.h\"\n#include \"r/s.h\"\n"}},
       true},
      {"two subfolders reach each other through different modules",
       {{"a/x.h", "#include \"r/b/y.h\"\n"},
        {"b/y.h", ""},
        {"b/z.cpp", "#include \"r/a/w.h\"\n"},
        {"a/w.h", ""}},
       true},
      {"the folder's own file wires a subfolder that uses the folder",
       {{"wire.cpp", "#include \"r/sub/d.h\"\n"},
        {"sub/d.cpp", "#include \"r/sub/d.h\"\n#include \"r/io.h\"\n"},
        {"io.h", "int io_read(int x);\n"}},
       false},
      {"a header whose own file defines what it declares promises no "
       "same-named function of another program",
       {{"s.h", "int get_options(int argc, char** argv);\n"},
        {"s.cpp", "#include \"r/s.h\"\nint get_options(int argc, char** argv) { return argc; }\n"},
        {"t.cpp", "#include \"r/s.h\"\nint get_options(int argc, char** argv) { return 0; }\n"}},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(loop_of("r", c.files).empty(), !c.loop);
  }
}

} // namespace
