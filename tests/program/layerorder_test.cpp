// The layers of the source tree: a folder of src/ includes headers only of
// its own folder and of folders earlier in the order, so a lower layer
// reaches a higher one only through a table the higher one installs. The
// server program (program/) comes last: it names every layer, since it
// wires them together, and no layer names it. No file is let off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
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

} // namespace
