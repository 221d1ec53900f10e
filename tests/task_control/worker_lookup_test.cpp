/*
 * Checks how the worker lookup finds the worker program from a program folder: a list of candidate
 * places is tried first, then bounded searches below the program folder and its parent. A table of
 * trees drives the main test. Each row builds a fresh temporary root, adds symbolic links, calls
 * find_worker_executable_from on Q/P and compares the result with the expected path. Two tests
 * make folder reads fail, one by dropping root in a forked child and one by re-running this test
 * binary with a flaky listing preloaded, to show that an unreadable folder or entry is skipped
 * instead of ending the search.
 */
#include "commands/worker_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/executable_path.h"
#include "task_fixture.h"

namespace {

namespace fs = std::filesystem;

// A tree under a temporary root: names ending in "/" are folders, the others files.
void build_tree(const fs::path& root, const std::vector<std::string>& entries) {
  // Entries are made in vector order, and files such as Q/P/a/brantel are listed with no folder
  // entry before them, so the rows rely on write_file making missing parent folders.
  for (const auto& entry : entries) {
    if (entry.ends_with('/'))
      fs::create_directories(root / entry);
    else
      testing_support::write_file(root / entry, "worker");
  }
}

// One row of the lookup table; links are made after the tree, so a link may point at anything the
// entries create, and an empty found means no worker may be reported.
struct LookupCase {
  const char* name;
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, std::string>> links = {};  // link -> target, both under the root
  std::optional<std::string> found;                             // relative to the root
};

// The program folder is Q/P throughout.
TEST(WorkerLookupTest, CandidatesThenBoundedSearches) {
  // The depth rows fix the bounds: from Q/P a worker under a/b/c/d is reached but one under
  // a/b/c/d/e is not, and from the parent Q, x/y/z is reached but w/x/y/z is not. The name rows
  // show that a listing match ignores case but must cover the whole name.
  const std::vector<LookupCase> cases = {
      {.name = "beside the program, before any search",
       .entries = {"Q/P/brantel", "Q/P/a/brantel"},
       .found = "Q/P/brantel"},
      {.name = "only in Q/_up_/release: the last candidate wins over the search",
       .entries = {"Q/_up_/release/brantel", "Q/P/a/brantel"},
       .found = "Q/_up_/release/brantel"},
      {.name = "candidates keep their order",
       .entries = {"Q/brantel", "Q/P/dist/brantel", "Q/P/resources/_up_/release/brantel"},
       .found = "Q/P/resources/_up_/release/brantel"},
      {.name = "four levels below the program folder",
       .entries = {"Q/P/a/b/c/d/brantel"},
       .found = "Q/P/a/b/c/d/brantel"},
      {.name = "five levels below is out of reach of both searches",
       .entries = {"Q/P/a/b/c/d/e/brantel"},
       .found = std::nullopt},
      {.name = "three levels below the parent folder",
       .entries = {"Q/x/y/z/brantel", "Q/P/"},
       .found = "Q/x/y/z/brantel"},
      {.name = "four levels below the parent folder is out of reach",
       .entries = {"Q/w/x/y/z/brantel", "Q/P/"},
       .found = std::nullopt},
      {.name = "an upper-case name met in a listing", .entries = {"Q/P/sub/BRANTEL"}, .found = "Q/P/sub/BRANTEL"},
      {.name = "a folder at a candidate place counts",
       .entries = {"Q/P/resources/brantel/"},
       .found = "Q/P/resources/brantel"},
      {.name = "a folder of the worker's own name directly in a searched folder counts",
       .entries = {"Q/P/a/brantel/"},
       .found = "Q/P/a/brantel"},
      {.name = "a folder met in a listing is searched, not taken",
       .entries = {"Q/P/a/Brantel/"},
       .found = std::nullopt},
      {.name = "linked folders and files are followed",
       .entries = {"R/inner/", "R/real_worker", "Q/P/"},
       .links = {{"Q/P/linked", "R/inner"}, {"R/inner/Brantel", "R/real_worker"}},
       .found = "Q/P/linked/Brantel"},
      {.name = "a name that only resembles the worker's",
       .entries = {"Q/P/a/brantel.sh", "Q/P/a/brantel2", "Q/P/a/brantél"},
       .found = std::nullopt},
  };
  // Each row gets its own TempDir, so trees from earlier rows never reach later ones, and
  // SCOPED_TRACE tags any failure with the row name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir root;
    build_tree(root.path(), c.entries);
    // Link and target are both joined to the root, so a target always names a place inside the
    // tree; create_symlink needs the link's parent folder, which is why links come after
    // build_tree.
    for (const auto& [link, target] : c.links) fs::create_symlink(root / target, root / link);
    auto found = find_worker_executable_from(root / "Q/P");
    // ASSERT stops the row before an empty result is dereferenced; the full path is compared, so
    // the lookup must return the path as reached, such as Q/P/linked/Brantel, not the resolved
    // target.
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, root / *c.found);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// Root reads every folder, so the check runs in a child that has given up root.
int as_unprivileged_user(const std::function<bool()>& check) {
  // Without root the current process already lacks access to a folder with no permissions, so the
  // check runs in place and its result maps to status 0 or 1.
  if (::geteuid() != 0) return check() ? 0 : 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user because a process that is no longer root cannot change
    // its group afterwards; status 3 marks a failed drop, distinct from the check's 0 and 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal yields -1, which the caller's expectation of 0 rejects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The only worker lies outside the program folder, so a pass shows the lookup moved past the
// locked folder and went on to the search below the parent.
TEST(WorkerLookupTest, AFolderThatCannotBeListedIsSkipped) {
  testing_support::TempDir root;
  build_tree(root.path(), {"Q/P/locked/brantel-elsewhere/", "Q/other/brantel"});
  // Read and execute for others let the unprivileged child enter the root and walk down to Q/P.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // With no permissions the folder can be neither listed nor entered, so brantel-elsewhere inside
  // it stays out of reach.
  fs::permissions(root / "Q/P/locked", fs::perms::none);
  const fs::path expected = root / "Q/other/brantel";
  int status = as_unprivileged_user([&] {
    std::error_code denied;
    fs::directory_iterator probe(root / "Q/P/locked", denied);
    if (!denied) return false;  // the folder must really be unreadable here
    return find_worker_executable_from(root / "Q/P") == expected;
  });
  EXPECT_EQ(status, 0);
}

// The entries of a folder other than "." and "..", in the file system's order.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  // directory_iterator yields entries in the order the file system returns them, which need not be
  // alphabetical; the caller relies on exactly that order.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The search runs in a copy of this program with the flaky listing preloaded, so that the read
// after the first entry of the folder "flaky" fails; the worker lies below the second entry.
TEST(WorkerLookupTest, AFailedReadInAListingSkipsOnlyWhatItCouldNotRead) {
  // In the re-run copy both variables are set, so this branch performs only the lookup and ends
  // with _Exit, skipping gtest's own reporting; the 0 or 1 is the status the parent reads.
  if (const char* root = std::getenv("FLAKY_SEARCH_ROOT")) {
    auto expected = std::getenv("FLAKY_SEARCH_EXPECTED");
    std::_Exit(expected && find_worker_executable_from(fs::path(root) / "Q/P") == fs::path(expected) ? 0 : 1);
  }
  testing_support::TempDir root;
  build_tree(root.path(), {"Q/P/flaky/a/", "Q/P/flaky/b/"});
  // The second entry of the real listing is taken so the worker lies past the read that fails; the
  // names a and b alone do not tell which comes first.
  auto order = listing_order(root / "Q/P/flaky");
  ASSERT_EQ(order.size(), 2u);
  const fs::path worker = root / "Q/P/flaky" / order[1] / "brantel";
  // fs::relative turns the full worker path back into a tree entry under the root.
  build_tree(root.path(), {fs::relative(worker, root.path()).string()});

  // The variables are set only in the child before exec, so the parent keeps its environment;
  // /proc/self/exe re-runs this same binary, and the filter selects only this test.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LD_PRELOAD", FLAKY_LISTING_PRELOAD, 1);
    ::setenv("FLAKY_SEARCH_ROOT", root.path().c_str(), 1);
    ::setenv("FLAKY_SEARCH_EXPECTED", worker.c_str(), 1);
    const char* filter = "--gtest_filter=WorkerLookupTest.AFailedReadInAListingSkipsOnlyWhatItCouldNotRead";
    ::execl("/proc/self/exe", "task_control_tests", filter, static_cast<char*>(nullptr));
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death fails the ASSERT; status 0 means the lookup returned the worker below the
  // second entry despite the failed read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Depth 0 returns nothing even for a worker directly in the folder, while depth 1 finds it there,
// so the starting folder's own listing counts as the first level.
TEST(WorkerLookupTest, DepthZeroExaminesNothing) {
  testing_support::TempDir root;
  build_tree(root.path(), {"brantel"});
  EXPECT_EQ(search_worker_executable(root.path(), 0), std::nullopt);
  EXPECT_EQ(search_worker_executable(root.path(), 1), root / "brantel");
}

// The working folder moves to an unrelated temporary folder only for the call and is restored
// before the expectation; the message must still end with this executable's folder.
TEST(WorkerLookupTest, TheNotFoundTextNamesTheProgramFolderNotTheWorkingFolder) {
  testing_support::TempDir dir;
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  std::string message = worker_not_found_message();
  fs::current_path(previous);
  EXPECT_EQ(message, "brantel not found. Please reinstall. Current directory: " +
                         platform::executable_path()->parent_path().string());
}

// APPDATA points at a temporary folder only for this call; the call must also create the data
// folder below it, as the second expectation checks.
TEST(WorkerLookupTest, TheDatabasePathIsTheDesktopDatabaseInTheDataFolder) {
  testing_support::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  std::string path = worker_database_path();
  ::unsetenv("APPDATA");
  EXPECT_EQ(path, (dir / "Corvane" / "brantel.db").string());
  EXPECT_TRUE(fs::is_directory(dir / "Corvane"));
}

}  // namespace
