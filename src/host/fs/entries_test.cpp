#include "host/fs/entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

TEST(Entries, AnEntryIsThereEvenAsADanglingLink) {
  TempDir dir;
  dir.write("file", "x");
  dir.symlink("nowhere", "dangling");
  EXPECT_TRUE(entryExists((dir / "file").c_str()));
  EXPECT_TRUE(entryExists((dir / "dangling").c_str()));
  EXPECT_FALSE(entryExists((dir / "none").c_str()));
}

TEST(Entries, FoldersAndLinksAreMadeOnceAndNeverReplaceSomethingElse) {
  TempDir dir;
  dir.write("file", "x");
  EXPECT_TRUE(makeFolderAt((dir / "wants").c_str(), 0755));
  EXPECT_TRUE(makeFolderAt((dir / "wants").c_str(), 0755)) << "there already";
  EXPECT_FALSE(makeFolderAt((dir / "file").c_str(), 0755)) << "a file is no folder";
  EXPECT_FALSE(makeFolderAt((dir / "none/wants").c_str(), 0755));

  EXPECT_TRUE(makeLinkAt("/a/b.service", (dir / "wants/b.service").c_str()));
  EXPECT_TRUE(makeLinkAt("/a/b.service", (dir / "wants/b.service").c_str())) << "the same link";
  EXPECT_FALSE(makeLinkAt("/a/c.service", (dir / "wants/b.service").c_str())) << "another link";
  EXPECT_FALSE(makeLinkAt("/a/b.service", (dir / "file").c_str()));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "wants/b.service"), "/a/b.service");
  EXPECT_EQ(dir.read("file"), "x");
}

TEST(Entries, RecordsAreAppendedWholeAndNothingIsCreated) {
  TempDir dir;
  dir.write("log", "");
  EXPECT_TRUE(appendRecord((dir / "log").c_str(), "<4>one\n"));
  EXPECT_TRUE(appendRecord((dir / "log").c_str(), "<4>two\n"));
  EXPECT_EQ(dir.read("log"), "<4>one\n<4>two\n");
  EXPECT_FALSE(appendRecord((dir / "none").c_str(), "x\n"));
  EXPECT_FALSE(dir.exists("none"));
  // A FIFO that nobody reads does not hold the writer up.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(appendRecord((dir / "fifo").c_str(), "x\n"));
}

}  // namespace
}  // namespace host
