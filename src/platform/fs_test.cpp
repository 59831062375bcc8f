/*
 * Exercises the file system layer against real files: writing and reading, listing, renaming and
 * replacing, mapping, free space and the errors each failure gives. Each test that touches files
 * works in its own TempDir, so no test relies on what another left behind. Steps that must succeed
 * for the next one to make sense use ASSERT, which ends the test, while EXPECT records a failure
 * and goes on. Where systems differ, a test branches on the platform or skips, and as a skip ends
 * the test, the checks that need links stand last or on their own.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

TEST(Fs, ReadsWritesListsAndRenames) {
  TempDir tmp;
  const std::string dir = JoinPath({tmp.path(), "a", "b"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0755));
  ASSERT_TRUE(fs::MkdirAll(dir, 0755));  // Existing folders are fine.
  const std::string file = JoinPath({dir, "f.txt"});
  {
    auto f = fs::CreateTruncate(file, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::string_view("hello")));
    // Closed by hand because the file's destructor closes too but has no way to report an error.
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(fs::ReadFile(file).value(), "hello");
  EXPECT_EQ(fs::FileSize(file).value(), 5);
  ASSERT_TRUE(fs::MkdirAll(JoinPath({dir, "sub"}), 0755));
  auto entries = fs::ReadDir(dir);
  ASSERT_TRUE(entries);
  // The "." and ".." entries of the system's listing are left out, so just f.txt and sub count.
  ASSERT_EQ(entries->size(), 2u);
  // The order of a listing is the system's, so each entry is judged by its name and not by its
  // position.
  for (const auto& e : *entries) EXPECT_EQ(e.isDir(), e.name == "sub") << e.name;

  const std::string moved = JoinPath({dir, "g.txt"});
  ASSERT_TRUE(fs::Rename(file, moved));
  EXPECT_FALSE(fs::Exists(file));
  EXPECT_TRUE(fs::Exists(moved));
  ASSERT_TRUE(fs::Remove(moved));
  EXPECT_FALSE(fs::Exists(moved));
}

// A stamp stays while the file is only read, and moves with every way of changing it:
// other bytes of the same length (a moment later, as a player's edit comes), another
// length, and another file moved into its place.
TEST(Fs, AStampMovesWhenTheFileIsWrittenOrReplaced) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "f.txt"});
  const std::string other = JoinPath({tmp.path(), "other.txt"});
  // ASSERT leaves the lambda alone, not the test, and needs a function that returns void. The &&
  // chain stops at the first failure, so a file that did not open is not dereferenced.
  auto write = [](const std::string& path, std::string_view text) {
    auto f = fs::CreateTruncate(path, 0644);
    ASSERT_TRUE(f && (*f)->Write(text) && (*f)->Close());
  };
  write(file, "hello");
  auto before = fs::StampOf(file);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->size, 5);
  ASSERT_TRUE(fs::ReadFile(file));
  // Reading may move a file's access time, which is no part of the stamp; its identity, size and
  // change time stay.
  EXPECT_EQ(fs::StampOf(file).value(), *before);

  // The changes run in order on the same file, each from the state the last one left: 5 bytes
  // become 5 others, then 12, then a different file of 5.
  const std::function<void()> changes[] = {
      [&] {
        // Truncating keeps the file's identity and "HELLO" keeps the size at 5, so the change time
        // alone can tell. File times advance in ticks, and without the pause both writes could
        // fall into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write(file, "HELLO");
      },
      [&] { write(file, "hello, world"); },
      [&] {
        write(other, "hello");
        // The rename brings the other file's identity to this path, so the stamp would differ even
        // if the sizes were equal.
        ASSERT_TRUE(fs::Rename(other, file));
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Taken anew in each round, so that a change is compared with the state just before it and not
    // with the first one.
    const fs::FileStamp seen = fs::StampOf(file).value();
    changes[i]();
    EXPECT_NE(fs::StampOf(file).value(), seen);
  }
  EXPECT_EQ(fs::StampOf(JoinPath({tmp.path(), "missing"})).error().kind(), ErrorKind::NotFound);
}

// What an up-to-date check reads a copy through: the regular file at the path itself,
// with the stamp that StampOf gives it; a link, a folder or a pipe there is refused at
// once, and nothing there is "not found".
TEST(Fs, OpensOnlyARegularFileForReadingWithItsStamp) {
  TempDir tmp;
  namespace sfs = std::filesystem;
  const std::string file = JoinPath({tmp.path(), "file"});
  ASSERT_TRUE(fs::WriteFileAtomically(file, "bytes", 0644));
  auto opened = fs::OpenRegularForRead(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->stamp, fs::StampOf(file).value());
  char buf[8];
  // The buffer has room for 8 bytes; a read near the end returns what is there, here 5, and that
  // is no error.
  EXPECT_EQ(opened->file->Read(buf).value(), 5u);

  ASSERT_TRUE(fs::MkdirAll(JoinPath({tmp.path(), "folder"}), 0755));
  std::vector<std::string> refused = {"folder"};
  std::error_code ec;
  // The target is relative to the link's own folder, so this link leads to a good regular file: a
  // refusal can come only from its being a link.
  sfs::create_symlink("file", sfs::path(tmp.path()) / "link", ec);
  if (!ec) refused.push_back("link");  // Windows grants links to administrators only.
#ifndef _WIN32
  // A plain open for reading would hang here, as no writer ever comes. The open has to return at
  // once, and the check of the open file then finds that it is not a regular one.
  ASSERT_EQ(::mkfifo(JoinPath({tmp.path(), "pipe"}).c_str(), 0644), 0);
  refused.push_back("pipe");  // Never waited on for a writer.
#endif
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto got = fs::OpenRegularForRead(JoinPath({tmp.path(), name}));
    ASSERT_FALSE(got);
#ifdef _WIN32
    if (name == "folder") continue;  // A folder does not open as a file at all there.
#endif
    EXPECT_EQ(got.error().kind(), ErrorKind::Refused) << got.error().message();
  }
  EXPECT_EQ(fs::OpenRegularForRead(JoinPath({tmp.path(), "missing"})).error().kind(),
            ErrorKind::NotFound);
}

TEST(Fs, AppendsToAnExistingFileAndSeeksWhereItReads) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "part"});
  EXPECT_FALSE(fs::OpenForAppend(file));  // Nothing to continue.
  // The unnamed file lives to the end of the statement, and its destructor closes it before the
  // append below opens the same path.
  ASSERT_TRUE((*fs::CreateTruncate(file, 0644))->Write(std::string_view("head")));
  {
    auto f = fs::OpenForAppend(file);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write(std::string_view("+tail")));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(fs::ReadFile(file).value(), "head+tail");

  auto in = fs::OpenForRead(file);
  ASSERT_TRUE(in);
  char buf[8] = {};
  ASSERT_TRUE((*in)->Seek(5));
  // "head+tail" has 9 bytes and offset 5 is just past the plus sign, so 4 are left although 8 are
  // asked for.
  EXPECT_EQ((*in)->Read(buf).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // Offsets count from the start of the file, so this goes back from its end.
  ASSERT_TRUE((*in)->Seek(0));
  // Cut to 4 bytes: the whole buffer would take in 8, "head+tai".
  EXPECT_EQ((*in)->Read(std::span<char>(buf, 4)).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "head");

  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::create_symlink("part", sfs::path(tmp.path()) / "link", ec);
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  EXPECT_FALSE(fs::OpenForAppend(JoinPath({tmp.path(), "link"})));  // Never through a link.
  EXPECT_EQ(fs::ReadFile(file).value(), "head+tail");
}

TEST(Fs, ReadDirTellsFilesFoldersAndLinksApartWithoutFollowingLinks) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE((*fs::CreateTruncate(JoinPath({dir, "file"}), 0644))->Close());
  ASSERT_TRUE(fs::MkdirAll(JoinPath({dir, "folder"}), 0755));
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::create_directory_symlink("folder", sfs::path(dir) / "link-to-folder", ec);
  // Windows grants symbolic links only to administrators and in developer mode.
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  sfs::create_symlink("file", sfs::path(dir) / "link-to-file");
  // The target does not exist, so a listing that followed links would find no kind here. The entry
  // itself still says it is a link.
  sfs::create_symlink("nowhere", sfs::path(dir) / "dangling");

  auto entries = fs::ReadDir(dir);
  ASSERT_TRUE(entries);
  // Keyed by name, so the listing's order does not matter, while a missing or an extra entry still
  // makes the comparison below fail.
  std::map<std::string, fs::EntryKind> kinds;
  for (const auto& e : *entries) kinds[e.name] = e.kind;
  const std::map<std::string, fs::EntryKind> expected = {
      {"file", fs::EntryKind::File},
      {"folder", fs::EntryKind::Dir},
      {"link-to-folder", fs::EntryKind::Symlink},
      {"link-to-file", fs::EntryKind::Symlink},
      {"dangling", fs::EntryKind::Symlink},
  };
  EXPECT_EQ(kinds, expected);
  // A link to a folder does not count as a folder, so a walk that descends where isDir holds stays
  // out of the link's target.
  for (const auto& e : *entries) EXPECT_EQ(e.isDir(), e.name == "folder") << e.name;
}

TEST(Fs, ReadsAFileOnlyWithinItsBound) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "f.txt"});
  const std::string bytes(200000, 'x');
  ASSERT_TRUE(fs::WriteFileAtomically(file, bytes, 0644));
  // The bound is inclusive: 200000 bytes pass at 200000 and are refused at 199999, with an error
  // and not a shortened result.
  EXPECT_EQ(fs::ReadFile(file, 200000).value(), bytes);
  auto larger = fs::ReadFile(file, 199999);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(larger.error().message(), "read " + file + ": larger than 199999 bytes");
  if (NativePathStyle() == PathStyle::Posix) {
    // A link to a device that never ends is read no further than the bound.
    const std::string endless = JoinPath({tmp.path(), "zero"});
    // The device reports a size of 0, so a check of the size beforehand would let it through. The
    // bound has to hold for the bytes really read.
    std::filesystem::create_symlink("/dev/zero", endless);
    EXPECT_FALSE(fs::ReadFile(endless, 1024 * 1024));
  }
}

// A link planted at the temporary file's name is replaced, never written through.
TEST(Fs, AnAtomicWriteNeverFollowsALinkAtItsTemporaryName) {
  if (!test::HasPermissionBits()) GTEST_SKIP() << "links are the POSIX case";
  TempDir tmp;
  const std::string outside = JoinPath({tmp.path(), "outside.txt"});
  const std::string file = JoinPath({tmp.path(), "launcher-state.json"});
  ASSERT_TRUE(fs::WriteFileAtomically(outside, "keep me", 0644));
  std::filesystem::create_symlink(outside, file + ".tmp");
  ASSERT_TRUE(fs::WriteFileAtomically(file, "new state", 0644));
  EXPECT_EQ(fs::ReadFile(outside).value(), "keep me");
  EXPECT_EQ(fs::ReadFile(file).value(), "new state");
  // This also shows that the planted name was the one in use. Had the write gone through another
  // temporary name, the link would still be here, and Exists follows it to outside.txt, which
  // exists.
  EXPECT_FALSE(fs::Exists(file + ".tmp"));
}

TEST(Fs, MissingFilesAreNotFoundWithTheirPathInTheTextAndAsAField) {
  TempDir tmp;
  // The folder "nope" is missing as well, so the open fails on the way to the file and still has
  // to name the full path.
  const std::string missing = JoinPath({tmp.path(), "nope", "x.json"});
  auto r = fs::ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  // The cause is the system's own text, which differs between systems.
  EXPECT_TRUE(r.error().message().starts_with("open " + missing + ": ")) << r.error().message();
  // Longer than the prefix alone, so some text of the cause must follow it.
  EXPECT_GT(r.error().message().size(), ("open " + missing + ": ").size());
  EXPECT_EQ(r.error().path(), missing);
  ASSERT_NE(r.error().cause(), nullptr);
  // The message is the operation, the path and the cause's text put together, and the cause can be
  // had on its own too.
  EXPECT_EQ("open " + missing + ": " + r.error().cause()->message(), r.error().message());
  // A rename is at the file it moves, and its text names both.
  const std::string to = JoinPath({tmp.path(), "y.json"});
  auto renamed = fs::Rename(missing, to);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().path(), missing);
  EXPECT_TRUE(renamed.error().message().starts_with("rename " + missing + " " + to + ": "))
      << renamed.error().message();
  EXPECT_FALSE(fs::ReadDir(missing));
  EXPECT_EQ(fs::FileSize(missing).error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::Remove(missing));
}

TEST(Fs, FreeSpaceIsWhatTheFileSystemLeavesThisProgram) {
  TempDir tmp;
  auto free = fs::FreeSpace(tmp.path());
  ASSERT_TRUE(free) << free.error().message();
  // Other programs write meanwhile: the two readings agree to within a few MB.
  const auto expected = static_cast<int64_t>(std::filesystem::space(tmp.path()).available);
  EXPECT_GT(*free, 0);
  // The shift makes 64 MiB, 67108864 bytes, the slack for what others write or delete between the
  // two readings.
  EXPECT_LT(std::abs(*free - expected), int64_t{64} << 20) << *free << " vs " << expected;

  const std::string missing = JoinPath({tmp.path(), "nope"});
  auto none = fs::FreeSpace(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound) << none.error().message();
  EXPECT_NE(none.error().message().find(missing), std::string::npos) << none.error().message();
}

TEST(Fs, MkdirAllRefusesAFileInTheWay) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "f"});
  ASSERT_TRUE((*fs::CreateTruncate(file, 0644))->Close());
  // The file is the parent here: the call first goes up to make "f", finds something there that is
  // no folder, and passes that error back.
  EXPECT_FALSE(fs::MkdirAll(JoinPath({file, "sub"}), 0755));
  // Here the file is the path itself, so its mere existence must not pass for success.
  EXPECT_FALSE(fs::MkdirAll(file, 0755));
}

TEST(Fs, PathsWithANulByteNameNoFile) {
  // The system would stop reading at the NUL and reach "x.dll" instead.
  TempDir tmp;
  const std::string real = JoinPath({tmp.path(), "x.dll"});
  ASSERT_TRUE((*fs::CreateTruncate(real, 0644))->Write(std::string_view("kept")));
  // Added as a single character, the NUL becomes part of the string. Inside one literal it would
  // end the text when converted to a string.
  const std::string cut = real + '\0' + ".txt";
  // The most harmful call if the path were cut: it would empty x.dll.
  auto created = fs::CreateTruncate(cut, 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "open " + cut + ": invalid argument");
  EXPECT_FALSE(fs::OpenForRead(cut));
  EXPECT_FALSE(fs::ReadFile(cut));
  // Without the NUL this names a folder that exists and can be listed, so only the check for the
  // NUL can make it fail.
  EXPECT_FALSE(fs::ReadDir(tmp.path() + '\0'));
  EXPECT_FALSE(fs::Exists(cut));
  EXPECT_FALSE(fs::IsDir(tmp.path() + '\0'));
  EXPECT_FALSE(fs::Remove(cut));
  // Both sides of a rename need the check. Cut short, this one would rename x.dll onto itself and
  // report success.
  EXPECT_FALSE(fs::Rename(real, cut));
  EXPECT_FALSE(fs::Rename(cut, real));
  EXPECT_FALSE(fs::MkdirAll(cut, 0755));
  // The content shows that none of the calls above emptied, removed or moved the real file.
  EXPECT_EQ(*fs::ReadFile(real), "kept");
}

TEST(Fs, AbsolutePathJoinsTheWorkingFolder) {
  auto cwd = fs::CurrentDir();
  ASSERT_TRUE(cwd);
  // The path is tidied as text: "a" need not exist for "a/.." to drop out.
  EXPECT_EQ(fs::AbsolutePath("a/../b").value(), JoinPath({*cwd, "b"}));
  // An absolute path is not joined to the working folder but is cleaned all the same, losing the
  // "." and the trailing slash.
  EXPECT_EQ(fs::AbsolutePath(*cwd + "/x/./y/").value(), JoinPath({*cwd, "x", "y"}));
}

TEST(Fs, MapsAFileForReading) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "m.bin"});
  // Not a multiple of a 4096-byte page: the last page is partly filled, and Bytes must end at the
  // file's size and not at the page's.
  std::string content(300'000, '\0');
  // i * 7 alone repeats every 256 bytes and would make all pages alike. The i / 251 term shifts
  // the pattern, so that neighbouring pages differ and a misplaced one shows.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(fs::WriteFileAtomically(file, content, 0644));
  {
    auto mapped = fs::MapForRead(file);
    ASSERT_TRUE(mapped) << mapped.error().message();
    const std::span<const char> bytes = (*mapped)->Bytes();
    // Compared inside EXPECT_TRUE, which keeps 300000 bytes of binary out of the output on a
    // failure.
    EXPECT_TRUE(std::string_view(bytes.data(), bytes.size()) == content);
  }
  // The mapping is gone: the file can be replaced again.
  EXPECT_TRUE(fs::WriteFileAtomically(file, "", 0644));
  auto empty = fs::MapForRead(file);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE((*empty)->Bytes().empty());
  auto missing = fs::MapForRead(JoinPath({tmp.path(), "none"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(missing.error().message().starts_with("map ")) << missing.error().message();
}

TEST(Fs, AFileShrunkUnderItsMappingFailsTheReadAndNotTheProgram) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "old.bin"});
  // 1 << 20 is 1048576 bytes, 256 pages of 4096, so nearly all of them are gone after the cut
  // below.
  const std::string content(1 << 20, 'o');
  ASSERT_TRUE(fs::WriteFileAtomically(file, content, 0644));
  auto mapped = fs::MapForRead(file);
  ASSERT_TRUE(mapped) << mapped.error().message();
  const std::span<const char> pages[] = {(*mapped)->Bytes()};
  size_t os = 0;
  // On POSIX a lost page ends this work by a jump out of the signal handler, which runs no
  // destructors. Work passed to ReadMappedPages must therefore hold nothing that needs releasing,
  // such as a lock or a string of its own.
  auto count = [&] {
    for (const char c : pages[0]) os += c == 'o';
  };
  // The same work over the whole file first, so that the later failure can be put down to the cut.
  ASSERT_TRUE(fs::ReadMappedPages(pages, count));
  EXPECT_EQ(os, content.size());

  // Another program (a sync client, a copy over the folder) cuts the file short.
  std::error_code cut;
  std::filesystem::resize_file(file, 4096, cut);
  os = 0;
  const Status read = fs::ReadMappedPages(pages, count);
#ifdef _WIN32
  // Windows refuses it while the file is mapped: the pages stay.
  EXPECT_TRUE(cut) << "a mapped file was shrunk";
  EXPECT_TRUE(read);
  EXPECT_EQ(os, content.size());
#else
  ASSERT_FALSE(cut) << cut.message();
  ASSERT_FALSE(read) << "the pages past the new end were read";
  EXPECT_EQ(read.error().message(), "a mapped file shrank while it was read");
  EXPECT_EQ(read.error().kind(), ErrorKind::Integrity);
  // An upper limit and not an exact count: the jump may come while the running count is still in a
  // register and not yet in os.
  EXPECT_LE(os, 4096u);  // The read ended at the first page that was gone.
#endif
  // Reads of pages that stayed go on as before.
  const std::span<const char> first[] = {pages[0].first(4096)};
  // Index 4095 is the last byte the cut left in place.
  EXPECT_TRUE(fs::ReadMappedPages(first, [&] { os = first[0][4095] == 'o'; }));
  EXPECT_EQ(os, 1u);
}

TEST(Fs, ReplaceKeepingPutsTheNewFileInAndTheOldOneAside) {
  TempDir tmp;
  const std::string from = JoinPath({tmp.path(), "new"});
  const std::string to = JoinPath({tmp.path(), "program"});
  const std::string aside = JoinPath({tmp.path(), "old"});
  auto write = [](const std::string& path, std::string_view text) {
    auto f = fs::CreateTruncate(path, 0644);
    ASSERT_TRUE(f && (*f)->Write(text) && (*f)->Close()) << path;
  };
  write(to, "old program");
  write(from, "new program");
  // A hard link cannot be made onto a name in use, so this leftover has to be removed before the
  // old program can be kept there.
  write(aside, "left by an earlier run");
  auto kept = fs::ReplaceKeeping(from, to, aside);
  ASSERT_TRUE(kept) << kept.error().message();
  // True says that an old file was kept at the aside path, so there is something to put back.
  EXPECT_TRUE(*kept);
  EXPECT_EQ(fs::ReadFile(to).value(), "new program");
  EXPECT_EQ(fs::ReadFile(aside).value(), "old program");
  EXPECT_FALSE(fs::Exists(from));
  // Put back as it was, over the new one.
  ASSERT_TRUE(fs::Replace(aside, to));
  EXPECT_EQ(fs::ReadFile(to).value(), "old program");

  // Nothing to keep: the new file alone moves in.
  const std::string fresh = JoinPath({tmp.path(), "fresh"});
  write(from, "first");
  // With nothing at the target this is a plain rename, and false tells the caller that there is no
  // old file to restore.
  kept = fs::ReplaceKeeping(from, fresh, aside);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(fs::ReadFile(fresh).value(), "first");
  EXPECT_FALSE(fs::Exists(aside));

  // A failed move leaves everything as it was.
  kept = fs::ReplaceKeeping(JoinPath({tmp.path(), "missing"}), to, aside);
  EXPECT_FALSE(kept);
  EXPECT_EQ(fs::ReadFile(to).value(), "old program");
  EXPECT_FALSE(fs::Exists(aside));
}

TEST(Fs, RenameIfFreeMovesAFileOnlyOntoAFreeName) {
  TempDir tmp;
  const std::string from = JoinPath({tmp.path(), "staged"});
  const std::string to = JoinPath({tmp.path(), "target"});
  auto write = [](const std::string& path, std::string_view text) {
    auto f = fs::CreateTruncate(path, 0644);
    ASSERT_TRUE(f && (*f)->Write(text) && (*f)->Close()) << path;
  };
  write(from, "new");
  auto moved = fs::RenameIfFree(from, to);
  ASSERT_TRUE(moved) << moved.error().message();
  // False would also be the answer of a file system that cannot rename without replacing, so this
  // needs a temporary folder on one that can.
  EXPECT_TRUE(*moved);
  EXPECT_EQ(fs::ReadFile(to).value(), "new");
  EXPECT_FALSE(fs::Exists(from));

  // Something there stays, and so does the file that was to move.
  write(from, "newer");
  // A taken name is an ordinary answer, a false value, and not an error.
  moved = fs::RenameIfFree(from, to);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(fs::ReadFile(to).value(), "new");
  EXPECT_EQ(fs::ReadFile(from).value(), "newer");

  // Nothing to move is a failure, with the file named.
  moved = fs::RenameIfFree(JoinPath({tmp.path(), "missing"}), JoinPath({tmp.path(), "free"}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::NotFound);
}

TEST(Fs, SetPermissionsGivesTheModeWherePermissionsExist) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "program"});
  ASSERT_TRUE((*fs::CreateTruncate(file, 0644))->Close());
  ASSERT_TRUE(fs::SetPermissions(file, 0755));
  if (test::HasPermissionBits()) {
    // The exact mode can be expected because chmod, unlike the creation of a file, is not narrowed
    // by the process's umask.
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0755));
    EXPECT_FALSE(fs::SetPermissions(JoinPath({tmp.path(), "missing"}), 0755));
  }
}

TEST(Fs, MapsANewFileForWritingAtTheSizeItIsGiven) {
  TempDir tmp;
  struct Case {
    int64_t size;
    std::string written;  // At the start; the rest stays zero.
  };
  // The "!" marks the very last of 300000 bytes, "head" leaves 4996 bytes that must read as zero,
  // and size 0 has to work although an empty range cannot be mapped.
  const Case cases[] = {{300'000, std::string(299'999, 'w') + "!"}, {5000, "head"}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string file = JoinPath({tmp.path(), "w" + std::to_string(c.size)});
    // Opened for reading and writing, which a shared writable mapping needs; a file from
    // CreateTruncate is open for writing alone. The size in the name keeps the cases apart, as an
    // existing file would be refused.
    auto f = fs::CreateExclusive(file, 0644);
    ASSERT_TRUE(f) << f.error().message();
    {
      auto mapped = (*f)->MapForWrite(c.size);
      ASSERT_TRUE(mapped) << mapped.error().message();
      const std::span<char> bytes = (*mapped)->Bytes();
      ASSERT_EQ(bytes.size(), static_cast<size_t>(c.size));
      // There is no Write call: what is copied into the mapping is the file's content, and the end
      // of the block unmaps it before the file is closed.
      std::copy(c.written.begin(), c.written.end(), bytes.begin());
    }
    ASSERT_TRUE((*f)->Close());
    std::string expected = c.written;
    expected.resize(static_cast<size_t>(c.size), '\0');
    EXPECT_TRUE(fs::ReadFile(file).value() == expected);
    // Unmapped and closed, it can be moved into place.
    EXPECT_TRUE(fs::Replace(file, file + ".done"));
  }
  auto f = fs::OpenForRead(JoinPath({tmp.path(), "w5000.done"}));
  ASSERT_TRUE(f);
  // The size asked for, 10, is smaller than the file's 5000. The call has to fail before it
  // resizes anything, which the unchanged size below confirms.
  auto readOnly = (*f)->MapForWrite(10);
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(fs::FileSize(JoinPath({tmp.path(), "w5000.done"})).value(), 5000);
}

}  // namespace
}  // namespace tq
